/*
 * Checks how a hardware report is put together from the output of outside tools. The tests build a
 * prober from a fake environment and a fake runner with canned answers, run the probe coroutine to
 * its end, and look at both the report and the commands that were asked for. Linux and Mac take
 * separate paths with different tools. Later tests cover callers that share one probe and a probe
 * cancelled halfway, and the last one runs the real tools of the machine.
 */
#include "vorel/hardware/probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hw_test_util.hpp"
#include "vorel/hardware/parsers.hpp"
#include "vorel/hardware/recommend.hpp"
#include "vorel/runtime/deadline.hpp"

namespace vorel::hardware {
namespace {

namespace asio = boost::asio;

// The caller keeps its own pointers to env and runner, so a test can change an answer or read the
// recorded calls after the prober has been built.
std::shared_ptr<HardwareProber> prober_with(std::shared_ptr<test::FakeEnv> env,
                                            std::shared_ptr<ProbeCommandRunner> runner) {
  auto p = std::make_shared<HardwareProber>();
  p->env = std::move(env);
  p->runner = std::move(runner);
  return p;
}

TEST(HardwareProbe, GeneralPathMergesBothTools) {
  auto env = std::make_shared<test::FakeEnv>();
  env->paths = {"/usr/bin/vulkaninfo"};
  auto runner = std::make_shared<test::FakeRunner>();
  runner->answers["nvidia-smi"] = "NVIDIA GeForce RTX 3060, 12288\n";
  // The discrete device has the same name as the CUDA card and is merged into it, which is why one
  // card ends up with both APIs. The llvmpipe entry is a processor device and adds no card.
  runner->answers["/usr/bin/vulkaninfo"] =
      "deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU\ndeviceName = NVIDIA GeForce RTX 3060\n"
      "deviceType = PHYSICAL_DEVICE_TYPE_CPU\ndeviceName = llvmpipe (LLVM 15.0.6, 256 bits)\n";
  auto r = test::run(probe_hardware_report(prober_with(env, runner)));
  EXPECT_EQ(r->os, "linux");
  EXPECT_EQ(r->arch, "x64");
  EXPECT_EQ(r->cpu, "Test CPU");
  EXPECT_EQ(r->memory_mb, 16384u);
  EXPECT_FALSE(r->rosetta);
  ASSERT_EQ(r->gpus.size(), 1u);
  EXPECT_EQ(r->gpus[0].apis, (std::vector<Accelerator>{Accelerator::Cuda, Accelerator::Vulkan}));
  EXPECT_EQ(host_accelerators(*r), (std::vector<Accelerator>{Accelerator::Cuda, Accelerator::Vulkan}));
  for (const auto& c : runner->calls) EXPECT_EQ(c.find("sysctl"), std::string::npos) << c;
  // One run of each tool; the Linux path asks nothing else.
  EXPECT_EQ(runner->calls.size(), 2u);
}

TEST(HardwareProbe, NoToolsLeavesTheBase) {
  auto env = std::make_shared<test::FakeEnv>();
  env->brand.reset();
  env->memory = 8590458880;  // 8192.5 MiB
  auto r = test::run(probe_hardware_report(prober_with(env, std::make_shared<test::FakeRunner>())));
  EXPECT_TRUE(r->gpus.empty());
  EXPECT_FALSE(r->cpu);
  // Memory is rounded to the nearest MiB, so 8192.5 becomes 8193.
  EXPECT_EQ(r->memory_mb, 8193u);
}

TEST(HardwareProbe, MacPath) {
  auto env = std::make_shared<test::FakeEnv>();
  env->os = "darwin";
  env->machine_arch = "arm64";
  auto runner = std::make_shared<test::FakeRunner>();
  // One answer per program: the sysctl answer serves every key.
  runner->answers["/usr/sbin/sysctl"] = "1\n";
  runner->answers["/usr/sbin/system_profiler"] =
      R"({"SPDisplaysDataType":[{"sppci_model":"Apple M2","sppci_cores":"10"}]})";
  auto r = test::run(probe_hardware_report(prober_with(env, runner)));
  EXPECT_TRUE(r->rosetta);
  EXPECT_EQ(r->cpu, "1");
  EXPECT_EQ(r->memory_mb, 0u);  // "1" byte of memory rounds to 0 MiB
  ASSERT_EQ(r->gpus.size(), 1u);
  EXPECT_EQ(r->gpus[0].vendor, GpuVendor::Apple);
  for (const auto& c : runner->calls) {
    EXPECT_EQ(c.find("nvidia"), std::string::npos);
    EXPECT_EQ(c.find("vulkan"), std::string::npos);
  }
  // Fits three sysctl reads, for Rosetta, the processor name and the memory, plus one
  // system_profiler run.
  EXPECT_EQ(runner->calls.size(), 4u);
}

TEST(HardwareProbe, MacMemoryAndFailures) {
  auto env = std::make_shared<test::FakeEnv>();
  env->os = "darwin";
  auto runner = std::make_shared<test::FakeRunner>();
  // 16 GiB in bytes, which is 16384 MiB. The environment claims a single byte, so the result also
  // proves that sysctl's figure is preferred.
  runner->answers["/usr/sbin/sysctl"] = "17179869184";
  runner->answers["/usr/sbin/system_profiler"] = "";
  env->memory = 1;
  auto r = test::run(probe_hardware_report(prober_with(env, runner)));
  EXPECT_EQ(r->memory_mb, 16384u);
  // The same answer serves the Rosetta key, and a number other than 1 does not count as yes.
  EXPECT_FALSE(r->rosetta);
  EXPECT_TRUE(r->gpus.empty());
  runner->answers["/usr/sbin/sysctl"] = "no digits";
  // A new prober is needed here, because one that has finished a probe keeps its report and would
  // not see the changed answer.
  auto r2 = test::run(probe_hardware_report(prober_with(env, runner)));
  EXPECT_EQ(r2->memory_mb, 0u);  // the environment's 1 byte
}

// A runner whose first run blocks until released.
struct GateRunner : test::FakeRunner {
  // While this is set, a run waits on the timer; when it is null, a run answers at once.
  std::shared_ptr<asio::steady_timer> gate;
  boost::asio::awaitable<std::optional<std::string>> run_probe_command(
      std::string, std::vector<std::string>) override {
    // Counted before the wait, so a run that is later cancelled is included.
    ++runs;
    if (gate) {
      boost::system::error_code ec;
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Without this throw, a cancelled wait would fall through and hand back the card line as if
      // the tool had finished.
      if (ec) throw boost::system::system_error(ec);  // as the real runner does when cancelled
    }
    co_return std::optional<std::string>("Tesla T4, 15360\n");
  }
};

TEST(HardwareProbe, ConcurrentCallersShareOneProbe) {
  auto env = std::make_shared<test::FakeEnv>();
  auto runner = std::make_shared<GateRunner>();
  auto prober = prober_with(env, runner);
  auto both = [prober]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The operator starts both probes side by side and finishes when both have, so the second
    // caller arrives on a prober that has no stored report from an earlier, separate call.
    auto op = probe_hardware_report(prober) && probe_hardware_report(prober);
    auto [a, b] = co_await std::move(op);
    co_return a == b;
  };
  EXPECT_TRUE(test::run(both()));
  EXPECT_EQ(runner->runs.load(), 1);
}

TEST(HardwareProbe, CancelledProbeLeavesTheCellForTheNextCaller) {
  auto env = std::make_shared<test::FakeEnv>();
  auto runner = std::make_shared<GateRunner>();
  auto prober = prober_with(env, runner);
  auto cancelled = [prober, runner]() -> asio::awaitable<bool> {
    // The timer needs the executor of the running coroutine, so it is made in here. Its hour is
    // far beyond the 50 ms limit, which makes the timeout the only way out.
    runner->gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        std::chrono::hours(1));
    auto op = runtime::with_timeout(probe_hardware_report(prober), std::chrono::milliseconds(50));
    auto r = co_await std::move(op);
    co_return r.has_value();
  };
  EXPECT_FALSE(test::run(cancelled()));
  // Opens the way for the retry, which would otherwise wait on a timer again.
  runner->gate.reset();
  auto r = test::run(probe_hardware_report(prober));
  ASSERT_EQ(r->gpus.size(), 1u);
  // One cancelled run and one that finished: a cancelled probe is neither stored as a result nor
  // left blocking the next caller.
  EXPECT_EQ(runner->runs.load(), 2);
  EXPECT_EQ(test::run(probe_hardware_report(prober)), r);  // stored for good
  EXPECT_EQ(runner->runs.load(), 2);
}

}  // namespace
}  // namespace vorel::hardware

