// The one-time start-up on a real tracks folder: interrupted deletions,
// loose WAV files made by sox, stranded track folders, and deletions and
// imports cut short by SIGKILL at each of their steps.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cmath>
#include <map>
#include <mutex>

#include "library_step_hook.hpp"
#include "library_support.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/ordered_json.hpp"
#include "vorel/library/deletion.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/paths.hpp"
#include "vorel/library/recovery.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/test_support/fifo.hpp"

namespace vorel::library {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::make_wav;
using testing::read_file;
using testing::soxi;
using testing::write_file;

// The upper-case form of kA, wrapped as a staged name, is used below as a folder that the recovery
// must not count, so the lower case of these ids matters.
const std::string kA = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kB = "01hf7yat00bbbbbbbbbbbbbbbb";
const std::string kC = "01hf7yat00cccccccccccccccc";
const std::string kD = "01hf7yat00dddddddddddddddd";

// The warnings of the start-up, as "<file>: <error>" (one subscriber per
// test program; each test runs in a process of its own).
class WarningCapture : public storage::LogSubscriber {
 public:
  // Only warnings pass, so a test may compare the number of captured lines with the number of
  // refusals it expects; events of other levels would upset that sum.
  bool enabled(storage::EventLevel level, std::string_view) const override {
    return level == storage::EventLevel::warn;
  }
  void on_event(const storage::LogEvent& e) override {
    // The field values are views, so they are copied into owned strings before the line is kept.
    // An event with no such field leaves its part of the line empty.
    std::string file, error;
    for (const auto& f : e.fields) {
      const auto* s = std::get_if<std::string_view>(&f.value.storage());
      // A field holding something other than text yields null here and is skipped.
      if (s == nullptr) continue;
      if (f.name == "file") file = *s;
      if (f.name == "error") error = *s;
    }
    // The lock covers just the shared vector, which logging threads may fill while the test thread
    // reads it.
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(e.message.value_or("")) + " | " + file + ": " + error);
  }
  // Returns a copy made under the lock, so the caller can iterate while further warnings arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The first call installs the subscriber and later calls return the same object. A test has to
// call this before the start-up it watches, or the warnings logged until then are lost. The static
// pointer shares ownership, which keeps the returned reference valid.
WarningCapture& warnings() {
  static auto made = [] {
    auto c = std::make_shared<WarningCapture>();
    (void)storage::install_log_subscriber(c);
    return c;
  }();
  return *made;
}

class Recovery : public testing::LibraryTest {
 protected:
  // A library.json listing the given ids, each with its folder and audio.
  void seed(const std::vector<std::string>& listed) {
    // The track folders are made empty: file_path names an audio.wav that a test must create
    // itself where it needs one.
    fs::create_directories(root);
    TrackLibraryDocument doc;
    for (const std::string& id : listed) {
      fs::create_directories(root / id);
      TrackRecord t;
      t.id = id;
      t.file_path = (root / id / "audio.wav").string();
      t.format = "wav";
      t.name = id;
      doc.tracks.push_back(t);
    }
    write_file(library_json(), library_document_to_json(doc));
  }
  // Reads the file on disk, not the service's memory, so it proves what was saved. A document that
  // is unreadable or absent records a test failure and gives an empty list, so callers need no
  // check before asking for the size.
  std::vector<TrackRecord> stored_tracks() {
    auto doc = parse_library_document(read_file(library_json()));
    EXPECT_TRUE(doc && *doc);
    return doc && *doc ? (*doc)->tracks : std::vector<TrackRecord>{};
  }
  fs::path staged(const std::string& id) { return root / ("." + id + ".deleting"); }
};

TEST_F(Recovery, MissingTracksFolderIsNoError) {
  auto svc = service();
  TrackDeletionPort port(svc, "");
  auto counts = run(recover_interrupted_deletions(port, *svc));
  ASSERT_TRUE(counts);
  // The counts are unsigned, so a zero sum means that nothing was restored, discarded or retained.
  EXPECT_EQ(counts->restored + counts->discarded + counts->retained, 0u);
  EXPECT_EQ(*run(import_orphan_tracks(svc)), 0u);
  run(library_service_ready(svc));
  // Neither the recovery, the import nor the full start-up may create the folder as a side effect.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(Recovery, StagedFoldersRestoredDiscardedOrRetained) {
  seed({kA, kB});
  // seed() made this folder. It has to go, because a staged folder is put back only while the id's
  // own folder is absent; kB below shows the other case.
  fs::remove(root / kA);
  fs::create_directories(staged(kA));  // listed: restored
  fs::create_directories(staged(kB));  // listed, but the id folder exists again: retained
  fs::create_directories(root / kB);
  fs::create_directories(staged(kC));  // gone with marker: discarded
  write_file(staged(kC) / ".metadata-removed", "");
  write_file(staged(kC) / "audio.wav", "x");
  fs::create_directories(staged(kD));  // gone from the saved library, no marker yet: discarded
  const std::string kE = "01hf7yat00eeeeeeeeeeeeeeee";
  write_file(staged(kE), "file");  // a file with the staged name: retained
  const std::string kF = "01hf7yat00ffffffffffffffff";
  // The marker is a folder, but the record is gone from the saved library: discarded.
  fs::create_directories(staged(kF) / ".metadata-removed");
  // The link leads to kB's real folder, so a discard that followed it would delete a live track's
  // folder.
  fs::create_directory_symlink(root / kB, staged("01hf7yat00gggggggggggggggg"));  // a link
  // A staged name without an id, and one with an upper-case id, are not taken for interrupted
  // deletions: they appear in none of the three counts.
  fs::create_directories(root / ".deleting");
  fs::create_directories(root / ".01HF7YAT00AAAAAAAAAAAAAAAA.deleting");

  auto svc = service();
  TrackDeletionPort port(svc, "");
  auto counts = run(recover_interrupted_deletions(port, *svc));
  ASSERT_TRUE(counts) << counts.error().text();
  // Seven entries carry a valid staged name: kA is restored; kC, kD and kF are discarded; kB, the
  // plain file and the link are retained, which gives 1 + 3 + 3.
  EXPECT_EQ(counts->restored, 1u);
  EXPECT_EQ(counts->discarded, 3u);
  EXPECT_EQ(counts->retained, 3u);
  EXPECT_TRUE(fs::is_directory(root / kA));
  EXPECT_FALSE(fs::exists(staged(kA)));
  EXPECT_TRUE(fs::exists(staged(kB)));
  EXPECT_FALSE(fs::exists(staged(kC)));
  EXPECT_FALSE(fs::exists(staged(kD)));
  EXPECT_FALSE(fs::exists(staged(kF)));
  EXPECT_TRUE(fs::is_directory(root / kB));  // the link's target untouched
  EXPECT_TRUE(fs::exists(root / ".deleting"));
}

// Without the marker only the saved library proves the record gone: a
// missing library file or one set aside keeps the staged folder.
TEST_F(Recovery, UnmarkedRemovalIsKeptWithoutASavedLibrary) {
  for (const char* library : {"", "{not json"}) {
    // Each round starts from an empty folder, so a library file from one case cannot decide the
    // next.
    fs::remove_all(root);
    fs::create_directories(staged(kD));
    write_file(staged(kD) / "audio.wav", "x");
    // One case writes no library.json at all, the other writes text that does not parse.
    if (*library) write_file(library_json(), library);
    auto svc = service();
    TrackDeletionPort port(svc, "");
    auto counts = run(recover_interrupted_deletions(port, *svc));
    ASSERT_TRUE(counts) << counts.error().text();
    EXPECT_EQ(counts->retained, 1u) << library;
    EXPECT_TRUE(fs::exists(staged(kD) / "audio.wav")) << library;
  }
}

TEST_F(Recovery, UnloadableDocumentFailsRecoveryAndSkipsImport) {
  // A folder in the place of library.json makes the read itself fail, unlike a missing or
  // malformed file. The start-up still returns, but must leave both the staged folder and the
  // loose file alone.
  fs::create_directories(library_json());  // EISDIR
  fs::create_directories(staged(kA));
  make_wav(root / "loose.wav");
  auto svc = service();
  run(library_service_ready(svc));
  EXPECT_TRUE(fs::exists(root / "loose.wav"));
  EXPECT_TRUE(fs::exists(staged(kA)));
}

TEST_F(Recovery, LooseWavFilesAreTakenIn) {
  fs::create_directories(root);
  make_wav(root / "Take.WAV", "-b 16");
  make_wav(root / "Morning light.wav", "-b 24");
  make_wav(root / "float.wav", "-e floating-point -b 32");
  // The name is nothing but the extension, so the imported track is called "Imported " with
  // nothing after it.
  make_wav(root / ".wav");
  make_wav(root / "whole.wav", "-b 16", "1");
  std::string whole = read_file(root / "whole.wav");
  // The header still declares the full length while half the bytes are there, so the sizes
  // disagree.
  write_file(root / "cut.wav", whole.substr(0, whole.size() / 2));  // refused: stays
  write_file(root / "song.mp3", "ID3");
  // This folder and the link below have a matching extension but are not regular files, so they
  // are passed over.
  fs::create_directories(root / "dir.wav");
  fs::create_symlink(root / "whole.wav", root / "link.wav");
  // The duration, rate and modification time must be read before the start-up, which moves
  // Take.WAV out of this place.
  const std::string take_duration = soxi("-D", root / "Take.WAV");
  const std::string take_rate = soxi("-r", root / "Take.WAV");
  struct stat st {};
  ASSERT_EQ(::stat((root / "Take.WAV").c_str(), &st), 0);
  // Seconds and nanoseconds become whole milliseconds: 10 s and 123456789 ns give 10123.456789,
  // rounded to 10123. The import must arrive at the same number, as it is compared exactly below.
  const double take_mtime =
      std::round((double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9) * 1000.0);

  auto svc = service();
  // Callers arriving together all wait for the one start-up, and see its result.
  std::vector<std::future<std::expected<TrackRecord, LibraryError>>> waiting;
  for (int i = 0; i < 10; ++i)
    waiting.push_back(asio::co_spawn(
        rt.executor(),
        [svc]() -> asio::awaitable<std::expected<TrackRecord, LibraryError>> {
          auto store = co_await library_service_ready(svc);
          auto doc = co_await get_track_record(*store, "none");
          (void)doc;
          // The guard is held while the loaded tracks are walked and until the match has been
          // copied into the result.
          auto guard = co_await store->lock.lock();
          for (const TrackRecord& t : store->loaded->tracks)
            if (t.name == "Imported Take") co_return t;
          // A caller let through before the import had finished would end here, and its future
          // would fail the check below.
          co_return std::unexpected(unknown_track_error("Take"));
        },
        asio::use_future));
  // Waiting for all ten futures also ensures that the start-up is over before library.json is
  // read.
  for (auto& w : waiting) ASSERT_TRUE(w.get());

  auto tracks = stored_tracks();
  std::map<std::string, TrackRecord> by_name;
  for (const TrackRecord& t : tracks) by_name[t.name] = t;
  // The size is checked on the list, since the map would merge two tracks of the same name and
  // hide a double import.
  ASSERT_EQ(tracks.size(), 5u);
  for (const char* name :
       {"Imported Take", "Imported Morning ", "Imported float", "Imported ", "Imported whole"}) {
    ASSERT_TRUE(by_name.contains(name)) << name;
    const TrackRecord& t = by_name[name];
    EXPECT_EQ(t.tags, std::vector<std::string>{"imported"});
    EXPECT_EQ(t.prompt, "");
    EXPECT_EQ(t.format, "wav");
    EXPECT_EQ(t.file_path, (root / t.id / "audio.wav").string());
    EXPECT_TRUE(fs::is_regular_file(root / t.id / "audio.wav"));
    EXPECT_EQ(t.created_at, t.updated_at);
  }
  const TrackRecord& take = by_name["Imported Take"];
  // The track is dated by the file's modification time, not by the moment of import.
  EXPECT_EQ(take.created_at, take_mtime);
  EXPECT_EQ(*take.duration_sec, std::stod(take_duration));
  EXPECT_EQ(take.audio->find("sampleRateHz")->to_double(), std::stod(take_rate));
  EXPECT_FALSE(fs::exists(root / "Take.WAV"));
  // symlink_status looks at the link itself. Once whole.wav has been moved away link.wav points at
  // nothing, and a plain exists() would follow it and report false.
  for (const char* left : {"cut.wav", "song.mp3", "dir.wav", "link.wav"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / left))) << left;
}

