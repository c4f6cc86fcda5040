/*
 * Turns requests to split a track into stems into queued jobs, runs them one at a time, and keeps
 * the finished sets readable per track. A request puts a job in active_ and starts the worker
 * coroutine if none runs; the worker waits for the GPU gate, has a separator client write into a
 * staging folder, polls it, and promotes the output. Cancel and separator updates only leave marks
 * under mu_ that the worker looks for, then wait for running_ to clear. Probe results sit apart
 * under probe_mu_. open_stem_store belongs before the first split, because it ends every job
 * stored as unfinished.
 */
#include "vorel/stems/service.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cctype>

#include "vorel/json/enum_text.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/stems/beneath.hpp"
#include "vorel/stems/client.hpp"
#include "vorel/stems/store.hpp"
#include "vorel/storage/random.hpp"

namespace vorel::stems {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using contract::StemJob;
using contract::StemJobStatus;

namespace {

// Pause between looks at a closed GPU gate, in milliseconds. A cancel that arrives just after the
// sleep begins is noticed about 2 seconds later.
constexpr std::uint64_t kGateWaitMs = 2000;
// Pause between polls of a running separator. It also sets how late a cancel, an update or a stop
// reaches the client: roughly 0.7 seconds plus the calls in that pass.
constexpr std::uint64_t kPollWaitMs = 700;
// Short pause for the loops that wait for running_ to clear, in cancel and in separator updates.
constexpr std::uint64_t kCancelLookMs = 50;

// The version is part of the key, so a separator that changes from 1.0 to 1.1 misses its old entry
// and is asked for its health again.
std::string probe_key(const InstalledStemSeparator& s) { return s.id + "@" + s.version; }

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Hooks' defaults: the system clock, the runtime's timer, the system's
// random source.
std::int64_t StemHostHooks::now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A system clock set before 1970 gives a negative count, which is reported as 0.
  return ms < 0 ? 0 : ms;
}

asio::awaitable<void> StemHostHooks::stem_sleep(std::uint64_t ms) {
  // The timer runs on the executor of the calling coroutine, so the wait suspends the coroutine
  // and does not block a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  // redirect_error stores a failed or cancelled wait in ec instead of throwing, so the sleep then
  // just ends early.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string StemHostHooks::new_stem_id() {
  std::string id = storage::random_uuid_v4();
  std::erase(id, '-');
  return id;
}

asio::awaitable<std::expected<std::unique_ptr<StemGpuHold>, std::string>>
StemHostHooks::take_stem_gpu_hold() {
  // run_one asks has_gpu_hold() before it calls this. It has to, because it treats a refusal as
  // "try again later" and would keep looping on this default.
  co_return std::unexpected(std::string("no GPU hold"));
}

std::shared_ptr<StemService> StemService::build_stem_service(runtime::Runtime& rt,
                                                              StemServiceOptions options) {
  // The object must be owned by a shared_ptr from the start: the worker and the update guards call
  // shared_from_this().
  return std::shared_ptr<StemService>(new StemService(rt, std::move(options)));
}

// Only raises a flag and does not wait. The worker sees it when it picks a job, when the gate is
// closed, and before each poll, where it cancels the running separation.
void StemService::stop() { stopped_ = true; }

// ---- state ----

void StemService::upsert_active_locked(const StemJob& job) {
  // The caller holds mu_. There is one entry per track, so a new job replaces the finished one
  // before it.
  auto it = active_.find(job.view.track_id);
  if (it != active_.end()) {
    // The sequence number stays as it was; only the job is replaced.
    it->second.job = job;
    return;
  }
  active_.emplace(job.view.track_id, Active{next_seq_++, job});
}

// Hands out a copy, so the caller can keep it across a co_await without the lock. It does not
// follow later changes, which is why the worker reads the job again after long waits.
std::optional<StemJob> StemService::find_active_stem_job(const std::string& track_id) const {
  std::lock_guard lk(mu_);
  auto it = active_.find(track_id);
  if (it == active_.end()) return std::nullopt;
  return it->second.job;
}

std::optional<StemJob> StemService::current_stem_job_for_track(const std::string& track_id) const {
  // The entry in memory wins because progress updates are published without being saved, so the
  // stored copy can lag behind it.
  if (auto a = find_active_stem_job(track_id)) return a;
  return options_.store->latest_stored_stem_job(track_id);
}

// Requests are kept by job id and not by track, so cancelling one job leaves a later job on the
// same track alone.
bool StemService::stem_cancel_requested(const std::string& job_id) const {
  std::lock_guard lk(mu_);
  return cancel_requests_.contains(job_id);
}

bool StemService::stem_separator_updating(const std::string& plugin_id) const {
  std::lock_guard lk(mu_);
  return updating_.contains(plugin_id);
}

// Blocks new work for the plugin, then waits until none of its jobs runs. The mark also makes the
// poll loop cancel a job already running, so the wait does not last for a whole separation. The
// mark stays until the returned guard is destroyed.
asio::awaitable<std::unique_ptr<StemSeparatorUpdateGuard>>
StemService::begin_stem_separator_update(std::string plugin_id) {
  {
    std::lock_guard lk(probe_mu_);
    // Drops the probes of all separators, so the next refresh checks their health afresh.
    probes_.clear();
  }
  {
    std::lock_guard lk(mu_);
    // Set before the wait begins. Marked afterwards, a new job could start on the plugin between
    // the last look and the mark.
    updating_.insert(plugin_id);
  }
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!running_ || running_->provider_id != plugin_id) break;
    }
    co_await options_.hooks->stem_sleep(kCancelLookMs);
  }
  co_return std::make_unique<StemSeparatorUpdateGuard>(shared_from_this(), std::move(plugin_id));
}

