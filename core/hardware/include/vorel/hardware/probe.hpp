#pragma once

// The hardware probe: once per prober, what the computer offers (platform,
// processor, memory, graphics devices), from the host environment and the
// system tools. Every caller of one prober gets the same report.
//
// Threading: a prober is shared (reference counted) between tasks on the
// runtime. Concurrent callers cause one probe; a caller cancelled while it
// probes leaves the report unset, and the next caller probes afresh. The
// stored report is immutable and lives as long as any holder.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorel/hardware/records.hpp"
#include "vorel/runtime/async_once.hpp"

namespace vorel::hardware {

class HostEnv;
class ProbeCommandRunner;

using SharedReport = std::shared_ptr<const HardwareReport>;

struct HardwareProber {
  std::shared_ptr<HostEnv> env;
  std::shared_ptr<ProbeCommandRunner> runner;
  std::shared_ptr<runtime::AsyncOnce<SharedReport>> report_cell =
      std::make_shared<runtime::AsyncOnce<SharedReport>>();
};

// The running computer: the system environment and a runner of 1 MiB and 5 s.
std::shared_ptr<HardwareProber> new_hardware_prober();

// The stored report, probing first when there is none. Never fails.
boost::asio::awaitable<SharedReport> probe_hardware_report(std::shared_ptr<HardwareProber> prober);

// The probe steps, on the prober's environment and runner.
boost::asio::awaitable<std::optional<std::string>> read_sysctl_value(
    std::shared_ptr<HardwareProber> prober, std::string key);
boost::asio::awaitable<std::vector<GpuDevice>> query_nvidia_gpus(
    std::shared_ptr<HardwareProber> prober);
boost::asio::awaitable<std::optional<std::string>> run_vulkaninfo_summary(
    std::shared_ptr<HardwareProber> prober);

}  // namespace vorel::hardware
