/*
 * Collects the application, system, sidecar and plugin facts for diagnostics, and exposes the
 * diagnostics service as verbs and as a crash recorder. A SystemFactsSource is built once with its
 * probes and then shared by gather_system_facts calls, which read the current state through it.
 * Disk reads and service calls that may block are moved to the runtime's blocking workers, while
 * the verb coroutines wait for them. The process-wide logger is also kept here, behind its own
 * mutex.
 */
#include "vorel/host/diagnostics_host.hpp"

#include <sys/utsname.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/parsers.hpp"
#include "vorel/hardware/probe.hpp"
#include "vorel/hardware/runner.hpp"
#include "vorel/host/crash.hpp"
#include "vorel/host/host_facts.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/plugin_roots.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/server/verb_args.hpp"
#include "vorel/server/verb_registry.hpp"
#include "vorel/sidecar/supervisor.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/storage/diag_redact.hpp"
#include "vorel/storage/diagnostics.hpp"
#include "vorel/storage/logger.hpp"

namespace vorel::host {

namespace asio = boost::asio;
using server::CallContext;
using server::VerbResult;

namespace {

std::mutex logger_mutex;
// Callers must hold logger_mutex while they use the returned reference; the static itself is built
// on first use.
std::shared_ptr<storage::Logger>& logger_slot() {
  static std::shared_ptr<storage::Logger> slot;
  return slot;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends (the text is valid UTF-8).
std::string trim_text(const std::string& s) {
  // Decodes the sequence starting at i and reports its byte length. For E3 80 80 the length is 3
  // and the value is 0x3000, the ideographic space. A sequence that would run past the end is read
  // as a single byte, which keeps the index within the string.
  auto decode_at = [&](std::size_t i, std::size_t& len) -> char32_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
  };
  std::size_t b = 0, len = 0;
  while (b < s.size() && unicode_space(decode_at(b, len))) b += len;
  std::size_t e = s.size();
  while (e > b) {
    // Walks back over continuation bytes (10xxxxxx) to the start of the last character, since
    // white space such as U+3000 takes several bytes.
    std::size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    // The length check stops the trim when the decoded character does not end exactly at e, so a
    // malformed tail is kept rather than cut in the middle.
    if (!unicode_space(decode_at(st, len)) || st + len != e) break;
    e = st;
  }
  return s.substr(b, e - b);
}

class ServiceCrashRecorder final : public CrashRecorder {
 public:
  explicit ServiceCrashRecorder(std::shared_ptr<storage::DiagnosticsService> s) : service_(std::move(s)) {}
  std::string redact(std::string_view text) const override { return storage::redact_text(text); }
  void capture_crash_event() override { service_->capture_diag_event("crash"); }

