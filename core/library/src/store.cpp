/*
 * Keeps the library document in memory and on disk: it loads the JSON file on first use, hands out
 * copies of tracks and writes changes back. JsonFileDocumentStore does the file work through
 * spawn_blocking, while TrackLibraryStore holds the loaded document and the flags about its file.
 * ensure_library_loaded and save_library_document take no lock themselves; their callers hold
 * store.lock across both. A change is made on a copy, saved, and only then put into store.loaded,
 * so a failed save leaves memory as it was.
 */
#include "vorel/library/store.hpp"

#include <cerrno>
#include <cmath>

#include "step_hook.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/library/document.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/atomic.hpp"
#include "vorel/storage/document.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::library {

namespace detail {
std::atomic<StepHook> g_step_hook{nullptr};
}

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

class JsonFileDocumentStore final : public LibraryDocumentStore {
 public:
  // Keeps a reference to the runtime, which therefore has to outlive the store.
  JsonFileDocumentStore(runtime::Runtime& rt, fs::path path) : rt_(rt), path_(std::move(path)) {}

  asio::awaitable<std::expected<std::optional<std::string>, storage::IoError>> load() override {
    auto read = co_await runtime::spawn_blocking(
        rt_, [&] { return storage::read_store_file(path_, kMaxLibraryDocumentBytes); });
    if (read) co_return std::move(*read);
    co_return std::unexpected(read.error().as_io());
  }

  asio::awaitable<std::expected<void, storage::IoError>> save(std::string text) override {
    co_return co_await runtime::spawn_blocking(rt_, [&]() -> std::expected<void, storage::IoError> {
      // A bare file name has no parent, and creating an empty path would fail. Otherwise the
      // folder is made on demand, so the first save works in a fresh data directory.
      if (path_.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path_.parent_path(), ec);
        if (ec) return std::unexpected(storage::io_error_from_errno(ec.value()));
      }
      return storage::write_file_atomic_blocking(path_, text, storage::AtomicWriteOptions{});
    });
  }

  asio::awaitable<std::expected<void, storage::IoError>> quarantine_corrupt() override {
    co_return co_await runtime::spawn_blocking(rt_, [&]() -> std::expected<void, storage::IoError> {
      auto moved = storage::quarantine_corrupt(path_);
      if (!moved) return std::unexpected(std::move(moved.error()));
      return {};
    });
  }

 private:
  runtime::Runtime& rt_;
  fs::path path_;
};

}  // namespace

std::shared_ptr<LibraryDocumentStore> json_file_document_store(runtime::Runtime& rt,
                                                               fs::path document) {
  return std::make_shared<JsonFileDocumentStore>(rt, std::move(document));
}

std::shared_ptr<TrackLibraryStore> new_library_store(
    runtime::Runtime& rt, std::shared_ptr<LibraryDocumentStore> documents, LibraryClock clock,
    LibraryRandom random) {
  auto store = std::make_shared<TrackLibraryStore>();
  store->rt = &rt;
  store->documents = std::move(documents);
  store->clock = std::move(clock);
  store->random = std::move(random);
  return store;
}

std::string new_record_id(TrackLibraryStore& store) {
  const double now = store.clock();
  return new_library_id(now, store.random(16));
}

asio::awaitable<std::expected<TrackLibraryDocument*, LibraryError>> ensure_library_loaded(
    TrackLibraryStore& store) {
  // The pointer handed out leads into store.loaded, so it holds only until that is replaced.
  // Callers use it while they hold store.lock.
  if (store.loaded) co_return &*store.loaded;
  auto text = co_await store.documents->load();
  if (!text) co_return std::unexpected(LibraryError::from_io(std::move(text.error())));
  if (!*text) {
    // There is no file yet, so the library starts empty. matches_file is left alone, because
    // nothing on disk says the same as this document.
    store.loaded.emplace();
    co_return &*store.loaded;
  }
  auto parsed = parse_library_document(**text);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (*parsed) {
    store.loaded = std::move(**parsed);
    store.matches_file = true;
    co_return &*store.loaded;
  }
  // Not a library document: set aside; when that fails the library still
  // starts empty, but the unreadable file must survive the next save.
  auto aside = co_await store.documents->quarantine_corrupt();
  // Remembered so that save_library_document tries the move again before it writes.
  store.unreadable_in_place = !aside.has_value();
  store.loaded.emplace();
  co_return &*store.loaded;
}

