/*
 * Loads an engine descriptor from a plugin's version folder, validates it and pairs it with the
 * SHA-256 of its exact bytes. load_signed_descriptor looks in the cache first, and otherwise opens
 * the asset beneath the folder, reads it up to a cap and passes the bytes to
 * parse_signed_descriptor. Only a descriptor that passed is cached, under plugin id and version.
 * engine_operation_view then reduces a descriptor to the summary that the contract types carry.
 */
#include "vorel/engine_v2/signed_descriptor.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "vorel/engine_api/v2_checks.hpp"
#include "vorel/engine_v2/request.hpp"
#include "vorel/json/json.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::engine_v2 {

// Hands out a shared pointer, so a descriptor stays valid for its user even if insert later
// replaces the entry.
std::shared_ptr<const SignedEngineDescriptor> SignedDescriptorCache::find(const std::string& key) const {
  std::lock_guard lk(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void SignedDescriptorCache::insert(const std::string& key,
                                   std::shared_ptr<const SignedEngineDescriptor> d) {
  std::lock_guard lk(mutex_);
  entries_[key] = std::move(d);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // The high half comes first, so byte 0xa3 becomes "a3" and the digest becomes 64 lowercase
    // digits.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The size is tested before anything is copied or parsed. The hash covers the bytes as given, so a
// change in white space alone changes it even though the parsed content stays the same.
std::expected<SignedEngineDescriptor, std::string> parse_signed_descriptor(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kDescriptorCap)
    return std::unexpected(std::string("signed engine descriptor exceeds the size cap"));
  std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::string("signed engine descriptor is not valid JSON"));
  auto d = engine_api::validate_signed_descriptor(*value);
  if (!d)
    return std::unexpected("signed engine descriptor rejected: " +
                           (d.error().empty() ? std::string("undefined") : d.error().front()));
  return SignedEngineDescriptor{std::move(*d), sha256_hex(bytes)};
}

// Failures are not cached, so a later call tries the disk again. Each path after an open closes
// its descriptor before returning.
std::expected<std::shared_ptr<const SignedEngineDescriptor>, std::string> load_signed_descriptor(
    SignedDescriptorCache& cache, const std::string& plugin_id, const std::string& version,
    const plugins::PluginManifest& manifest, const std::filesystem::path& version_folder) {
  const std::string key = plugin_id + "@" + version;
  // A hit returns before the manifest or the folder is looked at, so a file changed or removed
  // under the same version goes unnoticed.
  if (auto hit = cache.find(key)) return hit;
  if (!manifest.engine || manifest.engine->descriptor_asset.empty())
    return std::unexpected(plugin_id + " has no v2 engine descriptor asset");
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int dir = ::open(version_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(std::system_category().message(errno));
  open_how how{};
  // O_NONBLOCK: a pipe in the asset's place must not hold the open.
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  // The kernel refuses a path that leaves the folder, through "..", an absolute path or a symbolic
  // link, and reports EXDEV.
  how.resolve = RESOLVE_BENEATH;
  int fd = static_cast<int>(
      ::syscall(SYS_openat2, dir, manifest.engine->descriptor_asset.c_str(), &how, sizeof how));
  // Saved before the folder is closed, because close may overwrite errno.
  int err = errno;
  ::close(dir);
  if (fd < 0) {
    if (err == EXDEV) return std::unexpected(plugin_id + " descriptor asset leaves its version folder");
    return std::unexpected(std::system_category().message(err));
  }
  if (auto settled = storage::settle_regular_file(fd); !settled) {
    ::close(fd);
    return std::unexpected(settled.error().text());
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[16384];
  while (bytes.size() <= kDescriptorCap) {
    // Reads at most one byte past the cap. That extra byte is enough for parse_signed_descriptor
    // to see that the file is too big, without reading the rest.
    std::size_t want = std::min(sizeof buf, kDescriptorCap + 1 - bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(std::system_category().message(e));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  auto parsed = parse_signed_descriptor(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  auto shared = std::make_shared<const SignedEngineDescriptor>(std::move(*parsed));
  // Two threads that both miss will each load the file; the later insert replaces the earlier, and
  // each caller keeps its own copy.
  cache.insert(key, shared);
  return shared;
}

std::expected<contract::EngineOperationView, std::string> engine_operation_view(
    const engine_api::EngineDescriptorV2& d) {
  auto op_r = require_generate_operation(d);
  if (!op_r) return std::unexpected(op_r.error());
  const auto& op = **op_r;
  contract::EngineOperationView v;
  v.protocol = 2;
  v.operation = "music.generate";
  v.lyrics = op.lyrics ? std::string(engine_api::wire_text(op.lyrics->dialect)) : "none";
  // An adapter record that allows zero active adapters counts as no style support.
  v.styles = op.adapters && op.adapters->max_active != 0;
  v.seed = op.seed == engine_api::EngineSeedModeV2::Uint32;
  for (auto c : op.common_controls) v.common_controls.emplace_back(engine_api::wire_text(c));
  for (const auto& c : op.advanced_controls) v.advanced_controls.push_back(engine_api::write_advanced_control(c));
  // Without a declared range, the view shows the same 1 to 3600 seconds that check_request_basics
  // accepts.
  v.duration = op.duration ? contract::DurationRange{op.duration->min_sec, op.duration->max_sec}
                           : contract::DurationRange{1, 3600};
  for (const auto& o : op.outputs) v.outputs.emplace_back(engine_api::wire_text(o.role));
  return v;
}

}  // namespace vorel::engine_v2
