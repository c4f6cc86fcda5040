/*
 * Exercises the manifest, catalog and skin validators, plus the platform and pattern helpers, by
 * comparing the exact text and order of the problems they report. The plugin tests start from one
 * small valid manifest, change or add members, and pass it either straight to the manifest
 * validator or wrapped in a one-entry catalog. The route shows in the prefix of each problem: "P"
 * for a direct call, "catalog.plugins[0].manifest" through the catalog. Later tests look at
 * successful results too: the parsed catalog, its written form, the kept skin tokens, and the
 * executable and assets chosen for a target. Wording and order are part of what is checked, so a
 * changed message in a validator has to be changed here as well.
 */
#include "vorel/sdk/validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorel/json/json.hpp"
#include "vorel/sdk/platform.hpp"

namespace vorel::sdk {
namespace {

// Exactly 64 lowercase hex digits, the form the asset rule asks for, so the base manifest raises
// no digest problem.
const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The base that the plugin tests modify. It declares no executable, so the rule that a bin must be
// among the downloaded assets does not apply until a test adds one. Each call parses afresh, so
// edits in one case do not reach the next.
json::Value valid_manifest() {
  auto v = json::parse(std::string(R"({"id":"tq.vorel.engine.x","name":"X","version":"1.0.0",)") +
                       R"("kind":"engine","hostMinVersion":"0.1.0","capabilities":["gen"],)" +
                       R"("assets":[{"path":"bin/x","sha256":")" + kSha +
                       R"(","bytes":10,"sources":[{"kind":"vendor","url":"https://e.com/x"}]}],)" +
                       R"("license":"MIT","author":{"name":"A"}})");
  // The parse result is dereferenced unchecked: an edit that breaks the JSON text above fails here
  // rather than in an expectation.
  return *v;
}

// Fills in the document fields the catalog validator requires, so that a reported problem comes
// from the manifest at index 0.
json::Value catalog_of(const json::Value& manifest) {
  json::Object entry{{"manifest", manifest}};
  json::Object doc{{"schemaVersion", 1},
                   {"generatedAt", "2026-01-01T00:00:00Z"},
                   {"plugins", json::Array{json::Value(entry)}}};
  return json::Value(doc);
}

// Problems of the catalog holding `manifest`, or an empty list.
std::vector<std::string> catalog_problems(const json::Value& manifest) {
  auto r = validate_public_catalog(catalog_of(manifest));
  // Success maps to an empty list, which lets callers compare one vector whether the catalog
  // passed or not.
  return r ? std::vector<std::string>{} : r.error();
}

const std::string kPath =
    "expected a relative path inside the plugin folder (no \"..\", absolute, drive, or UNC paths)";