asio::awaitable<std::expected<void, LibraryError>> save_library_document(
    TrackLibraryStore& store, const TrackLibraryDocument& doc, const TrackRecord* replace,
    std::size_t at) {
  // The unreadable file still sits at the path the save would replace. If it cannot be moved aside
  // now either, the save is refused rather than overwriting it.
  if (store.unreadable_in_place) {
    auto aside = co_await store.documents->quarantine_corrupt();
    if (!aside) co_return std::unexpected(LibraryError::from_io(std::move(aside.error())));
    store.unreadable_in_place = false;
  }
  // With replace set, the text carries that record at index at instead of the one in doc, which
  // lets edit_track save a change without copying the whole document.
  std::string text = library_document_to_json(doc, replace, at);
  // Also when the save fails: the caller may still change what it holds.
  store.generation.fetch_add(1, std::memory_order_acq_rel);
  auto saved = co_await store.documents->save(std::move(text));
  if (!saved) co_return std::unexpected(LibraryError::from_io(std::move(saved.error())));
  store.matches_file = true;
  co_return std::expected<void, LibraryError>();
}

asio::awaitable<std::expected<std::optional<TrackRecord>, LibraryError>> get_track_record(
    TrackLibraryStore& store, std::string id) {
  auto guard = co_await store.lock.lock();
  auto doc = co_await ensure_library_loaded(store);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // Returns a copy, because the record in the loaded document may change as soon as the lock is
  // released.
  if (const TrackRecord* t = find_track(**doc, id)) co_return std::optional<TrackRecord>(*t);
  co_return std::optional<TrackRecord>();
}

asio::awaitable<std::expected<TrackRecord, LibraryError>> insert_track_and_save(
    TrackLibraryStore& store, NewTrack track) {
  auto guard = co_await store.lock.lock();
  auto doc = co_await ensure_library_loaded(store);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  TrackRecord r;
  const double created = track.created_at ? *track.created_at : store.clock();
  r.id = track.id ? std::move(*track.id) : new_record_id(store);
  // The default title is made from the prompt and has to be computed before the prompt is moved
  // into the record below.
  r.name = track.name ? std::move(*track.name) : default_track_title(track.prompt, track.seed);
  r.created_at = created;
  r.updated_at = created;
  r.prompt = std::move(track.prompt);
  r.lyrics = std::move(track.lyrics);
  r.requested_duration_sec = track.requested_duration_sec;
  r.duration_sec = track.duration_sec;
  r.audio = std::move(track.audio);
  r.file_path = std::move(track.file_path);
  r.format = std::move(track.format);
  r.preset = std::move(track.preset);
  r.engine_plugin_id = std::move(track.engine_plugin_id);
  r.engine_plugin_version = std::move(track.engine_plugin_version);
  r.generation_job_id = std::move(track.generation_job_id);
  r.seed = track.seed;
  r.config = std::move(track.config);
  r.rating = 0;
  if (track.tags) r.tags = std::move(*track.tags);
  r.extra = std::move(track.extra);

  TrackLibraryDocument work = **doc;
  // Copied rather than moved, since r is also the return value.
  work.tracks.push_back(r);
  auto saved = co_await save_library_document(store, work);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  store.loaded = std::move(work);
  co_return r;
}

std::string default_track_title(std::string_view prompt, std::optional<double> number) {
  // Trimming before the cut skips leading blank lines: "\n\nSlow waltz\nin D" gives "Slow waltz".
  // The second trim removes what is left at the end of the line, such as a carriage return.
  std::string_view line = json::js_trim(prompt);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  line = json::js_trim(line);
  std::string title;
  if (json::js_string_length(line) <= 48) {
    title = std::string(line);
  } else {
    // Cut to 47 so that the ellipsis brings the title to 48 at most; a plain line of 60 letters
    // becomes 47 letters and the ellipsis. Spaces at the cut are dropped so that none stands
    // before the ellipsis.
    title = std::string(json::js_trim_end(json::js_truncate(line, 47)));
    title += "\u2026";
  }
  if (title.empty()) title = "Untitled";
  if (number) {
    title += " \u2014 ";
    title += json::js_number_to_string(*number);
  }
  return title;
}

}  // namespace vorel::library
