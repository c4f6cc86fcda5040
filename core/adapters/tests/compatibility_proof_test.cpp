/*
 * Tests the engine compatibility proof in the order its parts build on each other: proof folder
 * paths, captured text, the engine pack check, launch arguments, the comparison request, the
 * executable digest and the --help capture. Most tests run a table of small edits to one good
 * input and compare exact error texts, so a changed message fails here. The pack check runs
 * against a fake host, while the digest and help tests use real files in a temporary folder. The
 * help tests write shell scripts and read /proc, so they need Linux.
 */
#include "vorel/adapters/compatibility_proof.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "vorel/json/ecma.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::adapters {
namespace {

namespace fs = std::filesystem;

// An identity is valid when it has exactly 36 characters, each a hex digit of either case or a
// hyphen, with hyphens allowed anywhere. It becomes a folder name, so dots and slashes must be
// refused. Both path functions must give the same error.
TEST(CompatibilityProof, ProofDirTable) {
  const fs::path root = "/r";
  struct Case {
    std::string id;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcdef0123", true},   // 36 digits, no hyphens
      {"0123456789ABCDEF-0123456789abcdef-01", true},   // upper case, free hyphens
      {"0123456789abcdef0123456789abcdef012", false},   // 35
      {"0123456789abcdef0123456789abcdef01234", false}, // 37
      {"0123456789abcdef0123456789abcdef012g", false},
      {"0123456789abcdef0123456789abcdef012 ", false},
      {"../../../../../../../../../../../etc", false},
  };
  for (const auto& c : cases) {
    auto dir = compatibility_proof_dir(root, c.id);
    auto audio = proof_audio_path(root, c.id);
    if (c.ok) {
      ASSERT_TRUE(dir) << c.id;
      EXPECT_EQ(*dir, root / "engine-compatibility" / c.id);
      EXPECT_EQ(*audio, root / "engine-compatibility" / c.id / "audio" / "A.wav");
    } else {
      EXPECT_EQ(dir.error(), "proof identity is invalid") << c.id;
      EXPECT_EQ(audio.error(), "proof identity is invalid") << c.id;
    }
  }
}

// The limit counts input bytes and applies before the repair of invalid UTF-8. In the third case
// 65534 + 3 bytes are cut to 65536, which leaves two bytes of the last character; they become one
// three-byte replacement, so the result has 65537 bytes.
TEST(CompatibilityProof, CaptureTextCapped) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {std::string(65536, 'a'), std::string(65536, 'a')},
      {std::string(65537, 'a'), std::string(65536, 'a')},
      // A three-byte character cut after its second byte by the limit.
      {std::string(65534, 'a') + "\xE2\x80\xA6", std::string(65534, 'a') + fffd},
      {"ok \xFF x", "ok " + fffd + " x"},
      {"\xE2\x80 x", fffd + " x"},  // one replacement for the cut sequence
      {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate is three invalid bytes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_text_capped(c.in), c.want) << c.in.size();
}

// A host whose only real behaviour is to report the version and manifest that a test sets. The
// other calls succeed with empty results, just enough to satisfy the interface.
class PackHost final : public ProofEngineHost {
 public:
  std::optional<std::string> version = "0.1.4";
  std::expected<sdk::PluginManifest, std::string> manifest;
  // Counts manifest loads, so a test can show that a wrong version is refused before the manifest
  // is read.
  int loads = 0;

