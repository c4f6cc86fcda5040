/*
 * Keeps a library of imported adapters on disk: one JSON document listing the records, beside a
 * folder of files for each adapter id. Listing, lookup and removal read the document afresh and
 * check it as a whole, and a change writes it back whole, so no copy in memory has to be kept in
 * step. The source inspection, hashing copy and folder sync are building blocks for bringing files
 * in, and the cleanup functions clear what an interrupted run left behind. Handles on the same
 * root share one async mutex; nothing here acquires it, so callers must hold it around a
 * read-change-write.
 */
#include "vorel/adapters/library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "vorel/adapters/import.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::adapters {

namespace fs = std::filesystem;
using contract::ImportedAdapterRecord;

namespace {

// 2^53 - 1: whole numbers up to this size are exact in a double, so sizes and times within it
// survive the conversion unchanged.
constexpr double kSafeDouble = 9007199254740991.0;

// Hands out one mutex per root path, so separate library handles on the same folder exclude each
// other. The key is the plain path text: two spellings of one folder would get two locks, which is
// why new_adapter_library normalizes the path first.
std::shared_ptr<runtime::AsyncMutex> lock_for_root(const fs::path& root) {
  static std::mutex mutex;
  // Weak pointers, so the map itself never keeps a lock alive; the handles own it.
  static std::map<std::string, std::weak_ptr<runtime::AsyncMutex>> locks;
  std::lock_guard guard(mutex);
  auto& slot = locks[root.string()];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<runtime::AsyncMutex>();
    slot = held;
  }
  // Drop the entries of roots nobody holds any more.
  for (auto it = locks.begin(); it != locks.end();) {
    // The slot just filled survives this sweep because the local pointer still holds its mutex.
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  return held;
}

bool is_hex64(const json::Value* v) {
  if (v == nullptr || !v->is_string() || v->as_string().size() != 64) return false;
  for (char c : v->as_string())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Accepts a JSON number only if it is whole and within [lo, hi]. NaN fails the floor comparison
// and infinity fails the range. The value is stored in out before the test, so out means something
// only when the result is true.
bool whole_in(const json::Value* v, double lo, double hi, double& out) {
  if (v == nullptr || !v->is_number()) return false;
  out = v->to_double();
  return std::floor(out) == out && out >= lo && out <= hi;
}

// The checks made before an entry is mapped into a record.
bool entry_passes(const json::Value& e) {
  if (!e.is_object()) return false;
  const json::Value* format = e.find("format");
  if (format == nullptr || !format->is_string()) return false;
  std::vector<std::string_view> names;
  if (format->as_string() == "safetensors") {
    // The file names and their order are fixed by the format; the files array must match this list
    // position by position.
    names = {"adapter.safetensors"};
  } else if (format->as_string() == "peft") {
    names = {"adapter_model.safetensors", "adapter_config.json"};
  } else {
    return false;
  }
  double bytes = 0;
  if (!whole_in(e.find("bytes"), 1, kSafeDouble, bytes)) return false;
  const json::Value* files = e.find("files");
  if (files == nullptr || !files->is_array() || files->as_array().size() != names.size()) return false;
  double sum = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json::Value& f = files->as_array()[i];
    double fb = 0;
    if (!f.is_object() || !whole_in(f.find("bytes"), 1, kSafeDouble, fb)) return false;
    const json::Value* name = f.find("name");
    if (name == nullptr || !name->is_string() || name->as_string() != names[i]) return false;
    if (!is_hex64(f.find("sha256"))) return false;
    sum += fb;
  }
  const json::Value* id = e.find("id");
  if (id == nullptr || !id->is_string() || !is_valid_adapter_id(id->as_string())) return false;
  if (!is_hex64(e.find("sha256"))) return false;
  double at = 0;
  if (!whole_in(e.find("importedAt"), -kSafeDouble, kSafeDouble, at)) return false;
  // Both sides are exact here: bytes is at most 2^53 - 1, and a sum that passes that limit cannot
  // equal it. A peft entry with files of 1000 and 200 bytes must state 1200.
  if (sum != bytes) return false;
  const json::Value* name = e.find("displayName");
  if (name == nullptr || !name->is_string()) return false;
  const json::Value* offer = e.find("sourceOfferId");
  // The offer id may be absent, but when present it must be a string. The acknowledgement time
  // below is required, since whole_in refuses a missing value.
  if (offer != nullptr && !offer->is_string()) return false;
  return whole_in(e.find("acknowledgedAt"), -kSafeDouble, kSafeDouble, at);
}

std::string random_name() { return random_hex_text(12); }

}  // namespace

