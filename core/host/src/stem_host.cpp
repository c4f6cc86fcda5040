/*
 * Connects the stem service to the rest of the Core. start_stem_host builds the service over a job
 * store and a set of hooks, through which it reaches separators, track files, the GPU coordinator
 * and the measuring code. It then puts the service in the bridge's stem cell, where the verbs
 * added by register_stem_channels look it up at each call. A shared stop flag, raised by the
 * host's stop hook, ends running measurements and keeps new sidecar starts from beginning. File
 * reading and measuring run as blocking work, away from the coroutines.
 */
#include "vorel/host/stem_host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "vorel/contract/stem_records.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/host/stem_measure.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/json/enum_text.hpp"
#include "vorel/library/service.hpp"
#include "vorel/media/wav.hpp"
#include "vorel/plugins/manifest.hpp"
#include "vorel/plugins/selection.hpp"
#include "vorel/queue/service.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/sidecar/coordinator.hpp"
#include "vorel/sidecar/transport.hpp"
#include "vorel/stems/client.hpp"
#include "vorel/stems/service.hpp"
#include "vorel/stems/store.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/regular_file.hpp"

namespace vorel::host {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kStemHostLogTarget = "vorel_core::host::stems";
// Upper limit for one measure_stem_files call, covering all its files together and not each one.
constexpr auto kMeasureDeadline = std::chrono::seconds(600);
constexpr std::string_view kCoreStoppedText = "the Core has stopped";

// Copies the host's measurement into the service's type. The measured value is a variant, so at
// most one of bpm and key is filled; when it holds neither alternative, both stay as the default
// left them.
stems::StemMeasurement from_host(stems::StemRole role, const StemFileMeasurement& m) {
  stems::StemMeasurement out;
  out.role = role;
  out.sample_rate_hz = m.sample_rate_hz;
  out.channels = m.channels;
  out.frames = m.frames;
  out.duration_sec = m.duration_sec;
  out.peak_db = m.peak_db;
  out.rms_db = m.rms_db;
  out.silent = m.silent;
  out.peaks.min = m.peaks.min;
  out.peaks.max = m.peaks.max;
  if (auto* b = std::get_if<StemMeasuredBpm>(&m.measured))
    out.measured.bpm = stems::StemMeasuredBpm{b->value, b->confidence};
  if (auto* k = std::get_if<StemMeasuredKey>(&m.measured))
    out.measured.key = stems::StemMeasuredKey{static_cast<std::uint8_t>(k->pitch_class),
                                              static_cast<std::uint8_t>(k->mode), k->confidence};
  return out;
}

// Ties a permit to the coordinator that granted it. Sharing the coordinator keeps it alive until
// the permit has been handed back, even when the Core host is already gone.
class CoordinatorHold final : public stems::StemGpuHold {
 public:
  CoordinatorHold(std::shared_ptr<sidecar::SidecarCoordinator> c,
                  std::shared_ptr<sidecar::CoordinatorPermit> p)
      : coordinator_(std::move(c)), permit_(std::move(p)) {}
  asio::awaitable<void> release() override {
    // The move empties permit_ before the await, so a second release, even one made while the
    // first is suspended, finds nothing to give back.
    if (auto p = std::move(permit_)) (void)co_await coordinator_->release_coordinator_permit(p);
  }

 private:
  std::shared_ptr<sidecar::SidecarCoordinator> coordinator_;
  std::shared_ptr<sidecar::CoordinatorPermit> permit_;
};

// The library's bridge owns the stem service through its stem cell, the
// service owns these hooks, and the Core host owns the stop hook that holds
// the service: so the hooks reach the Core host and the library weakly, or
// the Core would hold itself. The sidecar host holds neither and is kept.
class CoreStemHooks final : public stems::StemHostHooks {
 public:
  CoreStemHooks(runtime::Runtime& rt, const std::shared_ptr<CoreHost>& host,
                std::weak_ptr<library::LibraryService> library)
      : rt_(rt), host_(host), sidecars_(host->sidecars), library_(std::move(library)) {}

  // Raised by the stop hook that start_stem_host installs. It is shared because measurement
  // watchers and the warm-up task read it from tasks of their own.
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);

  asio::awaitable<std::vector<stems::InstalledStemSeparator>> list_installed_stem_separators()
      override {
    std::vector<stems::InstalledStemSeparator> out;
    // Without a sidecar host there can be no separators, so the answer is an empty list and not an
    // error.
    if (!sidecars_) co_return out;
    auto installed = co_await sidecars_->installed();
    for (auto& s : plugins::stem_separators(installed))
      out.push_back({std::move(s.id), std::move(s.name), std::move(s.version)});
    co_return out;
  }