TEST_F(Recovery, RefusedLooseFilesStayWithOneWarningEach) {
  // Installs the capture before the service starts, so that no warning is missed.
  warnings();
  fs::create_directories(root);
  make_wav(root / "good.wav");
  const std::string good = read_file(root / "good.wav");
  const std::size_t n = good.size();
  // sox writes the canonical 44-byte header: the data size sits at 40.
  auto with_data_size = [&](std::string bytes, std::uint32_t size) {
    // Writes the size in little-endian order: 258 is 0x102 and becomes the bytes 02 01 00 00.
    for (int i = 0; i < 4; ++i) bytes[40 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return bytes;
  };
  // The RIFF size at offset 4 excludes the first eight bytes, so a file of n bytes stores n - 8
  // there.
  auto with_riff_size = [&](std::string bytes, std::uint32_t size) {
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return bytes;
  };
  // Each case breaks one rule. For the half frame both sizes are patched to agree with the longer
  // file, so the length checks pass and the frame check is reached: with n = 1044 the data size is
  // 1002, which leaves 2 bytes over after whole 4-byte frames.
  const struct {
    std::string name;
    std::string bytes;
    std::string reason;
  } hostile[] = {
      {"cut.wav", good.substr(0, n - 100),
       "RIFF declares " + std::to_string(n) + " bytes; received " + std::to_string(n - 100)},
      {"tail.wav", good + std::string(8, '\0'),
       "RIFF declares " + std::to_string(n) + " bytes; received " + std::to_string(n + 8)},
      {"half frame.wav",
       // Half of a stereo 16-bit frame at the end.
       with_riff_size(with_data_size(good + std::string(2, '\x01'), static_cast<std::uint32_t>(n - 44 + 2)),
                      static_cast<std::uint32_t>(n + 2 - 8)),
       "WAV data length is not an exact number of sample frames"},
      {"noise.wav", std::string("\x93\x11 nothing like a container at all", 34),
       "WAV container does not start with RIFF"},
      {"empty.wav", "", "WAV header is shorter than 12 bytes"},
  };
  for (const auto& h : hostile) write_file(root / h.name, h.bytes);

  run(library_service_ready(service()));
  ASSERT_EQ(stored_tracks().size(), 1u);
  EXPECT_EQ(stored_tracks()[0].name, "Imported good");
  const std::vector<std::string> lines = warnings().lines();
  for (const auto& h : hostile) {
    EXPECT_EQ(read_file(root / h.name), h.bytes) << h.name << " stays as it was";
    const std::string line = "library left a loose WAV file out | " + h.name + ": " + h.reason;
    // Exactly one match is required, so a file that is reported twice fails as well as one that is
    // not reported.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
  // With one line per case already proven, an equal total means nothing else was warned about,
  // good.wav included.
  EXPECT_EQ(lines.size(), std::size(hostile));
}

// A pipe named like a take is passed over: the start-up neither waits for a
// writer nor takes it in, and the real take beside it is imported.
TEST_F(Recovery, APipeNamedLikeATakeNeverHoldsTheStart) {
  fs::create_directories(root);
  make_wav(root / "real.wav");
  // Opening a pipe for reading normally blocks until a writer appears, so an import that opened it
  // would hang.
  test_support::make_fifo(root / "take.wav");
  // Reading this device never reaches an end, so following the link would be as bad as waiting on
  // the pipe.
  fs::create_symlink("/dev/zero", root / "zero.wav");
  auto svc = service();
  auto started = test_support::returns_beside_fifos({root / "take.wav"}, [this, svc] {
    run(library_service_ready(svc));
    return true;
  });
  ASSERT_TRUE(started) << "the start-up waited on the pipe";
  auto tracks = stored_tracks();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].name, "Imported real");
  struct stat st {};
  // lstat examines the entry without opening it or following a link, so the check itself cannot
  // block.
  ASSERT_EQ(::lstat((root / "take.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fs::is_symlink(root / "zero.wav"));
}

TEST_F(Recovery, CallersArrivingTogetherShareOneStartUp) {
  fs::create_directories(root);
  auto svc = service();
  std::vector<std::future<bool>> waiting;
  for (int i = 0; i < 10; ++i)
    waiting.push_back(asio::co_spawn(
        rt.executor(),
        [svc]() -> asio::awaitable<bool> {
          auto store = co_await library_service_ready(svc);
          auto doc = co_await get_track_record(*store, "none");
          // An id without a record must still give a value, so false here means that the lookup
          // itself failed.
          co_return doc.has_value();
        },
        asio::use_future));
  for (auto& w : waiting) ASSERT_TRUE(w.get());
}

TEST_F(Recovery, StrandedTrackFoldersAreAdopted) {
  seed({kA});
  make_wav(root / kA / "audio.wav");  // has a record: left alone
  fs::create_directories(root / kB);
  make_wav(root / kB / "audio.wav");  // stranded: adopted
  fs::create_directories(root / kC);
  // The target is a valid WAV file, so it is the link and not the content that causes the refusal.
  fs::create_symlink(root / kB / "audio.wav", root / kC / "audio.wav");  // a link: refused
  fs::create_directory_symlink(root / kB, root / kD);                    // a linked folder
  const std::string kE = "01hf7yat00eeeeeeeeeeeeeeee";
  fs::create_directories(root / kE);
  write_file(root / kE / "audio.wav", "not a wav");
  run(library_service_ready(service()));
  auto tracks = stored_tracks();
  // kA keeps its one record and kB gains one; the link, the linked folder and the file that is no
  // WAV add none.
  ASSERT_EQ(tracks.size(), 2u);
  // The adopted track takes its id from the folder name and follows the existing record, while its
  // name comes from the file name audio.wav.
  EXPECT_EQ(tracks[1].id, kB);
  EXPECT_EQ(tracks[1].name, "Imported audio");
  EXPECT_EQ(tracks[1].tags, std::vector<std::string>{"imported"});
  EXPECT_EQ(tracks[1].file_path, (root / kB / "audio.wav").string());
}

TEST_F(Recovery, TrackLookupsAndMediaFacts) {
  fs::create_directories(root);
  const fs::path link = tmp / "linked";
  fs::create_directory_symlink(root, link);
  // Reassigned before seed(), so the stored file paths run through the link as well and differ
  // from their canonical form.
  root = link;  // the service reaches the tracks folder through a link
  seed({kA, kB, kC, kD});
  make_wav(root / kA / "audio.wav");
  make_wav(root / kB / "audio.wav");
  fs::create_symlink(root / kB / "audio.wav", root / kC / "audio.wav");
  fs::create_directories(root / kD);
  test_support::make_fifo(root / kD / "audio.wav");
  // kB's stored facts lack durationSec.
  auto doc = *parse_library_document(read_file(library_json()));
  doc->tracks[0].audio = *json::parse_ordered_json(R"({"sampleRateHz":44100,"durationSec":0.25})");
  doc->tracks[1].audio = *json::parse_ordered_json(R"({"sampleRateHz":44100,"durationSec":"x"})");
  // Saved before the service is created, so the edited facts are what it loads.
  write_file(library_json(), library_document_to_json(*doc));
  auto svc = service();

  auto a = run(resolve_track_media_facts(svc, kA));
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->path, fs::canonical(tmp / "tracks" / kA / "audio.wav"));
  ASSERT_TRUE((*a)->facts);
  EXPECT_EQ((*a)->facts->sample_rate_hz, 44100);
  auto b = run(resolve_track_media_facts(svc, kB));
  ASSERT_TRUE(b && *b);
  // Incomplete facts do not hide the media: the path is still resolved and only the facts are
  // absent.
  EXPECT_FALSE((*b)->facts);
  // A linked audio file, an empty id, a malformed id and a pipe all give a successful result with
  // no value, not an error.
  for (const std::string& none : {kC, std::string(), std::string("short"), kD}) {
    auto r = run(resolve_track_media_facts(svc, none));
    ASSERT_TRUE(r) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }

  EXPECT_EQ(run(get_track(svc, "NoSuch")).error().text(), "unknown track NoSuch");
  auto record = run(get_track(svc, kA));
  ASSERT_TRUE(record);
  auto checked = run(track_with_audio_path(svc, *record));
  ASSERT_TRUE(checked);
  // The returned copy carries the canonical path, with the link to the tracks folder resolved.
  EXPECT_EQ(checked->file_path, fs::canonical(tmp / "tracks" / kA / "audio.wav").string());
  EXPECT_EQ(run(get_track(svc, kA))->file_path, record->file_path);  // the document keeps its text
}

TEST_F(Recovery, DeletionStepsAndRollback) {
  seed({kA, kB});
  make_wav(root / kA / "audio.wav");
  auto svc = service();
  run(library_service_ready(svc));
  TrackDeletionPort port(svc, kA);
  // Afterwards both the original and the staged folder must be gone and the saved library must
  // hold kB alone.
  ASSERT_TRUE(run(delete_track_safely(port, root / kA, staged(kA))));
  EXPECT_FALSE(fs::exists(root / kA));
  EXPECT_FALSE(fs::exists(staged(kA)));
  EXPECT_EQ(stored_tracks().size(), 1u);
  // No folder: only the record goes.
  TrackDeletionPort port_b(svc, kB);
  ASSERT_TRUE(run(delete_track_safely(port_b, std::nullopt, std::nullopt)));
  EXPECT_TRUE(stored_tracks().empty());
  // A track folder given without a staged path is refused with an error, since the two belong
  // together; leaving out both, as above, is allowed.
  EXPECT_EQ(run(delete_track_safely(port_b, root / kB, std::nullopt)).error().text(),
            "staged track directory is required");
}

}  // namespace
}  // namespace vorel::library