// Milliseconds since the Unix epoch; a system clock set before 1970 reads as 0 instead of a
// negative time.
AdapterClock new_system_clock() {
  return [] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? std::int64_t{0} : static_cast<std::int64_t>(ms);
  };
}

// A non-empty VOREL_ADAPTERS_DIR wins over the data folder; set but empty counts as not set.
fs::path resolve_adapters_root(const fs::path& data_dir) {
  const char* env = std::getenv("VOREL_ADAPTERS_DIR");
  if (env != nullptr && *env != '\0') return fs::path(env);
  return data_dir / "adapters";
}

// Only fills in paths and takes the shared lock object; it creates nothing on disk. An empty root
// stays empty and leaves the other two paths relative.
AdapterLibrary new_adapter_library(const fs::path& root, AdapterClock clock) {
  AdapterLibrary lib;
  if (!root.empty()) lib.root = storage::absolute_normalized_path(root);
  lib.library_path = lib.root / "library.json";
  lib.items_dir = lib.root / "items";
  lib.clock = std::move(clock);
  lib.lock = lock_for_root(lib.root);
  return lib;
}

std::expected<std::pair<AdapterLibrary, fs::path>, std::string> open_adapter_library(
    const storage::DataDirConfig& config) {
  auto data_dir = storage::resolve_data_dir(config);
  if (!data_dir) return std::unexpected(data_dir.error().text());
  // The data folder is returned as well because the library root may lie outside it when the
  // environment variable is set.
  return std::pair{new_adapter_library(resolve_adapters_root(*data_dir)), *data_dir};
}

// Accepts the document entirely or not at all: one bad entry refuses the whole list, so a later
// save cannot silently drop records that failed to read.
std::expected<AdapterLibraryDocument, std::string> parse_adapter_library(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  const json::Value* version = parsed->find("version");
  const json::Value* adapters = parsed->find("adapters");
  if (!parsed->is_object() || version == nullptr || !version->is_number() ||
      version->to_double() != 1.0 || adapters == nullptr || !adapters->is_array())
    return std::unexpected(std::string("invalid"));
  AdapterLibraryDocument doc;
  // All entries are checked before the first is mapped, so a mapping error can only come from a
  // document whose entries all passed these checks.
  for (const json::Value& e : adapters->as_array())
    if (!entry_passes(e)) return std::unexpected(std::string("invalid"));
  for (const json::Value& e : adapters->as_array()) {
    auto r = contract::read_imported_adapter_record(e);
    if (!r) return std::unexpected(r.error());
    doc.adapters.push_back(std::move(*r));
  }
  return doc;
}

std::string serialize_adapter_library(const AdapterLibraryDocument& doc) {
  json::Array list;
  list.reserve(doc.adapters.size());
  for (const auto& r : doc.adapters) list.push_back(contract::imported_adapter_record_to_value(r));
  json::Object o;
  o.push_back("version", json::Value(doc.version));
  o.push_back("adapters", json::Value(std::move(list)));
  return json::json_to_indented_string(json::Value(std::move(o)), 1);
}

std::expected<AdapterLibraryDocument, AdapterError> read_adapter_library(const AdapterLibrary& lib) {
  // One record per imported adapter: anything larger is not a document we
  // wrote.
  auto read = storage::read_store_file(lib.library_path, 64 << 20);
  if (!read) return std::unexpected(AdapterError::unavailable(read.error().text()));
  // A read that succeeds without content gives an empty library, not an error.
  if (!read->has_value()) return AdapterLibraryDocument{};
  std::string bytes = std::move(**read);
  // Malformed UTF-8 is decoded and encoded again piece by piece, so the parser gets valid text and
  // a damaged display name need not make the library unreadable. The loop moves on by the size the
  // decoder reports.
  if (!json::is_valid_utf8(bytes)) {
    std::string fixed;
    for (std::size_t i = 0; i < bytes.size();) {
      auto c = json::decode_utf8(bytes, i);
      json::append_utf8(fixed, c.cp);
      i += c.size;
    }
    bytes = std::move(fixed);
  }
  auto doc = parse_adapter_library(bytes);
  if (!doc) return std::unexpected(AdapterError::unavailable(doc.error()));
  return std::move(*doc);
}

