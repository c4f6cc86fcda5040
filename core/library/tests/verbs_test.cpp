// The first library verbs through their handlers: argument rules, the
// change rules of rename, rate and filing, the order of library:list, and
// what is saved when.

#include <gtest/gtest.h>

#include "library_support.hpp"
#include "vorel/json/json.hpp"
#include "vorel/library/document.hpp"
#include "vorel/library/verbs.hpp"

namespace vorel::library {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Runs the library verb handlers against a real library file seeded with three tracks, each test
// starting from a freshly written copy. A test passes a verb name and its arguments as JSON text
// to call(), which gives back the reply or the error as text, and uses stored() to read the file
// again, so what was answered and what was saved are checked apart. The clock is a field that the
// tests set between calls, which makes a save visible as a changed updatedAt.
class LibraryVerbs : public testing::LibraryTest {
 protected:
  std::shared_ptr<LibraryService> svc;
  std::map<std::string, server::VerbHandlerPtr> verbs;
  // Read through the store's clock callback at the time of each call, so assigning it changes the
  // next stamp. It differs from the seeded times 5 and 9, so a stamped track can be told from an
  // untouched one.
  double now = 5000;

  void SetUp() override {
    fs::create_directories(root);
    // Tracks a and c share createdAt 5 to give the sort a tie, while b is newer and the only one
    // in a folder.
    write_file(
        library_json(),
        R"({"version":1,"tracks":[)"
        R"({"id":"a","createdAt":5,"updatedAt":5,"name":"A","prompt":"","filePath":"f","format":"wav","rating":0,"tags":[]},)"
        R"({"id":"b","createdAt":9,"updatedAt":9,"name":"B","prompt":"","filePath":"f","format":"wav","rating":0,"tags":[],"folderId":"f1"},)"
        R"({"id":"c","createdAt":5,"updatedAt":5,"name":"C","prompt":"","filePath":"f","format":"wav","rating":0,"tags":[]}],)"
        R"("folders":[{"id":"f1","name":"One","createdAt":1,"sortOrder":0}]})");
    auto store = new_library_store(
        rt, json_file_document_store(rt, library_json()), [this] { return now; },
        library_random_bytes);
    svc = new_library_service_with(root, std::move(store), bridge);
    for (auto& [name, handler] : library_verb_handlers(svc)) verbs[name] = handler;
  }

  // The reply as compact text: {"ok":...} or {"error":...}.
  std::string call(const std::string& verb, const std::string& args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed);
    server::CallContext ctx;
    ctx.channel = verb;
    auto r = run(verbs.at(verb)->call(std::move(ctx), parsed->as_array()));
    if (!r) return "error: " + r.error();
    return json::to_compact_string(*r);
  }
  // The reference points into doc_, so it holds only until the next stored() call replaces that
  // document. The id must exist in the file, as the lookup result is dereferenced unchecked.
  const TrackRecord& stored(const std::string& id) {
    auto doc = parse_library_document(read_file(library_json()));
    doc_ = std::move(**doc);
    return *find_track(doc_, id);
  }
  TrackLibraryDocument doc_;
};

TEST_F(LibraryVerbs, ListIsNewestFirstAndStable) {
  // The two surplus arguments are ignored. The expected order is B (9), then A and C (both 5) in
  // file order.
  const std::string list = call("library:list", "[1,2]");
  EXPECT_LT(list.find("\"B\""), list.find("\"A\""));
  EXPECT_LT(list.find("\"A\""), list.find("\"C\""));
  EXPECT_NE(list.find(R"("tags":[],"folderId":"f1")"), std::string::npos);
}

TEST_F(LibraryVerbs, ArgumentRulesAnswerBeforeAnythingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"library:rename", "[\"a\"]"},     {"library:rename", "[\"a\",3]"},
      {"library:rate", "[\"a\"]"},       {"library:rate", "[\"a\",true]"},
      {"library:rate", "[\"a\",\"1\"]"}, {"library:rate", "[\"a\",0.5]"},
      {"library:rate", "[\"a\",2]"},     {"library:move-to-folder", "[\"a\",3]"},
      {"library:rename", "[]"},          {"library:rate", "[]"}};
  // Matched to cases by index, so both arrays must grow together.
  const std::string expected[] = {"name is invalid",   "name is invalid",     "rating is invalid",
                                  "rating is invalid", "rating is invalid",   "rating is invalid",
                                  "rating is invalid", "folderId is invalid", "name is invalid",
                                  "rating is invalid"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(call(cases[i].first, cases[i].second), "error: " + expected[i]) << cases[i].second;
  }
  // An id that is no string is still looked up and shown as its JSON text, and a missing one shows
  // as null.
  EXPECT_EQ(call("library:rate", "[12,1]"), "error: unknown track 12");
  EXPECT_EQ(call("library:move-to-folder", "[]"), "error: unknown track null");
  // Both ids are unknown here, and the track is reported before the folder.
  EXPECT_EQ(call("library:move-to-folder", "[\"zz\",\"nope\"]"), "error: unknown track zz");
}

