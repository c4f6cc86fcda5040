/*
 * Checks how plugin manifest text becomes a PluginManifest and how that record is written back as
 * JSON. Most cases start from one minimal document, splice members in as text, parse the result,
 * and compare either the error or the compact JSON written from the record. Comparing the written
 * text checks key order, omitted nulls and number form in one step. The last tests hand a parsed
 * manifest to the sidecar conversion, which applies path rules that the parser does not.
 */
#include "vorel/sdk/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorel/json/json.hpp"
#include "vorel/sdk/sidecar_manifest.hpp"

namespace vorel::sdk {
namespace {

// Holds the required keys and nothing else, so a test that adds a member changes one thing at a
// time. The text must end with the outer closing brace, with nothing after it, because with()
// inserts just before the last character.
const std::string kMinimal =
    R"({"id":"tq.vorel.x","name":"X","version":"1.0.0","kind":"engine","hostMinVersion":"0.1.0",)"
    R"("capabilities":[],"assets":[],"license":"MIT","author":{"name":"A"}})";

// The minimal manifest with `member` (text such as "\"bugUrl\":null") added
// before its closing brace.
std::string with(std::string_view member) {
  // The last character is the outer brace, so the insertion lands after the author object. The
  // comma is supplied here, so `member` must not be empty or start with a comma. It may hold
  // several members separated by commas. It is pasted as raw text, which is what lets a test
  // repeat a key the minimal text already has.
  std::string s = kMinimal;
  s.insert(s.size() - 1, std::string(",") + std::string(member));
  return s;
}

std::string written(const PluginManifest& m) {
  // The compact form has no optional whitespace, so a plain string comparison also checks the
  // order of the keys.
  return json::to_compact_string(plugin_manifest_to_json(m));
}

TEST(ManifestReader, RequiredKeysOnlyWriteBackInTableOrder) {
  auto m = parse_plugin_manifest(kMinimal);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->platforms || m->executable || m->engine || m->bug_url || m->config_schema);
  EXPECT_TRUE(m->extra.empty());
  // The expected text equals kMinimal byte for byte: absent optional keys are left out, not
  // written as null, while empty lists stay. Reordering only shows in the later test whose input
  // puts keys after `author`.
  EXPECT_EQ(written(*m),
            R"({"id":"tq.vorel.x","name":"X","version":"1.0.0","kind":"engine",)"
            R"("hostMinVersion":"0.1.0","capabilities":[],"assets":[],"license":"MIT",)"
            R"("author":{"name":"A"}})");
}

TEST(ManifestReader, FailuresCarryTheirPlace) {
  // `error` is a part of the expected error text, not the whole of it, so a row gives a line and
  // column only where the place matters.
  struct Case {
    std::string text;
    std::string error;
  };
  // Many rows lack `id` and the other required keys, yet expect a different error: a bad value is
  // reported where it is read, before the check for missing fields at the closing brace. The
  // protocolVersion rows from 256 to "2" and the `remote` row even leave out the outer brace, so
  // they pass only if the reader stops at the bad value. The second row starts with a UTF-8 byte
  // order mark, which is refused and not skipped.
  const Case cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1]", "invalid type: sequence, expected struct PluginManifest at line 1"},
      {with(R"("bugUrl":null,"bugUrl":"x")"), "duplicate field `bugUrl`"},
      {with(R"("id":"tq.vorel.x")"), "duplicate field `id`"},
      {with(R"("capabilities":null)"), "duplicate field `capabilities`"},
      {R"({"capabilities":null})", "invalid type: null, expected a sequence"},
      {R"({"version":1})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"Engine"})",
       "unknown variant `Engine`, expected one of `engine`, `processor`, `image-gen`, "
       "`cloud-provider`, `visualizer`, `ui-pack`, `skin`, `training`"},
      {R"({"kind":3})", "expected value"},
      {R"({"configSchema":[]})", "invalid type: sequence, expected a map"},
      {kMinimal + " {}", "trailing characters"},
      {R"({"assets":[{"path":"a","sha256":"b","bytes":1}]})", "missing field `sources`"},
      {R"({"assets":[{"path":"a","bytes":"1"}]})", "invalid type: string \"1\", expected f64"},
      {R"({"assets":[{"unpack":"ZIP"}]})", "unknown variant `ZIP`, expected `zip`"},
      {R"({"assets":[{"path":"a","path":"b"}]})", "duplicate field `path`"},
      {R"({"executable":{"bin":"a","healthTimeoutMs":"5000"}})",
       "invalid type: string \"5000\", expected f64"},
      {R"({"executable":{"bin":"a","platforms":[{"bin":"b","env":1}]}})",
       "missing field `platforms`"},
      {R"({"presets":[{"id":"a","name":"b"}]})", "missing field `minVramMb`"},
      {R"({"slots":[{"slot":"toolbar"}]})", "unknown variant `toolbar`"},
      {R"({"cloudProvider":{"id":"OpenRouter"}})",
       "unknown variant `OpenRouter`, expected `openrouter` or `imagerouter`"},
      {R"({"engine":{"protocolVersion":256})", "256 is not a whole number from 0 to 255"},
      {R"({"engine":{"protocolVersion":2.5})", "2.5 is not a whole number from 0 to 255"},
      {R"({"engine":{"protocolVersion":-1})", "-1 is not a whole number from 0 to 255"},
      {R"({"engine":{"protocolVersion":"2"})",
       "invalid type: string \"2\", expected a JSON number"},
      {R"({"engine":{"protocolVersion":2,"descriptorAsset":"d","execution":"remote"})",
       "unknown variant `remote`, expected `local-sidecar`"},
      {R"({"engine":{}})", "missing field `protocolVersion`"},
      {R"({"evaluation":{"status":"license-required"}})", "unknown variant `license-required`"},
      {R"({"evaluation":{"extra":1}})",
       "unknown field `extra`, expected one of `status`, `distribution`, `codeLicense`, "
       "`modelLicense`, `dependencyLicenses`, `termsUrl`, `noticePath`, `upstreamRevision`, "
       "`acknowledgement`, `releaseBlocker`"},
      {R"({"modelLicenses":[{"spdx":"a","model":"b","summary":"c","termsUrl":"d"}]})",
       "missing field `revision`"},
      {R"({"assets":[{"path":"a","sha256":"s","bytes":1e400}]})", "number out of range"},
      {R"({"modelLicenses":[1]})", "invalid type: integer `1`, expected struct ModelLicenseNotice"},
      // The manifest is level 1 and configSchema level 2: the 126th array is level 128.
      {"{\"configSchema\":{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}}",
       "recursion limit exceeded at line 1 column 147"},
  };
  // In the nesting row, the text before the first `[` is 21 characters long, so the arrays start
  // at column 22 and the 126th is at 22 + 125 = 147. That is the column the error must name.
  for (const Case& c : cases) {
    auto m = parse_plugin_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    // Searches text(), which includes the place, while later tests compare `message`, which holds
    // the words alone.
    EXPECT_NE(m.error().text().find(c.error), std::string::npos)
        << c.text << "\n  gave: " << m.error().text();
    // Lines count from 1, so a 0 here would mean the error names no real line.
    EXPECT_GT(m.error().line, 0u) << c.text;
  }
}

