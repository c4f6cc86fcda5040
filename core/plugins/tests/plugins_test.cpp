/*
 * Checks the reading half of the plugin library, from JSON text and version strings up to lists of
 * installed plugins. Table tests pin exact error texts and edge values for the parsing and
 * ordering functions. The store test then builds a plugin tree in a temporary folder and follows
 * it through version listing, pointer reading, manifest parsing and the host check. The selection
 * tests need no disk and feed hand-made lists to the query functions. One manifest constant and
 * two small helpers, for parsing and for writing files, are shared between tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "vorel/json/json.hpp"
#include "vorel/plugins/manifest.hpp"
#include "vorel/plugins/selection.hpp"
#include "vorel/plugins/sidecar_manifest.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/plugins/version_order.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::plugins {
namespace {

namespace fs = std::filesystem;

// A fixture that does not parse is reported with its text, but the test goes on with a default
// value, so a second failure in the caller may only be an echo of this one.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(SidecarManifestRead, Table) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"id":"p","version":"1.0.0","kind":"engine"})", ""},
      {R"({"id":"p","version":"1.0.0","kind":"engine","executable":null})", ""},
      {R"({"id":"p","version":"1.0.0","kind":"engine","executable":{}})", "missing field `bin`"},
      {R"({"id":"p","version":"1.0.0","kind":"engine","executable":[]})",
       "invalid type: sequence, expected struct ExecutableSpec"},
      {R"({"id":"p","version":"1","kind":"e","executable":{"bin":"a","healthTimeoutMs":"30000"}})",
       "invalid type: string \"30000\", expected f64"},
      {R"({"id":"p","version":"1","kind":"e","executable":{"bin":"a","platforms":[{"bin":"x"}]}})",
       "missing field `platforms`"},
      {R"({"id":"p","version":"1","kind":"e","executable":{"bin":"a","platforms":[{"platforms":null}]}})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"p","version":"1"})", "missing field `kind`"},
      // Only objects: the launch record is read from the manifest writer's object.
      {R"(["p","1","engine"])", "invalid type: sequence, expected struct SidecarManifest"},
  };
  // A case that reads although an error was expected yields the word "read", so the mismatch is
  // printed without touching an error that does not exist.
  for (const auto& c : cases) {
    auto r = json::from_value<SidecarManifest>(parse(c.json));
    if (*c.error == 0)
      EXPECT_TRUE(r.has_value()) << c.json << ": " << (r ? "" : r.error().text());
    else
      EXPECT_EQ(r ? std::string("read") : r.error().text(), c.error) << c.json;
  }
}

TEST(SidecarManifestRead, FieldsExtrasAndOverrides) {
  // The two overrides use different forms. The first is positional, an array whose only element is
  // the platform list, so it has no bin. The second is an object with named members.
  auto r = json::from_value<SidecarManifest>(parse(
      R"({"id":"p","version":"1","kind":"engine","executable":{"bin":"a","env":{"X":"1"},
          "healthTimeoutMs":30000,"gpu":true,
          "platforms":[[["linux-x64"]],{"platforms":["linux"],"bin":"b","args":["--x"]}]}})"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto& exe = *r->executable;
  EXPECT_EQ(exe.health_timeout_ms, 30000.0);
  // Members the spec does not declare are kept in input order. Here env and gpu are the extras,
  // although the declared healthTimeoutMs stands between them.
  ASSERT_EQ(exe.extra.size(), 2u);
  EXPECT_EQ(exe.extra.members()[0].key, "env");
  EXPECT_EQ(exe.extra.members()[1].key, "gpu");
  ASSERT_EQ(exe.platforms->size(), 2u);
  EXPECT_FALSE((*exe.platforms)[0].bin);
  // The first override that admits the target wins, even without a bin.
  auto chosen = executable_for_platform(exe, current_platform_target());
  // On Linux x64 both overrides admit the target. The first has no bin, so the base "a" stays and
  // the later "b" is not consulted.
  EXPECT_EQ(chosen.bin, "a");
  // The resolved spec drops its override list, so resolving it again cannot pick a different
  // program.
  EXPECT_FALSE(chosen.platforms);
  // Extras survive a write-back, after the declared members.
  auto text = json::to_compact_string(json::to_value(exe));
  EXPECT_LT(text.find("\"platforms\""), text.find("\"env\""));
}

TEST(SidecarManifest, EffectiveValues) {
  ExecutableSpec spec;
  spec.bin = "a";
  EXPECT_EQ(effective_port_arg(spec), "--port");
  EXPECT_EQ(effective_session_env(spec), "VOREL_SESSION");
  EXPECT_EQ(effective_health_path(spec), "/health");
  // Fractions round up, so 0.5 becomes 1 and 2500.2 becomes 2501. An unset value gives 5000,
  // negatives clamp to 0, and 1e30, which does not fit in 64 bits, saturates at the maximum.
  const std::pair<std::optional<double>, std::uint64_t> timeouts[] = {
      {std::nullopt, 5000}, {0.5, 1}, {2500.2, 2501}, {0, 0}, {-3, 0}, {1e30, UINT64_MAX}};
  for (auto [in, want] : timeouts) {
    spec.health_timeout_ms = in;
    EXPECT_EQ(effective_health_timeout_ms(spec), want);
  }
}

TEST(PlatformOverride, FirstMatchSuppliesBinAndArgsIndependently) {
  ExecutableSpec spec;
  spec.bin = "base";
  spec.args = std::vector<std::string>{"--a"};
  spec.platforms = std::vector<ExecutableOverride>{
      {{"darwin"}, "mac", std::nullopt},
      {{"linux-x64"}, "lin", std::nullopt},
      {{"linux"}, "second", std::vector<std::string>{"--b"}},
  };
  // Two entries admit Linux x64: "linux-x64" and the broader "linux". The first gives the bin
  // "lin", and as it has no args the base "--a" is kept instead of the "--b" of the later entry.
  auto e = executable_for_platform(spec, {"linux", "x64"});
  EXPECT_EQ(e.bin, "lin");
  EXPECT_EQ(e.args, std::vector<std::string>{"--a"});
  // With no matching entry the base values pass through.
  auto none = executable_for_platform(spec, {"win32", "x64"});
  EXPECT_EQ(none.bin, "base");
}

TEST(VersionOrder, Table) {
  // The third value is the expected sign. Missing parts count as zero, parts after the third and
  // build metadata are ignored, and parts compare as numbers, so 1.5 is below 1.10. A bare
  // trailing dash still makes a prerelease, and a hexadecimal part is read by value, so 0x10
  // equals 16.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"1.2", "1.2.0", 0},           {"1.2.3.4", "1.2.3.9", 0},
      {"1.0.0+build.1", "1.0.0", 0}, {"1.5", "1.10", -1},
      {"2.0.0", "10.0.0", -1},       {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0", "1.0.0-alpha", 1},   {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-", "1.0.0", -1},       {"1.0.0-", "1.0.0-", 0},
      {" 1.2.3", "1.2.3", 0},        {"0x10.0.0", "16.0.0", 0},
  };
  for (auto [a, b, sign] : cases) {
    // The result is a double whose size does not matter, so it is reduced to -1, 0 or 1. NaN would
    // also reduce to 0, which is why the unparsable "v1.0.0" needs its own isnan check.
    double d = compare_plugin_versions(a, b);
    EXPECT_EQ((d > 0) - (d < 0), sign) << a << " vs " << b;
  }
  EXPECT_TRUE(std::isnan(compare_plugin_versions("v1.0.0", "1.0.0")));
  // Each entry must sort strictly below its neighbour: a shorter prerelease below a longer one
  // with the same start, numeric identifiers below alphabetic ones and by value (2 before 11), and
  // the plain release last.
  const char* semver[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(semver); ++i)
    EXPECT_LT(compare_plugin_versions(semver[i], semver[i + 1]), 0) << semver[i];
}

TEST(PluginSegment, Table) {
  EXPECT_TRUE(is_valid_plugin_segment("a"));
  // The longest allowed segment is 128 characters; 129 is refused.
  EXPECT_TRUE(is_valid_plugin_segment(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_plugin_segment(std::string(129, 'a')));
  EXPECT_TRUE(is_valid_plugin_segment("tq.vorel.engine.acestep"));
  EXPECT_TRUE(is_valid_plugin_segment("1.2.0-rc.1+build.7"));
  // Dots, dashes and plus signs are fine inside a segment, but it cannot start with punctuation or
  // hold two dots in a row, spaces, either kind of slash or non-ASCII letters.
  for (const char* bad : {"", "1.0.0..1", ".a", "-a", "_a", "a b", "a/b", "a\\b", "é", ".."})
    EXPECT_FALSE(is_valid_plugin_segment(bad)) << bad;
  // Both arguments are bad here, and the error names the id, so the id is checked before the
  // version.
  auto bad_id = plugin_version_dir("/r", "../x", "..");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().text(), "invalid plugin id");
  auto bad_version = plugin_version_dir("/r", "x", "1/2");
  ASSERT_FALSE(bad_version);
  EXPECT_EQ(bad_version.error().text(), "invalid plugin version");
}

// The store test derives its variants from this text by replacing the first "0.9.0" and by
// appending to the end, so that version must appear only as hostMinVersion. The bin name matters
// too, because the platform check depends on it.
constexpr const char* kManifest = R"({"id":"tq.test.engine","name":"Test Engine","version":"1.0.0",
  "kind":"engine","hostMinVersion":"0.9.0","capabilities":[],"assets":[],
  "executable":{"bin":"standin.py"},"license":"MIT","author":{"name":"t"},"bugUrl":"x"})";

// The temporary stream closes at the end of its statement, so the whole text is on disk when the
// helper returns.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(PluginStore, ListsInstalledPluginsWithCompatibleManifests) {
  test_support::TempDir dir("vorel-plugins");
  const fs::path root = dir.path();
  write(root / "tq.test.engine/1.0.0/manifest.json", kManifest);
  // The padding and the CRLF must be trimmed from the pointer, since the listing below expects
  // exactly "1.0.0".
  write(root / "tq.test.engine/current.txt", "  1.0.0\r\n");
  // A version counts by its folder alone, so these need no manifest. The staging folder must not
  // be listed.
  for (const char* v : {"1.10.0", "1.2.0", "1.2.0-rc.1", "2.0.0.staging"})
    fs::create_directories(root / "tq.test.engine" / v);
  write(root / "tq.test.engine/notes.txt", "x");
  // Neither the plain file above nor this link to a real version folder may show up as a version.
  fs::create_directory_symlink(root / "tq.test.engine/1.2.0", root / "tq.test.engine/9.9.9");
  // Newer host needed; blank pointer; comment after the manifest.
  std::string needs_new(kManifest);
  needs_new.replace(needs_new.find("0.9.0"), 5, "5.0.0");
  write(root / "a.needs.newer/1.0.0/manifest.json", needs_new);
  write(root / "a.needs.newer/current.txt", "1.0.0\n");
  write(root / "b.blank/current.txt", " \n");
  write(root / "c.comment/1.0.0/manifest.json", std::string(kManifest) + " // x");
  write(root / "c.comment/current.txt", "1.0.0\n");

  // The host is 0.10.0 and the manifest asks for 0.9.0. This passes only if the parts compare as
  // numbers, because as text "0.10.0" sorts before "0.9.0".
  PluginStoreContext ctx{root, {"0.10.0", std::nullopt, true}};
  auto versions = list_plugin_versions(root, "tq.test.engine");
  ASSERT_TRUE(versions);
  // The order is oldest first by version rules: the release candidate precedes its release and
  // 1.10.0 comes after 1.2.0.
  EXPECT_EQ(*versions, (std::vector<std::string>{"1.0.0", "1.2.0-rc.1", "1.2.0", "1.10.0"}));
  auto all = list_installed_plugins(ctx);
  // All four plugins are listed in id order, even those whose manifest is unusable or whose
  // pointer is blank.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, "a.needs.newer");
  EXPECT_EQ(all[3].id, "tq.test.engine");
  EXPECT_EQ(all[3].current, "1.0.0");
  EXPECT_FALSE(all[1].current);
  auto usable = installed_plugins_with_manifests(ctx);
  // Only one remains: a.needs.newer fails the host check, b.blank has no current version, and the
  // text after the manifest in c.comment stops it from parsing.
  ASSERT_EQ(usable.size(), 1u);
  EXPECT_EQ(usable[0].manifest.name, "Test Engine");
  EXPECT_EQ(usable[0].manifest.bug_url, "x");
  EXPECT_TRUE(usable[0].manifest.extra.empty());
  auto refused =
      check_plugin_host_compat(*read_plugin_manifest(root, "a.needs.newer", "1.0.0"), ctx.host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Test Engine 1.0.0 requires Vorel 5.0.0 or newer; this host is 0.10.0");
  ctx.host.check_compat = false;
  // Turning the check off brings back a.needs.newer only; the other two fail for reasons that do
  // not depend on the host.
  EXPECT_EQ(installed_plugins_with_manifests(ctx).size(), 2u);
}

TEST(PluginStore, PlatformRefusalAndRoot) {
  auto m = parse_plugin_manifest(kManifest);
  ASSERT_TRUE(m) << m.error().text();
  // An empty result means the plugin may run. This line expects the tests themselves to run on a
  // platform that the manifest admits.
  EXPECT_FALSE(plugin_platform_check(*m, current_platform_target()));
  // The manifest lists no platforms, and its program is then taken to be for Linux x64 only.
  EXPECT_EQ(plugin_platform_check(*m, {"darwin", "arm64"}),
            "Test Engine 1.0.0 is available for Linux x64 only; this computer is macOS (Apple "
            "Silicon).");
  // Changing the bin alone lifts the refusal on macOS. The capitals show that the extension is
  // matched without regard to case.
  m->executable->bin = "main.MJS";
  EXPECT_FALSE(plugin_platform_check(*m, {"darwin", "arm64"}));
  auto missing = parse_plugin_manifest("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing field `id` at line 1 column 2");
  ::setenv("VOREL_PLUGINS_DIR", "", 1);
  EXPECT_EQ(resolve_plugins_root("/data"), fs::path("/data/plugins"));
  ::setenv("VOREL_PLUGINS_DIR", "rel/p", 1);
  // A relative value is used as given and is not joined to the data folder. The variable belongs
  // to the whole process, so it is removed again before the test goes on.
  EXPECT_EQ(resolve_plugins_root("/data"), fs::path("rel/p"));
  ::unsetenv("VOREL_PLUGINS_DIR");
  auto side = sidecar_manifest_from_plugin(*m);
  ASSERT_TRUE(side);
  EXPECT_EQ(side->kind, "engine");
  EXPECT_EQ(side->executable->bin, "main.MJS");
}


TEST(PluginSelection, VersionRulesAndById) {
  // The list is unsorted and holds one id twice, to show that the queries neither sort nor merge.
  const std::vector<InstalledPlugin> list = {
      {"b.one", {"1.0.0"}, std::string("1.0.0")},
      {"a.empty", {"1.0.0"}, std::string("")},
      {"c.none", {}, std::nullopt},
      {"b.one", {"2.0.0"}, std::string("2.0.0")},
  };
  EXPECT_EQ(active_plugin_ids(list), (std::vector<std::string>{"b.one", "b.one"}));
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(active_plugin_versions(list),
            (std::vector<Pair>{{"b.one", "1.0.0"}, {"b.one", "2.0.0"}}));
  using OptPair = std::pair<std::string, std::optional<std::string>>;
  // This query keeps one entry for each plugin, with an empty current version turned into no
  // value, while the two active queries above leave such plugins out.
  EXPECT_EQ(plugin_versions(list),
            (std::vector<OptPair>{{"b.one", "1.0.0"}, {"a.empty", std::nullopt},
                                  {"c.none", std::nullopt}, {"b.one", "2.0.0"}}));
  ASSERT_TRUE(plugin_by_id(list, "b.one"));
  EXPECT_EQ(plugin_by_id(list, "b.one")->current, "1.0.0");  // the first
  // Ids match whole and with case, so neither different capitals nor a shorter prefix finds the
  // plugin.
  EXPECT_FALSE(plugin_by_id(list, "B.one"));
  EXPECT_FALSE(plugin_by_id(list, "b.on"));
}

TEST(PluginSelection, TrainerAndStemSeparators) {
  // Builds an entry whose plugin and manifest agree on id and version. The exe flag only decides
  // whether an executable is present; its contents stay at their defaults.
  auto plugin = [](std::string id, PluginKind kind, std::vector<std::string> caps, bool exe) {
    InstalledPluginWithManifest p;
    p.plugin.id = id;
    p.plugin.current = "1.0.0";
    p.manifest.id = id;
    p.manifest.name = "N " + id;
    p.manifest.version = "1.0.0";
    p.manifest.kind = kind;
    p.manifest.capabilities = std::move(caps);
    if (exe) p.manifest.executable = sdk::ExecutableSpec{};
    return p;
  };
  const auto P = PluginKind::Processor;
  const std::vector<InstalledPluginWithManifest> list = {
      plugin("a.b", P, {"tempo", "stem-split"}, true),       // any position
      plugin("no.exe", P, {"stem-split"}, false),            // no program
      plugin("engine", PluginKind::Engine, {"stem-split"}, true),
      plugin("case", P, {"Stem-split"}, true),
      plugin("space", P, {"stem-split "}, true),
      plugin("z.last", P, {"stem-split"}, true),
  };
  auto seps = stem_separators(list);
  // Kind, program and capability must all fit, and the capability must match exactly: other
  // capitals or a trailing space rule an entry out. The two that pass keep their list order.
  ASSERT_EQ(seps.size(), 2u);
  EXPECT_EQ(seps[0].id, "a.b");
  EXPECT_EQ(seps[0].name, "N a.b");
  EXPECT_EQ(seps[0].version, "1.0.0");
  EXPECT_EQ(seps[1].id, "z.last");

  EXPECT_FALSE(trainer_plugin(list));
  auto with_trainer = list;
  with_trainer.push_back(plugin("tq.vorel.training.acestep", PluginKind::Training, {}, true));
  // The same id is added twice, and the capability list is the only thing that tells the two apart
  // in the check below.
  with_trainer.push_back(plugin("tq.vorel.training.acestep", PluginKind::Training, {"second"}, true));
  auto t = trainer_plugin(with_trainer);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->manifest.capabilities.empty());  // the first
}

}  // namespace
}  // namespace vorel::plugins