  // Asking for a client also triggers a background start when the sidecar is down. The client is
  // returned at once, without waiting for that start, so its first calls may still fail. It uses
  // sidecars_ unchecked and therefore needs a Core that has a sidecar host.
  std::shared_ptr<stems::StemSeparatorClient> stem_separator_client_for(
      const std::string& id) override {
    relaunch_if_down(id);
    return stems::make_stem_separator_client(
        id, std::make_shared<sidecar::SidecarTransport>(sidecars_->supervisor()));
  }

  // An empty optional means that there is no such track, or that the library is already gone; an
  // error means that the lookup failed. A track that was found without media facts still returns
  // its path and format, with has_facts left unset.
  asio::awaitable<std::expected<std::optional<stems::StemTrackAudio>, std::string>>
  stem_track_media_facts(std::string track_id) override {
    using Out = std::expected<std::optional<stems::StemTrackAudio>, std::string>;
    auto library = library_.lock();
    if (!library) co_return Out(std::nullopt);
    auto facts = co_await library::resolve_track_media_facts(library, track_id);
    if (!facts) co_return Out(std::unexpected(facts.error().text()));
    if (!*facts) co_return Out(std::nullopt);
    stems::StemTrackAudio a;
    a.path = (*facts)->path;
    a.format = (*facts)->format;
    if ((*facts)->facts) {
      a.has_facts = true;
      a.duration_sec = (*facts)->facts->duration_sec;
      double sr = (*facts)->facts->sample_rate_hz;
      // The rate is a double and has to fit 32 bits. Writing the test as !(sr > 0) sends NaN to 0
      // along with zero and negative values, and larger values stop at the maximum, since
      // converting one out of range is undefined. 44100.9 becomes 44100.
      a.sample_rate_hz = !(sr > 0) ? 0 : sr > 4294967295.0 ? 4294967295u
                                                            : static_cast<std::uint32_t>(sr);
    }
    co_return Out(std::move(a));
  }

  asio::awaitable<std::expected<stems::StemWavFacts, std::string>> stem_read_wav_facts(
      fs::path path) override {
    // The pointer refers to this coroutine's own parameter, which lives in the frame until the
    // awaited work has finished.
    const fs::path* p = &path;
    co_return co_await runtime::spawn_blocking(
        rt_, [p]() -> std::expected<stems::StemWavFacts, std::string> {
          // Links are refused at opening, and the facts are then read through the same descriptor,
          // so the file that was checked is the one that is read even if the path changes in
          // between.
          auto file = storage::open_regular_file(*p, storage::LinkRule::Refuse);
          if (!file) return std::unexpected(file.error().text());
          auto facts = media::read_wav_facts_fd(file->fd());
          if (!facts) return std::unexpected(std::string("not an acceptable WAV file"));
          return stems::StemWavFacts{facts->duration_sec, facts->sample_rate_hz};
        });
  }

  asio::awaitable<std::expected<std::string, std::string>> stem_file_sha256(
      fs::path path) override {
    const fs::path* p = &path;
    co_return co_await runtime::spawn_blocking(
        rt_, [p]() -> std::expected<std::string, std::string> {
          auto d = storage::sha256_file(*p);
          if (!d) return std::unexpected(d.error().text());
          return d->hex;
        });
  }

  // Tells whether a split may take the GPU now. The gate is closed while any queue entry is
  // pending, and also when the snapshot fails, because an unknown queue is treated as a busy one.
  asio::awaitable<bool> stem_gpu_gate_open() override {
    // A Core that is gone starts no more splits.
    auto service = co_await queue_sharing_the_gpu(host_);
    // With no queue to look at, the error value is itself the answer to this question, open or
    // closed, and is passed on as it is.
    if (!service) co_return service.error();
    auto snap = co_await (*service)->snapshot();
    if (!snap) co_return false;
    for (const auto& e : snap->entries)
      if (e.status == contract::QueueEntryStatus::Pending) co_return false;
    co_return true;
  }

  bool has_gpu_hold() const override {
    auto host = host_.lock();
    return host && host->coordinator != nullptr;
  }

