#pragma once

// Small list-to-list builders that turn stored records into the rows that
// verbs and flows answer with. One output row per input item, in order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/json/value.hpp"

namespace vorel::host {

// An output file of a training job.
struct TrainedFile {
  std::string name;
  std::string sha256;
  std::uint64_t size = 0;
};

struct UploadFileEntry {
  std::string name;
  std::filesystem::path path;  // <job folder>/output/<name>
  std::string sha256;
  std::uint64_t bytes = 0;
};

std::vector<UploadFileEntry> upload_file_entries(const std::filesystem::path& job_dir,
                                                 const std::vector<TrainedFile>& files);

inline constexpr std::uint64_t kUploadPartBytes = 8388608;

// {name, bytes, sha256, parts}; parts counts 8 MiB pieces, at least 1.
json::Array upload_part_objects(const std::vector<UploadFileEntry>& entries);

struct ProcessorProviderRecord {
  std::string id;
  std::optional<std::string> name;
  std::string version;
  std::vector<std::string> capabilities;
  std::optional<std::string> legal_status;       // the provider's own statement
  std::optional<std::string> evaluation_status;  // present when it has an evaluation section
};

// {id, name, version, capabilities, legalStatus}
json::Array benchmark_providers(const std::vector<ProcessorProviderRecord>& providers);

struct QueuedInstall {
  std::string id;
  std::string version;
};

// {id, version, phase: "queued", position}; positions start at 1 when an
// install is active (it is listed before them).
json::Array queued_install_rows(const std::vector<QueuedInstall>& queued, bool install_active);

// "<name as a JSON string>:<number text>".
std::string numeric_setting_text(std::string_view name, std::string_view number_text);

// {name, reason} with the ECMAScript String conversion; "unknown" and
// "unsupported" when a member is missing.
json::Array skipped_file_rows(const json::Array& skipped);

struct StyleIndexFile {
  std::string name;
  std::string sha256;
};

struct StyleIndexEntry {
  std::string id;
  std::string name;
  std::string version;
  json::Value categories;
  json::Value tags;
  std::int64_t bytes = 0;
  std::int64_t download_count = 0;
  bool has_preview = false;
  json::Value created_at;
  json::Value updated_at;
  std::optional<std::string> owner_digest;
  std::vector<StyleIndexFile> files;
};

// Looks an installed adapter up by the digest of its weights file.
using AdapterByDigest = std::function<std::optional<std::string>(std::string_view sha256)>;

// `StyleIndexEntryView` rows; `installation_digest` is the lower-case hex
// SHA-256 that marks this installation's own entries.
json::Array style_index_rows(const std::vector<StyleIndexEntry>& entries,
                             std::string_view installation_digest,
                             const AdapterByDigest& adapter_by_digest);

}  // namespace vorel::host