  boost::asio::awaitable<bool> ready_for_proof() override { co_return true; }
  boost::asio::awaitable<std::expected<void, std::string>> begin_engine_change() override { co_return std::expected<void, std::string>{}; }
  boost::asio::awaitable<void> end_engine_change() override { co_return; }
  std::optional<std::string> active_plugin_version(std::string_view) override { return version; }
  std::expected<sdk::PluginManifest, std::string> load_active_plugin(std::string_view, std::string_view) override {
    ++loads;
    return manifest;
  }
  fs::path installed_plugin_dir(std::string_view, std::string_view) override { return {}; }
  boost::asio::awaitable<std::expected<void, std::string>> restart_engine(sdk::PluginManifest) override {
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<engine_ace::AceServerProps, std::string>> engine_properties(std::string) override {
    co_return engine_ace::AceServerProps{};
  }
  boost::asio::awaitable<std::optional<double>> gpu_memory_used_mb() override { co_return std::nullopt; }
  boost::asio::awaitable<std::expected<ProofTake, std::string>> render_comparison(contract::GenerateRequest,
                                                                                 std::optional<std::string>) override {
    co_return ProofTake{};
  }
};

// The smallest manifest the pack check accepts. The table cases each spoil one property of it, so
// a refusal can be traced to that property alone.
sdk::PluginManifest good_manifest() {
  sdk::PluginManifest m;
  m.id = "tq.vorel.engine.acestep";
  m.version = "0.1.4";
  m.kind = sdk::PluginKind::Engine;
  sdk::ExecutableSpec exe;
  exe.bin = "ace-server.exe";
  // The check compares this list exactly, order included; an added or swapped argument is refused.
  exe.args = std::vector<std::string>{"--models", ".", "--host", "127.0.0.1", "--keep-loaded"};
  m.executable = exe;
  sdk::PluginAsset a;
  a.path = "ace-server.exe";
  a.sha256 = std::string(64, 'a');
  a.bytes = 1234;
  m.assets.push_back(a);
  return m;
}

// Covers the three stages of the check and their messages: m1 for the active version, m2 for the
// manifest's shape and arguments, m3 for the digest and size of the first asset. Sizes must be
// whole, non-negative and below 2^53, so 9007199254740992 is the first one refused, while zero and
// negative zero pass.
TEST(CompatibilityProof, EnginePackCheckTable) {
  const std::string m1 = "Engine compatibility proof requires active tq.vorel.engine.acestep@0.1.4";
  const std::string m2 = "The active engine manifest is not the expected signed ACE-Step 0.1.4 pack";
  const std::string m3 = "The active engine manifest has no valid executable integrity record";
  using Edit = std::function<void(PackHost&, sdk::PluginManifest&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string want;  // empty: accepted
  };
  auto args = [](std::vector<std::string> a) {
    // The list is captured by value because the returned edit runs long after the argument has
    // gone.
    return [a](PackHost&, sdk::PluginManifest& m) { m.executable->args = a; };
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"good", [](PackHost&, sdk::PluginManifest&) {}, ""},
      {"not active", [](PackHost& h, sdk::PluginManifest&) { h.version.reset(); }, m1},
      {"0.1.5", [](PackHost& h, sdk::PluginManifest&) { h.version = "0.1.5"; }, m1},
      {"0.1.4 with suffix", [](PackHost& h, sdk::PluginManifest&) { h.version = "0.1.4-beta"; }, m1},
      {"unreadable", [](PackHost& h, sdk::PluginManifest&) { h.manifest = std::unexpected(std::string("x")); }, m2},
      {"no executable", [](PackHost&, sdk::PluginManifest& m) { m.executable.reset(); }, m2},
      {"one more argument", args({"--models", ".", "--host", "127.0.0.1", "--keep-loaded", "--x"}), m2},
      {"reordered", args({".", "--models", "--host", "127.0.0.1", "--keep-loaded"}), m2},
      {"no arguments", [](PackHost&, sdk::PluginManifest& m) { m.executable->args.reset(); }, m2},
      {"bin without .exe", [](PackHost&, sdk::PluginManifest& m) { m.executable->bin = "ace-server"; }, m2},
      {"kind processor", [](PackHost&, sdk::PluginManifest& m) { m.kind = sdk::PluginKind::Processor; }, m2},
      {"no asset", [](PackHost&, sdk::PluginManifest& m) { m.assets.clear(); }, m3},
      {"upper-case digest", [](PackHost&, sdk::PluginManifest& m) { m.assets[0].sha256 = std::string(64, 'A'); }, m3},
      {"63-character digest", [](PackHost&, sdk::PluginManifest& m) { m.assets[0].sha256 = std::string(63, 'a'); }, m3},
      {"fraction", [](PackHost&, sdk::PluginManifest& m) { m.assets[0].bytes = 12345.5; }, m3},
      {"negative", [](PackHost&, sdk::PluginManifest& m) { m.assets[0].bytes = -1; }, m3},
      {"2^53", [](PackHost&, sdk::PluginManifest& m) { m.assets[0].bytes = 9007199254740992.0; }, m3},
      {"NaN", [nan](PackHost&, sdk::PluginManifest& m) { m.assets[0].bytes = nan; }, m3},
      {"zero", [](PackHost&, sdk::PluginManifest& m) { m.assets[0].bytes = 0; }, ""},
      {"negative zero", [](PackHost&, sdk::PluginManifest& m) { m.assets[0].bytes = -0.0; }, ""},
      {"two assets, the first counts",
       [](PackHost&, sdk::PluginManifest& m) {
         // Copied before the first asset is spoiled, so a valid record follows the bad one; the
         // refusal proves that the check does not search on for a usable asset.
         auto second = m.assets[0];
         m.assets[0].sha256 = "bad";
         m.assets.push_back(second);
       },
       m3},
  };
  for (const auto& c : cases) {
    PackHost host;
    sdk::PluginManifest m = good_manifest();
    host.manifest = m;
    c.edit(host, m);
    // The edit worked on m, so the host needs the new copy. An edit that replaced the host's
    // manifest with an error must keep it, hence the test first.
    if (host.manifest) host.manifest = m;
    auto r = check_proof_engine_pack(host);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->sha256, std::string(64, 'a'));
      // Negative zero also converts to 0 here, so both zero cases expect a size of 0.
      EXPECT_EQ(r->bytes, static_cast<std::uint64_t>(m.assets[0].bytes));
    } else {
      // An unexpected success is turned into the word "accepted", so the failure output names it
      // instead of reading an error that is not there.
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.want) << c.name;
    }
    // With the wrong version the check must stop before it loads the manifest.
    if (c.want == m1) {
      EXPECT_EQ(host.loads, 0) << c.name;
    }
  }
}

