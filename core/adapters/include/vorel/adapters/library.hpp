#pragma once

// The adapter library: the adapters root with `library.json` (indent of one
// space, strict checks, never set aside), one folder per adapter under
// "items", ".staging" for imports in progress and ".removing" for folders
// being deleted. The store keeps nothing in memory: every read goes to the
// file and every change rewrites it whole through the storage atomic write.
//
// Threading: the blocking functions run on any thread (callers on the
// runtime put them on the blocking pool). Every change of one root (import,
// trained install, removal, the proof's copy) holds the handle's `lock`,
// which is one asynchronous mutex shared by every handle of the same
// absolute root, so changes through different handles never save over each
// other. Readers take no lock: a save renames a complete file into place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorel/adapters/error.hpp"
#include "vorel/contract/adapter_records.hpp"

namespace vorel::runtime {
class AsyncMutex;
}
namespace vorel::storage {
struct DataDirConfig;
}

namespace vorel::adapters {

// Milliseconds since the Unix epoch; 0 before the epoch.
using AdapterClock = std::function<std::int64_t()>;
AdapterClock new_system_clock();

struct AdapterLibrary {
  std::filesystem::path root;  // absolute, normalised, links not resolved
  std::filesystem::path library_path;
  std::filesystem::path items_dir;
  AdapterClock clock;
  std::shared_ptr<runtime::AsyncMutex> lock;  // one per root, process-wide
};

struct AdapterLibraryDocument {
  std::uint32_t version = 1;
  std::vector<contract::ImportedAdapterRecord> adapters;
};

// VOREL_ADAPTERS_DIR when set and not empty (unchanged), else
// `data_dir`/"adapters".
std::filesystem::path resolve_adapters_root(const std::filesystem::path& data_dir);
// Touches nothing on disk.
AdapterLibrary new_adapter_library(const std::filesystem::path& root,
                                   AdapterClock clock = new_system_clock());
// The handle of the data folder in use, with that folder; or the storage
// error's text.
std::expected<std::pair<AdapterLibrary, std::filesystem::path>, std::string> open_adapter_library(
    const storage::DataDirConfig& config);

// The document, or the cause (the parser's message or "invalid").
std::expected<AdapterLibraryDocument, std::string> parse_adapter_library(std::string_view text);
// Indent of one space, no line break after the final brace.
std::string serialize_adapter_library(const AdapterLibraryDocument& doc);

// A missing file reads as the empty document; any other failure is
// LibraryUnavailable.
std::expected<AdapterLibraryDocument, AdapterError> read_adapter_library(const AdapterLibrary& lib);
// Atomic and synced; no temporary file stays behind on failure. Callers
// hold the lock and read the document in the same locked run.
std::expected<void, AdapterError> write_library_document(const AdapterLibrary& lib,
                                                         const AdapterLibraryDocument& doc);
// Newest first (stable by "importedAt").
std::expected<std::vector<contract::ImportedAdapterRecord>, AdapterError> list_library_adapters(
    const AdapterLibrary& lib);
std::expected<contract::ImportedAdapterRecord, AdapterError> find_library_adapter(
    const AdapterLibrary& lib, std::string_view id);
std::filesystem::path adapter_item_dir(const AdapterLibrary& lib, std::string_view id);

// An open descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A source opened once, judged by fstat of that descriptor and copied from it.
struct SourceFile {
  UniqueFd fd;
  std::filesystem::path canonical;
  std::uint64_t size = 0;
};
inline constexpr std::uint64_t kMaxAdapterFileBytes = 1073741824;
inline constexpr std::uint64_t kMaxAdapterConfigBytes = 1048576;
inline constexpr std::string_view kNotRegularText = "adapter source is not a supported regular file";

// Opens `path` without following a link: a link, a folder, an empty file or
// one above `max_bytes` is refused with kNotRegularText; other failures are
// Io. `dir_fd` >= 0 opens `path` relative to that folder.
std::expected<SourceFile, AdapterError> inspect_source_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes,
                                                            int dir_fd = -1);

struct CopiedFile {
  std::string sha256;
  std::uint64_t bytes = 0;
};
// Copies from `source_fd` (from its start) into the new file `dest` (which
// must not exist) while hashing, syncs it; more than `max_bytes` fails with
// "adapter file exceeds the size limit" and removes the partial copy.
std::expected<CopiedFile, AdapterError> copy_hashing(int source_fd,
                                                     const std::filesystem::path& dest,
                                                     std::uint64_t max_bytes);
// Removes a folder tree (links not followed); every failure is ignored.
void remove_tree_quietly(const std::filesystem::path& folder);
// Moves `folder` under root/.removing and deletes it there; quiet.
void park_and_remove(const AdapterLibrary& lib, const std::filesystem::path& folder);
// Flushes a folder's entries to the device; failures ignored.
void sync_folder(const std::filesystem::path& folder);

// The removal of `adapters:remove`, run while holding the lock: an invalid
// id is "adapter identity is invalid"; an unknown id changes nothing; a
// listed adapter whose folder is gone loses its record.
std::expected<void, AdapterError> remove_adapter_locked(const AdapterLibrary& lib,
                                                        std::string_view id);

// What a killed Core left: ".staging/*", ".removing/*" and the save's
// temporary files and a proof's working roots ("adapter-proof-*") in the root; "adapter-download-*" and "style-download-*"
// of the data folder. Links are removed, never followed.
void clean_adapter_leftovers(const std::filesystem::path& root);
void clean_download_leftovers(const std::filesystem::path& data_dir);

}  // namespace vorel::adapters