TEST_F(LibraryVerbs, RenameRefusesWhatItCannotStoreAndSavesNothing) {
  // The text alone would not reveal a save that wrote identical content, so the modification time
  // is compared too.
  const auto before = fs::last_write_time(library_json());
  const std::string before_text = read_file(library_json());
  const std::string too_long(81, 'n');
  // Each character is 2 UTF-16 units but 4 UTF-8 bytes, so the 80 units make 160 bytes. Accepting
  // this text and refusing it with one more letter (41 characters, 81 units) shows that the limit
  // counts neither bytes nor whole characters.
  const std::string astral_80 = [] {  // 40 astral characters: 80 UTF-16 units
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\\ud83c\\udfb5";
    return s;
  }();
  const std::pair<std::string, std::string> refused[] = {
      {"", "track name is required"},
      {" \\t \\ufeff\\n", "track name is required"},
      {too_long, "track name must be 80 characters or fewer"},
      {astral_80 + "x", "track name must be 80 characters or fewer"},
      {std::string(1 << 20, 'm'), "track name must be 80 characters or fewer"},
      {"a\\u0000b", "track name must not contain control characters"},
      {"a\\u001b[31mb", "track name must not contain control characters"},
      {"two\\nlines", "track name must not contain control characters"},
      {"del\\u007f", "track name must not contain control characters"},
      {"c1\\u0085", "track name must not contain control characters"},
  };
  for (const auto& [name, error] : refused) {
    // The name is pasted into the JSON as it stands, so table entries must already be escaped for
    // JSON.
    EXPECT_EQ(call("library:rename", "[\"a\",\"" + name + "\"]"), "error: " + error)
        << name.substr(0, 30);
  }
  EXPECT_EQ(read_file(library_json()), before_text);
  EXPECT_EQ(fs::last_write_time(library_json()), before);
  // The track is looked up before the name's content is judged, whereas a name of the wrong type
  // is refused before the lookup.
  EXPECT_EQ(call("library:rename", "[\"zz\",\"\"]"), "error: unknown track zz");
  EXPECT_NE(
      call("library:rename", "[\"a\",\"" + std::string(80, 'k') + "\"]").find("\"name\":\"kkk"),
      std::string::npos);
  EXPECT_NE(
      call("library:rename", "[\"a\",\"" + astral_80 + "\"]").find("\"name\":\"\xF0\x9F\x8E\xB5"),
      std::string::npos);
  // The closing quote right after the accented letter shows that the space and the no-break space
  // were trimmed.
  EXPECT_NE(
      call("library:rename", "[\"a\",\"caf\\u00e9 \\u00a0\"]").find("\"name\":\"caf\xC3\xA9\""),
      std::string::npos);
}

TEST_F(LibraryVerbs, RenameTrimsAndSaves) {
  EXPECT_NE(call("library:rename", "[\"a\",\" \\ufeffNew \"]").find("\"name\":\"New\""),
            std::string::npos);
  EXPECT_EQ(stored("a").name, "New");
  EXPECT_EQ(stored("a").updated_at, 5000);
  now = 6000;
  call("library:rename", "[\"a\",\"New\"]");  // same name: still saved and stamped
  EXPECT_EQ(stored("a").updated_at, 6000);
}

TEST_F(LibraryVerbs, RateAlwaysSaves) {
  // A whole number written as 1.0 passes as the integer 1.
  EXPECT_NE(call("library:rate", "[\"a\",1.0]").find("\"rating\":1"), std::string::npos);
  EXPECT_EQ(stored("a").rating, 1);
  now = 7000;
  call("library:rate", "[\"a\",1]");
  EXPECT_EQ(stored("a").updated_at, 7000);
  // Negative zero must come back as plain 0, since "rating":-0 would not match.
  EXPECT_NE(call("library:rate", "[\"a\",-0]").find("\"rating\":0"), std::string::npos);
  // The saved file has a space after the colon, unlike the compact reply.
  EXPECT_NE(read_file(library_json()).find("\"rating\": 0"), std::string::npos);
}

TEST_F(LibraryVerbs, MoveToFolderSavesOnlyARealChange) {
  EXPECT_EQ(call("library:move-to-folder", "[\"a\",\"nope\"]"), "error: unknown folder nope");
  const std::string b = call("library:move-to-folder", "[\"b\",\"f1\"]");
  EXPECT_NE(b.find("\"folderId\":\"f1\""), std::string::npos);
  EXPECT_EQ(stored("b").updated_at, 9);  // already there: not saved
  // Leaving out the folder argument takes the track out of its folder, and the reply then has no
  // folderId member at all.
  EXPECT_EQ(call("library:move-to-folder", "[\"b\"]").find("folderId"), std::string::npos);
  EXPECT_FALSE(stored("b").folder_id.has_value());
  EXPECT_EQ(stored("b").updated_at, 5000);
  call("library:move-to-folder", "[\"a\",\"f1\"]");
  EXPECT_EQ(stored("a").folder_id, "f1");
}

TEST_F(LibraryVerbs, FailedSaveLeavesTheListAsItWas) {
  call("library:list", "[]");  // loaded before the save is made to fail
  // A directory that is not empty can neither be opened for writing as a file nor be replaced by
  // one.
  fs::create_directories(root / "library.json.tmp" / "x");  // the temporary file cannot be made
  EXPECT_TRUE(call("library:rate", "[\"a\",1]").starts_with("error: "));
  // The rating is still 0 in the reply, so the refused change did not stay in the loaded list.
  EXPECT_NE(call("library:list", "[]")
                .find(R"("id":"a","name":"A","prompt":"","createdAt":5,"rating":0)"),
            std::string::npos);
}

}  // namespace
}  // namespace vorel::library