TEST(Validator, HostileManifestsInACatalog) {
  const std::string P = "catalog.plugins[0].manifest";
  // Each path is paired with its expected problem, and an empty text means the path is accepted.
  // The explicit length 3 keeps the NUL byte inside "a\0b"; without it the string would end at "a"
  // and be a valid path. "dir./x" shows that a folder name ending in a dot is refused, while a
  // leading "./", a doubled slash and a trailing slash pass.
  std::vector<std::pair<json::Value, std::string>> asset_paths = {{"../x", kPath},
                                                                  {"a/../b", kPath},
                                                                  {"/abs", kPath},
                                                                  {"C:/x", kPath},
                                                                  {"bin\\tool", kPath},
                                                                  {"dir./x", kPath},
                                                                  {std::string("a\0b", 3), kPath},
                                                                  {"./models/a.gguf", ""},
                                                                  {"a//b/", ""}};
  for (const auto& [path, problem] : asset_paths) {
    json::Value m = valid_manifest();
    // The asset already has a path, so the insert has to replace the value under an existing key;
    // the tests rely on this throughout.
    m.as_object().find("assets")->as_array()[0].as_object().insert("path", path);
    auto problems = catalog_problems(m);
    if (problem.empty()) {
      // The executable-free manifest needs no coverage; the path passes.
      EXPECT_TRUE(problems.empty()) << path.as_string();
    } else {
      // The size is asserted first because the next line indexes the list. It also shows that a
      // bad path is reported once and causes no follow-up problem.
      ASSERT_EQ(problems.size(), 1u) << path.as_string();
      EXPECT_EQ(problems[0], P + ".assets[0].path: " + problem);
    }
  }
  // One top-level member to set, its value, and the first problem expected, or empty text when the
  // manifest should still pass.
  struct Field {
    std::string key;
    json::Value value;
    std::string problem;
  };
  // Pairs of near misses and accepted edges. A number as kind gets the same message as an unknown
  // name. "1.2.3 " fails for its trailing space, yet "01.2.3" passes, so leading zeros are
  // tolerated. The long id has 2 + 127 = 129 characters and is accepted. A repeated "win32" is
  // reported as a duplicate, whereas "windows" is not a known target at all.
  const Field fields[] = {
      {"id", "Tq.vorel.x", P + ".id: expected a reverse-DNS id (e.g. tq.vorel.engine.acestep)"},
      {"id", "x", P + ".id: expected a reverse-DNS id (e.g. tq.vorel.engine.acestep)"},
      {"id", ".a.b", P + ".id: expected a reverse-DNS id (e.g. tq.vorel.engine.acestep)"},
      {"id", "a." + std::string(127, 'b'), ""},
      {"kind", "daemon", P + ".kind: unknown plugin kind"},
      {"kind", 3, P + ".kind: unknown plugin kind"},
      {"version", "1.2.3 ", P + ".version: expected a SemVer string"},
      {"version", "01.2.3", ""},
      {"version", "1.2.3-beta.1+build.5", ""},
      {"platforms", json::Array{"win32", "win32"}, P + ".platforms: expected distinct targets"},
      {"platforms", json::Array{"windows"},
       P + ".platforms: expected a non-empty array of targets like \"darwin-arm64\" or \"win32\""},
      {"executable", json::Object{{"bin", "../../usr/bin/env"}}, P + ".executable.bin: " + kPath},
      {"executable", json::Object{{"bin", "bin/x"}, {"healthTimeoutMs", "5000"}},
       P + ".executable.healthTimeoutMs: expected a number"},
  };
  for (const Field& f : fields) {
    json::Value m = valid_manifest();
    m.as_object().insert(f.key, f.value);
    auto problems = catalog_problems(m);
    if (f.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << f.key << ": " << (problems.empty() ? "" : problems[0]);
    } else {
      // Just the first problem is compared below, so a case may raise further ones, for example
      // once an executable is added.
      ASSERT_FALSE(problems.empty()) << f.key;
      EXPECT_EQ(problems[0], f.problem);
    }
  }
  json::Value m = valid_manifest();
  // A negative size is refused, while 1e300, far beyond a 64-bit integer, is accepted below: the
  // rule sets no upper bound at that size. The second insert overwrites the -1 in the same
  // manifest.
  m.as_object().find("assets")->as_array()[0].as_object().insert("bytes", -1);
  EXPECT_EQ(catalog_problems(m),
            std::vector<std::string>{P + ".assets[0].bytes: expected a non-negative number"});
  m.as_object().find("assets")->as_array()[0].as_object().insert("bytes", 1e300);
  EXPECT_TRUE(catalog_problems(m).empty());
}

// Fixes the order in which missing required members are reported. Optional sections such as
// platforms, executable and engine add nothing when absent.
TEST(Validator, EmptyObjectGivesNineProblemsInOrder) {
  // The second argument is the prefix put before each problem's path.
  auto r = validate_plugin_manifest(json::Value(json::Object{}), "P");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      (std::vector<std::string>{
          "P.id: expected a reverse-DNS id (e.g. tq.vorel.engine.acestep)",
          "P.name: expected a non-empty string", "P.version: expected a SemVer string",
          "P.kind: unknown plugin kind", "P.hostMinVersion: expected a SemVer string",
          "P.license: expected a non-empty string", "P.capabilities: expected an array of strings",
          "P.assets: expected an array", "P.author: expected an object"}));
  // A value that is not an object, null included, stops validation at once with a single problem
  // instead of the nine above.
  for (const json::Value& v : {json::Value(json::Array{}), json::Value("x"), json::Value()}) {
    auto one = validate_plugin_manifest(v, "P");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), std::vector<std::string>{"P: expected an object"});
  }
}