TEST(ManifestReader, KeepsUnknownKeysAndNormalisesNumbers) {
  // This text is fine apart from the second `assets`, so the failure shows that a repeated
  // declared key is refused even when the first value was an empty list. Repeated unknown keys
  // such as `zeta` are accepted, as the second half of the test shows.
  auto m = parse_plugin_manifest(with(
      R"("zeta":{"n":4096.0},"ID":"x","zeta":[5e9,0.5,null,true],"bugUrl":null,)"
      R"("assets":[{"path":"a","sha256":"s","bytes":4096.0,"sources":[{"kind":"gcs","url":"u","m":1}],)"
      R"("mirror":1,"unpack":null,"mirror":2}],)"
      R"("engine":{"protocolVersion":2e0,"descriptorAsset":"d","execution":"local-sidecar",)"
      R"("adapterIngress":null,"notes":{}},)"
      R"("executable":{"bin":"b","healthTimeoutMs":1500.0,"platforms":[{"platforms":[],"env":1}]},)"
      R"("presets":[{"id":"p","name":"P","minVramMb":8192.0}],"configSchema":{},)"
      R"("evaluation":{"status":"licence-required","distribution":"private-lab","codeLicense":"MIT",)"
      R"("modelLicense":null,"dependencyLicenses":[],"termsUrl":"t","noticePath":"n",)"
      R"("upstreamRevision":"r","acknowledgement":"a"})"));
  // "assets" here repeats a declared key of the minimal text.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "duplicate field `assets`");

  std::string text = kMinimal;
  // The length 11 is exactly `"assets":[]`: eight characters for the quoted key, one colon and two
  // brackets. Replacing the empty list in place avoids the duplicate key that failed above.
  text.replace(
      text.find(R"("assets":[])"), 11,
      R"("assets":[{"path":"a","sha256":"s","bytes":4096.0,"sources":[{"kind":"gcs","url":"u","m":1}],)"
      R"("mirror":1,"unpack":null,"mirror":2}])");
  // These members land after `author`, in an order unlike the written one, so the comparison below
  // also proves that the writer sorts declared keys into its own order and puts unknown ones last.
  text.insert(
      text.size() - 1,
      R"(,"zeta":{"n":4096.0},"ID":"x","zeta":[5e9,0.5,null,true],"bugUrl":null,)"
      R"("engine":{"protocolVersion":2e0,"descriptorAsset":"d","execution":"local-sidecar",)"
      R"("adapterIngress":null,"notes":{}},)"
      R"("executable":{"bin":"b","healthTimeoutMs":1500.0,"platforms":[{"platforms":[],"env":1}]},)"
      R"("presets":[{"id":"p","name":"P","minVramMb":8192.0}],"configSchema":{},)"
      R"("evaluation":{"status":"licence-required","distribution":"private-lab",)"
      R"("codeLicense":"MIT","modelLicense":null,"dependencyLicenses":[],"termsUrl":"t",)"
      R"("noticePath":"n","upstreamRevision":"r","acknowledgement":"a"})");
  auto ok = parse_plugin_manifest(text);
  ASSERT_TRUE(ok) << ok.error().text();
  // `2e0` is accepted because its value is whole. The check goes by value and not by spelling,
  // unlike the u32 fields of the sibling manifest.
  EXPECT_EQ(ok->engine->protocol_version.value, 2);
  // A repeated unknown key keeps its first position and its last value: `zeta` stays ahead of `ID`
  // but holds the array, and `mirror` ends as 2. Nulls in optional fields vanish. Unknown keys
  // survive at the top level, in an asset and in a source, but `notes` in engine and `env` in a
  // platform entry are dropped. Whole numbers lose their fraction or exponent, so 4096.0 becomes
  // 4096 and 5e9 becomes 5000000000.
  EXPECT_EQ(
      written(*ok),
      R"({"id":"tq.vorel.x","name":"X","version":"1.0.0","kind":"engine",)"
      R"("hostMinVersion":"0.1.0","capabilities":[],)"
      R"("assets":[{"path":"a","sha256":"s","bytes":4096,"sources":[{"kind":"gcs","url":"u","m":1}],"mirror":2}],)"
      R"("executable":{"bin":"b","healthTimeoutMs":1500,"platforms":[{"platforms":[]}]},)"
      R"("presets":[{"id":"p","name":"P","minVramMb":8192}],)"
      R"("engine":{"protocolVersion":2,"descriptorAsset":"d","execution":"local-sidecar"},)"
      R"("configSchema":{},)"
      R"("evaluation":{"status":"licence-required","distribution":"private-lab",)"
      R"("codeLicense":"MIT","dependencyLicenses":[],"termsUrl":"t","noticePath":"n",)"
      R"("upstreamRevision":"r","acknowledgement":"a"},)"
      R"("license":"MIT","author":{"name":"A"},"zeta":[5000000000,0.5,null,true],"ID":"x"})");

  // The parsed-value reader gives the same record; a copy writes the same JSON.
  auto value = json::parse(text);
  ASSERT_TRUE(value);
  // The text still holds the repeated `zeta` and `mirror` keys, so going through json::parse first
  // must settle them the same way as reading the text directly.
  auto from_value = plugin_manifest_from_value(*value);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(written(*from_value), written(*ok));
  EXPECT_EQ(written(clone_plugin_manifest(*ok)), written(*ok));
}

