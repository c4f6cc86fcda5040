// The document store on a real tracks folder: first use, setting aside,
// refusing, failed saves, and the durable save through library.json.tmp.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "library_support.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/store.hpp"

namespace vorel::library {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::read_file;
using testing::write_file;

// The fixture adds the store, track and folder-listing helpers the tests below share; the runtime,
// the tracks folder and run() come from LibraryTest. A store loads its document when it is first
// used, so a test can write library.json or make it unreadable before its first call.
class LibraryStore : public testing::LibraryTest {
 protected:
  // The clock stands still at 42.0, which lets a test expect exact values for created_at and
  // updated_at.
  std::shared_ptr<TrackLibraryStore> file_store() {
    return new_library_store(
        rt, json_file_document_store(rt, library_json()), [] { return 42.0; },
        library_random_bytes);
  }
  // The default prompt has a blank at each end on purpose: no name is set, and the first test
  // expects the trimmed prompt, "short prompt", as the track's name.
  NewTrack new_track(std::string prompt = " short prompt ") {
    NewTrack t;
    t.prompt = std::move(prompt);
    t.file_path = "f";
    t.format = "wav";
    return t;
  }
  std::vector<std::string> corrupt_files() {
    std::vector<std::string> out;
    // directory_iterator throws on a folder that does not exist, so a missing root counts as no
    // files.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::directory_iterator(root)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("library.json.corrupt")) out.push_back(n);
    }
    // Directory order is unspecified. Sorting puts the file dated 2020 before one named later, so
    // callers can use indexes.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LibraryStore, MissingDocumentStartsEmptyAndWritesOnFirstChange) {
  auto store = file_store();
  auto none = run(get_track_record(*store, "x"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Reading must not create the file; the insert below is the first call that may write it.
  EXPECT_FALSE(fs::exists(library_json()));
  auto added = run(insert_track_and_save(*store, new_track()));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->name, "short prompt");
  EXPECT_EQ(added->created_at, 42);
  EXPECT_EQ(added->updated_at, 42);
  EXPECT_TRUE(is_valid_library_id(added->id));
  auto doc = parse_library_document(read_file(library_json()));
  // Two checks are needed: doc says that parsing gave no error, *doc that it gave a document.
  ASSERT_TRUE(doc && *doc);
  ASSERT_EQ((*doc)->tracks.size(), 1u);
  EXPECT_EQ((*doc)->tracks[0].id, added->id);
  EXPECT_FALSE(fs::exists(root / "library.json.tmp"));
}

TEST_F(LibraryStore, UnreadableTextIsSetAsideWithoutReplacingAnEarlierOne) {
  // Each text spoils the document as a whole: not an object, another version, a version that is a
  // string, no tracks, bytes that are not UTF-8, and JSON cut short. One bad track in a sound
  // document is treated differently, as the next test shows.
  const std::string texts[] = {"[]",
                               R"({"version":2,"tracks":[]})",
                               R"({"version":"1","tracks":[]})",
                               R"({"version":1})",
                               "\xff\xfe not utf-8",
                               R"({"version":1,"tracks":[)"};
  for (const std::string& text : texts) {
    // Without a clean folder, the file set aside in the previous round would break the count of
    // two.
    fs::remove_all(root);
    fs::create_directories(root);
    write_file(root / "library.json.corrupt-20200101T000000Z", "earlier");
    write_file(library_json(), text);
    auto store = file_store();
    auto got = run(get_track_record(*store, "x"));
    ASSERT_TRUE(got) << text;
    EXPECT_FALSE(got->has_value());
    auto aside = corrupt_files();
    ASSERT_EQ(aside.size(), 2u) << text;
    EXPECT_EQ(read_file(root / aside[0]), "earlier");
    EXPECT_EQ(read_file(root / aside[1]), text);
    EXPECT_FALSE(fs::exists(library_json()));
  }
}

// Version and tracks are well formed here and just one track lacks its id. Such a document is
// neither set aside nor taken as empty: reads and inserts both fail, so the other data in it
// cannot be lost.
TEST_F(LibraryStore, UnreadableEntryRefusesEveryUseAndKeepsTheBytes) {
  fs::create_directories(root);
  const std::string text =
      R"({"version":1,"tracks":[{"createdAt":1,"updatedAt":1,"name":"n","prompt":"","filePath":"f","format":"wav","rating":0,"tags":[]}]})";
  write_file(library_json(), text);
  auto store = file_store();
  // The second round uses the same store, which shows that the refusal does not wear off after the
  // first load.
  for (int i = 0; i < 2; ++i) {
    auto got = run(get_track_record(*store, "x"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(
        "library document has an unsupported shape: track: missing field `id`"));
    EXPECT_FALSE(run(insert_track_and_save(*store, new_track())));
  }
  EXPECT_EQ(read_file(library_json()), text);
  EXPECT_TRUE(corrupt_files().empty());
}

TEST_F(LibraryStore, ReadErrorIsAnsweredAndNothingIsSavedOverIt) {
  fs::create_directories(library_json());  // EISDIR on read
  auto store = file_store();
  auto got = run(get_track_record(*store, "x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LibraryError::Kind::Io);
  EXPECT_EQ(io_error_code_name(got.error()), "EISDIR");
  // With the old content unknown, a save could destroy it, so the insert has to fail as well.
  EXPECT_FALSE(run(insert_track_and_save(*store, new_track())));
  EXPECT_TRUE(fs::is_directory(library_json()));
  EXPECT_TRUE(corrupt_files().empty());
}

// A document store whose steps fail on demand, over an in-memory text.
class ScriptedStore final : public LibraryDocumentStore {
 public:
  // No value stands for a missing document, the state quarantine_corrupt leaves behind when it
  // succeeds.
  std::optional<std::string> text;
  bool fail_save = false;
  bool fail_quarantine = false;
  int saves = 0;
  int quarantines = 0;
  asio::awaitable<std::expected<std::optional<std::string>, storage::IoError>> load() override {
    co_return text;
  }
  asio::awaitable<std::expected<void, storage::IoError>> save(std::string t) override {
    if (fail_save) co_return std::unexpected(storage::io_error_from_errno(ENOSPC));
    // Counted after the failure check, so saves holds successful saves, while quarantines below
    // counts failed attempts too.
    ++saves;
    text = std::move(t);
    co_return std::expected<void, storage::IoError>();
  }
  asio::awaitable<std::expected<void, storage::IoError>> quarantine_corrupt() override {
    ++quarantines;
    if (fail_quarantine) co_return std::unexpected(storage::io_error_from_errno(EROFS));
    text.reset();
    co_return std::expected<void, storage::IoError>();
  }
};

TEST_F(LibraryStore, FailedSaveLeavesTheLoadedDocumentAsItWas) {
  auto scripted = std::make_shared<ScriptedStore>();
  auto store = new_library_store(
      rt, scripted, [] { return 1.0; }, library_random_bytes);
  scripted->fail_save = true;
  auto failed = run(insert_track_and_save(*store, new_track("lost")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(io_error_code_name(failed.error()), "ENOSPC");
  scripted->fail_save = false;
  auto kept = run(insert_track_and_save(*store, new_track("kept")));
  ASSERT_TRUE(kept);
  // Had the failed insert stayed in memory, this second save would have written both "lost" and
  // "kept".
  auto doc = parse_library_document(*scripted->text);
  ASSERT_EQ((*doc)->tracks.size(), 1u);
  EXPECT_EQ((*doc)->tracks[0].name, "kept");
}

TEST_F(LibraryStore, UnreadableFileThatCouldNotBeSetAsideIsNeverSavedOver) {
  auto scripted = std::make_shared<ScriptedStore>();
  scripted->text = "not a document";
  scripted->fail_quarantine = true;
  auto store = new_library_store(
      rt, scripted, [] { return 1.0; }, library_random_bytes);
  auto got = run(get_track_record(*store, "x"));
  ASSERT_TRUE(got);  // the library starts empty
  auto refused = run(insert_track_and_save(*store, new_track()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(io_error_code_name(refused.error()), "EROFS");
  EXPECT_EQ(scripted->saves, 0);
  EXPECT_EQ(*scripted->text, "not a document");
  scripted->fail_quarantine = false;  // set aside at the next save, then saved
  ASSERT_TRUE(run(insert_track_and_save(*store, new_track())));
  EXPECT_EQ(scripted->saves, 1);
  // One attempt came with the read, one with the refused insert and one with the insert that
  // succeeded: 3 attempts for 1 save.
  EXPECT_EQ(scripted->quarantines, 3);
}

TEST_F(LibraryStore, ConcurrentInsertsAreSavedOneAfterTheOther) {
  auto store = file_store();
  auto a = asio::co_spawn(rt.executor(), insert_track_and_save(*store, new_track("a")),
                          asio::use_future);
  auto b = asio::co_spawn(rt.executor(), insert_track_and_save(*store, new_track("b")),
                          asio::use_future);
  // Both inserts are started before either is waited for, and both must finish before the file is
  // read. If they worked from the same old document, the later save would drop the other's track
  // and leave 1.
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto doc = parse_library_document(read_file(library_json()));
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->tracks.size(), 2u);
}

}  // namespace
}  // namespace vorel::library
