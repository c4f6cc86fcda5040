#include "vorel/host/host_sidecars.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vorel/hardware/host_env.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace vorel::host {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Every test plugin gets its own copy of this script, because a manifest may only name a program
// inside the plugin's folder.
const fs::path kStandin = fs::path(VOREL_SOURCE_DIR) / "testing/standins/standin.py";

// Installs a plugin in the store's layout; `exe` false leaves out the
// launch section, `v2` adds an engine v2 section.
void install(const fs::path& root, const std::string& id, const std::string& kind, bool exe = true,
             bool v2 = false) {
  const fs::path dir = root / id / "1.0.0";
  fs::create_directories(dir);
  // Overwriting lets a test install the same id twice, as TrainingSidecarMessages does to add a
  // launch section to an installed pack.
  fs::copy_file(kStandin, dir / "standin.py", fs::copy_options::overwrite_existing);
  std::string m = R"({"id":")" + id + R"(","name":"N","version":"1.0.0","kind":")" + kind +
                  R"(","hostMinVersion":"0.1.0","capabilities":[],"assets":[],"license":"MIT",)"
                  R"("author":{"name":"t"})";
  // The manifest text is left open up to this point so the optional sections can be appended; the
  // final brace is added when the file is written.
  if (exe) m += R"(,"executable":{"bin":"standin.py"})";
  if (v2) {
    m += R"(,"engine":{"protocolVersion":2,"descriptorAsset":"engine.json",)"
         R"("execution":"local-sidecar"})";
  }
  write_file(dir / "manifest.json", m + "}");
  // Names the active version, here the folder created above.
  write_file(root / id / "current.txt", "1.0.0\n");
}

// Stands in for the gate an engine change must pass. With refuse set it answers with that error;
// otherwise it hands out a guard, and released counts how many guards were given back.
struct Admission : EngineChangeAdmission {
  struct Guard : sidecar::AdmissionGuard {
    // Points at the counter in the Admission that made the guard, so the Admission must outlive
    // it.
    int* released;
    explicit Guard(int* r) : released(r) {}
    boost::asio::awaitable<std::expected<void, std::string>> release() override {
      ++*released;
      co_return std::expected<void, std::string>{};
    }
  };
  std::optional<std::string> refuse;
  int released = 0;
  boost::asio::awaitable<std::expected<std::unique_ptr<sidecar::AdmissionGuard>, std::string>>
  admit_engine_change() override {
    if (refuse) co_return std::unexpected(*refuse);
    co_return std::make_unique<Guard>(&released);
  }
};

// Member order matters here: root is built from dir, and host, declared last, is destroyed first,
// while the runtime and the folder it uses still exist.
struct HostSidecars : ::testing::Test {
  TempDir dir;
  fs::path root = dir.path() / "plugins";
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<SidecarHost> host;

  void SetUp() override {
    auto config = host_supervisor_config(dir.path(), std::nullopt);
    // The supervisor and the store context below must be given the same root, or installed plugins
    // would be looked up in one place and launched from another.
    config.plugins_root = root;
    auto supervisor = sidecar::SidecarSupervisor::create(config, rt.executor());
    host = std::make_shared<SidecarHost>(
        supervisor, plugins::PluginStoreContext{root, {"1.0.0", std::nullopt, true}}, rt);
  }
  void TearDown() override { (void)runtime::block_on(rt, host->supervisor()->stop_all_sidecars()); }
  // Removes the outer layer that block_on adds and returns the operation's own result, which is
  // often an expected too, so callers still have to check it.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto r = runtime::block_on(rt, std::move(op));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // A plugin missing from the snapshot counts as not running.
  bool running(const std::string& id) {
    auto snap = host->sidecar_snapshot();
    auto it = snap.find(id);
    return it != snap.end() && it->second.running;
  }
};

TEST_F(HostSidecars, EngineStartAndStopActOnTheFirstEngineOnly) {
  EXPECT_TRUE(run(host->start_engine_sidecar()));  // none installed: nothing to do
  EXPECT_TRUE(host->sidecar_snapshot().empty());
  // Installed in reverse order, so picking a.engine shows that the id decides and not the time of
  // installation.
  install(root, "b.engine", "engine");
  install(root, "a.engine", "engine");
  ASSERT_TRUE(run(host->start_engine_sidecar()));
  EXPECT_TRUE(running("a.engine"));
  EXPECT_FALSE(running("b.engine"));
  EXPECT_TRUE(run(host->stop_engine_sidecar()));
  EXPECT_TRUE(host->sidecar_snapshot().empty());
  // With the engine already stopped, a second stop does not succeed, unlike a start with no engine
  // installed.
  EXPECT_FALSE(run(host->stop_engine_sidecar()));
  EXPECT_EQ(host->installed_plugin_version("a.engine"), "1.0.0");
  // Plugin ids are matched with their exact case.
  EXPECT_FALSE(host->installed_plugin_version("A.engine"));
}