TEST(ManifestReader, PlainSectionsTakeTheArrayForm) {
  // Elements are taken by position. Three of the four are enough here, because the one left out at
  // the end, `adapterIngress`, is optional.
  auto m = parse_plugin_manifest(with(R"("engine":[2,"d","local-sidecar"])"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->engine->descriptor_asset, "d");
  // With 125 arrays the innermost is at level 127, the deepest accepted. One more gives the
  // recursion error in the table above, so the two cases pin the limit from both sides.
  auto deep = parse_plugin_manifest(
      with("\"configSchema\":{\"a\":" + std::string(125, '[') + std::string(125, ']') + "}"));
  EXPECT_TRUE(deep) << deep.error().text();
  auto eval = parse_plugin_manifest(with(R"("evaluation":["blocked","private-lab","MIT"])"));
  ASSERT_FALSE(eval);
  // The length reported is the position where reading stopped, not the size of the array. Three
  // elements are given, the optional `modelLicense` at index 3 may be absent, and the required
  // `dependencyLicenses` at index 4 is missing, hence 4.
  EXPECT_EQ(eval.error().message,
            "invalid length 4, expected struct ProcessorEvaluationV1 with 10 elements");
  auto short_form = parse_plugin_manifest(with(R"("engine":[2])"));
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error().message,
            "invalid length 1, expected struct EngineManifestSection with 4 elements");
}

