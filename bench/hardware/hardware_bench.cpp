// Usage: vorel_hardware_bench <work folder> <planning runs>
// Prints the processor, then:
//  - the probe with a fake nvidia-smi that never ends, beside
//    `timeout -s KILL 5` on the same tool, in the same run;
//  - the median of one planning call (table read and checked every time).

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/probe.hpp"
#include "vorel/planner/plan.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

// The fake tool and PATH are set up before the probe runs, and the reference runs the same script
// straight after it. Planning then works on fixed facts, so its result does not hang on the
// machine. The exit status is 0 only when both limits hold.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <work folder> <planning runs>\n", argv[0]);
    return 2;
  }
  const std::string work = argv[1];
  // Text that is no number reads as 0 and becomes 1, so the sorted times below have at least one
  // element.
  const int runs = std::max(1, std::atoi(argv[2]));
  std::printf("cpu: %s, logical processors %zu\n",
              vorel::hardware::host_cpu_brand().value_or("?").c_str(),
              vorel::hardware::host_logical_cores());

  // A tool that never ends, first on PATH.
  const std::string bin = work + "/bin";
  ::mkdir(bin.c_str(), 0755);
  const std::string tool = bin + "/nvidia-smi";
  // The temporary stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing, so it must be closed before the probe starts it.
  std::ofstream(tool) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  ::chmod(tool.c_str(), 0755);
  // The old PATH stays behind the fake folder, because the script needs sleep and the reference
  // needs timeout.
  const char* old = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + (old ? old : "")).c_str(), 1);

  // The worker threads start only after PATH has been changed, so none of them can read the
  // environment in the middle of setenv.
  vorel::runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto start = Clock::now();
  auto report = vorel::runtime::block_on(
      rt, vorel::hardware::probe_hardware_report(vorel::hardware::new_hardware_prober()));
  const double ours = seconds_since(start);
  if (!report) return 1;

  start = Clock::now();
  // A non-zero status is the expected end here, since timeout kills the tool; only the elapsed
  // time matters. The full path names the same script that the probe finds through PATH.
  const int rc = std::system(("timeout -s KILL 5 " + tool + " >/dev/null 2>&1").c_str());
  const double reference = seconds_since(start);
  (void)rc;
  std::printf("hung tool: probe_hardware_report %.3f s, timeout -s KILL 5 %.3f s, ratio %.3f "
              "(limit 1.1)\n",
              ours, reference, ours / reference);

  vorel::hardware::HostFacts facts;
  facts.os = "linux";
  facts.arch = "x64";
  facts.memory_mb = 16384;
  facts.free_disk_mb = 100000;
  facts.installed = std::vector<vorel::hardware::InstalledPack>{};
  vorel::hardware::GpuDevice card;
  card.name = "NVIDIA GeForce RTX 3060";
  card.memory_mb = 12288;
  card.apis = {vorel::hardware::Accelerator::Cuda, vorel::hardware::Accelerator::Vulkan};
  facts.gpus = {card};
  std::vector<double> times;
  times.reserve(runs);
  // Sums the job plans over all the runs, not per call.
  std::size_t jobs = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto plan = vorel::planner::plan_job_requirements(facts);
    times.push_back(seconds_since(t));
    if (!plan) return 1;
    jobs += plan->jobs.size();
  }
  // With 1000 runs the median is index 500 and the p90 index 900. Both indexes stay below the
  // count, and a single run uses index 0 for both.
  std::sort(times.begin(), times.end());
  std::printf("planning: median %.1f us, p90 %.1f us over %d calls (limit 1000 us; %zu job plans)\n",
              times[times.size() / 2] * 1e6, times[times.size() * 9 / 10] * 1e6, runs, jobs);
  // Against a reference of 5.0 s the probe may take up to 5.5 s. The planning times are in
  // seconds, so 1e-3 is the printed 1000 us; the p90 is shown but not judged.
  const bool ok = ours / reference <= 1.1 && times[times.size() / 2] < 1e-3;
  return ok ? 0 : 1;
}