TEST(Validator, SectionRulesInOrder) {
  // Compares the whole problem list, so an extra, missing or reordered problem fails the case.
  struct Case {
    std::string members;  // JSON members added to the valid manifest
    std::vector<std::string> problems;
  };
  // Order follows the validator, not the JSON text: in the engine case "notes" is written last but
  // reported first. Numbers compare by value, so protocolVersion 2.0 passes and the string "2"
  // does not. A missing termsUrl yields two problems, one for being empty and one for not being
  // https. The first revision has 26 + 7 = 33 characters, one over the limit. The models 1 and 1.0
  // are each refused as non-strings and still count as the same name in the final distinctness
  // check.
  const Case cases[] = {
      {R"("executable":{"bin":"bin/x","platforms":[{"bin":"b","env":1}]})",
       {"P.executable.platforms[0].env: unknown field",
        "P.executable.platforms[0].platforms: required"}},
      {R"("cloudProvider":{"id":"openrouter"})",
       {"P.cloudProvider: only allowed for cloud-provider plugins"}},
      {R"("kind":"cloud-provider")", {"P.cloudProvider: required for cloud-provider plugins"}},
      {R"("engine":{"protocolVersion":"2","execution":"local-sidecar","descriptorAsset":"nope","notes":1})",
       {"P.engine.notes: unknown field", "P.engine.protocolVersion: expected 2",
        "P.engine.descriptorAsset: must name a declared asset path"}},
      {R"("engine":{"protocolVersion":2.0,"execution":"local-sidecar","descriptorAsset":"bin/x"})",
       {}},
      {R"("kind":"processor","capabilities":["key-detect"])",
       {"P.evaluation: required for BPM/key processor plugins"}},
      {R"("kind":"processor","capabilities":["key-detection"])", {}},
      {R"("kind":"processor","evaluation":{"status":"blocked","distribution":"private-lab","codeLicense":"MIT","dependencyLicenses":[""],"noticePath":"N","upstreamRevision":"r","acknowledgement":"a"})",
       {"P.evaluation.termsUrl: expected a non-empty string",
        "P.evaluation.termsUrl: expected an https:// URL",
        "P.evaluation.dependencyLicenses: expected an array of non-empty strings"}},
      {R"("accel":1,"assets":[{"path":"a","sha256":"A","bytes":0,"sources":[{"url":"HTTPS://","kind":"gcs"},{"url":"http://x","kind":"cdn"}],"accel":["cuda","cuda"]}])",
       {"P.assets[0].sha256: expected a lowercase hex SHA-256 (64 chars)",
        "P.assets[0].sources[1].url: expected an https:// URL",
        "P.assets[0].sources[1].kind: expected one of vendor, gcs, bundled",
        "P.assets[0].accel: expected distinct accelerators"}},
      {R"("modelLicenses":[{"spdx":"MIT OR Apache-2.0","model":1,"summary":"s","termsUrl":"https://a b","revision":"abcdefghijklmnopqrstuvwxyz0123456","x":1},{"spdx":"LicenseRef-v","model":1.0,"summary":"s","termsUrl":"https://t","revision":"r"}])",
       {"P.modelLicenses[0].x: unknown model licence field",
        "P.modelLicenses[0].model: expected a non-empty string",
        "P.modelLicenses[0].spdx: expected an SPDX id or LicenseRef-*",
        "P.modelLicenses[0].revision: expected a short revision token",
        "P.modelLicenses[0].termsUrl: expected an https:// URL",
        "P.modelLicenses[1].model: expected a non-empty string",
        "P.modelLicenses: model names must be distinct"}},
  };
  for (const Case& c : cases) {
    std::string text = json::to_compact_string(valid_manifest());
    // Compact text ends with the closing brace, so inserting before the last character adds
    // members at the end: {"a":1} becomes {"a":1,"k":2}. Cases that give "kind" or "assets"
    // thereby repeat a key, and depend on the parser letting the later one win.
    text.insert(text.size() - 1, "," + c.members);
    auto v = json::parse(text);
    ASSERT_TRUE(v) << c.members;
    auto r = validate_plugin_manifest(*v, "P");
    EXPECT_EQ(r ? std::vector<std::string>{} : r.error(), c.problems) << c.members;
  }
}