void StemService::updating_guard_drop(const std::string& plugin_id) {
  std::lock_guard lk(mu_);
  updating_.erase(plugin_id);
}

StemSeparatorUpdateGuard::~StemSeparatorUpdateGuard() {
  // The guard shares ownership of the service, so the mark can be lifted even if the other owners
  // have let go.
  if (service_) service_->updating_guard_drop(plugin_id_);
}

contract::StemSettings StemService::read_stem_settings() const {
  return options_.store->stored_stem_settings();
}

// ---- store opening ----

asio::awaitable<std::expected<void, std::string>> StemService::open_stem_store() {
  auto loaded = co_await options_.store->load();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // A load that succeeds but yields false ends here, with no jobs touched.
  if (!*loaded) co_return std::expected<void, std::string>();
  // No worker stands behind these jobs any more. Left unfinished, such a job would be found as the
  // current one by split_track, which would keep returning it and never queue a new split.
  for (StemJob job : options_.store->list_stored_stem_jobs()) {
    if (!contract::stem_job_unfinished(job.view.status)) continue;
    auto location = co_await stem_source_location(job.view.track_id);
    // The stored id chooses what is discarded in the track folder, so it must be a valid short id
    // first. If the check or the location lookup fails, only the clean-up is skipped; the job
    // still becomes an error.
    if (location && *location && processor_api::is_valid_short_id(job.view.id)) {
      // Copies held in the coroutine frame. The blocking task captures them by reference, and they
      // live until it has been awaited.
      const fs::path folder = (*location)->folder;
      const std::string id = job.view.id;
      (void)co_await runtime::spawn_blocking(
          rt_, [&folder, &id] { return discard_stem_staging(folder, id); });
    }
    job.view.status = StemJobStatus::Error;
    job.view.error = kInterruptedText;
    job.view.updated_at = options_.hooks->now_unix_ms();
    {
      // The lock has its own scope so that it is released before the save below. Held over a
      // co_await, it could be unlocked on another thread.
      std::lock_guard lk(mu_);
      upsert_active_locked(job);
    }
    (void)co_await options_.store->upsert_stored_stem_job(job);
    if (options_.job_listener) options_.job_listener(job);
  }
  co_return std::expected<void, std::string>();
}

// ---- providers ----

asio::awaitable<void> StemService::refresh_stem_providers(std::optional<std::string> provider_id) {
  // Fills the probe cache that the lookups below read. With a provider id only that separator is
  // asked; without one, all installed separators are.
  auto installed = co_await options_.hooks->list_installed_stem_separators();
  for (const InstalledStemSeparator& s : installed) {
    if (provider_id && s.id != *provider_id) continue;
    // A failed health check is stored as an empty probe, which the lookup reports like a missing
    // one. Such a separator is therefore asked again on each refresh, while one that answered is
    // not.
    if (!lookup_stem_provider(s)) {
      auto client = options_.hooks->stem_separator_client_for(s.id);
      auto health = co_await client->stem_client_health();
      std::optional<ProviderProbe> probe;
      if (health) {
        ProviderProbe p{health->model, {}};
        // The client names stems without a prefix, so "vocals" is parsed as "stem.vocals". Names
        // that do not parse are left out.
        for (const std::string& name : health->stems)
          if (auto role = parse_stem_role("stem." + name)) p.stems.push_back(*role);
        probe = std::move(p);
      }
      // Taken only after the health check has answered, so a slow separator does not hold up other
      // readers of the cache.
      std::lock_guard lk(probe_mu_);
      probes_[probe_key(s)] = std::move(probe);
    }
    if (provider_id) break;
  }
}

