/*
 * Checks the pieces that launch and watch a sidecar, from pure functions up to the supervisor.
 * Small builders supply a launch request, a supervisor config, an environment lookup and an engine
 * manifest with fixed values, so that whole plans, texts and JSON can be compared exactly. The log
 * and GPU record cases work on real files in temporary folders and read them back. The supervisor
 * cases need a runtime, because starting and restarting are coroutines driven to their end by
 * block_on. Several tests change one object step by step, so the order of their statements
 * matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/config.hpp"
#include "vorel/sidecar/gpu_fallback.hpp"
#include "vorel/sidecar/launch.hpp"
#include "vorel/sidecar/supervisor.hpp"
#include "vorel/test_support/temp_dir.hpp"

namespace vorel::sidecar {
namespace {

namespace fs = std::filesystem;

// Empty `args` leave the manifest's argument field as it was constructed instead of assigning an
// empty list. The id, version, session and port reappear literally in the expected paths,
// variables and arguments below.
LaunchRequest request(std::string bin, std::vector<std::string> args = {}) {
  LaunchRequest r;
  r.executable.bin = std::move(bin);
  if (!args.empty()) r.executable.args = std::move(args);
  r.plugin_id = "tq.vorel.engine.acestep";
  r.plugin_version = "1.2.0";
  r.session = std::string(48, 'a');
  r.port = 51234;
  return r;
}

// The thread count is pinned to 6 so that OMP_NUM_THREADS does not depend on the test machine. No
// Node runtime is set here; the Node test relies on that for its first refusal.
SupervisorConfig config() {
  SupervisorConfig c;
  c.plugins_root = "/data/plugins";
  c.thread_count = [] { return 6u; };
  return c;
}

// Replaces the process environment. The map is captured by value, so the lookup stays valid after
// the argument is gone. An absent name gives nullopt while a variable set to "" gives an empty
// string, a difference the plan's rules depend on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

using Env = std::vector<std::pair<std::string, std::string>>;

TEST(LaunchPlan, ExampleAndEnvironmentRules) {
  auto plan =
      build_launch_plan(config(), request("bin//server", {"--model", "m.gguf"}), env_of({}));
  ASSERT_TRUE(plan);
  // The doubled slash in "bin//server" collapses to one separator in the planned path.
  EXPECT_EQ(plan->program, fs::path("/data/plugins/tq.vorel.engine.acestep/1.2.0/bin/server"));
  EXPECT_EQ(plan->args, (std::vector<std::string>{"--model", "m.gguf", "--port", "51234"}));
  EXPECT_EQ(plan->working_dir, fs::path("/data/plugins/tq.vorel.engine.acestep/1.2.0"));
  EXPECT_EQ(plan->env, (Env{{"VOREL_SESSION", std::string(48, 'a')},
                            {"OMP_NUM_THREADS", "6"},
                            {"OMP_WAIT_POLICY", "PASSIVE"}}));

  // Inherited non-empty values win; an empty one is replaced; the backend
  // pair appears only on a CPU relaunch.
  auto r = request("/bin/server");
  r.cpu_fallback = true;
  plan = build_launch_plan(
      config(), r,
      env_of({{"OMP_NUM_THREADS", "4"}, {"OMP_WAIT_POLICY", ""}, {"GGML_BACKEND", "CUDA"}}));
  ASSERT_TRUE(plan);
  // A leading slash does not make the path absolute: "/bin/server" still lands below the plugin's
  // version folder.
  EXPECT_EQ(plan->program, fs::path("/data/plugins/tq.vorel.engine.acestep/1.2.0/bin/server"));
  // The plan lists only what it adds. OMP_NUM_THREADS=4 and GGML_BACKEND=CUDA are inherited and
  // therefore missing here, even with the CPU relaunch requested; the empty OMP_WAIT_POLICY counts
  // as unset and gets PASSIVE.
  EXPECT_EQ(plan->env,
            (Env{{"VOREL_SESSION", std::string(48, 'a')}, {"OMP_WAIT_POLICY", "PASSIVE"}}));
  // The session variable deliberately takes a name the plan would otherwise fill. The session
  // value must win and the name must appear once, without a second PASSIVE entry.
  r.executable.session_env = "OMP_WAIT_POLICY";
  r.executable.port_arg = "-p";
  plan = build_launch_plan(config(), r, env_of({}));
  EXPECT_EQ(plan->env, (Env{{"OMP_WAIT_POLICY", std::string(48, 'a')},
                            {"OMP_NUM_THREADS", "6"},
                            {"GGML_BACKEND", "CPU"}}));
  EXPECT_EQ(plan->args, (std::vector<std::string>{"-p", "51234"}));
}

TEST(LaunchPlan, NodeScriptsAndRefusals) {
  auto c = config();
  auto missing = build_launch_plan(c, request("app/main.js"), env_of({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "app/main.js is a Node script and no Node runtime is configured");
  c.node_runtime = "/usr/bin/node";
  auto plan = build_launch_plan(c, request("app/main.mjs", {"--x"}), env_of({}));
  ASSERT_TRUE(plan);
  // For a script the runtime becomes the program, and the script's full path moves to the front of
  // the arguments, ahead of the manifest's own and the port pair.
  EXPECT_EQ(plan->program, fs::path("/usr/bin/node"));
  EXPECT_EQ(plan->args,
            (std::vector<std::string>{"/data/plugins/tq.vorel.engine.acestep/1.2.0/app/main.mjs",
                                      "--x", "--port", "51234"}));
  // The lookup is empty, yet no OMP variables are added: a Node launch gets ELECTRON_RUN_AS_NODE
  // in their place.
  EXPECT_EQ(plan->env,
            (Env{{"VOREL_SESSION", std::string(48, 'a')}, {"ELECTRON_RUN_AS_NODE", "1"}}));
  // The suffix match is case-sensitive and needs a name before the dot, so a bare ".js" is not a
  // script.
  for (const char* bin : {".js", "server.JS", "server.jsx", "a/b"})
    EXPECT_FALSE(is_node_script(bin)) << bin;
  for (const char* bin : {"a.js", "x\\y.cjs", "d/e.mjs"}) EXPECT_TRUE(is_node_script(bin)) << bin;
  auto r = request("x");
  r.plugin_version = "../1";
  EXPECT_EQ(build_launch_plan(c, r, env_of({})).error().text(), "invalid plugin version");
  // The version is still invalid at this point, so the changed error text shows that the id is
  // checked first.
  r.plugin_id = "a b";
  EXPECT_EQ(build_launch_plan(c, r, env_of({})).error().text(), "invalid plugin id");
}

TEST(LaunchTexts, BannerNamesErrorsAndTail) {
  LaunchPlan plan;
  plan.args = {"--model", "m.gguf", "--port", "51234"};
  EXPECT_EQ(launch_banner("2026-01-02T03:04:05.678Z", "bin/server.exe", plan, 51234, false),
            "\n=== launch 2026-01-02T03:04:05.678Z :: bin/server.exe --model m.gguf --port 51234 "
            "(port 51234) ===\n");
  EXPECT_TRUE(launch_banner("t", "b", plan, 1, true).ends_with("(port 1) [cpu fallback] ===\n"));
  EXPECT_EQ(sanitize_log_name("tq.vorel.engine.acestep"), "tq.vorel.engine.acestep");
  // Replacement goes by character, not by byte: the slash gives one underscore and the two-byte
  // \xc3\xa9 gives one more, hence two at the end.
  EXPECT_EQ(sanitize_log_name("my plugin:x/\xc3\xa9"), "my_plugin_x__");
  auto session = new_session_value();
  EXPECT_EQ(session.size(), 48u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(session, new_session_value());

  LaunchError e;
  e.kind = LaunchError::Kind::NoExecutable;
  e.id = "tq.vorel.engine.acestep";
  EXPECT_EQ(e.text(), "tq.vorel.engine.acestep has no executable to launch");
  e.kind = LaunchError::Kind::ExitedBeforeHealthy;
  e.code = -2;
  EXPECT_EQ(e.text(), "sidecar exited before healthy (code=-2 signal=null)");
  e.code.reset();
  e.signal = "SIGKILL";
  EXPECT_EQ(e.text(), "sidecar exited before healthy (code=null signal=SIGKILL)");
  e.kind = LaunchError::Kind::HealthTimeout;
  e.timeout_ms = 0;
  e.last_error = "undefined";
  EXPECT_EQ(e.text(), "sidecar health timeout after 0ms: undefined");

  // The logged tail starts on a character boundary.
  std::string tail = "x" + std::string(399, 'y');
  tail.insert(1, "\xc3\xa9");  // byte 400 from the end falls inside it
  // The text is now 402 bytes, so its last 400 begin at \xa9, the second half of the character.
  // That stray byte is dropped too, leaving 399.
  auto cut = output_tail_for_log(tail);
  EXPECT_LT(cut.size(), 400u);
  EXPECT_EQ(cut, std::string(399, 'y'));
}

TEST(LaunchLog, RotatesPastTheCap) {
  test_support::TempDir dir("vorel-sidecar-log");
  {
    // The inner scope closes the stream, so all 16 MiB plus one byte are on disk before the log is
    // opened and its size is looked at.
    std::ofstream big(dir / "sidecar-a.log", std::ios::binary);
    big << std::string(16 * 1024 * 1024 + 1, 'x');
  }
  auto log = open_sidecar_log(dir.path(), "a");
  ASSERT_TRUE(log);
  append_sidecar_log(*log, "fresh");
  EXPECT_EQ(fs::file_size(dir / "sidecar-a.log.1"), 16u * 1024 * 1024 + 1);
  // Five bytes is exactly "fresh", so the append went to a new file and not to the rotated one.
  EXPECT_EQ(fs::file_size(dir / "sidecar-a.log"), 5u);
  std::ofstream(dir / "file") << "x";
  // A regular file stands where a parent folder is needed, so the log folder cannot be created and
  // the open reports failure.
  EXPECT_FALSE(open_sidecar_log(dir / "file" / "logs", "a"));
}

TEST(Health, MapJson) {
  HealthMap m;
  // "b" is inserted before "a", but the expected JSON is ordered by key; missing ports and
  // versions are written as null, not left out.
  m["b"] = {true, 2, "1.0", false};
  m["a"] = {false, std::nullopt, std::nullopt, true};
  EXPECT_EQ(json::to_compact_string(health_map_to_json(m)),
            R"({"a":{"running":false,"port":null,"version":null,"breakerOpen":true},)"
            R"("b":{"running":true,"port":2,"version":"1.0","breakerOpen":false}})");
}

plugins::SidecarManifest engine(std::string bin = "bin/server") {
  plugins::SidecarManifest m;
  m.id = "tq.e";
  m.version = "1.0.0";
  m.kind = "engine";
  m.executable.emplace();
  m.executable->bin = std::move(bin);
  return m;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(GpuFallback, FailureTestAndRecordRules) {
  const SidecarExit code1{1, std::nullopt};
  EXPECT_TRUE(looks_like_gpu_failure(code1, "GGML_METAL_init: ERROR x"));
  EXPECT_TRUE(looks_like_gpu_failure(code1, "MTL0 device cannot run this"));
  EXPECT_TRUE(looks_like_gpu_failure(code1, "failed to create Metal queue"));
  EXPECT_FALSE(looks_like_gpu_failure(code1, "plain failure"));
  // The exit outweighs the output: code 0 and SIGTERM are no GPU failure even with a Metal error
  // logged, while SIGSEGV is one with no output at all.
  EXPECT_FALSE(looks_like_gpu_failure({0, std::nullopt}, "ggml_metal: error"));
  EXPECT_TRUE(looks_like_gpu_failure({std::nullopt, "SIGSEGV"}, ""));
  EXPECT_FALSE(looks_like_gpu_failure({std::nullopt, "SIGTERM"}, "ggml_metal: error"));
  EXPECT_EQ(exit_reason_text({std::nullopt, "SIGSEGV"}), "signal SIGSEGV");
  EXPECT_EQ(exit_reason_text({-1, std::nullopt}), "exit code -1");
  EXPECT_EQ(exit_reason_text({}), "exit code null");

  test_support::TempDir dir("vorel-compute");
  const plugins::PlatformTarget mac{"darwin", "arm64"};
  // Fixed host facts make the machine key predictable: with no CPU name the word "cpu" takes its
  // place, giving "darwin-arm64|cpu|42".
  auto store = std::make_shared<FileComputeStore>(
      dir / "engine-compute.json", mac,
      HostFacts{[] { return std::optional<std::string>(); }, [] { return std::uint64_t{42}; }});
  GpuFallback fb(mac, store);
  EXPECT_FALSE(fb.fallback_applies(engine("app/main.mjs")));
  EXPECT_TRUE(fb.record_metal_failure(engine(), false, code1, "ggml_metal_init: error"));
  // The same failure again returns false because the engine is already recorded for the CPU.
  EXPECT_FALSE(fb.record_metal_failure(engine(), false, code1, "ggml_metal_init: error"));
  EXPECT_TRUE(fb.compute_record_prefers_cpu(engine()));
  EXPECT_EQ(fb.compute_notice(engine()),
            "GPU not supported on this Mac, generating on the CPU (slower).");
  auto doc = json::parse(slurp(dir / "engine-compute.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("machine")->as_string(), "darwin-arm64|cpu|42");
  EXPECT_EQ(doc->find("engines")->find("tq.e@1.0.0")->find("reason")->as_string(), "exit code 1");
  EXPECT_TRUE(fb.clear_cpu_record(engine()));
  EXPECT_FALSE(fb.clear_cpu_record(engine()));
  fb.confirm_gpu_works(engine());
  // Once the GPU is confirmed for this version, a later Metal failure no longer moves the engine
  // to the CPU.
  EXPECT_FALSE(fb.record_metal_failure(engine(), false, code1, "ggml_metal_init: error"));

  // Sixteen entries at most; a foreign machine's file is ignored and replaced.
  for (int i = 0; i < 17; ++i) {
    auto m = engine();
    m.version = std::to_string(i);
    fb.confirm_gpu_works(m);
  }
  doc = json::parse(slurp(dir / "engine-compute.json"));
  EXPECT_EQ(doc->find("engines")->as_object().size(), 16u);
  // Seventeen further versions were confirmed after 1.0.0 and sixteen entries remain, so the
  // earlier one had to make room.
  EXPECT_FALSE(doc->find("engines")->as_object().contains("tq.e@1.0.0"));
  std::ofstream(dir / "engine-compute.json")
      << R"({"version":1.0,"machine":"other","engines":{"tq.e@1.0.0":{"mode":"cpu","at":"x"}}})";
  EXPECT_FALSE(fb.compute_record_prefers_cpu(engine()));

  // Inert off macOS: nothing is read or written.
  test_support::TempDir linux_dir("vorel-compute-linux");
  // The target is the platform the test runs on, so these expectations rest on that not being
  // macOS.
  auto linux_store = std::make_shared<FileComputeStore>(
      linux_dir / "engine-compute.json", plugins::current_platform_target(), HostFacts{});
  GpuFallback linux_fb(plugins::current_platform_target(), linux_store);
  EXPECT_FALSE(linux_fb.record_metal_failure(engine(), false, code1, "ggml_metal_init: error"));
  linux_fb.confirm_gpu_works(engine());
  EXPECT_FALSE(fs::exists(linux_dir / "engine-compute.json"));
}

}  // namespace
}  // namespace vorel::sidecar

namespace vorel::sidecar {
namespace {

TEST(Supervisor, ListenersGateAndSectionsWithoutExecutable) {
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  auto sup = SidecarSupervisor::create(SupervisorConfig{}, rt.executor());
  EXPECT_TRUE(sup->sidecar_registry_snapshot().empty());
  EXPECT_TRUE(sup->supervisor_start_gate());
  std::vector<int> called;
  auto listener = [&](int n, bool fail) {
    return std::make_shared<std::function<void(const SidecarLifecycleEvent&)>>(
        [&called, n, fail](const SidecarLifecycleEvent&) {
          // The number is recorded before the throw, so the failing listener still shows up in
          // `called`.
          called.push_back(n);
          if (fail) throw std::runtime_error("listener failed");
        });
  };
  EXPECT_EQ(sup->subscribe_sidecar_events(listener(1, false)), 0u);
  EXPECT_EQ(sup->subscribe_sidecar_events(listener(2, true)), 1u);
  EXPECT_EQ(sup->subscribe_sidecar_events(listener(3, false)), 2u);
  sup->notify_sidecar_listeners({"x", SidecarLifecycleKind::Restarted, std::nullopt});
  // Listener 3 runs although 2 threw, in subscription order. The check follows without any wait,
  // so notification has to finish before the call returns.
  EXPECT_EQ(called, (std::vector<int>{1, 2, 3}));

  plugins::SidecarManifest m;
  m.id = "no.exe";
  m.version = "1";
  m.kind = "engine";
  auto r = runtime::block_on(rt, sup->start_sidecar(m));
  // The outer result says the coroutine completed, the inner one whether the start succeeded.
  // Without an executable the start succeeds and registers nothing.
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(sup->sidecar_registry_snapshot().empty());
  m.executable.emplace();
  m.executable->bin = "x";
  // The manifest has an executable by now; without one a start succeeds with nothing to launch, as
  // just shown, and would not demonstrate the refusal.
  sup->set_stopped_for_update(true);
  r = runtime::block_on(rt, sup->start_sidecar(m));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text(), "sidecars are stopped while an update installs");
  auto gone = runtime::block_on(rt, sup->restart_sidecar(m));
  ASSERT_TRUE(gone && !*gone);
  EXPECT_EQ(gone->error().kind, SupervisorError::Kind::StoppedForUpdate);
}

}  // namespace
}  // namespace vorel::sidecar