TEST(Validator, NoticeLengthsCountUtf16Units) {
  // Builds a manifest with one otherwise valid licence notice, so the summary length alone decides
  // the result.
  auto with_summary = [](const std::string& summary) {
    json::Value m = valid_manifest();
    json::Object notice{{"spdx", "MIT"},
                        {"model", "m"},
                        {"summary", summary},
                        {"termsUrl", "https://t"},
                        {"revision", "r1"}};
    m.as_object().insert("modelLicenses", json::Array{json::Value(notice)});
    return validate_plugin_manifest(m, "P");
  };
  std::string astral;
  // The four bytes are one character outside the basic plane, which takes two UTF-16 units. 300 of
  // them make 600 units, exactly the limit, although they are 1200 bytes; counting bytes would
  // refuse this text.
  for (int i = 0; i < 300; ++i) astral += "\xF0\x9F\x8E\xB5";
  EXPECT_TRUE(with_summary(astral));
  EXPECT_TRUE(with_summary(std::string(600, 'a')));
  auto long_one = with_summary(std::string(601, 'a'));
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error(),
            std::vector<std::string>{"P.modelLicenses[0].summary: must be at most 600 characters"});
}

// The plugin runs on linux and win32-x64, but its one asset is limited to linux, so the bin is
// missing on win32-x64 alone. The entry "linux" without an architecture is satisfied by an asset
// marked the same way.
TEST(Validator, CoverageOfEveryTarget) {
  json::Value m = valid_manifest();
  m.as_object().insert("platforms", json::Array{"linux", "win32-x64"});
  m.as_object().insert("executable", json::Object{{"bin", "bin/x"}});
  m.as_object().find("assets")->as_array()[0].as_object().insert("platforms", json::Array{"linux"});
  auto r = validate_plugin_manifest(m, "P");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::vector<std::string>{
                           "P.executable: on win32-x64 the bin \"bin/x\" is not an asset that host "
                           "downloads"});
}

TEST(Validator, CoverageWalksEveryTargetWhenOverridesOpenThePlugin) {
  // An override makes the plugin run everywhere; each of the six targets
  // then needs its effective bin among the assets it downloads.
  json::Value m = valid_manifest();
  // The win32 override swaps the bin for "bin/x.exe", which no asset provides. The darwin-arm64
  // override changes only the arguments, so that target keeps the base "bin/x".
  m.as_object().insert(
      "executable",
      *json::parse(R"({"bin":"bin/x","platforms":[{"platforms":["win32"],"bin":"bin/x.exe"},)"
                   R"({"platforms":["darwin-arm64"],"args":["--metal"]}]})"));
  // A reference into the manifest, so the edits below change m itself.
  auto& assets = m.as_object().find("assets")->as_array();
  // Has to be a separate copy: the two assets share the path "bin/x" but end up with different
  // platforms, darwin here and linux in the first one.
  json::Value mac = assets[0];
  mac.as_object().insert("path", "bin/x");
  mac.as_object().insert("platforms", json::Array{"darwin"});
  assets[0].as_object().insert("platforms", json::Array{"linux"});
  // Appended after the last use of assets[0], since growing the array may move its elements.
  assets.push_back(mac);
  auto r = validate_plugin_manifest(m, "P");
  ASSERT_FALSE(r);
  const std::string tail = " is not an asset that host downloads";
  // Linux and darwin are covered on both architectures, which leaves the two Windows targets,
  // reported x64 before arm64.
  EXPECT_EQ(r.error(), (std::vector<std::string>{
                           "P.executable: on win32-x64 the bin \"bin/x.exe\"" + tail,
                           "P.executable: on win32-arm64 the bin \"bin/x.exe\"" + tail}));
}

