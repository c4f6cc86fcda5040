/*
 * Checks the system facts gathered for diagnostics, above all where the GPU text comes from. A
 * hardware probe runs once up front, and its notes are the answer expected whenever nvidia-smi
 * gives nothing usable. Each case then runs a small shell script in place of nvidia-smi through
 * the real process runner and compares the whole result as compact JSON. All cases share one
 * prober, so the count of its runs must stay where the first probe left it.
 */
#include "vorel/host/diagnostics_host.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "../../hardware/tests/hw_test_util.hpp"
#include "test_support.hpp"
#include "vorel/hardware/parsers.hpp"
#include "vorel/hardware/probe.hpp"
#include "vorel/hardware/runner.hpp"
#include "vorel/json/json.hpp"

namespace vorel::host {
namespace {

namespace fs = std::filesystem;

// The real process runner, with "nvidia-smi" standing for a script.
struct ScriptRunner final : hardware::ProbeCommandRunner {
  // The output limit is 1 MiB, which the case that prints 2 MiB exceeds; the time limit is chosen
  // by each case.
  ScriptRunner(std::string script, std::chrono::milliseconds timeout)
      : script(std::move(script)), real(1024 * 1024, timeout) {}
  boost::asio::awaitable<std::optional<std::string>> run_probe_command(
      std::string program, std::vector<std::string> args) override {
    // Only this name is redirected; another program would be started as asked.
    if (program == "nvidia-smi") program = script;
    auto run = real.run_probe_command(std::move(program), std::move(args));
    co_return co_await std::move(run);
  }
  std::string script;
  hardware::ProcessCommandRunner real;
};

// The value is rounded to the nearest GiB with halves going up: 16642998272 bytes are 15.5 GiB and
// give 16, while 16106127360 are exactly 15.
TEST(DiagFacts, RamGigabytes) {
  EXPECT_EQ(ram_gb(17179869184ull), 16u);
  EXPECT_EQ(ram_gb(16642998272ull), 16u);
  EXPECT_EQ(ram_gb(16106127360ull), 15u);
  EXPECT_EQ(ram_gb(0), 0u);
}

TEST(DiagFacts, GpuFromNvidiaSmiOrTheReport) {
  testing::TempDir dir;
  ::unsetenv("VOREL_DATA_DIR");
  ::unsetenv("VOREL_PLUGINS_DIR");
  auto env = std::make_shared<hardware::test::FakeEnv>();
  // Without a brand the expected CPU text is "unknown".
  env->brand.reset();
  auto probe_runner = std::make_shared<hardware::test::FakeRunner>();
  auto prober = std::make_shared<hardware::HardwareProber>();
  prober->env = env;
  prober->runner = probe_runner;
  // This first probe leaves its report in the prober, which the cases below reuse for their
  // fallback text.
  auto notes = hardware::hardware_report_notes(*hardware::test::run(hardware::probe_hardware_report(prober)));
  const int probe_runs = probe_runner->runs.load();

  // The good outputs lose their outer line break but keep the inner one, carriage return included.
  // A failing exit code, an overrun, too much output and mere whitespace all fall back to the
  // notes, even though the exit1 script prints a plausible name first.
  struct Case {
    std::string name, body;
    std::string gpu;  // "" here: the report's notes
  } cases[] = {
      {"one", "printf 'NVIDIA RTX 3060, 550.54, 12288 MiB\\n'", "NVIDIA RTX 3060, 550.54, 12288 MiB"},
      {"two", "printf 'A, 1, 2 MiB\\r\\nB, 1, 4 MiB\\r\\n'", "A, 1, 2 MiB\r\nB, 1, 4 MiB"},
      {"exit1", "echo 'NVIDIA X'; exit 1", ""},
      {"slow", "exec sleep 5", ""},
      {"huge", "head -c 2097152 /dev/zero | tr '\\0' a", ""},
      {"blank", "printf '  \\n\\t\\n'", ""},
  };
  for (const auto& c : cases) {
    auto script = dir.path() / ("nvidia-smi-" + c.name);
    testing::write_file(script, "#!/bin/sh\n" + c.body + "\n");
    // The owner needs execute permission, or the script could not be started.
    fs::permissions(script, fs::perms::owner_all);
    // Each case has a source of its own, so no GPU answer can carry over from the case before;
    // only the prober and the environment are shared.
    auto source = std::make_shared<SystemFactsSource>();
    source->default_data_dir = dir.path();
    source->identity.version = "1.2.3";
    source->os_text = "6.1.0-test";
    source->prober = prober;
    source->env = env;
    // The sleeping script gets 300 ms so that its overrun shows quickly, and the others get 4 s.
    source->runner = std::make_shared<ScriptRunner>(script.string(), std::chrono::milliseconds(c.name == "slow" ? 300 : 4000));
    auto facts = hardware::test::run(gather_system_facts(hardware::test::test_runtime(), source));
    ASSERT_TRUE(facts) << facts.error();
    EXPECT_EQ(json::to_compact_string(facts->system),
              json::to_compact_string(json::Value(json::Object{{"osRelease", "6.1.0-test"},
                                                               {"cpu", "unknown"},
                                                               {"cores", 8u},
                                                               {"ramGB", 16u},
                                                               {"gpu", c.gpu.empty() ? notes : c.gpu}})))
        << c.name;
    EXPECT_EQ(json::to_compact_string(facts->app),
              R"({"version":"1.2.3","electron":"unknown","chrome":"unknown","node":"unknown","platform":"linux","arch":"x64"})");
    EXPECT_EQ(json::to_compact_string(facts->health), "{}");
    EXPECT_EQ(json::to_compact_string(facts->plugins), "[]");
  }
  EXPECT_EQ(probe_runner->runs.load(), probe_runs);  // the kept report, no new probe
}

}  // namespace
}  // namespace vorel::host
