/*
 * Brings the library document and the tracks folder back into agreement at start-up. Interrupted
 * deletions are undone or finished first, then loose WAV files in the tracks root are moved into
 * folders of their own and recorded, and last come folders that hold audio but have no record. An
 * import moves the audio before it saves the record, so one cut short between the two leaves a
 * folder that the last pass of a later start can take in. The passes skip entries they cannot use
 * and stop at errors that concern the library itself.
 */
#include "vorel/library/recovery.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <unordered_set>

#include "file_ops.hpp"
#include "step_hook.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/ordered_record.hpp"
#include "vorel/library/deletion.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/ids.hpp"
#include "vorel/library/paths.hpp"
#include "vorel/library/service.hpp"
#include "vorel/media/wav_json.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::library {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// "Imported " and the first 8 UTF-16 units of the name without its last
// four bytes (the extension, in the listing's letter case).
std::string imported_name(std::string_view file_name) {
  // Needs a name of at least four bytes, or the subtraction wraps; one caller tests for the .wav
  // ending and the other passes a fixed name. For example recording-01.wav becomes "Imported
  // recordin".
  const std::string_view stem = file_name.substr(0, file_name.size() - 4);
  return "Imported " + std::string(json::js_truncate(stem, 8));
}

// Keeps the descriptor together with the facts read through it, so they describe the file that was
// opened, whatever its name points to later.
struct OpenedAudio {
  TrackFile file;
  media::WavFacts facts;
  double mtime_ms = 0;
};

// The facts of an opened regular file, or why the reader refuses it.
std::expected<OpenedAudio, std::string> judge(LibraryService& service, TrackFile file,
                                              const struct stat& st) {
  // The file is owned here: after a refusal it closes with the parameter, and otherwise it moves
  // into the result.
  auto facts = service.host->read_wav_facts(file.fd());
  if (!facts) return std::unexpected(std::move(facts.error()));
  return OpenedAudio{std::move(file), *facts, detail::mtime_ms(st)};
}

NewTrack imported_track(std::string id, std::string name, const fs::path& audio_path,
                        const OpenedAudio& audio, json::Value facts_value) {
  NewTrack t;
  t.id = std::move(id);
  // The file's modification time serves as the creation time, so an old recording is not dated to
  // the day of its import.
  t.created_at = audio.mtime_ms;
  t.name = std::move(name);
  t.prompt = "";
  t.duration_sec = audio.facts.duration_sec;
  t.audio = std::move(facts_value);
  t.file_path = path_to_text(audio_path);
  t.format = "wav";
  t.tags = std::vector<std::string>{"imported"};
  return t;
}

}  // namespace

// Each staged folder ends in one of three counts. If the record still exists, the folder goes back
// under its id; if the record is known to be removed, the media are deleted too. What cannot be
// judged or done stays on disk as retained, and a later run meets it again. An error from the
// port's record checks ends the pass at once, with earlier folders already dealt with.
asio::awaitable<std::expected<DeletionRecoveryCounts, LibraryError>> recover_interrupted_deletions(
    TrackDeletionPort& port, const LibraryService& service) {
  runtime::Runtime& rt = *service.store->rt;
  const fs::path root = service.tracks_root;
  DeletionRecoveryCounts counts;
  auto names = co_await runtime::spawn_blocking(rt, [&] { return detail::list_names(root); });
  if (!names) {
    // Without a tracks folder there is nothing to recover, which is a success with zero counts.
    if (names.error().is_not_found()) co_return counts;
    co_return std::unexpected(LibraryError::from_io(std::move(names.error())));
  }
  for (const std::string& name : *names) {
    auto id = parse_deleting_folder_name(name);
    if (!id) continue;
    const fs::path staged = root / name;
    auto st = co_await runtime::spawn_blocking(rt, [&] { return detail::lstat_path(staged); });
    if (!st || !S_ISDIR(st->st_mode)) {
      ++counts.retained;
      continue;
    }
    auto exists = co_await port.track_record_exists(*id);
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (*exists) {
      const fs::path home = root / *id;
      auto back = co_await port.rename_track_folder(staged, home);
      if (back) {
        ++counts.restored;
      } else {
        ++counts.retained;
      }
      continue;
    }
    // A regular file of this name in the staged folder shows that the record was removed, so the
    // saved library need not be asked.
    auto marker = co_await runtime::spawn_blocking(rt, [&]() -> bool {
      struct stat m {};
      return ::stat((staged / ".metadata-removed").c_str(), &m) == 0 && S_ISREG(m.st_mode);
    });
    if (!marker) {
      // Killed between the record's removal and the marker: the record is
      // gone from the saved library, the removal's point of no return, so
      // it is finished here. A missing or set-aside library file proves
      // nothing, and the folder stays.
      auto removed = co_await port.track_record_removed_on_file(*id);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      if (!*removed) {
        ++counts.retained;
        continue;
      }
    }
    if (co_await port.remove_track_media(staged)) {
      ++counts.discarded;
    } else {
      ++counts.retained;
    }
  }
  if (counts.restored + counts.discarded + counts.retained > 0) {
    storage::log_info("vorel_library::deletion", "library deletion recovery completed",
                      {{"restored", counts.restored},
                       {"discarded", counts.discarded},
                       {"retained", counts.retained}});
  }
  co_return counts;
}

