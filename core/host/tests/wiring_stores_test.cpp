// The two small documents of the default data folder the boot verbs write:
// "renderer-prefs.json" and "engine-defaults.json", with their bad files.

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorel/engine/registry.hpp"
#include "vorel/host/renderer_prefs.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The runtime is built on the first call and then shared, so the tests do not each start their
// own.
runtime::Runtime& stores_rt() {
  static runtime::Runtime r(runtime::RuntimeOptions{2, 2});
  return r;
}

// Matches only the prefix, such as "renderer-prefs.json.corrupt-", and ignores the stamp after it.
// Directory order is unspecified, so callers rely on the count, or on the single entry.
std::vector<fs::path> corrupt_files(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".corrupt-")) out.push_back(e.path());
  return out;
}

// The folder is declared before the store because the store's path is built from it; destruction
// runs the other way, so the store goes before its folder.
struct Prefs {
  TempDir dir;
  RendererPrefsStore store{stores_rt(), dir.path() / "renderer-prefs.json"};
  fs::path path() const { return dir.path() / "renderer-prefs.json"; }
  // The star takes off block_on's own result and leaves the verb's success or refusal text for the
  // test to judge.
  server::VerbResult get() { return *runtime::block_on(stores_rt(), store.get()); }
  server::VerbResult set(json::Value key, json::Value value) {
    return *runtime::block_on(stores_rt(), store.set(std::move(key), std::move(value)));
  }
  // A refused verb is recorded as a failure and answered as "<error>", so the caller's comparison
  // fails too instead of reading a value that is not there.
  std::string view(const server::VerbResult& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? json::to_compact_string(*r) : "<error>";
  }
};

// A read must not create the file; only the set does. The text is compared byte by byte, which
// fixes the two-space indent and the final newline.
TEST(RendererPrefs, NoFileReadsEmptyAndTheFirstSetCreatesIt) {
  Prefs p;
  EXPECT_EQ(p.view(p.get()), "{}");
  EXPECT_FALSE(fs::exists(p.path()));
  EXPECT_EQ(p.view(p.set("vorel.skin", "dusk")), R"({"vorel.skin":"dusk"})");
  EXPECT_EQ(read_file(p.path()),
            "{\n  \"schemaVersion\": 1,\n  \"values\": {\n    \"vorel.skin\": \"dusk\"\n  }\n}\n");
}

TEST(RendererPrefs, RemovalWritesOnlyWhenThereIsNoFile) {
  Prefs p;
  // With no file yet, removing an unknown value still writes an empty document.
  EXPECT_EQ(p.view(p.set("vorel.skin", nullptr)), "{}");
  EXPECT_EQ(read_file(p.path()), "{\n  \"schemaVersion\": 1,\n  \"values\": {}\n}\n");
  // Version 0 serves as a marker: a rewrite would raise it to 1, so unchanged text proves that
  // nothing was written.
  write_file(p.path(), R"({"schemaVersion": 0, "values": {}})");
  EXPECT_EQ(p.view(p.set("vorel.skin", nullptr)), "{}");
  EXPECT_EQ(read_file(p.path()), R"({"schemaVersion": 0, "values": {}})");
  // The same value again writes nothing either.
  write_file(p.path(), R"({"schemaVersion": 1, "values": {"vorel.skin": "a"}})");
  EXPECT_EQ(p.view(p.set("vorel.skin", "a")), R"({"vorel.skin":"a"})");
  EXPECT_EQ(read_file(p.path()), R"({"schemaVersion": 1, "values": {"vorel.skin": "a"}})");
}