TEST(Catalog, DocumentAndEntryRules) {
  auto bad = validate_public_catalog(json::Value(json::Array{}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::vector<std::string>{"catalog: expected an object"});

  // Document fields are reported before the entries. An entry that is not an object gives one
  // problem, while an entry without a manifest is still checked for its channel and date. Channel
  // names are case-sensitive, so "Stable" is refused.
  auto doc = json::parse(
      R"({"schemaVersion":"1","generatedAt":0,"plugins":[1,{"channel":"Stable","publishedAt":3}]})");
  auto r = validate_public_catalog(*doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            (std::vector<std::string>{"catalog.schemaVersion: expected 1",
                                      "catalog.generatedAt: expected an ISO string",
                                      "catalog.plugins[0]: expected an object",
                                      "catalog.plugins[1].manifest: expected an object",
                                      "catalog.plugins[1].channel: expected \"stable\" or \"beta\"",
                                      "catalog.plugins[1].publishedAt: expected an ISO string"}));

  json::Value processor = valid_manifest();
  processor.as_object().insert("kind", "processor");
  auto eval = json::parse(R"({"status":"commercial-candidate","distribution":"private-lab",)"
                          R"("codeLicense":"MIT","dependencyLicenses":[],"termsUrl":"https://t",)"
                          R"("noticePath":"NOTICE","upstreamRevision":"r","acknowledgement":"a"})");
  processor.as_object().insert("evaluation", *eval);
  // The restriction belongs to the catalog: validate_plugin_manifest raises no such problem for
  // the "private-lab" evaluation in the section cases. Changing the distribution below is enough
  // to lift it, with the status left as it is.
  EXPECT_EQ(catalog_problems(processor),
            std::vector<std::string>{"catalog.plugins[0].manifest.evaluation: restricted processor "
                                     "evaluation metadata is not allowed in the public catalog"});
  processor.as_object().find("evaluation")->as_object().insert("distribution", "public-catalog");
  EXPECT_TRUE(catalog_problems(processor).empty());

  json::Value good = catalog_of(valid_manifest());
  good.as_object().find("plugins")->as_array()[0].as_object().insert("channel", "beta");
  // "note" and, below, "signedBy" are not known fields. They must not cause a problem but be kept
  // in the extra members of their own level, entry or document.
  good.as_object().find("plugins")->as_array()[0].as_object().insert("note", 7);
  good.as_object().insert("schemaVersion", 1.0);
  good.as_object().insert("signedBy", "k");
  auto ok = validate_public_catalog(good);
  // The streamed text is evaluated only when the assertion fails, so reading the error here does
  // not touch a successful result.
  ASSERT_TRUE(ok) << ok.error()[0];
  ASSERT_EQ(ok->plugins.size(), 1u);
  EXPECT_EQ(ok->plugins[0].channel, CatalogChannel::Beta);
  EXPECT_EQ(ok->plugins[0].manifest.id, "tq.vorel.engine.x");
  EXPECT_EQ(json::to_compact_string(json::Value(ok->plugins[0].extra)), R"({"note":7})");
  EXPECT_EQ(json::to_compact_string(json::Value(ok->extra)), R"({"signedBy":"k"})");
  // Writing puts the known fields first and the extra ones after them at each level. The
  // schemaVersion given as 1.0 comes out as 1.
  const std::string written = json::to_compact_string(validated_catalog_to_json(*ok));
  EXPECT_TRUE(written.starts_with(
      R"({"schemaVersion":1,"generatedAt":"2026-01-01T00:00:00Z","plugins":[{"manifest":{"id")"))
      << written;
  EXPECT_NE(written.find(R"("author":{"name":"A"}},"channel":"beta","note":7}],"signedBy":"k"})"),
            std::string::npos)
      << written;
}

TEST(Skin, TokensThemeAndFields) {
  // Dereferences the parse result, so each text passed in must be well-formed JSON.
  auto skin = [](const std::string& text) {
    return validate_skin_manifest(*json::parse(text), "S");
  };
  auto ok = skin(
      R"({"id":"s","name":"S","version":"1.0.0","tokens":{"color.bg.base":"","space.7":"x"}})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->theme);
  // "space.7" is dropped without a problem because one recognised token remains; the empty value
  // of "color.bg.base" is kept as it is.
  EXPECT_EQ(ok->tokens.size(), 1u);
  EXPECT_EQ(ok->tokens.at("color.bg.base"), "");

  std::string astral;
  // 100 characters of two UTF-16 units each give 200, the longest token value accepted.
  for (int i = 0; i < 100; ++i) astral += "\xF0\x9F\x8E\xB5";
  auto ok200 =
      skin(R"({"id":"s","name":"S","version":"1.0.0","tokens":{"wave.fg":")" + astral + "\"}}");
  EXPECT_TRUE(ok200);
  // "wave.fg" is known, as the case above shows, but at 201 units its value is not taken. No token
  // is left, so the problem is the general one about tokens rather than one about length.
  auto bad = skin(R"({"id":"","version":"1","theme":"Dark","extends":1,"tokens":{"wave.fg":")" +
                  std::string(201, 'a') + "\"}}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            (std::vector<std::string>{
                "S.id: expected a non-empty string", "S.name: expected a non-empty string",
                "S.version: expected a SemVer string", "S.extends: expected a string",
                "S.theme: expected \"dark\" or \"light\"",
                "S.tokens: expected at least one known SkinContract token"}));
}

