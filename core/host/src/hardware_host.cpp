/*
 * Serves the hardware side of the host: performance settings, accelerator lists and the planner's
 * view of the machine. Disk and store work is sent to the runtime as blocking jobs, and the
 * coroutines await the results. The two perf verbs share one lazily built store. The planner verb
 * starts from a hardware probe, adds free disk space and installed plugins, and plans from the
 * combined facts.
 */
#include "vorel/host/hardware_host.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "vorel/hardware/free_disk.hpp"
#include "vorel/hardware/perf.hpp"
#include "vorel/hardware/probe.hpp"
#include "vorel/hardware/recommend.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/value.hpp"
#include "vorel/planner/plan.hpp"
#include "vorel/plugins/selection.hpp"
#include "vorel/plugins/store.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::host {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHardwareHostLogTarget = "vorel_core::host::planner";

json::Value arg0(const json::Array& args) { return args.empty() ? json::Value() : args[0]; }

// Made on first use, then kept for the life of the Core.
struct PerfStoreCell {
  fs::path data_dir;
  std::optional<std::uint64_t> cores;
  std::once_flag once;
  std::unique_ptr<hardware::PerfStore> store;
  const hardware::PerfStore& get() {
    // The verbs may arrive together on different threads; call_once lets one build the store while
    // the others wait for it.
    std::call_once(once, [this] {
      store = cores ? std::make_unique<hardware::PerfStore>(data_dir, *cores)
                    : std::make_unique<hardware::PerfStore>(data_dir);
    });
    return *store;
  }
};

}  // namespace

// Accelerators cross from the hardware type to the sdk type by name. A name the sdk enum does not
// know fails the whole call, so both enums must stay in step.
asio::awaitable<std::expected<std::vector<sdk::AssetAccelerator>, std::string>>
available_accelerators(std::shared_ptr<hardware::HardwareProber> prober) {
  auto op = hardware::probe_hardware_report(prober);
  auto report = co_await std::move(op);
  std::vector<sdk::AssetAccelerator> out;
  for (hardware::Accelerator a : hardware::host_accelerators(*report)) {
    const std::string_view name = hardware::accelerator_name(a);
    auto read = json::enum_from_text<sdk::AssetAccelerator>(name);
    if (!read) co_return std::unexpected("unknown variant `" + std::string(name) + "`");
    out.push_back(*read);
  }
  co_return out;
}

// Keeps two cases apart: an empty list means nothing is installed, nullopt means it could not be
// found out. A missing folder (ENOENT) belongs to the first case, any other open failure to the
// second.
std::optional<std::vector<hardware::InstalledPack>> planner_installed_plugins(
    const fs::path& data_dir) {
  const fs::path root = plugins::resolve_plugins_root(data_dir);
  // The store's listing reads an unreadable folder as empty; the planner
  // must not take that for "nothing installed".
  if (DIR* d = ::opendir(root.c_str())) {
    ::closedir(d);
  } else if (errno != ENOENT) {
    storage::log_warn(kHardwareHostLogTarget, "planner: installed plugins could not be read",
                      {{"error", root.string() + ": " + std::strerror(errno)}});
    return std::nullopt;
  }
  std::vector<hardware::InstalledPack> out;
  plugins::PluginStoreContext ctx{root, {}};
  for (auto& [id, version] : plugins::active_plugin_versions(plugins::list_installed_plugins(ctx)))
    out.push_back({std::move(id), std::move(version)});
  return out;
}