// Returns how many files were moved and recorded in this run. An I/O or save error ends the pass
// and takes the place of the count, but tracks recorded before it stay in the library.
asio::awaitable<std::expected<std::size_t, LibraryError>> import_orphan_tracks(
    std::shared_ptr<LibraryService> service) {
  runtime::Runtime& rt = *service->store->rt;
  const fs::path root = service->tracks_root;
  std::size_t count = 0;
  auto names = co_await runtime::spawn_blocking(rt, [&] { return detail::list_names(root); });
  // A tracks folder that cannot be listed holds nothing to take in.
  if (!names) co_return count;
  for (const std::string& name : *names) {
    // The ending is tested without regard to case, so TAKE.WAV is accepted; the track's name is
    // still cut from the original spelling.
    const std::string lower = json::js_to_lower_case(name);
    if (lower.size() < 4 || !lower.ends_with(".wav")) continue;
    const fs::path source = root / name;
    // A link is judged as itself and skipped, like a folder.
    auto st = co_await runtime::spawn_blocking(rt, [&] { return detail::lstat_path(source); });
    if (!st || !S_ISREG(st->st_mode)) continue;

    using Judged = std::optional<std::expected<OpenedAudio, std::string>>;
    // The result has three layers. The outer error is a disk failure and ends the import, an empty
    // optional is an entry that is no regular file and is skipped silently, and the inner error is
    // a file the WAV reader refuses, which is logged and left in place.
    auto opened =
        co_await runtime::spawn_blocking(rt, [&]() -> std::expected<Judged, storage::IoError> {
          // The entry may have been swapped since the check: a link, a pipe
          // or a device in its place is skipped like one seen by the check,
          // and never waited on.
          auto file = storage::open_regular_file(source, storage::LinkRule::Refuse);
          if (!file) {
            const storage::IoError& e = file.error();
            if (storage::is_not_regular_file(e) ||
                e.code == std::errc::too_many_symbolic_link_levels ||
                e.code == std::errc::no_such_device_or_address)
              return Judged();
            return std::unexpected(e);
          }
          const struct stat st = file->stat();
          return Judged(judge(*service, TrackFile(file->release()), st));
        });
    if (!opened) co_return std::unexpected(LibraryError::from_io(std::move(opened.error())));
    if (!*opened) continue;
    if (!**opened) {
      // The file stays where it is and is judged again at the next start;
      // the line tells the user why it is not in the library.
      storage::log_warn("vorel_library::service", "library left a loose WAV file out",
                        {{"file", name}, {"error", (*opened)->error()}});
      continue;
    }
    const OpenedAudio& found = ***opened;

    // Encoded before the move, so that a failure here leaves the file where the user put it.
    auto facts_value = json::encode_record_as_ordered_json(found.facts);
    if (!facts_value)
      co_return std::unexpected(LibraryError::from_json(std::move(facts_value.error())));

    std::string id = new_record_id(*service->store);
    const fs::path folder = root / id;
    const fs::path audio = folder / "audio.wav";
    auto moved =
        co_await runtime::spawn_blocking(rt, [&]() -> std::expected<void, storage::IoError> {
          // A folder that already exists is accepted, because RENAME_NOREPLACE below refuses to
          // overwrite an audio.wav inside it.
          if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(storage::io_error_from_errno(errno));
          detail::step_point("import:folder-made");
          if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, audio.c_str(), RENAME_NOREPLACE) != 0)
            return std::unexpected(storage::io_error_from_errno(errno));
          // The audio is on the device in its new place before its record is
          // saved; should the save never happen, the start-up adopts the folder.
          if (auto s = detail::sync_folder(folder); !s) return s;
          // The root has changed as well: it gained the new folder and lost the loose file's name,
          // so it is synced after the folder.
          return detail::sync_folder(root);
        });
    if (!moved) co_return std::unexpected(LibraryError::from_io(std::move(moved.error())));
    detail::step_point("import:moved");

    // Arguments are built before the co_await: g++ 12 can destroy
    // temporaries made inside a co_await expression twice.
    NewTrack record =
        imported_track(id, imported_name(name), audio, found, std::move(*facts_value));
    auto inserted = co_await insert_track_and_save(*service->store, std::move(record));
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    detail::step_point("import:recorded");
    ++count;
  }
  co_return count;
}