TEST(Platform, MatchesDisplayNamesAndSelection) {
  const PlatformTarget here = current_platform_target();
  // Ties the test to a Linux x64 machine; the messages and selections below assume that target.
  EXPECT_EQ(format_platform_target(here), "linux-x64");
  using L = std::optional<std::vector<std::string>>;
  // A missing list and an empty list both mean every platform.
  EXPECT_TRUE(platform_matches(std::nullopt, here));
  EXPECT_TRUE(platform_matches(L(std::vector<std::string>{}), here));
  EXPECT_TRUE(platform_matches(L({"linux"}), here));
  // An entry with an architecture needs both parts to match, so linux-arm64 does not fit
  // linux-x64.
  EXPECT_FALSE(platform_matches(L({"linux-arm64", "win32"}), here));
  // The display name is built even for entries that are not known targets, so a name proves
  // nothing about validity. "win32-" keeps a trailing space, any darwin suffix tried here other
  // than arm64 reads as Intel, and a third part as in "linux-x64-gnu" is left out.
  for (const auto& [entry, known, name] : std::vector<std::tuple<std::string, bool, std::string>>{
           {"win32", true, "Windows"},
           {"win32-x64", true, "Windows x64"},
           {"win32-", false, "Windows "},
           {"darwin-arm64", true, "macOS (Apple Silicon)"},
           {"darwin-foo", false, "macOS (Intel)"},
           {"Darwin", false, "Darwin"},
           {"linux-x64-gnu", false, "Linux x64"},
       }) {
    EXPECT_EQ(is_known_platform_target(entry), known) << entry;
    EXPECT_EQ(platform_display_name(entry), name) << entry;
  }

  PluginManifest m;
  m.name = "Bar";
  m.version = "1.0.0";
  m.executable = ExecutableSpec{};
  m.executable->bin = "bin/bar";
  // A native bin without overrides is inferred for this computer.
  EXPECT_FALSE(plugin_platform_check(m, here));
  // The check returns a message for the user when the plugin does not fit, and nothing when it
  // does. Here the supported list is the inferred one, this computer's own target.
  EXPECT_EQ(plugin_platform_check(m, PlatformTarget{"win32", "x64"}),
            "Bar 1.0.0 is available for Linux x64 only; this computer is Windows x64.");
  // A declared list takes the place of the inference, so the same plugin is now refused on this
  // computer.
  m.platforms = std::vector<std::string>{"win32-x64"};
  EXPECT_EQ(plugin_platform_check(m, here),
            "Bar 1.0.0 is available for Windows x64 only; this computer is Linux x64.");
  m.platforms.reset();
  // A script bin gives no platform to infer, and the extension is recognised in capitals too. With
  // the declared list reset, no list of supported platforms results.
  m.executable->bin = "main.MJS";
  EXPECT_FALSE(plugin_supported_platforms(m));

  m.executable->args = std::vector<std::string>{"--a"};
  // Two overrides match linux; the first is applied and the "never" one is ignored. They are tried
  // in order and not merged.
  m.executable->platforms =
      std::vector<ExecutableOverride>{{{"win32"}, "w.exe", std::nullopt},
                                      {{"linux"}, std::nullopt, std::vector<std::string>{"--l"}},
                                      {{"linux"}, "never", std::nullopt}};
  // A field the override leaves unset comes from the base, so the bin stays "main.MJS", while its
  // arguments replace "--a" instead of being appended. The result carries no overrides of its own.
  ExecutableSpec e = executable_for_platform(*m.executable, here);
  EXPECT_EQ(e.bin, "main.MJS");
  EXPECT_EQ(e.args, std::vector<std::string>{"--l"});
  EXPECT_FALSE(e.platforms);
  EXPECT_EQ(executable_for_platform(*m.executable, {"win32", "arm64"}).bin, "w.exe");

  auto asset = [](std::string path, L platforms,
                  std::optional<std::vector<AssetAccelerator>> accel) {
    PluginAsset a;
    a.path = std::move(path);
    a.platforms = std::move(platforms);
    a.accel = std::move(accel);
    return a;
  };
  // One asset for each way of limiting a download: no limit, a matching target, another system,
  // one accelerator, and an empty accelerator list.
  m.assets = {asset("all", std::nullopt, std::nullopt),
              asset("lin", L({"linux-x64"}), std::nullopt),
              asset("win", L({"win32"}), std::nullopt),
              asset("cuda", std::nullopt, std::vector<AssetAccelerator>{AssetAccelerator::Cuda}),
              asset("none", std::nullopt, std::vector<AssetAccelerator>{})};
  auto names = [](const std::vector<PluginAsset>& as) {
    std::vector<std::string> out;
    for (const auto& a : as) out.push_back(a.path);
    return out;
  };
  // Without an accelerator argument only the platform filters, so "cuda" and "none" both stay.
  EXPECT_EQ(names(assets_for_platform(m, here)),
            (std::vector<std::string>{"all", "lin", "cuda", "none"}));
  // With an accelerator list given, an asset needs no accel list or a shared entry. An empty accel
  // list therefore matches nothing, unlike an empty platforms list, which matches everywhere.
  EXPECT_EQ(
      names(assets_for_platform(m, here, std::vector<AssetAccelerator>{AssetAccelerator::Vulkan})),
      (std::vector<std::string>{"all", "lin"}));
}