 private:
  // Shared ownership keeps the service alive for as long as the recorder exists.
  std::shared_ptr<storage::DiagnosticsService> service_;
};

}  // namespace

void set_core_logger(std::shared_ptr<storage::Logger> logger) {
  std::lock_guard lk(logger_mutex);
  logger_slot() = std::move(logger);
}

std::shared_ptr<storage::Logger> core_logger() {
  std::lock_guard lk(logger_mutex);
  // Returns a copy taken under the lock, so a caller's logger stays valid even if set_core_logger
  // replaces it meanwhile.
  return logger_slot();
}

std::shared_ptr<const SystemFactsSource> new_system_facts_source(
    std::filesystem::path default_data_dir, CoreIdentity identity,
    std::shared_ptr<hardware::HardwareProber> prober, std::shared_ptr<SidecarHost> sidecars) {
  auto s = std::make_shared<SystemFactsSource>();
  s->default_data_dir = std::move(default_data_dir);
  s->identity = std::move(identity);
  s->os_text = os_release_string();
  // A null prober selects the standard one; callers can pass their own to control the hardware
  // report.
  s->prober = prober ? std::move(prober) : hardware::new_hardware_prober();
  s->sidecars = std::move(sidecars);
  s->env = std::make_shared<hardware::SystemHostEnv>();
  s->runner = std::make_shared<hardware::ProcessCommandRunner>(1024 * 1024, std::chrono::seconds(4));
  return s;
}

// Converts bytes to units of 2^30 and rounds to the nearest whole number, with halves going up:
// 1610612736 bytes is 1.5 and gives 2, while 400000000 bytes is about 0.37 and gives 0.
std::uint64_t ram_gb(std::uint64_t bytes) {
  double g = std::round(static_cast<double>(bytes) * std::ldexp(1.0, -30));
  if (!(g > 0)) return 0;
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such a value
  // saturates instead.
  if (g >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(g);
}

// Only a failure to resolve the plugin roots makes the whole result an error. Missing versions or
// CPU brand become "unknown", and a failed GPU query falls through to the next source. The source
// is taken by value so that the coroutine keeps it alive across its waits.
asio::awaitable<std::expected<storage::DiagFacts, std::string>> gather_system_facts(
    runtime::Runtime& rt, std::shared_ptr<const SystemFactsSource> source) {
  storage::DiagFacts facts;
  auto text_or_unknown = [](const std::optional<std::string>& t) {
    return json::Value(t ? *t : std::string("unknown"));
  };
  json::Object app;
  app.push_back("version", json::Value(source->identity.version));
  app.push_back("electron", text_or_unknown(source->identity.electron_version));
  app.push_back("chrome", text_or_unknown(source->identity.chrome_version));
  app.push_back("node", text_or_unknown(source->identity.node_version));
  app.push_back("platform", json::Value("linux"));
  app.push_back("arch", json::Value("x64"));
  facts.app = json::Value(std::move(app));

  json::Object system;
  system.push_back("osRelease", json::Value(source->os_text));
  system.push_back("cpu", text_or_unknown(source->env->cpu_brand()));
  system.push_back("cores", json::Value(static_cast<std::uint64_t>(source->env->logical_cores())));
  system.push_back("ramGB", json::Value(ram_gb(source->env->total_memory())));
  std::string gpu;
  {
    auto run = source->runner->run_probe_command(
        "nvidia-smi", {"--query-gpu=name,driver_version,memory.total", "--format=csv,noheader"});
    auto out = co_await std::move(run);
    // Trimming removes the command's final newline. With several GPUs the line breaks between
    // their rows remain.
    if (out) gpu = trim_text(*out);
  }
  // Reached when the command failed or printed only white space. If the hardware report fails as
  // well, gpu stays an empty string.
  if (gpu.empty()) {
    auto probe = hardware::probe_hardware_report(source->prober);
    auto report = co_await std::move(probe);
    if (report) gpu = hardware::hardware_report_notes(*report);
  }
  system.push_back("gpu", json::Value(std::move(gpu)));
  facts.system = json::Value(std::move(system));

  // Without a sidecar host the health entry is an empty object, not null.
  facts.health = source->sidecars ? sidecar::health_map_to_json(source->sidecars->sidecar_snapshot())
                                  : json::Value(json::Object{});

  // The worker captures its own reference to the source. The data directory settings are read from
  // the environment on each gather, so they are not fixed when the source is built.
  auto list = runtime::spawn_blocking(rt, [source]() -> std::expected<json::Value, std::string> {
    auto config = storage::data_dir_config_from_env(source->default_data_dir);
    auto roots = resolve_plugin_roots(source->identity, config);
    if (!roots) return std::unexpected(roots.error());
    return installed_plugins_to_json(plugins::list_installed_plugins(roots->store));
  });
  auto plugins = co_await std::move(list);
  if (!plugins) co_return std::unexpected(std::move(plugins.error()));
  facts.plugins = std::move(*plugins);
  co_return facts;
}

// The crash slot holds its recorder weakly, so the caller must keep the returned pointer for as
// long as crashes are to be captured.
std::shared_ptr<CrashRecorder> diag_crash_recorder(std::shared_ptr<storage::DiagnosticsService> service) {
  return std::make_shared<ServiceCrashRecorder>(std::move(service));
}

// Stops at the first verb that cannot be added and returns that error; verbs added before it stay
// registered. The handlers keep a reference to the runtime, which must therefore outlive them, but
// share ownership of the service.
std::expected<void, std::string> register_diag_service_verbs(
    VerbRegistrar& verbs, runtime::Runtime& rt, std::shared_ptr<storage::DiagnosticsService> service) {
  using storage::DiagLevel;
  if (auto r = verbs.add("diag:getLevel",
                         [&rt, service](CallContext, json::Array) -> asio::awaitable<VerbResult> {
                           auto read = runtime::spawn_blocking(rt, [service] { return service->read_diag_level(); });
                           auto level = co_await std::move(read);
                           co_return server::verb_ok(json::Value(storage::diag_level_name(level)));
                         });
      !r)
    return r;
  if (auto r = verbs.add(
          "diag:setLevel",
          [&rt, service](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
            const json::Value& arg = server::arg_at(args, 0);
            // Stays empty when the argument is not a string. The call then only restarts the tick,
            // whereas a string that names no level is answered with an error and changes nothing.
            std::optional<DiagLevel> level;
            if (arg.is_string()) {
              auto named = storage::diag_level_from_name(arg.as_string());
              if (!named) co_return server::verb_err(std::move(named.error()));
              level = *named;
            }
            auto apply =
                runtime::spawn_blocking(rt, [service, level]() -> std::expected<void, std::string> {
                  if (level) return service->set_diag_level(*level);
                  service->restart_diag_tick();  // the level stays as it is
                  return {};
                });
            auto applied = co_await std::move(apply);
            if (!applied) co_return server::verb_err(std::move(applied.error()));
            co_return server::verb_ok(nullptr);
          });
      !r)
    return r;
  if (auto r = verbs.add("diag:send",
                         [service](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
                           const json::Value& arg = server::arg_at(args, 0);
                           if (!arg.is_null() && !arg.is_string()) co_return server::verb_err("note is invalid");
                           // Null means no note. An empty string is still passed on as a note that
                           // is present.
                           std::optional<std::string> note;
                           if (arg.is_string()) note = arg.as_string();
                           auto send = service->send_diag_bundle(std::move(note));
                           auto sent = co_await std::move(send);
                           if (!sent) co_return server::verb_err(sent.error().text());
                           json::Object result;
                           result.push_back("ref", json::Value(*sent));
                           co_return server::verb_ok(json::Value(std::move(result)));
                         });
      !r)
    return r;
  return verbs.add("feedback:last-diag-ref",
                   [&rt, service](CallContext, json::Array) -> asio::awaitable<VerbResult> {
                     auto read = runtime::spawn_blocking(rt, [service] { return service->read_last_diag_ref(); });
                     auto ref = co_await std::move(read);
                     // Having no stored reference is a normal answer, sent as JSON null.
                     co_return server::verb_ok(ref ? json::Value(*ref) : json::Value(nullptr));
                   });
}

}  // namespace vorel::host