namespace vorel::hardware {
namespace {

// The real tools of this computer: Debian's vulkaninfo reports Mesa's
// software rasteriser (lavapipe), which runs on the processor.
TEST(HardwareProbeSystem, SoftwareVulkanDeviceIsNoCard) {
  ASSERT_TRUE(SystemHostEnv().path_exists("/usr/bin/vulkaninfo"))
      << "vulkaninfo is missing: scripts/install-deps installs vulkan-tools";
  const std::string summary = test::run_command("/usr/bin/vulkaninfo --summary 2>/dev/null");
  // The software device must really be listed, or the check below that it is absent from the
  // report would prove nothing.
  ASSERT_NE(summary.find("PHYSICAL_DEVICE_TYPE_CPU"), std::string::npos) << summary;
  auto report = test::run(probe_hardware_report(new_hardware_prober()));
  for (const auto& g : report->gpus) {
    EXPECT_EQ(g.name.find("llvmpipe"), std::string::npos) << g.name;
  }
  // On a machine that also has a real Vulkan card this turns false, and the check on accelerators
  // is skipped, since Vulkan may then rightly be offered.
  bool only_processor = true;
  for (const auto& d : parse_vulkaninfo_devices(summary))
    only_processor = only_processor && d.device_type == "PHYSICAL_DEVICE_TYPE_CPU";
  if (only_processor) {
    // No graphics card offers Vulkan to the plugin layer.
    const auto accels = host_accelerators(*report);
    EXPECT_EQ(std::find(accels.begin(), accels.end(), Accelerator::Vulkan), accels.end());
  }
  EXPECT_EQ(report->os, "linux");
}

}  // namespace
}  // namespace vorel::hardware