// The removed member has a neighbour on each side, and both must come out in their old order.
TEST(ObjectWithoutKeys, DropsNamedMembersKeepsOrder) {
  auto v = json::parse(R"({"b":1,"a":2,"c":3})");
  ASSERT_TRUE(v);
  constexpr std::string_view keys[] = {"a"};
  EXPECT_EQ(json::to_compact_string(json::Value(object_without_keys(v->as_object(), keys))),
            R"({"b":1,"c":3})");
}

TEST(SidecarManifest, CarriesIdKindAndExecutable) {
  auto m =
      parse_plugin_manifest(with(R"("executable":{"bin":"bin/server","args":["--x"]},"zz":1)"));
  ASSERT_TRUE(m);
  auto s = sidecar_manifest_from_plugin(*m);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->id, "tq.vorel.x");
  EXPECT_EQ(s->kind, "engine");
  ASSERT_TRUE(s->executable);
  EXPECT_EQ(s->executable->bin, "bin/server");

  // A manifest without an executable still converts successfully, so callers must check
  // `executable` before they use it.
  auto none = parse_plugin_manifest(kMinimal);
  ASSERT_TRUE(none);
  auto s2 = sidecar_manifest_from_plugin(*none);
  ASSERT_TRUE(s2);
  EXPECT_FALSE(s2->executable);
}

// The parser accepts these paths as plain strings. The refusal comes from
// sidecar_manifest_from_plugin, so a manifest that merely parsed has not had its paths checked.
TEST(SidecarManifest, RefusesABinOutsideThePlugin) {
  struct Case {
    std::string executable;
    std::string error;
  };
  const std::string tail =
      ": expected a relative path inside the plugin folder (no \"..\", absolute, drive, or UNC "
      "paths)";
  // The last row has a good top-level `bin` and a first platform entry with none, so only the
  // second entry, index 1 counting from zero, is at fault. Its path `a/../../b` enters one folder
  // and climbs two, which ends outside the plugin folder although it does not begin with `..`.
  const Case cases[] = {
      {R"({"bin":"../../usr/bin/env"})", "executable.bin" + tail},
      {R"({"bin":"/usr/bin/env"})", "executable.bin" + tail},
      {R"({"bin":"C:/x.exe"})", "executable.bin" + tail},
      {R"({"bin":"ok","platforms":[{"platforms":["linux"]},{"platforms":["win32"],"bin":"a/../../b"}]})",
       "executable.platforms[1].bin" + tail},
  };
  for (const Case& c : cases) {
    auto m = parse_plugin_manifest(with("\"executable\":" + c.executable));
    ASSERT_TRUE(m) << c.executable;
    auto s = sidecar_manifest_from_plugin(*m);
    ASSERT_FALSE(s) << c.executable;
    // The whole message is compared, including the manifest's id in front, which tells a reader
    // which plugin was refused.
    EXPECT_EQ(s.error().message, "tq.vorel.x is not a launchable manifest: " + c.error);
  }
}

}  // namespace
}  // namespace vorel::sdk