  asio::awaitable<std::expected<std::unique_ptr<stems::StemGpuHold>, std::string>>
  take_stem_gpu_hold() override {
    using Out = std::expected<std::unique_ptr<stems::StemGpuHold>, std::string>;
    auto host = host_.lock();
    if (!host || !host->coordinator) co_return Out(std::unexpected(std::string(kCoreStoppedText)));
    auto coordinator = host->coordinator;
    // The strong reference is dropped before the wait for a permit, which can be long, so a
    // waiting split does not keep the Core host alive. The coordinator is held by its own pointer.
    host.reset();
    auto permit = co_await coordinator->acquire_stems_permit();
    if (!permit) co_return Out(std::unexpected(permit.error().text()));
    co_return Out(std::make_unique<CoordinatorHold>(coordinator, std::move(*permit)));
  }

  // Measures the files in one blocking job while a watcher task on the coroutine's executor can
  // ask it to stop. Results come back in the order of items, and a failed job returns its error
  // without partial results. The stop flag in Job works both ways: the watcher sets it to end the
  // measuring, and this coroutine sets it to end the watcher.
  asio::awaitable<std::expected<std::vector<stems::StemMeasurement>, std::string>>
  measure_stem_files(std::vector<stems::StemMeasureItem> items) override {
    using Out = std::expected<std::vector<stems::StemMeasurement>, std::string>;
    // The blocking work owns duplicates: the caller's descriptors may close
    // while it still runs.
    struct Job {
      std::vector<StemFdRequest> files;
      std::vector<stems::StemRole> roles;
      std::atomic<bool> stop{false};
      // Runs when the last holder lets go, which may be the watcher up to about a second after the
      // result was returned. A failed duplication leaves -1 in the list, and that must not be
      // closed.
      ~Job() {
        for (auto& f : files)
          if (f.fd >= 0) ::close(f.fd);
      }
    };
    auto job = std::make_shared<Job>();
    for (const auto& i : items) {
      // The duplicate is close-on-exec so that a child process started meanwhile does not inherit
      // it. Drums are measured for tempo and each other role for key.
      job->files.push_back({::fcntl(i.fd, F_DUPFD_CLOEXEC, 0),
                            i.role == stems::StemRole::Drums ? StemMeasureKind::Tempo
                                                             : StemMeasureKind::Key});
      job->roles.push_back(i.role);
    }
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // Nothing waits on this timer: it just carries the deadline, which the watcher compares with
    // the clock at each tick. A stop is therefore passed on within about a second.
    timer->expires_after(kMeasureDeadline);
    auto core_stop = stop_flag;
    asio::co_spawn(
        timer->get_executor(),
        [timer, job, core_stop]() -> asio::awaitable<void> {
          // Wakes every second to pass the Core's stop on.
          for (;;) {
            asio::steady_timer tick(timer->get_executor());
            tick.expires_after(std::chrono::seconds(1));
            boost::system::error_code ec;
            co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // Tested first, so a job that has already finished ends the watcher without a look at
            // the deadline.
            if (job->stop.load()) co_return;
            if (core_stop->load() || timer->expiry() <= std::chrono::steady_clock::now()) {
              job->stop = true;
              co_return;
            }
          }
        },
        asio::detached);
    auto* j = job.get();
    auto measured = co_await runtime::spawn_blocking(rt_, [j] { return measure_stem_fds(j->files, j->stop); });
    job->stop = true;  // ends the watcher
    if (!measured) co_return Out(std::unexpected(measured.error()));
    std::vector<stems::StemMeasurement> out;
    // Roles were pushed in step with the files, so index i names the same item in both. This
    // relies on measure_stem_fds giving its results in request order.
    for (std::size_t i = 0; i < measured->size(); ++i)
      out.push_back(from_host(job->roles[i], (*measured)[i]));
    co_return Out(std::move(out));
  }

  void stem_set_promoted(const stems::StemSetRecordV1& r) override {
    storage::log_info(kStemHostLogTarget, "stem set promoted",
                      {{"track_id", r.track_id},
                       {"set_id", r.id},
                       {"provider", r.provider_id},
                       {"backend", r.backend},
                       {"compute_ms", std::to_string(r.compute_ms)}});
  }