std::expected<void, AdapterError> write_library_document(const AdapterLibrary& lib,
                                                         const AdapterLibraryDocument& doc) {
  std::error_code ec;
  // Makes the root on first use. Without a parent path nothing is created and ec stays clear.
  if (lib.library_path.has_parent_path()) fs::create_directories(lib.library_path.parent_path(), ec);
  if (ec) return std::unexpected(AdapterError::io_text(ec.message()));
  storage::AtomicWriteOptions options;
  options.unique = true;
  auto w = storage::write_file_atomic_blocking(lib.library_path, serialize_adapter_library(doc), options);
  if (!w) return std::unexpected(AdapterError::io(w.error()));
  return {};
}

std::expected<std::vector<ImportedAdapterRecord>, AdapterError> list_library_adapters(
    const AdapterLibrary& lib) {
  auto doc = read_adapter_library(lib);
  if (!doc) return std::unexpected(doc.error());
  // Newest import first. The sort is stable, so records with equal times keep their document
  // order: times 5, 9, 5 come out as 9, then the two fives as stored.
  std::stable_sort(doc->adapters.begin(), doc->adapters.end(),
                   [](const ImportedAdapterRecord& a, const ImportedAdapterRecord& b) {
                     return a.imported_at > b.imported_at;
                   });
  return std::move(doc->adapters);
}

std::expected<ImportedAdapterRecord, AdapterError> find_library_adapter(const AdapterLibrary& lib,
                                                                        std::string_view id) {
  if (!is_valid_adapter_id(id)) return std::unexpected(AdapterError::msg("adapter identity is invalid"));
  auto doc = read_adapter_library(lib);
  if (!doc) return std::unexpected(doc.error());
  for (auto& r : doc->adapters)
    if (r.id == id) return r;
  return std::unexpected(AdapterError::msg("unknown adapter " + std::string(id)));
}

// Joins without checking the id. An absolute path as id would replace the items folder altogether,
// so callers must pass an id that is_valid_adapter_id accepts, as remove_adapter_locked does.
fs::path adapter_item_dir(const AdapterLibrary& lib, std::string_view id) {
  return lib.items_dir / std::string(id);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without the self-move test the descriptor would be closed and its stale number kept.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens first and then examines the open descriptor, so type and size describe the file that will
// be read even if the path is replaced meanwhile. A dir_fd of 0 or more makes a relative path
// resolve against that folder; a negative one means a plain open.
std::expected<SourceFile, AdapterError> inspect_source_file(const fs::path& path,
                                                            std::uint64_t max_bytes, int dir_fd) {
  // O_NONBLOCK: a FIFO put in place of the file must not hang the open.
  int fd = dir_fd >= 0 ? ::openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                       : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes a symbolic link as last path component fail with ELOOP, which is reported
    // like any other non-regular file.
    if (errno == ELOOP) return std::unexpected(AdapterError::msg(std::string(kNotRegularText)));
    return std::unexpected(AdapterError::io_errno(errno));
  }
  SourceFile out;
  // Owned from here on, so the early returns below close it.
  out.fd = UniqueFd(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(AdapterError::io_errno(errno));
  // An empty file is refused; one of exactly max_bytes is accepted.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(AdapterError::msg(std::string(kNotRegularText)));
  int flags = ::fcntl(fd, F_GETFL);
  // The flag was needed only for the open, so it is cleared for later reads. A failure here is
  // ignored.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  out.size = static_cast<std::uint64_t>(st.st_size);
  std::error_code ec;
  // On Linux this link names the file behind the descriptor, with links in parent folders
  // resolved. Where it cannot be read, the path as given is used, which stays relative if the
  // caller passed it so.
  out.canonical = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) out.canonical = path;
  return out;
}