TEST(Patterns, EdgesOfEachPattern) {
  EXPECT_TRUE(matches_pattern(ManifestPattern::ReverseDnsId, "tq.x-1.y"));
  // The whole text has to match: a final newline, which some regex engines allow before the end
  // anchor, must be refused.
  EXPECT_FALSE(matches_pattern(ManifestPattern::ReverseDnsId, "tq.x\n"));
  EXPECT_FALSE(matches_pattern(ManifestPattern::Semver, "1.2.3\n"));
  EXPECT_TRUE(matches_pattern(ManifestPattern::HttpsUrl, "HTTPS://x"));
  // Spaces outside ASCII count as whitespace in a URL, here the three-byte ideographic space and
  // then the two-byte no-break space.
  EXPECT_FALSE(matches_pattern(ManifestPattern::HttpsUrl, "https://a\xE3\x80\x80"));  // U+3000
  EXPECT_FALSE(matches_pattern(ManifestPattern::HttpsUrl, "https://a\xC2\xA0"));      // U+00A0
  EXPECT_TRUE(matches_pattern(ManifestPattern::RevisionToken, std::string(32, 'a')));
  // 32 characters is the longest revision token; this is one more.
  EXPECT_FALSE(matches_pattern(ManifestPattern::RevisionToken, std::string(33, 'a')));
  // Checks the prefix alone, in any letter case, so nothing needs to follow the slashes. The full
  // HttpsUrl pattern also rejects whitespace in what follows.
  EXPECT_TRUE(has_https_prefix("HtTpS://"));
  EXPECT_FALSE(has_https_prefix("https:/"));
}

}  // namespace
}  // namespace vorel::sdk
