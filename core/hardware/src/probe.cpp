/*
 * Collects a hardware report by running system tools side by side and merging their answers with
 * facts read from the host. The entry point chooses a macOS or a general probe by platform and
 * hands it to the prober's cell, which supplies the shared, read-only report. Each tool step turns
 * a missing program or blank answer into an empty value, so one absent tool does not spoil the
 * others. Coroutines take the prober as a shared pointer by value, which keeps its environment and
 * runner alive across every wait.
 */
#include "vorel/hardware/probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <limits>

#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/parsers.hpp"
#include "vorel/hardware/runner.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/runtime/serialized.hpp"

namespace vorel::hardware {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Wraps a plain call as an awaitable so that it can be joined with && in general_probe. It has no
// wait inside, so other steps on the same thread stand still while it runs.
asio::awaitable<HardwareReport> base_report(std::shared_ptr<HardwareProber> prober) {
  co_return probe_host_facts(*prober->env);
}

asio::awaitable<std::optional<std::string>> display_report(std::shared_ptr<HardwareProber> prober) {
  auto runner = prober->runner;
  std::vector<std::string> args{"SPDisplaysDataType", "-json"};
  auto run = runner->run_probe_command("/usr/sbin/system_profiler", std::move(args));
  co_return co_await std::move(run);
}

asio::awaitable<HardwareReport> general_probe(std::shared_ptr<HardwareProber> prober) {
  // The three steps overlap: a slow tool costs its own time limit only once.
  auto steps = query_nvidia_gpus(prober) && run_vulkaninfo_summary(prober) && base_report(prober);
  // The results come in the order of the && operands, so the names here must follow that order.
  auto [nvidia, vulkan, base] = co_await runtime::serialized(std::move(steps));
  HardwareReport r = std::move(base);
  // The NVIDIA list goes in first so that a card seen by both tools stays one record with its
  // memory size and gains Vulkan.
  r.gpus = merge_vulkaninfo_gpus(std::move(nvidia), vulkan);
  r.rosetta = false;
  co_return r;
}

// Starts from the host facts and improves on them with the sysctl answers. The four commands
// overlap.
asio::awaitable<HardwareReport> macos_probe(std::shared_ptr<HardwareProber> prober) {
  HardwareReport r = probe_host_facts(*prober->env);
  auto steps = read_sysctl_value(prober, "machdep.cpu.brand_string") &&
               read_sysctl_value(prober, "sysctl.proc_translated") &&
               read_sysctl_value(prober, "hw.memsize") && display_report(prober);
  auto [brand, translated, memsize, displays] = co_await runtime::serialized(std::move(steps));
  if (memsize) {
    // Must come before the displays are parsed, because r.memory_mb decides the share given to
    // Apple GPUs. If the answer is missing or not a positive number, the figure from the host
    // facts stays.
    if (auto n = parse_positive_number(*memsize)) r.memory_mb = memory_mb_from_bytes(*n);
  }
  // An exact comparison works because read_sysctl_value trims the line end. No answer counts as
  // not translated.
  r.rosetta = translated && *translated == "1";
  r.gpus = displays && !displays->empty() ? parse_system_profiler_displays(*displays, r.memory_mb)
                                          : std::vector<GpuDevice>{};
  r.cpu = brand;
  co_return r;
}

}  // namespace

std::shared_ptr<HardwareProber> new_hardware_prober() {
  auto p = std::make_shared<HardwareProber>();
  p->env = std::make_shared<SystemHostEnv>();
  p->runner = std::make_shared<ProcessCommandRunner>(1048576, std::chrono::seconds(5));
  return p;
}

// A failed run and a blank answer both give nullopt, so callers need only one test. The trimmed
// view points into the local output and is copied before that goes away.
asio::awaitable<std::optional<std::string>> read_sysctl_value(std::shared_ptr<HardwareProber> prober,
                                                              std::string key) {
  auto runner = prober->runner;
  std::vector<std::string> args{"-n", std::move(key)};
  auto run = runner->run_probe_command("/usr/sbin/sysctl", std::move(args));
  auto out = co_await std::move(run);
  if (!out) co_return std::nullopt;
  std::string_view t = json::trim_unicode_white_space(*out);
  if (t.empty()) co_return std::nullopt;
  co_return std::string(t);
}

// A missing tool, a failed run and empty output all give an empty list, which the merge with the
// Vulkan devices accepts as it is.
asio::awaitable<std::vector<GpuDevice>> query_nvidia_gpus(std::shared_ptr<HardwareProber> prober) {
  auto program = find_nvidia_smi(*prober->env);
  if (!program) co_return std::vector<GpuDevice>{};
  auto runner = prober->runner;
  std::vector<std::string> args{"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  auto run = runner->run_probe_command(*program, std::move(args));
  auto out = co_await std::move(run);
  if (!out || out->empty()) co_return std::vector<GpuDevice>{};
  co_return parse_nvidia_smi_gpus(*out);
}

asio::awaitable<std::optional<std::string>> run_vulkaninfo_summary(
    std::shared_ptr<HardwareProber> prober) {
  auto program = find_vulkaninfo(*prober->env);
  if (!program) co_return std::nullopt;
  auto runner = prober->runner;
  std::vector<std::string> args{"--summary"};
  auto run = runner->run_probe_command(*program, std::move(args));
  co_return co_await std::move(run);
}

asio::awaitable<SharedReport> probe_hardware_report(std::shared_ptr<HardwareProber> prober) {
  auto cell = prober->report_cell;
  // A coroutine lambda reaches its captures through the lambda object, not its own frame. Keeping
  // init as a local of this coroutine lets it last until the awaited operation ends.
  auto init = [prober]() -> asio::awaitable<SharedReport> {
    const std::string platform = prober->env->platform();
    HardwareReport r;
    if (platform == "darwin") {
      auto op = macos_probe(prober);
      r = co_await std::move(op);
    } else {
      auto op = general_probe(prober);
      r = co_await std::move(op);
    }
    // The report is made const before it is shared, so holders of the pointer cannot change it for
    // one another.
    co_return std::make_shared<const HardwareReport>(std::move(r));
  };
  auto op = cell->get_or_init(init);
  co_return co_await std::move(op);
}

}  // namespace vorel::hardware