// Hashes and writes the same buffer, so the digest describes exactly the bytes sent to dest. A
// failure after dest is created removes it again.
std::expected<CopiedFile, AdapterError> copy_hashing(int source_fd, const fs::path& dest,
                                                     std::uint64_t max_bytes) {
  // O_EXCL: a file made here and now, never an entry that was there.
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return std::unexpected(AdapterError::io_errno(errno));
  UniqueFd hold(out);
  auto fail = [&](AdapterError e) -> std::expected<CopiedFile, AdapterError> {
    // Closes the descriptor before the unlink. The error argument was built before this runs, so
    // neither call can disturb the errno it carries.
    hold = UniqueFd();
    ::unlink(dest.c_str());
    return std::unexpected(std::move(e));
  };
  storage::Sha256 sha;
  std::string buf(65536, '\0');
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  for (;;) {
    // Reading by explicit offset starts at byte 0 wherever the descriptor stands, and leaves its
    // position alone.
    ssize_t got = ::pread(source_fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(AdapterError::io_errno(errno));
    if (got == 0) break;
    offset += static_cast<std::uint64_t>(got);
    total += static_cast<std::uint64_t>(got);
    // Tested before the write, so dest never grows past the limit even if the source grew after it
    // was inspected.
    if (total > max_bytes) return fail(AdapterError::msg("adapter file exceeds the size limit"));
    sha.update(buf.data(), static_cast<std::size_t>(got));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      // A write may take only part of the buffer, so the rest is offered again; a result of 0 is
      // treated as EIO to avoid looping forever.
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(got) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(AdapterError::io_errno(w < 0 ? errno : EIO));
      done += static_cast<std::size_t>(w);
    }
  }
  // The copy counts as done only once the data is flushed, as the caller may go on to list the
  // file.
  if (::fsync(out) != 0) return fail(AdapterError::io_errno(errno));
  return CopiedFile{sha.finish_hex(), total};
}

void remove_tree_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Flushes the folder's own entries, such as a new or renamed name, which syncing a file does not
// promise. Best effort: failures are not reported.
void sync_folder(const fs::path& folder) {
  // A folder: O_DIRECTORY refuses anything else before it could wait.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Renames the folder away before deleting it, so an interrupted delete leaves the remains under
// .removing and not a half-empty folder at the item path. If the rename fails, for instance
// because .removing could not be made, it deletes in place.
void park_and_remove(const AdapterLibrary& lib, const fs::path& folder) {
  std::error_code ec;
  const fs::path holding = lib.root / ".removing";
  fs::create_directories(holding, ec);
  const fs::path parked = holding / random_name();
  if (::rename(folder.c_str(), parked.c_str()) == 0) {
    remove_tree_quietly(parked);
  } else {
    remove_tree_quietly(folder);
  }
}

// Reads, edits and saves the document without taking lib.lock. Two such calls at once could
// overwrite each other's change, so the caller must hold the lock.
std::expected<void, AdapterError> remove_adapter_locked(const AdapterLibrary& lib, std::string_view id) {
  if (!is_valid_adapter_id(id)) return std::unexpected(AdapterError::msg("adapter identity is invalid"));
  auto doc = read_adapter_library(lib);
  if (!doc) return std::unexpected(doc.error());
  auto it = std::find_if(doc->adapters.begin(), doc->adapters.end(),
                         [&](const ImportedAdapterRecord& r) { return r.id == id; });
  // An id that is not listed counts as already removed, so repeating a removal succeeds.
  if (it == doc->adapters.end()) return {};
  const fs::path item = adapter_item_dir(lib, id);
  // The record goes first: a crash after the save leaves an unlisted folder,
  // which the next import of that content replaces; a crash between moving
  // the folder away and the save would leave a listed adapter without files.
  doc->adapters.erase(it);
  // If the save fails the files stay untouched and the old document still lists them.
  if (auto w = write_library_document(lib, *doc); !w) return w;
  park_and_remove(lib, item);
  return {};
}

namespace {
void remove_entries(const fs::path& folder, const std::function<bool(std::string_view)>& pick) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  // Matches are collected first because deleting entries during a directory walk makes its results
  // unspecified. If the walk fails midway, those found so far are still removed.
  std::vector<fs::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (pick(it->path().filename().native())) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) remove_tree_quietly(p);
}
}  // namespace

void clean_adapter_leftovers(const fs::path& root) {
  auto all = [](std::string_view) { return true; };
  remove_entries(root / ".staging", all);
  remove_entries(root / ".removing", all);
  remove_entries(root, [](std::string_view n) {
    return (n.starts_with("library.json.") && n.ends_with(".tmp")) || n.starts_with("adapter-proof-");
  });
}

void clean_download_leftovers(const fs::path& data_dir) {
  remove_entries(data_dir, [](std::string_view n) {
    return n.starts_with("adapter-download-") || n.starts_with("style-download-");
  });
}

}  // namespace vorel::adapters