// The adapters folder is added as two arguments at the end of the signed list. The result is a
// changed copy: the verified pack must keep its original five arguments so that it can be used for
// another launch.
TEST(CompatibilityProof, LaunchArgsAppendTheFolder) {
  VerifiedEnginePack pack{*good_manifest().executable, good_manifest(), std::string(64, 'a'), 1234};
  auto m = proof_engine_launch_args(pack, "/root/adapter-proof-Ab12cD/empty");
  EXPECT_EQ(*m.executable->args, (std::vector<std::string>{"--models", ".", "--host", "127.0.0.1", "--keep-loaded",
                                                           "--adapters", "/root/adapter-proof-Ab12cD/empty"}));
  EXPECT_EQ(pack.manifest.executable->args->size(), 5u);
  EXPECT_EQ(m.id, pack.manifest.id);
}

// The request must combine fixed values, such as the prompt, duration and seeds, with the defaults
// the engine reports. Fixed seeds keep the runs comparable, so a changed seed is a change in
// behaviour.
TEST(CompatibilityProof, ComparisonRequest) {
  engine_ace::AceServerProps props;
  props.default_lm_model = "lm-1";
  props.default_synth_model = "dit-1";
  props.default_time_signature = "4";
  props.lm_temperature = 0.85;
  props.adapter_scale = 0.5;
  props.use_cot_caption = true;
  props.solver = contract::EngineSolver::Euler;
  struct Case {
    bool turbo;
    std::string adapter;
  };
  for (const Case& c : {Case{true, ""}, Case{false, "my style"}, Case{true, "\xC3\xA9 x"}}) {
    // The engine properties are shared by all rounds, so the turbo preset has to be cleared when a
    // round goes without it. Then the fallback of 8 steps, guidance 1 and shift 3 applies instead
    // of 12, 2.5 and 4.
    if (c.turbo) props.turbo = engine_ace::PresetNumbers{12, 2.5, 4};
    else props.turbo.reset();
    auto r = build_proof_comparison_request(props, c.adapter);
    EXPECT_EQ(r.prompt, "instrumental compatibility reference, short neutral rhythm");
    EXPECT_EQ(r.preset, "turbo-validated");
    EXPECT_EQ(r.duration_sec, 8.0);
    EXPECT_EQ(r.seed, 1857349211u);
    EXPECT_FALSE(r.lyrics);
    ASSERT_TRUE(r.config);
    const auto& g = *r.config;
    EXPECT_EQ(g.steps, c.turbo ? 12.0 : 8.0);
    EXPECT_EQ(g.guidance, c.turbo ? 2.5 : 1.0);
    EXPECT_EQ(g.shift, c.turbo ? 4.0 : 3.0);
    EXPECT_EQ(g.temperature, 0.85);
    EXPECT_EQ(g.adapter_scale, 0.5);
    EXPECT_EQ(g.lm_model, "lm-1");
    EXPECT_EQ(g.synth_model, "dit-1");
    EXPECT_EQ(g.time_signature, "4");
    EXPECT_EQ(g.rewrite_prompt, true);
    EXPECT_EQ(g.auto_lyrics, false);
    EXPECT_EQ(g.lm_seed, 1285977421u);
    // An empty adapter name means a run without an adapter, so the field must be unset and not an
    // empty string. The name with an accented letter must come through byte for byte.
    if (c.adapter.empty()) EXPECT_FALSE(g.adapter);
    else EXPECT_EQ(g.adapter, c.adapter);
    // These options must stay unset, so that nothing beyond the listed settings shapes the
    // comparison.
    EXPECT_FALSE(g.bpm || g.negative_prompt || g.keyscale || g.advanced);
  }
}

TEST(CompatibilityProof, SnapshotNumbers) {
  // Snapshot numbers are written as the page's JSON.stringify would.
  EXPECT_EQ(json::js_number_to_json_text(1532), "1532");
  EXPECT_EQ(json::js_number_to_json_text(1532.25), "1532.25");
  // JSON has no NaN, so it is written as null.
  EXPECT_EQ(json::js_number_to_json_text(std::nan("")), "null");
}