std::optional<ProviderProbe> StemService::lookup_stem_provider(
    const InstalledStemSeparator& s) const {
  std::lock_guard lk(probe_mu_);
  auto it = probes_.find(probe_key(s));
  // Not asked yet and asked without an answer both come back as nullopt.
  if (it == probes_.end()) return std::nullopt;
  return it->second;
}

json::Value StemService::stem_provider_views(
    const std::vector<InstalledStemSeparator>& list) const {
  json::Array out;
  for (const InstalledStemSeparator& s : list) {
    auto probe = lookup_stem_provider(s);
    json::Object o;
    o.insert("id", json::Value(s.id));
    o.insert("name", json::Value(s.name));
    o.insert("version", json::Value(s.version));
    json::Array stems;
    // Separators without a probe are listed too, with placeholder texts and an empty stem list, so
    // each entry has the same keys and "ready" tells them apart.
    if (probe) {
      auto [label, description] = stem_model_by_id(probe->model);
      o.insert("model", json::Value(probe->model));
      o.insert("label", json::Value(label));
      o.insert("description", json::Value(description));
      for (StemRole r : probe->stems) stems.push_back(json::Value(std::string(stem_role_text(r))));
    } else {
      o.insert("model", json::Value(std::string("unknown")));
      o.insert("label", json::Value(std::string("Starting")));
      o.insert("description",
               json::Value(std::string("The separator is starting or did not respond.")));
    }
    o.insert("stems", json::Value(std::move(stems)));
    o.insert("ready", json::Value(probe.has_value()));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

asio::awaitable<std::optional<ResolvedStemProvider>> StemService::stem_provider_by_id(
    std::string id) {
  // Reads the cache without refreshing it. An id that is not installed and one that has not
  // answered give the same empty result.
  auto installed = co_await options_.hooks->list_installed_stem_separators();
  for (const InstalledStemSeparator& s : installed) {
    if (s.id != id) continue;
    auto probe = lookup_stem_provider(s);
    if (!probe) co_return std::nullopt;
    co_return ResolvedStemProvider{s.id, s.name, s.version, probe->model};
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<ResolvedStemProvider>> StemService::default_stem_provider(
    std::optional<std::string> default_id) {
  // Choice among the separators that have answered: the default asked for, then the first with the
  // model htdemucs, then the first in the list. With A (other model) and B (htdemucs) ready and a
  // default C that is not, B is chosen.
  auto installed = co_await options_.hooks->list_installed_stem_separators();
  std::vector<ResolvedStemProvider> ready;
  for (const InstalledStemSeparator& s : installed)
    if (auto probe = lookup_stem_provider(s))
      ready.push_back(ResolvedStemProvider{s.id, s.name, s.version, probe->model});
  if (ready.empty()) co_return std::nullopt;
  if (default_id)
    for (const auto& r : ready)
      if (r.id == *default_id) co_return r;
  for (const auto& r : ready)
    if (r.model == "htdemucs") co_return r;
  co_return ready.front();
}

// ---- views ----

json::Value StemService::track_view_value(const std::vector<StemSetRecordV1>& sets,
                                          const std::optional<StemJob>& job) const {
  json::Object o;
  json::Array list;
  for (const auto& s : sets) list.push_back(stem_set_view_from_record(s));
  o.insert("sets", json::Value(std::move(list)));
  // The "job" key is absent when the track has no job, while "sets" is present even when empty.
  if (job) o.insert("job", contract::write_stem_job_view(job->view));
  return json::Value(std::move(o));
}

asio::awaitable<std::vector<StemSetRecordV1>> StemService::sets_of(const fs::path& folder,
                                                                   std::string track_id) {
  // The task gets pointers and not copies. folder belongs to the caller, who must keep it alive
  // until this coroutine has finished.
  const fs::path* f = &folder;
  const std::string* t = &track_id;
  co_return co_await runtime::spawn_blocking(rt_, [f, t] { return load_stem_sets(*f, *t); });
}

asio::awaitable<json::Value> StemService::stems_snapshot() {
  auto settings = read_stem_settings();
  // Refreshed before the views are built, so the snapshot can take as long as the health checks of
  // separators that have not answered yet.
  co_await refresh_stem_providers(std::nullopt);
  auto installed = co_await options_.hooks->list_installed_stem_separators();
  json::Object o;
  o.insert("settings", contract::write_stem_settings_page(settings));
  o.insert("providers", stem_provider_views(installed));
  co_return json::Value(std::move(o));
}

asio::awaitable<std::expected<json::Value, std::string>> StemService::set_settings(
    json::Value patch) {
  auto saved = co_await options_.store->set_stem_settings(std::move(patch));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return co_await stems_snapshot();
}

asio::awaitable<json::Value> StemService::track_stems_view(std::string track_id) {
  std::vector<StemSetRecordV1> sets;
  auto location = co_await stem_source_location(track_id);
  // A failed lookup or a track without WAV audio gives an empty set list and no error, and the job
  // is still shown.
  if (location && *location) sets = co_await sets_of((*location)->folder, track_id);
  co_return track_view_value(sets, current_stem_job_for_track(track_id));
}

asio::awaitable<std::expected<std::optional<StemSourceLocation>, std::string>>
StemService::stem_source_location(std::string track_id) {
  using Out = std::expected<std::optional<StemSourceLocation>, std::string>;
  // Has three outcomes: an error when the facts cannot be read, an empty optional when the track
  // has no audio or is not WAV, and otherwise the location. The format is compared in lower case,
  // so "WAV" passes.
  auto audio = co_await options_.hooks->stem_track_media_facts(track_id);
  if (!audio) co_return Out(std::unexpected(audio.error()));
  if (!*audio || lower((*audio)->format) != "wav") co_return Out(std::nullopt);
  StemSourceLocation loc;
  loc.audio_path = (*audio)->path;
  // A bare name such as "song.wav" has no parent path, so the folder becomes "." and not an empty
  // path.
  loc.folder = loc.audio_path.has_parent_path() ? loc.audio_path.parent_path() : fs::path(".");
  // Duration and sample rate already known are used as they are; the file is read only when they
  // are missing.
  if ((*audio)->has_facts) {
    loc.duration_sec = (*audio)->duration_sec;
    loc.sample_rate_hz = (*audio)->sample_rate_hz;
  } else {
    auto facts = co_await options_.hooks->stem_read_wav_facts(loc.audio_path);
    if (!facts) co_return Out(std::unexpected(facts.error()));
    loc.duration_sec = facts->duration_sec;
    loc.sample_rate_hz = facts->sample_rate_hz;
  }
  co_return Out(std::move(loc));
}

// ---- split, cancel, remove ----

asio::awaitable<std::expected<json::Value, std::string>> StemService::split_track(
    std::string track_id, std::string provider_id) {
  using Out = std::expected<json::Value, std::string>;
  // An empty provider id means no particular separator was asked for: all are refreshed and the
  // default is chosen.
  std::optional<std::string> asked;
  if (!provider_id.empty()) asked = provider_id;
  co_await refresh_stem_providers(asked);
  // Saves the hashing when the track already has an unfinished job. It cannot settle the matter,
  // since other calls may run during the awaits below, so the check is repeated under the lock
  // before queuing.
  if (auto current = current_stem_job_for_track(track_id);
      current && contract::stem_job_unfinished(current->view.status))
    co_return Out(co_await track_stems_view(track_id));
  auto settings = read_stem_settings();
  // Separate statements: g++ 12 destroys the result of a conditional over
  // two co_await expressions twice.
  std::optional<ResolvedStemProvider> chosen;
  if (asked) {
    std::string wanted = *asked;
    chosen = co_await stem_provider_by_id(std::move(wanted));
  } else {
    std::optional<std::string> fallback = settings.default_provider;
    chosen = co_await default_stem_provider(std::move(fallback));
  }
  if (!chosen) co_return Out(std::unexpected(std::string(kNoSeparatorText)));
  if (stem_separator_updating(chosen->id))
    co_return Out(std::unexpected(std::string(kSeparatorUpdatingText)));
  auto location = co_await stem_source_location(track_id);
  if (!location) co_return Out(std::unexpected(location.error()));
  if (!*location) co_return Out(std::unexpected(std::string(kAudioUnavailableText)));
  const std::string id = options_.hooks->new_stem_id();
  // Fixes which audio the job is for. The hash is compared again before separation starts and once
  // more after it ends.
  auto digest = co_await options_.hooks->stem_file_sha256((*location)->audio_path);
  if (!digest) co_return Out(std::unexpected(digest.error()));
  StemJob job;
  job.view.id = id;
  job.view.track_id = track_id;
  job.view.provider_id = chosen->id;
  job.view.provider_name = chosen->name;
  // Kept so that run_one can refuse the job if the separator's version changes while it is queued.
  job.provider_version = chosen->version;
  job.view.backend = settings.backend;
  job.source_sha256 = *digest;
  job.view.status = StemJobStatus::Queued;
  job.view.progress = 0;
  job.view.stage = "queued";
  job.view.created_at = options_.hooks->now_unix_ms();
  job.view.updated_at = options_.hooks->now_unix_ms();
  {
    // One unfinished job per track: a split that raced this one and won
    // keeps its job; this one is dropped unsaved.
    std::lock_guard lk(mu_);
    auto it = active_.find(track_id);
    if (it != active_.end() && contract::stem_job_unfinished(it->second.job.view.status)) {
      // The cleared id marks this job as the one that lost; the test after the lock then returns
      // the winner's view.
      job.view.id.clear();
    } else {
      upsert_active_locked(job);
    }
  }
  if (job.view.id.empty()) co_return Out(co_await track_stems_view(track_id));
  (void)co_await options_.store->upsert_stored_stem_job(job);
  if (options_.job_listener) options_.job_listener(job);
  // Does nothing if a worker is already running, since that one takes queued jobs until none are
  // left.
  ensure_stem_worker();
  co_return Out(co_await track_stems_view(track_id));
}

asio::awaitable<void> StemService::wait_while_running(const std::string& job_id) {
  // running_ is cleared after the worker has published and saved the job's end state, so that
  // state is visible when this returns.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!running_ || running_->job_id != job_id) co_return;
    }
    co_await options_.hooks->stem_sleep(kCancelLookMs);
  }
}

asio::awaitable<json::Value> StemService::cancel_track_job(std::string track_id) {
  auto current = current_stem_job_for_track(track_id);
  if (current && contract::stem_job_unfinished(current->view.status)) {
    bool is_running;
    {
      std::lock_guard lk(mu_);
      // The request and the running check share one lock, and the worker picks jobs under the same
      // lock. If it takes this job right after the lock is released, it finds the request at the
      // gate and cancels the job itself.
      cancel_requests_.insert(current->view.id);
      is_running = running_ && running_->job_id == current->view.id;
    }
    if (is_running) {
      // The job can still end as Done: once polling is over, a cancel request no longer stops the
      // promotion.
      co_await wait_while_running(current->view.id);
    } else {
      StemJob job = *current;
      job.view.status = StemJobStatus::Cancelled;
      job.view.updated_at = options_.hooks->now_unix_ms();
      {
        std::lock_guard lk(mu_);
        upsert_active_locked(job);
      }
      (void)co_await options_.store->upsert_stored_stem_job(job);
      if (options_.job_listener) options_.job_listener(job);
    }
  }
  co_return co_await track_stems_view(track_id);
}

asio::awaitable<void> StemService::forget_track_jobs(std::string track_id) {
  (void)co_await cancel_track_job(track_id);
  {
    // Erased only after the cancel has finished. A worker still running the job would publish it
    // again and bring the entry back.
    std::lock_guard lk(mu_);
    active_.erase(track_id);
  }
  (void)co_await options_.store->drop_track_jobs(track_id);
}

asio::awaitable<std::expected<json::Value, std::string>> StemService::remove_stem_set(
    std::string track_id, std::string set_id) {
  using Out = std::expected<json::Value, std::string>;
  auto location = co_await stem_source_location(track_id);
  if (!location) co_return Out(std::unexpected(location.error()));
  // Checked before set_id is used as a path component below.
  if (!*location || !processor_api::is_valid_short_id(set_id))
    co_return Out(std::unexpected(std::string(kSetUnavailableText)));
  const fs::path folder = (*location)->folder;
  auto sets = co_await sets_of(folder, track_id);
  // The id must also belong to a set loaded for this track, not just be well formed.
  if (std::none_of(sets.begin(), sets.end(), [&](const auto& s) { return s.id == set_id; }))
    co_return Out(std::unexpected(std::string(kSetUnavailableText)));
  bool removed = false;
  // The hook gets the first try. If it fails, the set is removed directly as when there is no
  // hook.
  if (options_.set_removal_hook) {
    auto hooked = co_await options_.set_removal_hook(folder / "stems" / set_id);
    removed = hooked.has_value();
  }
  if (!removed) {
    const fs::path* f = &folder;
    const std::string* s = &set_id;
    // Opens the track folder, then "stems" relative to it, and removes the entry through that
    // handle. The result of the final sync is ignored, so a failed sync does not fail the removal.
    auto r = co_await runtime::spawn_blocking(rt_, [f, s]() -> std::expected<void, std::string> {
      auto track = open_folder(*f);
      if (!track) return std::unexpected(track.error().message());
      auto stems = open_beneath(track->get(), "stems", O_RDONLY | O_DIRECTORY);
      if (!stems) return std::unexpected(stems.error().message());
      auto gone = remove_entry_at(stems->get(), *s);
      if (!gone) return std::unexpected(gone.error().message());
      (void)fsync_fd(stems->get());
      return {};
    });
    if (!r) co_return Out(std::unexpected(r.error()));
  }
  co_return Out(co_await track_stems_view(track_id));
}

// ---- the split worker ----

void StemService::ensure_stem_worker() {
  {
    std::lock_guard lk(mu_);
    // Tested and set under one lock, before the coroutine is spawned, so two calls at once cannot
    // start two workers.
    if (worker_running_) return;
    worker_running_ = true;
  }
  // The worker is detached, so it gets its own shared_ptr to keep the service alive while it runs.
  asio::co_spawn(rt_.executor(), run_stem_split(shared_from_this()), asio::detached);
}

asio::awaitable<void> StemService::publish_stem_job(StemJob job, bool save) {
  {
    std::lock_guard lk(mu_);
    // Memory comes first, then the store, then the listener, so a listener that asks for the job
    // sees this state. Progress updates pass save as false and are not written to the store.
    upsert_active_locked(job);
  }
  if (save) (void)co_await options_.store->upsert_stored_stem_job(job);
  if (options_.job_listener) options_.job_listener(job);
}

asio::awaitable<void> StemService::mark_stem_job_cancelled(StemJob job) {
  job.view.status = StemJobStatus::Cancelled;
  job.view.updated_at = options_.hooks->now_unix_ms();
  co_await publish_stem_job(std::move(job), true);
}

asio::awaitable<void> StemService::fail_stem_job(StemJob job, std::string error,
                                                 std::optional<fs::path> folder) {
  // The folder is given only by callers that may have left staging files; failures before that
  // pass nullopt.
  if (folder) {
    const fs::path* f = &*folder;
    const std::string* id = &job.view.id;
    (void)co_await runtime::spawn_blocking(rt_, [f, id] { return discard_stem_staging(*f, *id); });
  }
  job.view.status = StemJobStatus::Error;
  job.view.error = std::move(error);
  job.view.updated_at = options_.hooks->now_unix_ms();
  co_await publish_stem_job(std::move(job), true);
}

asio::awaitable<std::expected<bool, std::string>> StemService::wait_for_stem_gate(
    const StemJob& job) {
  // Returns true when the gate is open, false when the job was cancelled, and an error when the
  // service stops while the gate is closed.
  for (;;) {
    bool open = co_await options_.hooks->stem_gpu_gate_open();
    // Looked at after the gate has answered and before its answer is used, so a cancel made
    // meanwhile wins over an open gate.
    if (stem_cancel_requested(job.view.id)) co_return false;
    if (open) co_return true;
    if (stopped()) co_return std::unexpected(std::string(kInterruptedText));
    co_await options_.hooks->stem_sleep(kGateWaitMs);
  }
}

asio::awaitable<void> StemService::run_stem_split(std::shared_ptr<StemService> self) {
  for (;;) {
    std::optional<StemJob> next;
    {
      std::lock_guard lk(self->mu_);
      // Takes the oldest queued job, with the sequence number breaking ties. Given A (created
      // 1000, seq 5), B (1000, seq 3) and C (1200, seq 1), B runs first.
      const Active* best = nullptr;
      for (const auto& [track, a] : self->active_) {
        // Finished jobs stay in active_ for the track views, so they have to be skipped here.
        if (a.job.view.status != StemJobStatus::Queued) continue;
        if (!best || a.job.view.created_at < best->job.view.created_at ||
            (a.job.view.created_at == best->job.view.created_at && a.seq < best->seq))
          best = &a;
      }
      if (!best || self->stopped()) {
        // Cleared under the same lock that found the queue empty. A job queued after that sees no
        // worker and starts one, so it cannot be left waiting.
        self->worker_running_ = false;
        co_return;
      }
      next = best->job;
      // Set together with the pick, so cancel and update never see a picked job that is not shown
      // as running.
      self->running_ = RunningJob{next->view.id, next->view.provider_id};
    }
    auto ran = co_await self->run_one(*next);
    if (!ran) {
      // An error from run_one means it did not close the job itself. The latest copy is read, and
      // the job is failed only if it is still this track's job and unfinished.
      auto now = self->find_active_stem_job(next->view.track_id);
      if (now && now->view.id == next->view.id && contract::stem_job_unfinished(now->view.status))
        co_await self->fail_stem_job(*now, ran.error(), std::nullopt);
    }
    std::lock_guard lk(self->mu_);
    // Comes last in the pass, because cancel and update callers take it as the sign that the job
    // has fully ended.
    self->running_.reset();
  }
}

asio::awaitable<std::expected<void, std::string>> StemService::run_one(StemJob job) {
  using Out = std::expected<void, std::string>;
  auto gate = co_await wait_for_stem_gate(job);
  if (!gate) co_return Out(std::unexpected(gate.error()));
  if (!*gate) {
    co_await mark_stem_job_cancelled(job);
    co_return Out();
  }
  auto provider = co_await stem_provider_by_id(job.view.provider_id);
  // An update clears the probes, so an updated separator can also turn up here as missing. All
  // three cases end with the same message.
  if (!provider || provider->version != job.provider_version ||
      stem_separator_updating(job.view.provider_id)) {
    co_await fail_stem_job(
        job, "The selected stem separator is no longer installed or was updated. Split again.",
        std::nullopt);
    co_return Out();
  }
  auto location = co_await stem_source_location(job.view.track_id);
  if (!location) co_return Out(std::unexpected(location.error()));
  if (!*location) {
    co_await fail_stem_job(job, kAudioUnavailableText, std::nullopt);
    co_return Out();
  }
  const StemSourceLocation source = **location;
  auto digest = co_await options_.hooks->stem_file_sha256(source.audio_path);
  if (!digest) co_return Out(std::unexpected(digest.error()));
  // The job may have waited in the queue for long, and separating other audio than was asked for
  // would give a wrong set.
  if (*digest != job.source_sha256) {
    co_await fail_stem_job(job, "The track audio changed before separation. Split again.",
                           std::nullopt);
    co_return Out();
  }
  std::unique_ptr<StemGpuHold> hold;
  // CPU jobs skip the hold, as do hosts that do not offer one.
  if (job.view.backend != json::StemBackend::Cpu && options_.hooks->has_gpu_hold()) {
    for (;;) {
      // The gate is asked again before each try, since it may have closed during the sleep after a
      // refusal.
      auto g = co_await wait_for_stem_gate(job);
      if (!g) co_return Out(std::unexpected(g.error()));
      if (!*g) {
        co_await mark_stem_job_cancelled(job);
        co_return Out();
      }
      auto taken = co_await options_.hooks->take_stem_gpu_hold();
      if (taken) {
        hold = std::move(*taken);
        break;
      }
      // Catches a cancel made while the hold was being requested, before another 2 seconds of
      // sleep.
      if (stem_cancel_requested(job.view.id)) {
        co_await mark_stem_job_cancelled(job);
        co_return Out();
      }
      co_await options_.hooks->stem_sleep(kGateWaitMs);
    }
  }
  auto client = options_.hooks->stem_separator_client_for(job.view.provider_id);
  // The hold goes by reference so that the callee can release it as soon as the separator is
  // finished.
  auto driven = co_await drive_stem_split_job(client, job, source, *provider, hold);
  if (!driven) {
    if (auto a = find_active_stem_job(job.view.track_id); a && a->view.id == job.view.id) job = *a;
    // A failure after a cancel request counts as cancelled, so the user who cancelled does not get
    // an error.
    if (stem_cancel_requested(job.view.id)) {
      const fs::path* f = &source.folder;
      const std::string* id = &job.view.id;
      (void)co_await runtime::spawn_blocking(rt_, [f, id] { return discard_stem_staging(*f, *id); });
      co_await mark_stem_job_cancelled(job);
    } else {
      co_await fail_stem_job(job, driven.error(), source.folder);
    }
  }
  // Still set only when the job ended before the callee released it, for example on a failed poll.
  if (hold) {
    auto h = std::move(hold);
    co_await h->release();
  }
  co_return Out();
}

asio::awaitable<std::expected<void, std::string>> StemService::drive_stem_split_job(
    std::shared_ptr<StemSeparatorClient> client, StemJob& job, const StemSourceLocation& source,
    const ResolvedStemProvider& provider, std::unique_ptr<StemGpuHold>& hold) {
  using Out = std::expected<void, std::string>;
  // These pointers feed blocking tasks that are awaited here. job may be assigned again later, but
  // it remains the same object, so the id pointer stays valid.
  const fs::path* folder = &source.folder;
  const std::string* id = &job.view.id;
  auto staging =
      co_await runtime::spawn_blocking(rt_, [folder, id] { return prepare_stem_staging(*folder, *id); });
  if (!staging) co_return Out(std::unexpected(staging.error()));
  job.view.status = StemJobStatus::Running;
  job.view.progress = 0;
  job.view.stage = "decoding";
  job.view.updated_at = options_.hooks->now_unix_ms();
  co_await publish_stem_job(job, true);

  StemSplitRequestV2 request;
  request.job_id = job.view.id;
  request.audio_path = source.audio_path.string();
  request.source_sha256 = job.source_sha256;
  request.staging_dir = staging->string();
  request.backend = job.view.backend;
  auto started = co_await client->stem_client_start(std::move(request));
  if (!started) co_return Out(std::unexpected(started.error()));

  std::optional<processor_api::TransformJobStateV2> done;
  bool cancelled = false;
  for (;;) {
    // A cancel, an update of this separator and a stop of the service all tell the client to stop
    // and end the job as cancelled.
    if (stem_cancel_requested(job.view.id) || stem_separator_updating(job.view.provider_id) ||
        stopped()) {
      (void)co_await client->stem_client_cancel(job.view.id);
      cancelled = true;
      break;
    }
    auto polled = co_await client->stem_client_poll(job.view.id);
    if (!polled) co_return Out(std::unexpected(polled.error()));
    using S = processor_api::TransformJobStateV2::Status;
    if (polled->status == S::Queued || polled->status == S::Running) {
      // Capped at 0.95 to leave room for the steps after separation: a reported 0.99 shows as
      // 0.95, verifying shows 0.96 and done 1.0.
      job.view.progress = std::min(polled->progress, 0.95);
      // A missing or empty value keeps the last one known, so the view does not lose it between
      // polls.
      if (polled->stage && !polled->stage->empty()) job.view.stage = polled->stage;
      if (polled->backend && !polled->backend->empty()) job.view.running_on = polled->backend;
      if (polled->notice && !polled->notice->empty()) job.view.notice = polled->notice;
      job.view.updated_at = options_.hooks->now_unix_ms();
      co_await publish_stem_job(job, false);
      co_await options_.hooks->stem_sleep(kPollWaitMs);
      continue;
    }
    if (polled->status == S::Cancelled) {
      cancelled = true;
      break;
    }
    if (polled->status == S::Error) co_return Out(std::unexpected(polled->message));
    done = std::move(*polled);
    break;
  }
  if (hold) {
    // Released before the hashing and promotion below, so other GPU work need not wait for them.
    // After the move hold is null, and run_one does not release it twice.
    auto h = std::move(hold);
    co_await h->release();
  }
  if (auto a = find_active_stem_job(job.view.track_id); a && a->view.id == job.view.id) job = *a;
  if (cancelled) {
    (void)co_await runtime::spawn_blocking(rt_, [folder, id] { return discard_stem_staging(*folder, *id); });
    co_await mark_stem_job_cancelled(job);
    co_return Out();
  }
  job.view.stage = "verifying";
  job.view.progress = 0.96;
  if (done->backend && !done->backend->empty()) job.view.running_on = done->backend;
  job.view.updated_at = options_.hooks->now_unix_ms();
  co_await publish_stem_job(job, false);

  auto again = co_await options_.hooks->stem_file_sha256(source.audio_path);
  if (!again) co_return Out(std::unexpected(again.error()));
  // Stems made from audio that was replaced meanwhile would not match the track. The error goes
  // back to run_one, which discards the staging folder.
  if (*again != job.source_sha256)
    co_return Out(std::unexpected(std::string("The track audio changed during separation.")));

  PromotionInput in;
  in.track_folder = source.folder;
  in.track_id = job.view.track_id;
  in.job_id = job.view.id;
  in.source_sha256 = job.source_sha256;
  in.outputs = done->outputs;
  in.compute_ms = done->metrics.compute_ms;
  in.residual_db = done->metrics.residual_db;
  in.provider_id = provider.id;
  in.provider_name = provider.name;
  in.provider_version = provider.version;
  in.model = provider.model;
  // The final answer comes first, then the backend last seen while polling, then "unknown".
  in.backend = done->backend && !done->backend->empty()
                   ? *done->backend
                   : (job.view.running_on ? *job.view.running_on : std::string("unknown"));
  in.notice = done->notice;
  in.track_duration_sec = source.duration_sec;
  in.track_sample_rate_hz = source.sample_rate_hz;
  in.fault_point = options_.promotion_fault_point;
  in.created_at = options_.hooks->now_unix_ms();
  auto record = co_await promote_staged_stems(rt_, options_.hooks, std::move(in));
  if (!record) co_return Out(std::unexpected(record.error()));

  // Set only once promotion has succeeded, so a job shown as done has its set in place.
  job.view.status = StemJobStatus::Done;
  job.view.progress = 1.0;
  job.view.stage = "done";
  job.view.updated_at = options_.hooks->now_unix_ms();
  co_await publish_stem_job(job, true);
  if (options_.promotion_fault_point) options_.promotion_fault_point("done-saved");
  // Told last, when the job is already published as done.
  options_.hooks->stem_set_promoted(*record);
  co_return Out();
}

}  // namespace vorel::stems
