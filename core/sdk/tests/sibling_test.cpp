/*
 * Checks the reading, validation and writing of two JSON documents, the `taqen-plugin/1` manifest
 * and the `taqen-run/1` advert. A read fails in one of two ways: a WrongSchema value, or a list of
 * problems that messages() turns into strings. A document that cannot be read as the record gives
 * a single problem, while one that reads but breaks rules gives all the broken rules in a fixed
 * order. Tests build their input by changing a valid document, so an expected message can be
 * traced to the changed field. File loading adds its own failures for paths that are missing, not
 * regular files, or too large.
 */
#include "vorel/sdk/sibling.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/test_support/fifo.hpp"
#include "vorel/test_support/nonfile.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::sdk {
namespace {

// Valid as it stands. It leaves out `readyTimeoutMs` and `signature` and carries an `unknown` key,
// and the first test relies on all three to check the default, the empty optional and the dropped
// key.
const std::string kPlugin = R"({
  "schema": "taqen-plugin/1", "id": "tq.vorel.app", "name": "Vorel", "version": "1.0.0",
  "publisher": "Tq", "apiVersion": 1, "coreApi": "v1", "icon": {"png": "icons/app.png"},
  "capabilities": ["music"], "launch": {"path": "/opt/vorel/vorel", "singleInstance": true},
  "ipc": {"transport": "http-loopback", "basePath": "/v1/taqen"},
  "verbs": {"offers": [{"verb": "track.open", "v": 1}], "accepts": []}, "unknown": 1})";

// The valid plugin with `member` (`"key": value`) replacing its key.
std::string plugin_with(const std::string& key, const std::string& value) {
  // `value` is JSON text, so a string needs its own quotes, and it must parse because the result
  // is used without a check. Number spelling survives the round trip: `1.0` is written back as
  // `1.0`, which the apiVersion case below depends on.
  auto v = json::parse(kPlugin);
  auto repl = json::parse(value);
  v->as_object().insert(key, *repl);
  return json::to_compact_string(*v);
}

// Gives an empty list for a WrongSchema error, so a test that expects messages fails if the schema
// was refused instead.
std::vector<std::string> messages(const TaqenReadError& e) {
  std::vector<std::string> out;
  if (const auto* list = std::get_if<std::vector<TaqenManifestProblem>>(&e)) {
    for (const auto& p : *list) out.push_back(p.message());
  }
  return out;
}

TEST(SiblingManifest, ValidReadsAndWritesInTableOrder) {
  auto p = parse_taqen_plugin_checked(kPlugin);
  ASSERT_TRUE(p) << messages(p.error()).size();
  // The input names no timeout, so this is the default. It is then written out like a given value,
  // which makes the written text longer than what was read.
  EXPECT_EQ(p->launch.ready_timeout_ms, 15000u);
  EXPECT_FALSE(p->signature);
  EXPECT_EQ(json::to_compact_string(taqen_plugin_to_json(*p)),
            R"({"schema":"taqen-plugin/1","id":"tq.vorel.app","name":"Vorel","version":"1.0.0",)"
            R"("publisher":"Tq","apiVersion":1,"coreApi":"v1","icon":{"png":"icons/app.png"},)"
            R"("capabilities":["music"],"launch":{"path":"/opt/vorel/vorel","singleInstance":true,)"
            R"("readyTimeoutMs":15000},"ipc":{"transport":"http-loopback","basePath":"/v1/taqen"},)"
            R"("verbs":{"offers":[{"verb":"track.open","v":1}],"accepts":[]}})");
  // What is written reads back to the same record.
  auto again = parse_taqen_plugin_checked(json::to_indented_string(taqen_plugin_to_json(*p), 2));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
}