 private:
  // A separator whose sidecar never answered its health check at launch (or
  // whose relaunch failed) has no running sidecar, so every probe of it
  // fails until something starts it again. Asking for its client starts it
  // in the background, one start per id at a time, and a later probe finds
  // it ready; an open breaker is left alone.
  struct Relaunches {
    std::mutex mu;
    std::set<std::string> ids;
  };
  // An id missing from the snapshot counts as down, just like one that is present and neither
  // running nor held back by its breaker. Nothing is started once the Core is stopping.
  void relaunch_if_down(const std::string& id) {
    auto sidecars = sidecars_;
    if (!sidecars || stop_flag->load()) return;
    auto table = sidecars->sidecar_snapshot();
    if (auto it = table.find(id);
        it != table.end() && (it->second.running || it->second.breaker_open))
      return;
    {
      std::lock_guard lk(relaunches_->mu);
      // insert reports false when the id is already there, which means that another start is still
      // under way. The lock covers just this step and is not held while the sidecar starts.
      if (!relaunches_->ids.insert(id).second) return;
    }
    // The task captures the shared pointers it needs and not this, so it can finish after the
    // hooks object is gone.
    asio::co_spawn(
        rt_.executor(),
        [sidecars, id, relaunches = relaunches_]() -> asio::awaitable<void> {
          auto installed = co_await sidecars->installed();
          for (const auto& p : installed) {
            if (p.manifest.id != id || !plugins::is_stem_separator(p.manifest)) continue;
            auto started = co_await sidecars->start_plugin_sidecar(p.manifest);
            if (!started)
              storage::log_warn(kStemHostLogTarget, "stem separator sidecar did not start",
                                {{"id", id}, {"error", started.error()}});
            break;
          }
          // The id is taken out whether the start worked, failed or found no matching plugin, so a
          // later request for the client can try again.
          std::lock_guard lk(relaunches->mu);
          relaunches->ids.erase(id);
        },
        asio::detached);
  }
  std::shared_ptr<Relaunches> relaunches_ = std::make_shared<Relaunches>();
  runtime::Runtime& rt_;
  std::weak_ptr<CoreHost> host_;
  std::shared_ptr<SidecarHost> sidecars_;
  std::weak_ptr<library::LibraryService> library_;
};

// Gives null when there is no bridge or its cell is still empty. The static_cast is unchecked: it
// relies on the cell holding a StemHostCell, which is what start_stem_host puts there.
std::shared_ptr<stems::StemService> service_of(const std::shared_ptr<DesktopLibraryHost>& bridge) {
  auto cell = bridge ? bridge->stems.get() : nullptr;
  if (!cell) return nullptr;
  return static_cast<StemHostCell*>(cell.get())->service;
}

using VerbBody = std::function<asio::awaitable<std::expected<json::Value, std::string>>(
    std::shared_ptr<stems::StemService>, json::Array)>;

// An argument the caller left out becomes a default json::Value, so verb bodies can read any
// position without checking the length.
json::Value stem_arg(const json::Array& a, std::size_t i) { return i < a.size() ? a[i] : json::Value(); }

// Common path of every stem verb: find the service, make sure that its store is open, run the body
// and wrap the result. The body is taken by value because a coroutine lambda reads its captures
// from the closure object, which has to live until the awaited call is done.
asio::awaitable<server::VerbResult> run_stem_verb(std::shared_ptr<DesktopLibraryHost> bridge,
                                                  VerbBody body, json::Array args) {
  auto service = service_of(bridge);
  if (!service)
    co_return server::verb_err(bridge ? bridge->stems_unavailable_text()
                                      : std::string("stems are not initialized"));
  // A job store that could not be read is read again here; until then no
  // verb answers from defaults the user never chose.
  if (auto opened = co_await service->open_stem_store(); !opened)
    co_return server::verb_err(std::move(opened.error()));
  auto r = co_await body(service, std::move(args));
  if (!r) co_return server::verb_err(r.error());
  co_return server::verb_ok(std::move(*r));
}

}  // namespace

asio::awaitable<void> StemHostCell::forget_track_jobs(std::string track_id) {
  co_await service->forget_track_jobs(std::move(track_id));
}

