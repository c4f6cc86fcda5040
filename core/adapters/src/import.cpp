/*
 * Brings an adapter file or PEFT folder into the library. import_adapter_locked checks the
 * details, copies the source into a staging folder while hashing it, derives the id from the
 * content, moves the folder into place and lists it in the library document. The move comes before
 * the save, so a crash between them leaves an unlisted folder, which the next import of the same
 * content clears. The coroutines take the library lock and then run the file work on a blocking
 * thread.
 */
#include "vorel/adapters/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorel/adapters/library.hpp"
#include "vorel/adapters/safetensors.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/runtime/async_mutex.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/random.hpp"

namespace vorel::adapters {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using contract::AdapterImportDetails;
using contract::ImportedAdapterFile;
using contract::ImportedAdapterFormat;
using contract::ImportedAdapterRecord;

namespace {

constexpr std::size_t kMaxDetailBytes = 16384;
// This is 2^53 - 1, the top of the range in which a double holds each integer exactly, so larger
// values could change in JSON readers that use doubles.
constexpr std::int64_t kSafe = 9007199254740991LL;

// Trims in place: "  MIT " becomes "MIT", and a blank value becomes absent. The limit applies to
// the bytes left after trimming.
std::expected<void, std::string> optional_text(std::optional<std::string>& v, std::string_view label) {
  if (!v) return {};
  std::string t(json::js_trim(*v));
  if (t.empty()) {
    v.reset();
    return {};
  }
  if (t.size() > kMaxDetailBytes) return std::unexpected(std::string(label) + " is too large");
  v = std::move(t);
  return {};
}

// One file to copy: its name in the library, the already opened source, and the size limit that
// applies again during the copy, as the file may have grown since it was inspected.
struct PlanEntry {
  std::string stored;
  SourceFile source;
  std::uint64_t max;
};

// Only s is folded to lower case, so suffix must be given in lower case. "A.SafeTensors" matches
// ".safetensors".
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<AdapterImportDetails, std::string> validate_import_details(
    const AdapterImportDetails& details, std::int64_t acknowledged_at) {
  // Zero or a negative time counts as no acknowledgement.
  if (acknowledged_at < 1 || acknowledged_at > kSafe)
    return std::unexpected(std::string("adapter warning must be acknowledged"));
  AdapterImportDetails out = details;
  out.display_name = std::string(json::js_trim(details.display_name));
  if (out.display_name.empty()) return std::unexpected(std::string("adapter name is required"));
  if (out.display_name.size() > kMaxDetailBytes)
    return std::unexpected(std::string("adapter name is too large"));
  // The pointers lead into out, so each text is trimmed or cleared in the copy that is returned.
  std::pair<std::optional<std::string>*, std::string_view> texts[] = {
      {&out.source_offer_id, "source offer ID"},   {&out.source_url, "source URL"},
      {&out.source_revision, "source revision"},   {&out.claimed_license, "claimed license"},
      {&out.terms, "adapter terms"},               {&out.claimed_base_model, "claimed base model"},
      {&out.training_id, "training id"}};
  for (auto& [value, label] : texts)
    if (auto r = optional_text(*value, label); !r) return std::unexpected(r.error());
  // An out-of-range version such as 0 is dropped without an error, unlike an oversized text, which
  // fails the import.
  if (out.training_version && (*out.training_version < 1 ||
                               *out.training_version > static_cast<std::uint64_t>(kSafe)))
    out.training_version.reset();
  return out;
}

// The id depends on the format and on each file's name, hash and size, not on the details, so the
// same content under another display name gets the same id. File order counts too, so callers must
// pass a fixed order. Changing these inputs would stop new imports from matching adapters already
// in the library.
std::string hash_adapter_source(ImportedAdapterFormat format,
                                const std::vector<ImportedAdapterFile>& files) {
  const std::string name(json::enum_text(format));
  storage::Sha256 sha;
  sha.update("vorel-adapter-v1:");
  sha.update(name);
  // The null byte ends each field, so "ab" then "c" can't hash like "a" then "bc". The explicit
  // length is needed because a plain "\0" would be read as an empty string.
  sha.update(std::string_view("\0", 1));
  for (const auto& f : files) {
    sha.update(f.name);
    sha.update(std::string_view("\0", 1));
    sha.update(f.sha256);
    sha.update(std::string_view("\0", 1));
    sha.update(std::to_string(f.bytes));
    sha.update(std::string_view("\0", 1));
  }
  return name + "-" + sha.finish_hex();
}

// Accepts lower-case letters, one dash and 64 lower-case hex digits, the shape hash_adapter_source
// builds. Slashes and dots can't pass, which matters for text used to form a folder path.
bool is_valid_adapter_id(std::string_view id) {
  auto dash = id.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  for (char c : id.substr(0, dash))
    if (c < 'a' || c > 'z') return false;
  auto hex = id.substr(dash + 1);
  if (hex.size() != 64) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Gives two characters per byte, so n = 12 makes a name of 24; a byte of 0xAF becomes "af".
std::string random_hex_text(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes = storage::random_bytes(n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The caller must hold the library lock, because the document is read, changed and written back
// here as one step.
std::expected<ImportedAdapterRecord, AdapterError> import_adapter_locked(
    const AdapterLibrary& lib, const fs::path& source, const AdapterImportDetails& details,
    std::int64_t acknowledged_at) {
  auto valid = validate_import_details(details, acknowledged_at);
  if (!valid) return std::unexpected(AdapterError::msg(valid.error()));

  // Classify by the entry itself, then open it once without following a
  // link and judge what was opened.
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(AdapterError::io_errno(errno));
  ImportedAdapterFormat format;
  std::vector<PlanEntry> plan;
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(AdapterError::msg("adapter source cannot be a link"));
  } else if (S_ISDIR(st.st_mode)) {
    format = ImportedAdapterFormat::Peft;
    // A folder: O_DIRECTORY refuses anything else before it could wait.
    int dfd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
      // The entry can be swapped between lstat and open. These two codes mean that it is no longer
      // a real folder.
      if (errno == ELOOP || errno == ENOTDIR)
        return std::unexpected(AdapterError::msg("adapter source cannot be a link"));
      return std::unexpected(AdapterError::io_errno(errno));
    }
    UniqueFd dir(dfd);
    // Both files are looked up through the opened folder, so they come from the same one even if
    // the path changes meanwhile. Both are required.
    auto model = inspect_source_file("adapter_model.safetensors", kMaxAdapterFileBytes, dfd);
    if (!model) return std::unexpected(model.error());
    auto config = inspect_source_file("adapter_config.json", kMaxAdapterConfigBytes, dfd);
    if (!config) return std::unexpected(config.error());
    plan.push_back({"adapter_model.safetensors", std::move(*model), kMaxAdapterFileBytes});
    plan.push_back({"adapter_config.json", std::move(*config), kMaxAdapterConfigBytes});
  } else if (S_ISREG(st.st_mode)) {
    if (!ends_with_ascii_ci(source.native(), ".safetensors"))
      return std::unexpected(AdapterError::msg("adapter file must be Safetensors"));
    format = ImportedAdapterFormat::Safetensors;
    auto file = inspect_source_file(source, kMaxAdapterFileBytes);
    // If the path turned into a link after the first lstat, the second one swaps the general "not
    // regular" error for the clearer link message.
    if (!file) {
      if (file.error().kind == AdapterError::Kind::Message && file.error().message == kNotRegularText &&
          ::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(AdapterError::msg("adapter source cannot be a link"));
      return std::unexpected(file.error());
    }
    plan.push_back({"adapter.safetensors", std::move(*file), kMaxAdapterFileBytes});
  } else {
    return std::unexpected(AdapterError::msg("adapter source must be a file or PEFT directory"));
  }

  // Staging sits under the library root because the rename below works only within one file
  // system. The random name keeps it apart from leftovers of earlier imports.
  const fs::path staging = lib.root / ".staging" / random_hex_text(12);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(AdapterError::io_text(ec.message()));
  // Failures from here up to the move must go through this helper, or the staging folder would be
  // left behind.
  auto fail = [&](AdapterError e) -> std::expected<ImportedAdapterRecord, AdapterError> {
    remove_tree_quietly(staging);
    return std::unexpected(std::move(e));
  };

  std::vector<ImportedAdapterFile> files;
  for (PlanEntry& entry : plan) {
    const fs::path dest = staging / entry.stored;
    auto copied = copy_hashing(entry.source.fd.get(), dest, entry.max);
    if (!copied) return fail(copied.error());
    // Validation reads the staged copy rather than the source, so the bytes checked are the ones
    // that are kept.
    if (entry.stored.ends_with(".safetensors")) {
      if (auto reason = validate_safetensors_file(dest))
        return fail(AdapterError::msg("this adapter file is not valid safetensors: " + *reason));
    }
    files.push_back({entry.stored, copied->sha256, copied->bytes});
  }
  const std::string id = hash_adapter_source(format, files);

  auto doc = read_adapter_library(lib);
  if (!doc) return fail(doc.error());
  for (const auto& r : doc->adapters) {
    // The content is already listed: the existing record is returned as it stands, and the newly
    // given details are not applied.
    if (r.id == id) {
      remove_tree_quietly(staging);
      return r;
    }
  }
  fs::create_directories(lib.items_dir, ec);
  if (ec) return fail(AdapterError::io_text(ec.message()));
  const fs::path item = adapter_item_dir(lib, id);
  // A folder of this id that the document does not list was left by a crash
  // between the move and the save: it goes before ours moves in.
  if (::lstat(item.c_str(), &st) == 0) park_and_remove(lib, item);
  // The staged entries are synced before the rename and the parent folder after it, so that the
  // item doesn't reach the disk ahead of its contents.
  sync_folder(staging);
  if (::rename(staging.c_str(), item.c_str()) != 0) return fail(AdapterError::io_errno(errno));
  sync_folder(lib.items_dir);

  ImportedAdapterRecord record;
  record.id = id;
  record.format = format;
  // This is the combined hash from the id, not the hash of a single file.
  record.sha256 = id.substr(id.rfind('-') + 1);
  for (const auto& f : files) record.bytes += f.bytes;
  // Without a clock the import time is recorded as 0.
  record.imported_at = lib.clock ? lib.clock() : 0;
  record.files = std::move(files);
  record.details = std::move(*valid);
  record.acknowledged_at = acknowledged_at;
  doc->adapters.push_back(record);
  if (auto w = write_library_document(lib, *doc); !w) {
    // Unlisted, the folder would block every later import of this content.
    park_and_remove(lib, item);
    return std::unexpected(w.error());
  }
  return record;
}

asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>> import_adapter(
    runtime::Runtime& rt, AdapterLibrary lib, fs::path source, AdapterImportDetails details,
    std::int64_t acknowledged_at) {
  auto lock = lib.lock;
  // The guard lasts until the coroutine ends, so the lock is held for the whole blocking job.
  // Waiting for it suspends the coroutine instead of blocking a thread.
  auto guard = co_await lock->lock();
  const AdapterLibrary* l = &lib;
  const fs::path* s = &source;
  const AdapterImportDetails* d = &details;
  // The pointers refer to parameters in this coroutine's frame, which stays alive while the job is
  // awaited.
  auto job = [l, s, d, acknowledged_at] { return import_adapter_locked(*l, *s, *d, acknowledged_at); };
  co_return co_await runtime::spawn_blocking(rt, job);
}

asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>> import_with_acknowledgement(
    runtime::Runtime& rt, AdapterLibrary lib, fs::path source, AdapterImportDetails details,
    bool acknowledged, std::int64_t acknowledged_at) {
  // Refused before the lock is taken or the source is touched.
  if (!acknowledged)
    co_return std::unexpected(AdapterError::msg("style disclosure must be acknowledged"));
  auto op = import_adapter(rt, std::move(lib), std::move(source), std::move(details), acknowledged_at);
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<void, std::string>> install_trained_adapter(
    runtime::Runtime& rt, fs::path adapters_root, fs::path source, AdapterImportDetails details,
    std::int64_t acknowledged_at) {
  auto op = import_adapter(rt, new_adapter_library(adapters_root), std::move(source), std::move(details),
                           acknowledged_at);
  auto r = co_await std::move(op);
  // The caller gets only success or a text; the record and the kind of error are dropped.
  if (!r) co_return std::unexpected(r.error().text());
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, AdapterError>> remove_adapter(runtime::Runtime& rt,
                                                                 AdapterLibrary lib, std::string id) {
  // This is the same lock that import_adapter takes, so a removal and an import on one library
  // can't overwrite each other's change to the document.
  auto lock = lib.lock;
  auto guard = co_await lock->lock();
  const AdapterLibrary* l = &lib;
  const std::string* i = &id;
  auto job = [l, i] { return remove_adapter_locked(*l, *i); };
  co_return co_await runtime::spawn_blocking(rt, job);
}

}  // namespace vorel::adapters
