#pragma once

// The signed descriptor of an installed engine-v2 plugin version: the file
// its manifest's `engine.descriptorAsset` names, opened beneath the version
// folder, read to at most 131,073 bytes, parsed, validated under the path
// "descriptor" and hashed (SHA-256 of the bytes on disk). A cache keyed
// "<plugin id>@<version>" keeps each success; a failure is never kept.
// Also the page's capability view of the music.generate operation.
//
// Threading: the cache may be used from any thread; its lock is held only
// for the lookup and the insertion. Loads do blocking file work: call them
// on the blocking pool.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "vorel/contract/engine_info.hpp"
#include "vorel/engine_api/v2_records.hpp"
#include "vorel/plugins/manifest.hpp"

namespace vorel::engine_v2 {

struct SignedEngineDescriptor {
  engine_api::EngineDescriptorV2 descriptor;
  std::string descriptor_hash;  // 64 lower-case hex characters
};

inline constexpr std::size_t kDescriptorCap = 131072;

class SignedDescriptorCache {
 public:
  std::shared_ptr<const SignedEngineDescriptor> find(const std::string& key) const;
  void insert(const std::string& key, std::shared_ptr<const SignedEngineDescriptor> d);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const SignedEngineDescriptor>> entries_;
};

// Blocking. Failure texts: "<id> has no v2 engine descriptor asset",
// "<id> descriptor asset leaves its version folder", the system's error
// text, or parse_signed_descriptor's.
std::expected<std::shared_ptr<const SignedEngineDescriptor>, std::string> load_signed_descriptor(
    SignedDescriptorCache& cache, const std::string& plugin_id, const std::string& version,
    const plugins::PluginManifest& manifest, const std::filesystem::path& version_folder);

// "signed engine descriptor exceeds the size cap", "... is not valid JSON",
// "signed engine descriptor rejected: <first problem>".
std::expected<SignedEngineDescriptor, std::string> parse_signed_descriptor(
    std::span<const std::uint8_t> bytes);

std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The capability view of the descriptor's music.generate operation.
std::expected<contract::EngineOperationView, std::string> engine_operation_view(
    const engine_api::EngineDescriptorV2& d);

}  // namespace vorel::engine_v2