// A failed disk measurement or plugin listing does not fail the verb; the fact is left unknown and
// planning goes on. Only facts that cannot be read back, or a plan that cannot be made, give an
// error.
asio::awaitable<server::VerbResult> planner_capabilities(
    runtime::Runtime& rt, std::shared_ptr<hardware::HardwareProber> prober, fs::path data_dir) {
  auto probe = hardware::probe_hardware_report(prober);
  auto report = co_await std::move(probe);
  json::Value value = hardware::hardware_report_to_value(*report);

  // The jobs hold a pointer to the parameter, which lives in this coroutine's frame. That is valid
  // because each job is awaited before the frame can end.
  const fs::path* dir = &data_dir;
  auto measure = [dir]() -> std::optional<std::uint64_t> {
    return hardware::free_disk_bytes(dir->string());
  };
  std::optional<std::uint64_t> free_bytes;
  try {
    free_bytes = co_await runtime::spawn_blocking(rt, measure);
  } catch (const std::exception&) {
    free_bytes.reset();  // a failed measurement
  }
  // Whole units of 1048576 bytes, rounded down: 5000000 bytes gives 4. It must be inserted before
  // the value is parsed into facts, or the plan would not see it.
  value.as_object().insert("freeDiskMb", free_bytes ? json::Value(*free_bytes / 1048576)
                                                    : json::Value());
  auto facts = hardware::hardware_report_from_value(value);
  if (!facts) co_return server::verb_err(facts.error().text());

  auto list = [dir] { return planner_installed_plugins(*dir); };
  std::optional<std::vector<hardware::InstalledPack>> installed;
  try {
    installed = co_await runtime::spawn_blocking(rt, list);
  } catch (const std::exception&) {
    installed.reset();
  }
  // Set on the parsed facts directly, after the parse that creates them.
  facts->installed = std::move(installed);

  auto plan = planner::plan_job_requirements(*facts);
  if (!plan) co_return server::verb_err(plan.error().text());
  json::Object answer;
  answer.insert("facts", hardware::host_facts_to_value(*facts));
  answer.insert("plan", planner::plan_to_value(*plan));
  co_return server::verb_ok(json::Value(std::move(answer)));
}

namespace {

// The handlers' coroutines take everything by value: they outlive the call.
asio::awaitable<server::VerbResult> perf_info_verb(runtime::Runtime* rt,
                                                   std::shared_ptr<PerfStoreCell> cell) {
  // The job uses a raw pointer; the cell parameter keeps the store alive in the coroutine frame
  // until the job is done. The first get() may build the store, which then also happens inside the
  // job.
  PerfStoreCell* c = cell.get();
  auto job = [c] { return json::to_value(hardware::perf_info(c->get())); };
  json::Value info = co_await runtime::spawn_blocking(*rt, job);
  co_return server::verb_ok(std::move(info));
}

asio::awaitable<server::VerbResult> perf_set_verb(runtime::Runtime* rt,
                                                  std::shared_ptr<PerfStoreCell> cell,
                                                  json::Value value) {
  PerfStoreCell* c = cell.get();
  // Points into this frame's own copy of the argument, valid until the awaited job returns.
  const json::Value* v = &value;
  auto job = [c, v] { return hardware::perf_set(c->get(), *v); };
  auto r = co_await runtime::spawn_blocking(*rt, job);
  if (!r) co_return server::verb_err(r.error().text());
  co_return server::verb_ok(json::to_value(*r));
}

}  // namespace

// Both handlers capture the same cell, so a value set through perf:set goes to the store perf:info
// reads. If adding perf:info fails, perf:set is not added. The runtime is kept as a plain pointer
// and must outlive the handlers.
std::expected<void, std::string> register_perf_verbs(VerbRegistrar& verbs, runtime::Runtime& rt,
                                                     fs::path data_dir,
                                                     std::optional<std::uint64_t> logical_cores) {
  auto cell = std::make_shared<PerfStoreCell>();
  cell->data_dir = std::move(data_dir);
  cell->cores = logical_cores;
  runtime::Runtime* runtime = &rt;
  auto info = server::make_verb_handler([cell, runtime](server::CallContext, json::Array) {
    return perf_info_verb(runtime, cell);
  });
  if (auto r = verbs.add("perf:info", std::move(info)); !r) return r;
  auto set = server::make_verb_handler([cell, runtime](server::CallContext, json::Array args) {
    // A call without arguments passes a default json::Value on, and perf_set decides what to make
    // of it.
    return perf_set_verb(runtime, cell, arg0(args));
  });
  return verbs.add("perf:set", std::move(set));
}

std::expected<void, std::string> register_planner_verb(
    VerbRegistrar& verbs, runtime::Runtime& rt, std::shared_ptr<hardware::HardwareProber> prober,
    fs::path data_dir) {
  // Held as a plain pointer, so the runtime must outlive the registered handler; the prober is
  // shared and the path copied.
  runtime::Runtime* runtime = &rt;
  auto handler = server::make_verb_handler(
      [runtime, prober, data_dir](server::CallContext, json::Array) {
        return planner_capabilities(*runtime, prober, data_dir);
      });
  return verbs.add("planner:capabilities", std::move(handler));
}

}  // namespace vorel::host