// Takes in a folder that has a valid id for its name and a readable audio.wav, but no record. The
// folder's name becomes the track's id, so nothing has to be moved. A folder that fails one of the
// checks is passed over without a log line.
asio::awaitable<std::expected<std::size_t, LibraryError>> adopt_stranded_tracks(
    std::shared_ptr<LibraryService> service) {
  runtime::Runtime& rt = *service->store->rt;
  const fs::path root = service->tracks_root;
  std::size_t count = 0;
  // The ids are copied out so that the store's lock is released before the disk is searched and
  // the inserts begin.
  std::unordered_set<std::string> known;
  {
    TrackLibraryStore& store = *service->store;
    auto guard = co_await store.lock.lock();
    auto doc = co_await ensure_library_loaded(store);
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    for (const TrackRecord& t : (*doc)->tracks) known.insert(t.id);
  }
  auto names = co_await runtime::spawn_blocking(rt, [&] { return detail::list_names(root); });
  if (!names) co_return count;
  for (const std::string& name : *names) {
    if (!is_valid_library_id(name) || known.contains(name)) continue;
    auto opened = co_await runtime::spawn_blocking(rt, [&]() -> std::optional<OpenedAudio> {
      auto st = detail::lstat_path(root / name);
      if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
      auto file = open_track_audio(root, name);
      if (!file) return std::nullopt;
      struct stat fst {};
      if (::fstat(file->fd(), &fst) != 0) return std::nullopt;
      auto judged = judge(*service, std::move(*file), fst);
      if (!judged) return std::nullopt;
      return std::move(*judged);
    });
    if (!opened) continue;
    auto facts_value = json::encode_record_as_ordered_json(opened->facts);
    if (!facts_value)
      co_return std::unexpected(LibraryError::from_json(std::move(facts_value.error())));
    // The name the file had before it became audio.wav is not known here, so each adopted track is
    // called "Imported audio".
    NewTrack record = imported_track(name, imported_name("audio.wav"), root / name / "audio.wav",
                                     *opened, std::move(*facts_value));
    auto inserted = co_await insert_track_and_save(*service->store, std::move(record));
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    known.insert(name);
    ++count;
  }
  co_return count;
}

// Has no result for the caller: a failure is logged by its code. When the deletion pass or the
// import fails, the passes after it do not run.
asio::awaitable<void> recover_library_on_start(std::shared_ptr<LibraryService> service) {
  auto fail = [](const LibraryError& e) {
    storage::log_error("vorel_library::service", "library startup recovery failed",
                       {{"code", io_error_code_name(e)}});
  };
  TrackDeletionPort port(service, "");
  auto recovered = co_await recover_interrupted_deletions(port, *service);
  if (!recovered) {
    fail(recovered.error());
    co_return;
  }
  auto imported = co_await import_orphan_tracks(service);
  if (!imported) {
    fail(imported.error());
    co_return;
  }
  auto adopted = co_await adopt_stranded_tracks(service);
  // If adoption fails, the imports of this run are still counted and reported before the error is
  // logged; tracks adopted ahead of the failure are not in the number.
  const std::size_t count = *imported + (adopted ? *adopted : 0);
  if (count > 0) {
    storage::log_info("vorel_library::service", "library imported orphan tracks",
                      {{"count", count}});
  }
  if (!adopted) fail(adopted.error());
}

}  // namespace vorel::library