// The number under "n" is left out of the answers but must survive in the file, as must the
// unknown member "extra".
TEST(RendererPrefs, KeepsOtherValuesAndMembersAndMovesTheLastIntoARemovedPlace) {
  Prefs p;
  write_file(p.path(),
             R"({"schemaVersion": 0, "values": {"vorel.display.v1": "d", "n": 5, "vorel.skin": "s",)"
             R"( "vorel.skin.overrides": "o"}, "extra": [1]})");
  EXPECT_EQ(p.view(p.get()),
            R"({"vorel.display.v1":"d","vorel.skin":"s","vorel.skin.overrides":"o"})");
  // The file's order is display, n, skin, overrides. Removing display puts the last value,
  // overrides, in its place, giving overrides, n, skin. The answer still lists skin before
  // overrides, so its order is not the file's.
  EXPECT_EQ(p.view(p.set("vorel.display.v1", nullptr)),
            R"({"vorel.skin":"s","vorel.skin.overrides":"o"})");
  auto doc = json::parse(read_file(p.path()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(json::to_compact_string(*doc),
            R"({"schemaVersion":1,"values":{"vorel.skin.overrides":"o","n":5,"vorel.skin":"s"},"extra":[1]})");
}

TEST(RendererPrefs, RepeatedKeptKeysKeepTheirLastValueAtTheFirstPlace) {
  Prefs p;
  // 4294967295 is the largest unsigned 32-bit number and still counts as a readable version; one
  // more makes the file undecodable, as a later test shows.
  write_file(p.path(), R"({"schemaVersion": 4294967295, "k": 1, "values": {"vorel.skin": "a",)"
                       R"( "x": 0, "vorel.skin": "b"}, "k": 2})");
  EXPECT_EQ(p.view(p.get()), R"({"vorel.skin":"b"})");
  EXPECT_TRUE(corrupt_files(p.dir.path(), "renderer-prefs.json").empty());
  write_file(p.path(), R"({"schemaVersion": 0, "k": 1, "values": {"vorel.skin": "a",)"
                       R"( "x": 0, "vorel.skin": "b"}, "k": 2})");
  // The set forces a rewrite, which shows how repeats are folded: skin keeps its first place with
  // the last value "b", and "k" becomes 2. Members other than the version and the values are
  // written after them, though "k" stood before "values" in the input.
  EXPECT_EQ(p.view(p.set("vorel.skin.overrides", "o")),
            R"({"vorel.skin":"b","vorel.skin.overrides":"o"})");
  EXPECT_EQ(json::to_compact_string(*json::parse(read_file(p.path()))),
            R"({"schemaVersion":1,"values":{"vorel.skin":"b","x":0,"vorel.skin.overrides":"o"},"k":2})");
}

// The rows also fix the order of the checks: "other" with an overlong value is refused as unknown,
// so the key is judged before the length. The limit is inclusive: 262144 bytes pass and 262145 do
// not.
TEST(RendererPrefs, ArgumentKeyAndLengthRefusals) {
  Prefs p;
  std::string at_limit(kRendererPrefMaxBytes, 'x');
  struct Case {
    json::Value key, value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {json::Value(3), "v", "renderer preference key must be a string"},
      {"vorel.skin", json::Value(3), "renderer preference value must be a string or null"},
      {"Vorel.skin", "v", "unknown renderer preference: Vorel.skin"},
      {"other", json::Value(std::string(kRendererPrefMaxBytes + 1, 'x')),
       "unknown renderer preference: other"},
      {"vorel.skin.overrides", json::Value(at_limit + "y"),
       "renderer preference value is too long (262145 bytes, max 262144)"},
      {"vorel.skin.overrides", json::Value(at_limit), nullptr},
  };
  for (auto& c : cases) {
    auto r = p.set(c.key, c.value);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

// A version above 1 may still be read, but a set is refused, because rewriting could lose what the
// newer program stored. The file must stay the same byte for byte.
TEST(RendererPrefs, NewerDocumentIsAnsweredButNotRewritten) {
  Prefs p;
  const std::string text = R"({"schemaVersion": 2, "values": {"vorel.skin": "n"}})";
  write_file(p.path(), text);
  EXPECT_EQ(p.view(p.get()), R"({"vorel.skin":"n"})");
  auto r = p.set("vorel.skin", "m");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "renderer-prefs.json is from a newer Vorel (schemaVersion 2); not rewritten");
  EXPECT_EQ(read_file(p.path()), text);
}

// Covers broken syntax, trailing text, an empty file, a missing version, versions that are not
// plain unsigned 32-bit integers, a "values" that is no object, and repeats of the two known
// members. Repeats of other members are accepted, as tested above.
TEST(RendererPrefs, UndecodableFilesAreSetAsideUnderAStampedName) {
  for (const char* bad : {"{", R"({"schemaVersion": 1} x)", R"({"schemaVersion": 1.5})",
                          R"({"schemaVersion": -1})", R"({"values": {}})",
                          R"({"schemaVersion": 1, "values": []})",
                          R"({"schemaVersion": 1, "schemaVersion": 1})",
                          R"({"schemaVersion": 1, "values": {}, "values": {}})", "",
                          R"({"schemaVersion": 4294967296})", R"({"schemaVersion": 1e0})"}) {
    // A fresh folder for each text keeps the counts of set-aside files at exactly one and then
    // two.
    Prefs p;
    write_file(p.path(), bad);
    EXPECT_EQ(p.view(p.get()), "{}") << bad;
    auto aside = corrupt_files(p.dir.path(), "renderer-prefs.json");
    ASSERT_EQ(aside.size(), 1u) << bad;
    EXPECT_EQ(read_file(aside[0]), bad);
    EXPECT_FALSE(fs::exists(p.path()));
    // A second damaged file never replaces the first.
    write_file(p.path(), "[");
    // This time the set meets the damage first: it must move the file aside and then carry on as
    // if there were none.
    EXPECT_EQ(p.view(p.set("vorel.skin", "a")), R"({"vorel.skin":"a"})");
    EXPECT_EQ(corrupt_files(p.dir.path(), "renderer-prefs.json").size(), 2u);
  }
}

// A file that cannot be read is not treated as damaged: nothing is set aside, and set must not
// fall back to an empty document.
TEST(RendererPrefs, AReadErrorFailsBothVerbsAndLeavesTheFileAlone) {
  Prefs p;
  fs::create_directories(p.path());  // a folder: unreadable even for root
  auto got = p.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "could not read renderer-prefs.json: Is a directory");
  auto set = p.set("vorel.skin", "a");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "could not read renderer-prefs.json: Is a directory");
  EXPECT_TRUE(fs::is_directory(p.path()));
  EXPECT_TRUE(corrupt_files(p.dir.path(), "renderer-prefs.json").empty());
}

TEST(EngineDefaults, DamagedFileIsSetAsideBeforeAWriteReplacesIt) {
  TempDir dir;
  auto path = dir.path() / "engine-defaults.json";
  // This is well-formed JSON, so it is the content that gets the file rejected, not a parse error.
  const std::string damaged = R"({"version": 1, "operations": {"music.generate": "Bad Id"}})";
  write_file(path, damaged);
  engine::EngineDefaults store(path);
  EXPECT_FALSE(store.engine_default_for_operation("music.generate").has_value());
  // Clearing a default that is not there still writes the document, here with a one-space indent
  // and no final newline.
  ASSERT_TRUE(store.set_engine_default("music.generate", std::nullopt).has_value());
  EXPECT_EQ(read_file(path), "{\n \"version\": 1,\n \"operations\": {}\n}");
  auto aside = corrupt_files(dir.path(), "engine-defaults.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged);
}

TEST(EngineDefaults, AFolderUnderTheNameIsAReadErrorAndStays) {
  TempDir dir;
  auto path = dir.path() / "engine-defaults.json";
  fs::create_directories(path);
  engine::EngineDefaults store(path);
  // The lookup has no way to report the read error and just gives no engine; the set below brings
  // the reason out.
  EXPECT_FALSE(store.engine_default_for_operation("music.generate").has_value());
  auto r = store.set_engine_default("music.generate", "tq.vorel.engine.acestep");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Is a directory");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(corrupt_files(dir.path(), "engine-defaults.json").empty());
}

TEST(EngineDefaults, AFailedWriteKeepsThePreviousEngine) {
  TempDir dir;
  auto folder = dir.path() / "data";
  engine::EngineDefaults store(folder / "engine-defaults.json");
  // The test never creates "data", so this success also shows that the store makes the missing
  // folder.
  ASSERT_TRUE(store.set_engine_default("music.generate", "tq.vorel.engine.a").has_value());
  fs::remove_all(folder);
  write_file(folder, "a file where the folder was");
  auto r = store.set_engine_default("music.generate", "tq.vorel.engine.b");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text().empty());
  // The file went away with its folder, so this answer comes from memory: the failed set must not
  // have put engine b there.
  EXPECT_EQ(store.engine_default_for_operation("music.generate").value_or(""), "tq.vorel.engine.a");
}

}  // namespace
}  // namespace vorel::host