// The order matters. The service and its stop hook exist before the cell is set, so a verb cannot
// reach a service that a stopping Core would miss. The sidecars are started after that, one by
// one, and a separator that fails to start is logged without failing the whole start.
asio::awaitable<std::expected<void, std::string>> start_stem_host(
    runtime::Runtime& rt, std::shared_ptr<CoreHost> host,
    std::shared_ptr<DesktopLibraryHost> bridge, std::shared_ptr<library::LibraryService> library,
    StemServiceTweak tweak) {
  auto hooks = std::make_shared<CoreStemHooks>(rt, host, library);
  stems::StemServiceOptions options;
  options.store = std::make_shared<stems::StemJobStore>(rt, host->options.data_dir / "stem-jobs.json");
  options.hooks = hooks;
  // The caller's changes to the options have to be made here, as the next step moves them into the
  // service.
  if (tweak) tweak(options);
  auto service = stems::StemService::build_stem_service(rt, std::move(options));
  // An unreadable store is logged by the store; the verbs answer its error
  // and read it again, so the service starts anyway.
  (void)co_await service->open_stem_store();
  {
    std::lock_guard lk(host->process->hooks_mutex);
    // There is one slot for this hook, so the earlier function is kept and called last with the
    // same deadline. Reading and replacing it under one lock keeps a hook set at the same time
    // from being lost. The service is told to stop before the flag is raised for the measurements
    // and relaunches.
    auto previous = host->process->hooks.stop_analyses;
    host->process->hooks.stop_analyses = [previous, service, hooks](auto deadline) {
      service->stop();
      hooks->stop_flag->store(true);
      if (previous) previous(deadline);
    };
  }
  bridge->stems.set(std::make_shared<StemHostCell>(service));
  host->stem_cell_set = true;
  // The separators' sidecars; until one answers its health check it shows
  // as starting.
  if (host->sidecars) {
    for (const auto& p : co_await host->sidecars->installed()) {
      if (!plugins::is_stem_separator(p.manifest)) continue;
      auto started = co_await host->sidecars->start_plugin_sidecar(p.manifest);
      if (!started)
        storage::log_warn(kStemHostLogTarget, "stem separator sidecar did not start",
                          {{"id", p.manifest.id}, {"error", started.error()}});
    }
  }
  // Warm-up, on its own task so that the start-up does not wait for the
  // separators' probes: every installed separator described once, the
  // views discarded. A Core already stopping skips it.
  asio::co_spawn(
      rt.executor(),
      [service, hooks]() -> asio::awaitable<void> {
        if (hooks->stop_flag->load()) co_return;
        co_await service->refresh_stem_providers(std::nullopt);
        auto installed = co_await hooks->list_installed_stem_separators();
        (void)service->stem_provider_views(installed);
      },
      asio::detached);
  co_return std::expected<void, std::string>();
}

// Adds the stem channels to the registrar. The bridge is captured and the service is not, so
// channels can be registered before start_stem_host has run; until then they answer with an error.
std::expected<void, std::string> register_stem_channels(VerbRegistrar& verbs,
                                                        std::shared_ptr<DesktopLibraryHost> bridge) {
  using S = std::shared_ptr<stems::StemService>;
  using R = std::expected<json::Value, std::string>;
  auto text = [](const json::Array& a, std::size_t i) {
    return contract::json_string_clip_128(stem_arg(a, i));
  };
  // Each body takes its arguments by position. The split and remove bodies return the service's
  // result as it is, error included, while the others wrap a plain value that counts as success.
  const std::pair<const char*, VerbBody> table[] = {
      {"stems:snapshot",
       [](S s, json::Array) -> asio::awaitable<R> { co_return R(co_await s->stems_snapshot()); }},
      {"stems:set-settings",
       [](S s, json::Array a) -> asio::awaitable<R> {
         json::Value patch = stem_arg(a, 0);
         co_return R(co_await s->set_settings(std::move(patch)));
       }},
      {"stems:track",
       [text](S s, json::Array a) -> asio::awaitable<R> {
         std::string id = text(a, 0);
         co_return R(co_await s->track_stems_view(std::move(id)));
       }},
      {"stems:split",
       [text](S s, json::Array a) -> asio::awaitable<R> {
         std::string id = text(a, 0);
         std::string provider = text(a, 1);
         co_return co_await s->split_track(std::move(id), std::move(provider));
       }},
      {"stems:cancel",
       [text](S s, json::Array a) -> asio::awaitable<R> {
         std::string id = text(a, 0);
         co_return R(co_await s->cancel_track_job(std::move(id)));
       }},
      {"stems:remove",
       [text](S s, json::Array a) -> asio::awaitable<R> {
         std::string id = text(a, 0);
         std::string set = text(a, 1);
         co_return co_await s->remove_stem_set(std::move(id), std::move(set));
       }},
  };
  for (const auto& [name, body] : table) {
    auto handler = server::make_verb_handler(
        [bridge, body = body](server::CallContext, json::Array args) {
          return run_stem_verb(bridge, body, std::move(args));
        });
    // Stops at the first channel that cannot be added and returns that error. Channels added
    // before it stay registered.
    if (auto r = verbs.add(name, std::move(handler)); !r) return r;
  }
  return {};
}

}  // namespace vorel::host
