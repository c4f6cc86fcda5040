/*
 * Runs Vorel's side of the link to sibling programs on this machine. start_sibling_link writes the
 * plugin manifest, starts a separate server with the sibling routes, then writes a run advert with
 * its port and intro secret. Siblings post results there, and VorelVerbAnswerer matches each
 * against the shared handoff records before it stores it and publishes an event. A background task
 * sweeps pending handoffs past their deadline. The stop function left in the host process takes
 * the advert away first, then ends the sweep and the listener.
 */
#include "vorel/host/sibling_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>
#include <cstdlib>
#include <ctime>

#include "vorel/host/core_host.hpp"
#include "vorel/json/json.hpp"
#include "vorel/library/external_analysis.hpp"
#include "vorel/library/service.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/server.hpp"
#include "vorel/server/tokens.hpp"
#include "vorel/storage/log.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace vorel::host {

namespace {

constexpr std::string_view kSiblingLinkLogTarget = "vorel_core::host::taqen";
constexpr std::string_view kVorelId = "com.taqentaqen.vorel";
constexpr std::string_view kNotAsked = "Vorel did not ask for this result";
constexpr std::string_view kNoTrack = "Vorel no longer has this track";
// 86400 seconds is one day. The age test in answer_taqen_verb is strict, so a handoff made exactly
// this long ago is already refused.
constexpr auto kHandoffLifetime = std::chrono::seconds(86400);
// Expiry is noticed at a sweep and not at the deadline itself, so a pending handoff can outlast
// its deadline by about this long before it is announced.
constexpr auto kSweepEvery = std::chrono::seconds(15);

// A 16 x 16 opaque PNG: the icon written beside the manifest.
constexpr unsigned char kIconPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90,
    0x91, 0x68, 0x36, 0x00, 0x00, 0x00, 0x17, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x64,
    0x68, 0xf8, 0xcf, 0x80, 0x17, 0x30, 0x8e, 0x2a, 0x18, 0x55, 0x30, 0x6c, 0x14, 0x00, 0x00,
    0x68, 0x4a, 0x10, 0x3f, 0x33, 0x1e, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e,
    0x44, 0xae, 0x42, 0x60, 0x82};

server::SiblingVerbOutcome failed(std::string code, std::string message) {
  return server::SiblingVerbOutcome{server::SiblingVerbOutcome::Kind::Failed,
                                    server::SiblingError{std::move(code), std::move(message)}};
}

// taqen_verb_outcome yields the message first and the code second, while failed takes them the
// other way round. Both are strings, so the compiler would not catch a swap here.
server::SiblingVerbOutcome failed(const library::ExternalAnalysisError& e) {
  auto [message, code] = taqen_verb_outcome(e);
  return failed(std::move(code), std::move(message));
}