TEST_F(HostSidecars, ABinOutsideThePluginIsNeverLaunched) {
  install(root, "a.engine", "engine");
  // The program exists one folder up: only the path rule keeps it from starting.
  fs::copy_file(kStandin, root / "a.engine" / "standin.py");
  const fs::path manifest = root / "a.engine" / "1.0.0" / "manifest.json";
  std::string text = testing::read_file(manifest);
  // The 12 characters replaced are the ten of standin.py plus its two quotes.
  text.replace(text.find("\"standin.py\""), 12, "\"../standin.py\"");
  write_file(manifest, text);
  auto r = run(host->start_engine_sidecar());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "a.engine is not a launchable manifest: executable.bin: expected a relative path "
            "inside the plugin folder (no \"..\", absolute, drive, or UNC paths)");
  EXPECT_TRUE(host->sidecar_snapshot().empty());
}

TEST_F(HostSidecars, RestartPluginSidecarsFollowsTheSkipRules) {
  // Of these four only p.processor may come up: one has no launch section, one is a training
  // plugin, and one is a v2 engine that wasn't running before.
  install(root, "p.processor", "processor");
  install(root, "p.noexe", "processor", false);
  install(root, "p.training", "training");
  install(root, "p.v2stopped", "engine", true, true);
  Admission admission;
  admission.refuse = "engine changes are unavailable during an active generation";
  auto refused = run(host->restart_plugin_sidecars(admission));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), *admission.refuse);
  // A refused admission ends the restart before any sidecar is started.
  EXPECT_TRUE(host->sidecar_snapshot().empty());

  admission.refuse.reset();
  ASSERT_TRUE(run(host->restart_plugin_sidecars(admission)));
  auto snap = host->sidecar_snapshot();
  EXPECT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap.contains("p.processor"));
  // The guard was given back exactly once, so the restart doesn't keep engine changes blocked.
  EXPECT_EQ(admission.released, 1);
  // Nothing is cleared on this platform, so the retry only takes the admission.
  ASSERT_TRUE(run(host->retry_engine_gpu(admission)));
  EXPECT_EQ(admission.released, 2);
}

TEST_F(HostSidecars, TrainingSidecarMessages) {
  // Walks one pack through three states, each with its own outcome: not installed, installed
  // without a program, and launchable.
  TrainingSidecarHost training(host);
  auto r = run(training.start_training_sidecar());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the training pack is not installed");
  install(root, std::string(kTrainingPluginId), "training", false);
  r = run(training.start_training_sidecar());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the installed training pack has no sidecar entry");
  install(root, std::string(kTrainingPluginId), "training");
  ASSERT_TRUE(run(training.start_training_sidecar()));
  EXPECT_TRUE(running(std::string(kTrainingPluginId)));
  sidecar::SidecarRequest req;
  req.method = "GET";
  req.path = "/health";
  auto answer = run(training.training_sidecar_client().request(std::move(req)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  (void)runtime::block_on(rt, training.stop_training_sidecar());
  EXPECT_TRUE(host->sidecar_snapshot().empty());
}

TEST_F(HostSidecars, EngineLaunchGetsTheProfileThreadCount) {
  ::unsetenv("OMP_NUM_THREADS");  // an inherited value would be kept
  // Goes into the data folder, beside the plugins folder. SetUp has already built the supervisor
  // config by now, so the profile must be read after that for this test to pass.
  write_file(dir.path() / "perf-settings.json", R"({"profile":"max"})");
  install(root, "a.engine", "engine");
  ASSERT_TRUE(run(host->start_engine_sidecar()));
  sidecar::SidecarClient client{"a.engine",
                                std::make_shared<sidecar::SidecarTransport>(host->supervisor())};
  sidecar::SidecarRequest req;
  req.method = "GET";
  req.path = "/debug/info";
  auto answer = run(client.request(std::move(req)));
  ASSERT_TRUE(answer);
  auto info = json::parse(answer->body);
  ASSERT_TRUE(info);
  const json::Value* omp = info->find("env")->find("OMP_NUM_THREADS");
  ASSERT_TRUE(omp && omp->is_string());
  // The max profile gives one thread per logical core: on a host with 8, the child must see "8".
  EXPECT_EQ(omp->as_string(), std::to_string(hardware::host_logical_cores()));
}

}  // namespace
}  // namespace vorel::host