TEST(SiblingManifest, ReadFailuresAndSchema) {
  auto arr = parse_taqen_plugin_checked("[]");
  ASSERT_FALSE(arr);
  EXPECT_EQ(messages(arr.error()),
            std::vector<std::string>{"not a valid manifest: expected an object"});
  // The schema is judged before the other fields: these documents lack nearly all required keys,
  // yet only the schema is reported. `found` is empty both when the key is absent and when it is
  // not a string.
  for (const char* doc : {R"({"id":"a"})", R"({"schema":5})"}) {
    auto r = parse_taqen_plugin_checked(doc);
    ASSERT_FALSE(r);
    ASSERT_TRUE(std::holds_alternative<WrongSchema>(r.error()));
    EXPECT_FALSE(std::get<WrongSchema>(r.error()).found);
  }
  auto v2 = parse_taqen_plugin_checked(plugin_with("schema", R"("taqen-plugin/2")"));
  ASSERT_FALSE(v2);
  EXPECT_EQ(std::get<WrongSchema>(v2.error()).found, "taqen-plugin/2");
  // `1.0` equals 1 but is refused, because this field takes only a number written as an integer.
  // This is a failure to read the record, so it is the sole message, unlike `2`, which reads and
  // then breaks a rule.
  auto api = parse_taqen_plugin_checked(plugin_with("apiVersion", "1.0"));
  ASSERT_FALSE(api);
  EXPECT_EQ(messages(api.error()),
            std::vector<std::string>{
                "not a valid manifest: invalid type: floating point `1.0`, expected u32"});

  test_support::TempDir dir;
  // Must run before the test writes a file of this name further down, since it expects the path to
  // be missing.
  auto missing = load_taqen_plugin_file(dir.path() / "taqen-plugin.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      messages(missing.error()),
      std::vector<std::string>{"cannot read the file: No such file or directory (os error 2)"});
  auto folder = load_taqen_plugin_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(messages(folder.error()),
            std::vector<std::string>{"cannot read the file: Is a directory (os error 21)"});
  { std::ofstream(dir / "latin1.json", std::ios::binary) << "{\"schema\":\"\xE9\"}"; }
  // The byte E9 followed by a quote is not valid UTF-8, and the load fails on that before any JSON
  // is parsed. The braces around the stream above end its life there, so the bytes are in the file
  // before this read.
  auto latin1 = load_taqen_plugin_file(dir / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(messages(latin1.error()),
            std::vector<std::string>{"cannot read the file: stream did not contain valid UTF-8"});
  { std::ofstream(dir / "taqen-plugin.json", std::ios::binary) << kPlugin; }
  EXPECT_TRUE(load_taqen_plugin_file(dir / "taqen-plugin.json"));
}

// Other programs write the registration folder: what is no file at the
// manifest's path is a read failure at once (a pipe is not waited on, a
// device not read without end), and so is a file above the cap.
TEST(SiblingManifest, FileThatIsNoFileOrTooLargeCannotBeRead) {
  using test_support::NonFile;
  // `message` is the whole problem text. The socket row differs from the others because the system
  // itself refuses to open a socket as a file, while a pipe and a device are turned away for their
  // type.
  struct Case {
    NonFile kind;
    const char* message;
  } const cases[] = {
      {NonFile::Fifo, "cannot read the file: not a regular file"},
      {NonFile::ZeroLink, "cannot read the file: not a regular file"},
      {NonFile::Socket, "cannot read the file: No such device or address (os error 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test_support::nonfile_name(c.kind));
    test_support::TempDir dir;
    const auto path = dir.path() / "taqen-plugin.json";
    // Declared after `dir`, so it is destroyed first, while the folder that holds the entry still
    // exists.
    test_support::NonFileEntry entry(path, c.kind);
    // The result has two layers: the outer one says whether the call came back at all, the inner
    // one is the load's own result. Both are checked, in that order, so a load that blocks on the
    // pipe is told apart from one that fails as it should.
    auto loaded = test_support::returns_beside_fifos({path}, [path] { return load_taqen_plugin_file(path); });
    ASSERT_TRUE(loaded) << "the read waited";
    ASSERT_FALSE(*loaded);
    EXPECT_EQ(messages(loaded->error()), std::vector<std::string>{c.message});
  }
  test_support::TempDir dir;
  const auto sparse = dir.path() / "taqen-plugin.json";
  { std::ofstream(sparse, std::ios::binary) << kPlugin; }
  // Grows the file to 2 GiB, 2147483648 bytes, with zeros after the valid text. The cast comes
  // before the shift because 2 << 30 does not fit a 32-bit int. The expected message names the
  // cap, so the refusal must come from the size and not from the content.
  std::filesystem::resize_file(sparse, std::uintmax_t(2) << 30);
  auto large = load_taqen_plugin_file(sparse);
  ASSERT_FALSE(large);
  EXPECT_EQ(messages(large.error()),
            std::vector<std::string>{"cannot read the file: document is larger than " +
                                     std::to_string(kTaqenPluginFileCap) + " bytes"});
}

// Breaks many rules at once while keeping each value of the right type, so the document reads and
// validation reports the whole list instead of stopping at the first problem.
TEST(SiblingManifest, RulesInOrderWithQuotedValues) {
  auto v = json::parse(kPlugin);
  auto& o = v->as_object();
  o.insert("id", "a..b\"\t\x7f");
  o.insert("name", "");
  o.insert("version", "1.2.3\n");
  o.insert("apiVersion", 2);
  o.insert("coreApi", "v2");
  o.insert("icon", json::Object{{"png", "../icon.png"}, {"svg", "logo.svg "}});
  // 999 is one below the lowest accepted timeout, and the path is a network share, which does not
  // count as absolute here. They give two separate messages.
  o.insert("launch", json::Object{{"path", "//server/share/x.exe"},
                                  {"singleInstance", false},
                                  {"readyTimeoutMs", 999}});
  o.insert("ipc", json::Object{{"transport", "http-loopback"}, {"basePath", "/v1/taqen/"}});
  // Four verbs give three messages. `Track.Open` fails on its form, `track.open` v2 and
  // `track.close` v1 have a good form but are not defined, and `analysis.result` v1 passes. Offers
  // are reported before accepts.
  o.insert("verbs",
           *json::parse(
               R"({"offers":[{"verb":"Track.Open","v":1},{"verb":"track.open","v":2}],)"
               R"("accepts":[{"verb":"track.close","v":1},{"verb":"analysis.result","v":1}]})"));
  o.insert("signature", json::Object{{"alg", "Ed25519"}, {"keyId", "k"}, {"sig", "s"}});
  auto r = parse_taqen_plugin_checked(json::to_compact_string(*v));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      messages(r.error()),
      (std::vector<std::string>{
          "id \"a..b\\\"\\t\\u{7f}\" is not a reverse-DNS app id (letters, digits, '.', '_', "
          "'+', '-'; no \"..\")",
          "name must be 1-64 printable characters", "version \"1.2.3\\n\" is not a SemVer string",
          "apiVersion 2 is not supported (this app speaks 1)",
          "coreApi \"v2\" is not supported (this app speaks \"v1\")",
          "icon png \"../icon.png\" must be a .png file inside the app folder",
          "icon svg \"logo.svg \" must be a .svg file inside the app folder",
          "launch.path \"//server/share/x.exe\" must be an absolute path",
          "launch.readyTimeoutMs 999 is outside 1000-30000",
          "ipc must be {transport: \"http-loopback\", basePath: \"/v1/taqen\"}",
          "verb name \"Track.Open\" must look like \"noun.action\" (lowercase letters and dots)",
          "verb \"track.open\" v2 is not defined by taqen-plugin/1",
          "verb \"track.close\" v1 is not defined by taqen-plugin/1",
          "signature alg \"Ed25519\" is not ed25519"}));
}

TEST(SiblingManifest, IdPathAndNameTables) {
  // The last two rows pin the length limit: "a." plus 126 letters is 128 characters and passes,
  // one more fails. At least two parts are needed and none may be empty. A hyphen may start a
  // later part, as in `a.-b`, but not the id itself.
  for (const auto& [id, ok] :
       std::vector<std::pair<std::string, bool>>{{"a.b", true},
                                                 {"Ab.App_2+x-y", true},
                                                 {"a.-b", true},
                                                 {"a", false},
                                                 {"a.", false},
                                                 {"a..b", false},
                                                 {".a.b", false},
                                                 {"-a.b", false},
                                                 {"a." + std::string(127, 'b'), false},
                                                 {"a." + std::string(126, 'b'), true}}) {
    EXPECT_EQ(is_reverse_dns_app_id(id), ok) << id;
  }
  // Drive and slash forms are both accepted, since the check looks at the text and not at the
  // system it runs on. A drive needs a slash after the colon, because `C:x` is relative to that
  // drive's current folder. The last row gives its length of 4 explicitly: without it the string
  // would end at the NUL and become `/a`, a good path.
  for (const auto& [path, ok] :
       std::vector<std::pair<std::string, bool>>{{"C:\\Apps\\x.exe", true},
                                                 {"C:/x", true},
                                                 {"/", true},
                                                 {"/usr/bin/x", true},
                                                 {"C:", false},
                                                 {"C:x", false},
                                                 {"x.exe", false},
                                                 {"//server/share/x.exe", false},
                                                 {"\\\\server\\share\\x.exe", false},
                                                 {std::string("/a\0b", 4), false}}) {
    EXPECT_EQ(is_absolute_path_text(path), ok) << path;
  }
  std::string wide;
  // 64 two-byte characters make 128 bytes. The name passes and fails with one more letter, so the
  // limit of 64 counts characters and not bytes. C2 85 is the control character U+0085, refused
  // like the tab.
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {wide, true}, {" ", true}, {wide + "x", false}, {"a\tb", false}, {"a\xC2\x85", false}}) {
    // Writing the name through json::Value escapes it, so the tab reaches the name rule instead of
    // failing earlier as invalid JSON.
    auto r =
        parse_taqen_plugin_checked(plugin_with("name", json::to_compact_string(json::Value(name))));
    EXPECT_EQ(r.has_value(), ok) << name;
  }
}