// UTC time through gmtime_r, which fills a local struct instead of the shared one of gmtime. The
// text is 20 characters for a four-digit year, so it fits the buffer with its terminator.
std::string rfc3339_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// An empty string means that the link could not be read; start_sibling_link tests for that before
// it writes an advert.
std::string running_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The sweep task's timer and stop flag, shared with the link's stop.
struct SweepTask {
  explicit SweepTask(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

// The task is spawned detached, so it takes its shared pointers and the bus by value and its own
// frame keeps them alive. The flag is tested again after the wait because a cancelled timer wakes
// it early, and a stopping link should not sweep once more.
asio::awaitable<void> sweep_sibling_handoffs(std::shared_ptr<SweepTask> task,
                                             std::shared_ptr<SiblingHandoffs> tables,
                                             std::optional<server::EventBus> bus) {
  while (!task->stopped) {
    task->timer.expires_after(kSweepEvery);
    boost::system::error_code ec;
    // redirect_error puts the cancellation into ec instead of throwing it. The value goes unread,
    // since the stop flag tells why the wait ended.
    co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (task->stopped) break;
    taqen_pending_sweep(*tables, bus);
  }
}

// Waits for the listener to finish and logs how it ended.
void end_sibling_listener(server::CoreServerHandle& listener) {
  try {
    log_sibling_listener_end(listener.join());
  } catch (const std::exception& e) {
    log_sibling_listener_end(std::unexpected(
        server::ServerError{server::ServerError::Kind::TaskJoin, {}, e.what()}));
  }
}

}  // namespace

// A clean end logs nothing. A TaskJoin error is worded as a failure of the task itself, other
// kinds as the error the listener ended with.
void log_sibling_listener_end(const std::expected<void, server::ServerError>& ended) {
  if (ended) return;
  constexpr std::string_view kLinkTarget = "vorel_core::taqen::link";
  if (ended.error().kind == server::ServerError::Kind::TaskJoin)
    storage::log_warn(kLinkTarget, "taqen listener task failed: " + ended.error().text());
  else
    storage::log_warn(kLinkTarget, "taqen listener ended with " + ended.error().text());
}

// The first variable that is set and not empty wins. VOREL_TAQEN_HOME is used as it stands, while
// XDG_DATA_HOME gets a subfolder: /data gives /data/taqen. With neither, the path is built under
// HOME, or under / when HOME is missing too, giving /.local/share/taqen.
fs::path taqen_base_dir() {
  if (const char* v = std::getenv("VOREL_TAQEN_HOME"); v && *v) return fs::path(v);
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "taqen";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local" / "share" / "taqen";
}

SiblingLinkConfig vorel_sibling_link_config(const std::string& app_version) {
  SiblingLinkConfig c;
  auto& p = c.plugin;
  p.schema = "taqen-plugin/1";
  p.id = std::string(kVorelId);
  p.name = "Vorel";
  p.version = app_version;
  p.publisher = "Taqen Taqen LLC";
  p.api_version = 1;
  p.core_api = "v1";
  p.icon.png = "icon.png";
  p.launch = {running_exe(), true, 15000};
  p.ipc = {"http-loopback", "/v1/taqen"};
  p.verbs.accepts.push_back({"analysis.result", 1, std::nullopt, std::nullopt, std::nullopt});
  // The length is passed explicitly because the image holds zero bytes; a string built from the
  // pointer alone would end at the first of them.
  c.assets.push_back({"icon.png", std::string(reinterpret_cast<const char*>(kIconPng), sizeof kIconPng)});
  fs::path base = taqen_base_dir();
  // The base folder and its runs subfolder go together into both the manifest and the advert
  // calls, so the two have to come from the same base.
  c.folders = {base, base / "runs"};
  return c;
}

// Moves the entries whose deadline has been reached from pending into out and leaves the rest. A
// deadline equal to the given time counts as reached: with time 100, deadlines 99 and 100 go and
// 101 stays. The caller must hold pending_mutex, as no lock is taken here.
void retain_recent_entries(SiblingHandoffs& tables, std::chrono::steady_clock::time_point at,
                           std::vector<ExpiredHandoff>& out) {
  for (auto it = tables.pending.begin(); it != tables.pending.end();) {
    if (it->second.deadline <= at) {
      out.push_back({it->first, it->second.sibling_id, it->second.verb});
      // erase returns the next valid iterator, so the loop advances in just one of the two
      // branches.
      it = tables.pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Expired entries are collected under the lock, then logged and published after it is released, so
// a slow log or subscriber does not hold up code that needs the pending table. As the entries are
// erased first, each one is announced once.
void taqen_pending_sweep(SiblingHandoffs& tables, const std::optional<server::EventBus>& bus) {
  std::vector<ExpiredHandoff> expired;
  {
    auto now = tables.clock();
    std::lock_guard lock(tables.pending_mutex);
    retain_recent_entries(tables, now, expired);
  }
  for (auto& e : expired) {
    storage::log_info(kSiblingLinkLogTarget, "taqen pending handoff expired",
                      {{"handoff", e.handoff_id}, {"sibling", e.sibling_id}});
    if (bus) {
      json::Object o;
      o.push_back("handoffId", e.handoff_id);
      o.push_back("siblingId", e.sibling_id);
      o.push_back("verb", e.verb);
      (void)server::event_bus_publish(*bus, "taqen:handoff-expired", json::Value(std::move(o)));
    }
  }
}

// Returns the message first, then the wire code. Storage failures are the special case: the cause
// goes to the log, and the sibling gets a general text with a code that fits a later retry.
std::pair<std::string, std::string> taqen_verb_outcome(const library::ExternalAnalysisError& e) {
  using K = library::ExternalAnalysisError::Kind;
  switch (e.kind) {
    case K::NotFound:
      return {e.message, "not_found"};
    case K::BadRequest:
      return {e.message, "bad_request"};
    case K::UnsupportedVersion:
      return {e.text(), "api_version_unsupported"};
    case K::Storage:
      storage::log_error(kSiblingLinkLogTarget, "taqen analysis.result not stored: " + e.text(),
                         {{"error", e.cause.text()}});
      return {"the result could not be stored; retry later", "resource_locked"};
  }
  // Reached just when kind holds a value outside the cases above. The switch has no default, so a
  // compiler can warn when a new kind is added without a case.
  return {e.message, "not_found"};
}

// The runtime is kept by reference, so it must outlive this object; the library and the tables are
// shared.
VorelVerbAnswerer::VorelVerbAnswerer(runtime::Runtime& rt,
                                     std::shared_ptr<library::LibraryService> library,
                                     std::shared_ptr<SiblingHandoffs> tables,
                                     std::optional<server::EventBus> events)
    : rt_(rt), library_(std::move(library)), tables_(std::move(tables)), events_(std::move(events)) {}

// The verb name is ignored: version 1 is the answer for any of them.
std::vector<std::uint64_t> VorelVerbAnswerer::taqen_verb_versions(std::string_view) const {
  return {1};
}

// Each step that fails ends the coroutine with its own outcome, so nothing is stored or announced
// until the sender, the handoff and the track have all been checked. The verb, caller and body are
// taken by value because they must survive the suspensions.
asio::awaitable<server::SiblingVerbOutcome> VorelVerbAnswerer::answer_taqen_verb(
    std::string verb, std::string caller_id, json::Value body) {
  if (verb != "analysis.result") co_return server::SiblingVerbOutcome{};
  // 1, 2. The posting as compact text, read as a result.
  std::string text = json::to_compact_string(body);
  auto read = library::read_analysis_result(text);
  if (!read) co_return failed(read.error());
  library::AnalysisResult result = std::move(*read);
  // 3. Vorel handed this track to this sibling under this id, less than a
  // day ago. The sender is the authenticated pair, not a body member.
  bool asked = false;
  {
    // The lock covers just the lookup and is released before the first co_await. The record must
    // name the same track, the same sibling and be young enough. It is read and not removed, so a
    // repeated posting within the day meets the same record.
    std::lock_guard lock(tables_->records_mutex);
    auto it = tables_->records.find(result.handoff_id);
    asked = it != tables_->records.end() && it->second.track_ref == result.ref &&
            it->second.sibling_id == caller_id &&
            tables_->clock() - it->second.made < kHandoffLifetime;
  }
  // An unknown id, a different sibling, an old handoff and a ref of the wrong form all get the
  // same answer, so the sender cannot tell which check failed.
  if (!asked || result.ref.size() <= 11 || !result.ref.starts_with("vorel:track:")) {
    co_return failed("not_found", std::string(kNotAsked));
  }
  // The prefix "vorel:track:" is 12 characters long, so "vorel:track:ab12" gives "ab12".
  std::string track_id = result.ref.substr(12);
  // 4. The store.
  auto store = library::attached_external_analysis_store(*library_);
  if (!store) co_return failed(store.error());
  // 5, 6. The track, with its folder where it belongs.
  (void)co_await library::library_service_ready(library_);
  auto track = co_await library::get_track(library_, track_id);
  if (!track) co_return failed("not_found", std::string(kNoTrack));
  // The placed track is not used further; the call serves as a check that the track can still be
  // resolved before a result is kept for it.
  auto placed = co_await library::track_with_audio_path(library_, std::move(*track));
  if (!placed) co_return failed("not_found", std::string(kNoTrack));
  // 7. Keep it.
  auto root = *store;
  // The lambda captures locals by reference, which holds because this frame stays suspended until
  // the work is done. It moves result away, so the event below reads from stored instead.
  auto stored = co_await runtime::spawn_blocking(rt_, [&] {
    return library::external_analysis_store(*root, track_id, std::move(result));
  });
  if (!stored) co_return failed(stored.error());
  // 8. Announce it.
  if (events_) {
    json::Object o;
    o.push_back("trackId", track_id);
    o.push_back("recordId", stored->record_id);
    o.push_back("tool", library::tool_ref_to_value(stored->tool));
    o.push_back("summary", library::analysis_summary_to_value(stored->summary));
    (void)server::event_bus_publish(*events_, "taqen:analysis-result", json::Value(std::move(o)));
  }
  co_return server::SiblingVerbOutcome{server::SiblingVerbOutcome::Kind::Done, {}};
}

// Nobody is there to ask, so this waits out the whole time and then gives no answer. The request
// itself is not looked at.
asio::awaitable<std::optional<server::PairAnswer>> UnansweredPairPrompt::ask(
    server::PairRequest, std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return std::nullopt;
}

asio::awaitable<std::expected<void, std::string>> start_sibling_link(
    runtime::Runtime& rt, std::shared_ptr<CoreHost> host, SiblingLinkParts parts) {
  // 1. One link per Core.
  auto guard = co_await host->process->sibling_link_mutex.lock();
  if (host->process->sibling_link) co_return std::expected<void, std::string>();
  // 2. The sibling interface's state, with a fresh intro secret.
  auto state = server::taqen_http_state_new(parts.data_dir, std::nullopt, parts.prompt,
                                            parts.answerer);
  if (!state) co_return std::unexpected("taqen listener: " + state.error().text());
  // 3. The registration.
  const auto& cfg = parts.config;
  auto registered = co_await runtime::spawn_blocking(rt, [&] {
    return plugins::write_taqen_plugin_json(cfg.folders, cfg.plugin, cfg.assets);
  });
  if (!registered) {
    co_return std::unexpected("taqen registry: " + plugins::fmt_sibling_file_error(registered.error()));
  }
  // Any outcome other than Created or Updated is logged as Unchanged.
  const char* outcome = *registered == plugins::RegistrationOutcome::Created   ? "Written"
                        : *registered == plugins::RegistrationOutcome::Updated ? "Healed"
                                                                               : "Unchanged";
  storage::log_info(kSiblingLinkLogTarget, "taqen manifest registered",
                    {{"id", cfg.plugin.id}, {"outcome", std::string(outcome)}});
  // 4-7. The link server: an empty verb registry, a bus nothing publishes to,
  // a token handed to nobody, and the sibling routes.
  server::CoreServerConfig settings = server::core_server_config_default();
  settings.token = server::random_hex_token();
  settings.sibling = *state;
  auto started = server::start_core_server(rt, settings, server::verb_registry_new(),
                                           server::event_bus_new());
  if (!started) co_return std::unexpected("taqen listener: " + started.error().text());
  std::shared_ptr<server::CoreServerHandle> link_server = std::move(*started);
  // Shared by the failure paths and the final stop, and it holds the server handle alive for both.
  // Shutdown has to come before the join, which would otherwise wait for a listener nobody has
  // told to end. Because it blocks, the coroutine runs it through spawn_blocking.
  auto end_server = [link_server] {
    link_server->shutdown();
    end_sibling_listener(*link_server);
  };
  // 8. The advert.
  sdk::TaqenRun run;
  run.schema = "taqen-run/1";
  run.id = cfg.plugin.id;
  run.pid = static_cast<std::uint32_t>(::getpid());
  run.exe = running_exe();
  // The port is read from the running server, which is why the advert can be written only after
  // the listener has started.
  run.port = link_server->port();
  // Marks this one run. The stop function passes it to remove_run_advert so that an advert of
  // another run is left in place.
  run.instance_id = server::random_hex_token().substr(0, 32);
  run.started_at = rfc3339_now();
  run.intro_secret = (*state)->intro_secret;
  if (run.exe.empty()) {
    co_await runtime::spawn_blocking(rt, end_server);
    co_return std::unexpected(std::string("taqen registry: the executable path cannot be read"));
  }
  // 9.
  auto written = co_await runtime::spawn_blocking(
      rt, [&] { return plugins::write_run_advert(cfg.folders, run); });
  // The listener is already running here, so it has to be ended before the error is returned.
  if (!written) {
    co_await runtime::spawn_blocking(rt, end_server);
    co_return std::unexpected("taqen registry: " + plugins::fmt_sibling_file_error(written.error()));
  }
  // 10.
  storage::log_info(kSiblingLinkLogTarget, "taqen advert written",
                    {{"id", run.id}, {"port", static_cast<std::uint64_t>(run.port)}});
  // 11. The sweep.
  auto sweep = std::make_shared<SweepTask>(rt.executor());
  asio::co_spawn(rt.executor(), sweep_sibling_handoffs(sweep, parts.tables, parts.events),
                 asio::detached);
  // 12. Kept until the Core stops.
  SiblingLink link;
  // The captures are copies because the config and the advert belong to this coroutine and are
  // gone when the function runs. The advert is removed first so that siblings stop finding the
  // link before its listener goes away. The call blocks until the listener has ended.
  link.stop = [folders = cfg.folders, id = run.id, instance = run.instance_id, sweep, end_server] {
    // Only this run's advert goes: another Core on another profile may have
    // written the one there now.
    if (auto removed = plugins::remove_run_advert(folders, id, instance); !removed) {
      storage::log_warn(kSiblingLinkLogTarget,
                        "taqen advert not removed: " + plugins::fmt_sibling_file_error(removed.error()),
                        {{"id", id}});
    }
    // The flag is set before the cancel, so the woken sweep sees it and leaves its loop. The
    // cancel is posted because a steady_timer must not be used from several threads at once.
    sweep->stopped = true;
    asio::post(sweep->timer.get_executor(), [sweep] { sweep->timer.cancel(); });
    end_server();
  };
  // A stop that came meanwhile did not wait for this start: the link ends
  // here instead of outliving the host.
  if (host->process->stopping) {
    co_await runtime::spawn_blocking(rt, [&link] { link.stop(); });
    co_return std::unexpected(std::string("the Core stopped while the link started"));
  }
  host->process->sibling_link = std::move(link);
  co_return std::expected<void, std::string>();
}

}  // namespace vorel::host