// Checks size and digest against a file large enough to be read in several pieces. One byte too
// many and one too few have separate messages, and a missing file must come back as an I/O error.
TEST(CompatibilityProof, ExecutableCheckTable) {
  test_support::TempDir dir("vorel-proof-exe");
  const std::string body(600000, 'x');  // more than two chunks
  const std::string digest = storage::sha256_hex(body);
  struct Case {
    std::string file;
    std::string want;  // empty: the digest
  };
  std::string changed = body;
  // The length stays the same, so only the digest can reveal this change; the position lies well
  // inside the file, away from its first and last bytes.
  changed[300000] = 'y';
  const std::vector<Case> cases = {
      {body, ""},
      {body + "z", "Engine executable bytes exceed the signed manifest"},
      {body.substr(1), "Engine executable bytes differ from the signed manifest"},
      {changed, "The installed ACE-Step executable does not match the signed manifest"},
  };
  for (const auto& c : cases) {
    auto path = dir / "ace-server.exe";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is checked. Truncation stops bytes of a longer earlier case from remaining.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    auto r = verify_engine_executable(path, body.size(), digest);
    // Success and failure are reduced to one string: the digest for the good file, the error text
    // otherwise.
    EXPECT_EQ(r ? *r : r.error().text(), c.want.empty() ? digest : c.want);
  }
  auto missing = verify_engine_executable(dir / "none", 1, digest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AdapterError::Kind::Io);
}

// On success the result is standard output, a newline, then standard error, so "usage\n" and
// "note" give "usage\n\nnote" and a silent program gives a single newline. On a non-zero exit only
// the error output is reported. The joined text is capped at 65536 bytes, and the pwd case shows
// that the program runs in the given folder.
TEST(CompatibilityProof, HelpCaptureTable) {
  test_support::TempDir dir("vorel-proof-help");
  struct Case {
    std::string script;
    std::expected<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"printf 'usage\\n'; printf 'note' >&2", std::string("usage\n\nnote")},
      {"true", std::string("\n")},
      {"printf out; echo 'bad flag' >&2; exit 2", std::unexpected(std::string("bad flag\n"))},
      {"head -c 70000 /dev/zero | tr '\\0' h", std::string(65536, 'h')},
      {"pwd", std::string(dir.path().string() + "\n\n")},
  };
  for (const auto& c : cases) {
    auto exe = dir / "ace-server.exe";
    // Each case overwrites the same script; the stream closes at the end of the statement, so the
    // script is fully written before it runs.
    std::ofstream(exe, std::ios::trunc) << "#!/bin/sh\n" << c.script << "\n";
    ::chmod(exe.c_str(), 0755);
    auto r = capture_engine_help(exe, dir.path(), std::chrono::milliseconds(60000), nullptr);
    EXPECT_EQ(r, c.want) << c.script;
  }
  // A help that never ends, and its grandchild, are killed at the limit.
  auto exe = dir / "ace-server.exe";
  auto pid_file = dir / "child.pid";
  // The shell starts a background sleep, records its process id and waits for it, so both
  // processes are alive when the limit is reached.
  std::ofstream(exe, std::ios::trunc) << "#!/bin/sh\nsleep 1000 &\necho $! > " << pid_file.string() << "\nwait\n";
  ::chmod(exe.c_str(), 0755);
  // 1500 ms leaves the shell time to write the id file before it is killed; without that file the
  // rest of the test has nothing to look for.
  auto r = capture_engine_help(exe, dir.path(), std::chrono::milliseconds(1500), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the engine did not answer --help in time");
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  // The id stays 0 if the file could not be read; stopping here keeps the check below from looking
  // at a wrong process.
  ASSERT_GT(pid, 0);
  // The grandchild was in the killed group: it ends (the wait is a failure
  // guard only; SIGKILL takes effect at once).
  auto alive = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // An empty line means the process has gone. State Z, right after the bracketed name, is a
    // zombie: already dead but not yet collected by its parent, so it counts as ended.
    return !line.empty() && line.find(") Z") == std::string::npos;
  };
  // Waits at most 600 x 50 ms, or 30 seconds, and leaves as soon as the process has ended.
  for (int i = 0; i < 600 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(alive());
  // An abandoned capture ends at once.
  auto abandoned = std::make_shared<std::atomic<bool>>(true);
  // The flag is already set and the script would otherwise run up to the limit of ten minutes, so
  // a quick return can only come from the flag.
  auto a = capture_engine_help(exe, dir.path(), std::chrono::milliseconds(600000), abandoned);
  EXPECT_FALSE(a);
  // A program that cannot start.
  auto missing = capture_engine_help(dir / "none", dir.path(), std::chrono::milliseconds(1000), nullptr);
  ASSERT_FALSE(missing);
  // Only the system's own words are matched, so the text around them may change freely.
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace vorel::adapters