TEST(SiblingManifest, NestedRecordsTakeTheArrayForm) {
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // empty: reads
  };
  // Optional elements at the end may be left out, so an icon with one element and a launch with
  // two both read. In the longer `verbs` row the outer array is the record, the next level holds
  // the offers and accepts lists, and the innermost arrays are single verbs, where null fills an
  // unset third place so that the fourth can be given. Too many elements is an error as well.
  const Case cases[] = {
      {"icon", R"(["icons/app.png"])", ""},
      {"icon", "[]", "invalid length 0, expected struct TaqenIcon with 2 elements"},
      {"launch", R"(["/opt/v", true])", ""},
      {"launch", R"(["/opt/v"])", "invalid length 1, expected struct TaqenLaunch with 3 elements"},
      {"launch", R"(["/opt/v", true, 1000, 4])",
       "invalid length 4, expected fewer elements in array"},
      {"verbs", R"([[["track.open", 1]], [["analysis.result", 1, null, ["wav"]]]])", ""},
      {"verbs", "[[], [], []]", "invalid length 3, expected fewer elements in array"},
      {"signature", R"(["ed25519", "k"])",
       "invalid length 2, expected struct TaqenSignature with 3 elements"},
  };
  // One element that is missing or extra stops the read, so a failing row gives exactly one
  // message with the common prefix.
  for (const Case& c : cases) {
    auto r = parse_taqen_plugin_checked(plugin_with(c.key, c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(messages(r.error()), std::vector<std::string>{"not a valid manifest: " + c.error})
          << c.value;
    }
  }
}

