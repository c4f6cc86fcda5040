#pragma once

// The Core's diagnostics wiring: the process-wide Core logger the service
// captures from, the system facts source that `diag:send` reads, the crash
// slot's recorder over the service, and the service form of the four
// diagnostics verbs.
//
// Threads: the facts gather runs on the runtime; its file work on the
// blocking pool. The source is read-only once built.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vorel/host/identity.hpp"
#include "vorel/storage/diag_bundle.hpp"

namespace vorel::runtime {
class Runtime;
}
namespace vorel::storage {
class Logger;
class DiagnosticsService;
}  // namespace vorel::storage
namespace vorel::hardware {
struct HardwareProber;
class HostEnv;
class ProbeCommandRunner;
}  // namespace vorel::hardware

namespace vorel::host {

class SidecarHost;
class VerbRegistrar;
class CrashRecorder;

// The Core's logger, kept by the log sink's installation (null before).
void set_core_logger(std::shared_ptr<storage::Logger> logger);
std::shared_ptr<storage::Logger> core_logger();

struct SystemFactsSource {
  std::filesystem::path default_data_dir;
  CoreIdentity identity;  // version and the runtime texts as they were at start
  std::string os_text;    // os_version_string at build time
  std::shared_ptr<hardware::HardwareProber> prober;
  std::shared_ptr<SidecarHost> sidecars;  // null: health is {}
  std::shared_ptr<hardware::HostEnv> env;
  std::shared_ptr<hardware::ProbeCommandRunner> runner;  // 1 MiB, 4 s
};

// The running computer's environment and a runner of its own.
std::shared_ptr<const SystemFactsSource> new_system_facts_source(
    std::filesystem::path default_data_dir, CoreIdentity identity,
    std::shared_ptr<hardware::HardwareProber> prober, std::shared_ptr<SidecarHost> sidecars);

// bytes / 2^30 rounded half away from zero.
std::uint64_t ram_gb(std::uint64_t bytes);

// app, system, plugins and health; fails with the data folder's or the
// plugin list's text.
boost::asio::awaitable<std::expected<storage::DiagFacts, std::string>> gather_system_facts(
    runtime::Runtime& rt, std::shared_ptr<const SystemFactsSource> source);

// What the crash slot holds: redaction and the "crash" capture of the service.
std::shared_ptr<CrashRecorder> diag_crash_recorder(std::shared_ptr<storage::DiagnosticsService> service);

// diag:getLevel, diag:setLevel, diag:send, feedback:last-diag-ref over the service.
std::expected<void, std::string> register_diag_service_verbs(
    VerbRegistrar& verbs, runtime::Runtime& rt, std::shared_ptr<storage::DiagnosticsService> service);

}  // namespace vorel::host