// Builds an advert that is valid if both arguments are. The secret is 64 hex digits, which is 32
// bytes, and `note` is an unknown key that must not appear when the record is written.
std::string run_text(const std::string& started_at, const std::string& instance_id = "i-1") {
  json::Object o{{"schema", "taqen-run/1"},
                 {"id", "tq.vorel.app"},
                 {"pid", 42},
                 {"exe", "/opt/vorel/vorel"},
                 {"port", 41000},
                 {"instanceId", instance_id},
                 {"startedAt", started_at},
                 {"introSecret", std::string(64, 'a')},
                 {"note", 1}};
  return json::to_compact_string(json::Value(o));
}

TEST(SiblingRun, SevenProblemsInOrder) {
  // Zero is in range for the integer types of `pid` and `port`, so both get past reading and are
  // refused by the rules, together with the other fields.
  auto r = parse_taqen_run_checked(
      R"({"schema":"taqen-run/1","id":"x","pid":0,"exe":"app.exe","port":0,"instanceId":"",)"
      R"("startedAt":"yesterday","introSecret":""})");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      messages(r.error()),
      (std::vector<std::string>{
          "id \"x\" is not a reverse-DNS app id (letters, digits, '.', '_', '+', '-'; no \"..\")",
          "run advert pid is invalid: must be a process id above 0",
          "run advert exe is invalid: must be an absolute path",
          "run advert port is invalid: must be 1-65535",
          "run advert instanceId is invalid: must be 1-64 characters",
          "run advert startedAt is invalid: must be an RFC 3339 UTC time",
          "run advert introSecret is invalid: must be 32 bytes as lowercase hex"}));
}

TEST(SiblingRun, TimesIdsPortsAndWrittenForm) {
  // Only the shape of the time is checked, which is why month 13 and hour 99 pass. The `T` and `Z`
  // must be capitals, a fraction needs at least one digit, and an offset is refused even when it
  // is zero.
  for (const auto& [t, ok] :
       std::vector<std::pair<std::string, bool>>{{"2024-05-01T12:00:00Z", true},
                                                 {"2024-05-01T12:00:00.5Z", true},
                                                 {"2024-05-01T12:00:00.123456789Z", true},
                                                 {"2024-13-45T99:99:99Z", true},
                                                 {"2024-05-01T12:00:00.Z", false},
                                                 {"2024-05-01T12:00:00+00:00", false},
                                                 {"2024-05-01 12:00:00Z", false},
                                                 {"2024-05-01t12:00:00z", false},
                                                 {"2024-05-01T12:00:00", false}}) {
    EXPECT_EQ(parse_taqen_run_checked(run_text(t)).has_value(), ok) << t;
  }
  // The shell's own clock text passes.
  std::array<char, 64> buf{};
  // %3N asks for milliseconds and is an extension of GNU date. The output is 24 characters and a
  // newline, which fits the 64-byte buffer.
  FILE* date = popen("date -u +%Y-%m-%dT%H:%M:%S.%3NZ", "r");
  ASSERT_NE(date, nullptr);
  ASSERT_NE(fgets(buf.data(), buf.size(), date), nullptr);
  pclose(date);
  std::string now(buf.data());
  // fgets keeps the newline, which would make the time invalid. The erase starts just after the
  // last character that is not a newline.
  now.erase(now.find_last_not_of('\n') + 1);
  EXPECT_TRUE(parse_taqen_run_checked(run_text(now))) << now;

  // 32 two-byte characters are 64 bytes and pass, but 33 are 66 bytes and fail. The limit on
  // instanceId therefore counts bytes, unlike the one on the plugin name.
  std::string two_byte;
  for (int i = 0; i < 32; ++i) two_byte += "\xC3\xA9";
  EXPECT_TRUE(parse_taqen_run_checked(run_text(now, std::string(64, 'i'))));
  EXPECT_FALSE(parse_taqen_run_checked(run_text(now, std::string(65, 'i'))));
  EXPECT_TRUE(parse_taqen_run_checked(run_text(now, two_byte)));
  EXPECT_FALSE(parse_taqen_run_checked(run_text(now, two_byte + "\xC3\xA9")));

  auto text = run_text(now);
  auto port = json::parse(text);
  // 65536 is one more than a 16-bit port can hold, so it fails while the record is read. That
  // gives one message, with the reader's prefix, and not the range rule's text that port 0 gets.
  port->as_object().insert("port", 65536);
  auto bad_port = parse_taqen_run_checked(json::to_compact_string(*port));
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(messages(bad_port.error()).size(), 1u);
  EXPECT_NE(
      messages(bad_port.error())[0].find("not a valid manifest: invalid value: integer `65536`"),
      std::string::npos);

  auto ok = parse_taqen_run_checked(text);
  ASSERT_TRUE(ok);
  // The keys come out in the order of the record and `note` is gone.
  EXPECT_EQ(json::to_compact_string(taqen_run_to_json(*ok)),
            R"({"schema":"taqen-run/1","id":"tq.vorel.app","pid":42,"exe":"/opt/vorel/vorel",)"
            R"("port":41000,"instanceId":"i-1","startedAt":")" +
                now + R"(","introSecret":")" + std::string(64, 'a') + "\"}");
  // The caller names the schema it wants. On a mismatch `found` holds the one in the document, not
  // the one asked for.
  auto wrong = parse_taqen_run(text, "taqen-run/2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(std::get<WrongSchema>(wrong.error()).found, "taqen-run/1");
}

}  // namespace
}  // namespace vorel::sdk
