/*
 * Connects training jobs to the rest of the core. `install_training_host` builds the job store,
 * the pipeline context, the trainings client and the upload context, hands the job service its
 * callbacks, and publishes one `BlockingTrainingService` through the library wiring. Verbs enter
 * at that service's `call` and run on the blocking pool, apart from community name reservations
 * and upload retries, which go on as coroutines. A folder scan recovers its parts from the
 * published service, so it fails until the installation has run. Jobs and scans share one pipeline
 * context, and with it the store and the sidecar callbacks.
 */
#include "vorel/host/training_host.hpp"


#include <chrono>
#include <future>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "vorel/adapters/import.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/hardware/free_disk.hpp"
#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/nvidia.hpp"
#include "vorel/hardware/perf.hpp"
#include "vorel/hardware/preflight.hpp"
#include "vorel/hardware/probe.hpp"
#include "vorel/host/boot_channels.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/host/plugin_roots.hpp"
#include "vorel/host/queue_host.hpp"
#include "vorel/host/training_upload_host.hpp"
#include "vorel/queue/service.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/storage/data_dir.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/sidecar/coordinator.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/random.hpp"
#include "vorel/host/training_seams.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/http_client.hpp"
#include "vorel/training/pipeline.hpp"
#include "vorel/training/reservation.hpp"
#include "vorel/training/service.hpp"
#include "vorel/trust/install_id.hpp"

namespace vorel::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using training::TrainingJobRecord;
using training::TrainingPipelineContext;

// Declared ahead because `BlockingTrainingService` keeps a shared pointer to it, while the
// definition uses types that come further down.
struct ScanParts;

class CoreTrainingHost final : public TrainingHost {
 public:
  // `install_ids_` takes its path from the member `parts_`, because the parameter has been moved
  // from by then. This relies on `parts_` being declared before `install_ids_`.
  CoreTrainingHost(runtime::Runtime& rt, CoreTrainingHostParts parts)
      : rt_(rt), parts_(std::move(parts)), install_ids_(parts_.data_dir / "install-id") {}

  // A failed lookup is not passed on: the pack then counts as not installed, and the last field is
  // true just for a build that is not packaged.
  TrainingPackState training_pack_state() const override {
    auto state = host::training_pack_state(parts_.identity, storage::data_dir_config_from_env(parts_.data_dir));
    if (state) return *state;
    return TrainingPackState{false, std::nullopt, !parts_.identity.packaged};
  }
  fs::path training_data_dir() const override { return host::training_data_dir(parts_.data_dir); }

  asio::awaitable<std::optional<double>> gpu_memory_total_mb() override {
    // Without a prober or its environment the answer is "unknown", which the preflight can tell
    // apart from a card with zero memory.
    if (!parts_.prober || !parts_.prober->env) co_return std::nullopt;
    auto env = parts_.prober->env;
    auto query = hardware::query_nvidia_total_memory(*env);
    co_return co_await std::move(query);
  }
  asio::awaitable<std::optional<std::uint64_t>> training_disk_free_bytes() override {
    // The training folder may not exist yet: its parent, the data folder, is probed.
    fs::path probe = training_data_dir();
    if (probe.has_parent_path()) probe = probe.parent_path();
    // The disk query runs on a blocking worker so that it does not hold up a runtime thread; the
    // path is captured by copy.
    auto task = runtime::spawn_blocking(rt_, [probe] { return hardware::free_disk_bytes(probe.string()); });
    co_return co_await std::move(task);
  }
  // Leans towards "busy" when the state is unclear. A missing queue or one that cannot start gives
  // false, but a null service or a failed snapshot gives true, as does an active or a pending
  // entry.
  asio::awaitable<bool> generation_queue_busy() override {
    if (!parts_.queue) co_return false;
    auto starting = parts_.queue->lazy_start();
    auto service = co_await std::move(starting);
    // A queue that cannot start runs no take.
    if (!service) co_return false;
    if (!*service) co_return true;
    auto snapping = (*service)->snapshot();
    auto snapshot = co_await std::move(snapping);
    if (!snapshot) co_return true;
    if (snapshot->active_id) co_return true;
    for (const auto& e : snapshot->entries)
      if (e.status == contract::QueueEntryStatus::Pending) co_return true;
    co_return false;
  }
  bool trainings_service_configured() const override {
    return training::trainings_service_base(storage::endpoint_settings_from_env()).has_value();
  }
  // A failure is logged and turned into an empty string, so callers must expect an empty id and
  // get no error value.
  std::string training_install_id() override {
    auto id = install_ids_.load_or_create();
    if (id) return std::move(*id);
    storage::log_error("vorel_core::training", "install id could not be saved", {{"error", id.error().text()}});
    return {};
  }
  std::string app_version() const override { return parts_.identity.version; }
  std::uint32_t trainer_thread_count() const override {
    // At least one core is assumed, so a host that reports zero still yields a valid request. The
    // result is capped before it is narrowed to 32 bits.
    const auto n = hardware::perf_thread_counts(std::max<std::size_t>(hardware::host_logical_cores(), 1)).balanced;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 4294967295u));
  }
  void publish_training_progress(const training::TrainingProgressEvent& event) override {
    (void)parts_.events.publish("training:progress", training::training_progress_to_json(event));
  }
  // Sends the whole list each time, not the changes since the last event.
  void publish_training_jobs(const std::vector<contract::TrainingJobView>& jobs) override {
    json::Array list;
    for (const auto& v : jobs) list.push_back(json::to_value(v));
    (void)parts_.events.publish("training:jobs", json::Value(std::move(list)));
  }
  void report_training_error(std::string_view message, std::string_view error) override {
    storage::log_error("vorel_core::training", message, {{"error", std::string(error)}});
  }

 private:
  // Not owned: the runtime must outlive this host and the coroutines it has started.
  runtime::Runtime& rt_;
  const CoreTrainingHostParts parts_;
  trust::InstallIdSource install_ids_;
};

// What a community reservation needs of the host: the trainings client and
// who is asking.
struct CommunityParts {
  training::TrainingsRequester trainings;
  std::shared_ptr<TrainingHost> host;

  // Loading the install id may create and save it, so `call` runs this on the blocking pool.
  training::ReservationIdentity identity() const { return {host->training_install_id(), host->app_version()}; }
};

// Turns the synchronous job service into an awaitable one. The scan, community and upload parts
// may be null: without them reservations and retries fall through to the job service like other
// verbs, and folder scans are refused.
class BlockingTrainingService final : public TrainingService {
 public:
  BlockingTrainingService(runtime::Runtime& rt, std::shared_ptr<training::TrainingJobService> jobs,
                          std::shared_ptr<ScanParts> scan = nullptr,
                          std::shared_ptr<const CommunityParts> community = nullptr,
                          std::shared_ptr<training::UploadContext> upload = nullptr)
      : rt_(rt),
        jobs_(std::move(jobs)),
        scan_(std::move(scan)),
        community_(std::move(community)),
        upload_(std::move(upload)) {}

  boost::asio::awaitable<server::VerbResult> call(std::string verb, json::Array args) override {
    // Community mode is asked at each call, since it can change with the endpoint settings. `args`
    // is moved from just inside a branch that returns, so it is still whole for the dispatch at
    // the end.
    if (verb == "training:reserveName" && community_ && jobs_->community_mode()) {
      // Two steps: the identity is read on a blocking worker, then the reservation itself runs as
      // a coroutine on the runtime.
      auto reading = runtime::spawn_blocking(rt_, [c = community_] { return c->identity(); });
      training::ReservationIdentity who = co_await std::move(reading);
      auto reserving =
          training::reserve_community_training_name(*jobs_, community_->trainings, std::move(who), std::move(args));
      co_return co_await std::move(reserving);
    }
    // The retry waits for the whole upload flow on the runtime, not on a
    // blocking worker.
    if (verb == "training:retryUpload" && upload_) {
      // A missing argument is converted from a default JSON value, so the retry gets some id
      // string and no index is read past the end.
      auto retry = training::retry_public_upload(upload_, json::js_string_of_value(args.empty() ? json::Value() : args[0]));
      co_return co_await std::move(retry);
    }
    // The task owns its verb and arguments and shares the job service, so the worker does not
    // reach back into this object.
    auto task = runtime::spawn_blocking(
        rt_, [jobs = jobs_, verb = std::move(verb), args = std::move(args)] {
          return jobs->call(verb, args);
        });
    co_return co_await std::move(task);
  }
  const std::shared_ptr<training::TrainingJobService>& jobs() const { return jobs_; }
  const std::shared_ptr<ScanParts>& scan() const { return scan_; }

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<training::TrainingJobService> jobs_;
  std::shared_ptr<ScanParts> scan_;
  std::shared_ptr<const CommunityParts> community_;
  std::shared_ptr<training::UploadContext> upload_;
};

// Wall-clock milliseconds since the Unix epoch. The value can jump when the system clock is set,
// so it suits timestamps and not the measuring of intervals.
std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the coordinator's training permit and returns the step that gives it back, so the caller
// must keep the step and run it when the training ends.
asio::awaitable<std::expected<TrainingPipelineContext::Step, std::string>> acquire_hold(
    std::shared_ptr<sidecar::SidecarCoordinator> coordinator) {
  // With no coordinator there is nothing to hold: the result is a success with a default `Step`,
  // and training goes on without a permit.
  if (!coordinator) co_return TrainingPipelineContext::Step();
  auto acquire = coordinator->acquire_training_permit();
  auto permit = co_await std::move(acquire);
  if (!permit) co_return std::unexpected(permit.error().text());
  std::shared_ptr<sidecar::CoordinatorPermit> held = *permit;
  // The captures keep the coordinator and the permit alive. They live in the closure and not in
  // the coroutine's frame, so the `Step` must itself stay alive until the awaitable it returned
  // has finished.
  co_return TrainingPipelineContext::Step([coordinator, held]() -> asio::awaitable<void> {
    auto releasing = coordinator->release_coordinator_permit(held);
    auto released = co_await std::move(releasing);
    (void)released;
  });
}

// One adapter per artifact; the first failure stops the rest.
asio::awaitable<std::expected<void, std::string>> register_private(runtime::Runtime& rt, fs::path adapters_root,
                                                                   TrainingJobRecord job) {
  // The clock is read once for the whole job. Installs run one after the other, and those already
  // done are not undone here when a later one fails.
  for (auto& request : training::build_private_import_requests(job, unix_ms())) {
    auto install = adapters::install_trained_adapter(rt, adapters_root, request.file, request.details,
                                                     request.imported_at);
    auto installed = co_await std::move(install);
    if (!installed) co_return std::unexpected(installed.error());
  }
  co_return std::expected<void, std::string>();
}

// Fills the callbacks through which the pipeline reaches the host. `start_public_upload` is not
// among them: `install_training_host` adds it once the upload context exists. `rt` is captured by
// reference and must outlive the context.
std::shared_ptr<TrainingPipelineContext> pipeline_context(CoreHost& host, runtime::Runtime& rt,
                                                          std::shared_ptr<training::TrainingStore> store,
                                                          std::shared_ptr<TrainingHost> th,
                                                          const TrainingHostOptions& options) {
  auto ctx = std::make_shared<TrainingPipelineContext>();
  ctx->store = std::move(store);
  ctx->poll_interval_ms = options.poll_interval_ms;
  // The coordinator is copied at this point, so one assigned to the host later is not seen by the
  // pipeline.
  ctx->acquire_training_hold = [coordinator = host.coordinator] { return acquire_hold(coordinator); };
  auto sidecars = std::make_shared<TrainingSidecarHost>(host.sidecars);
  ctx->start_training_sidecar = [sidecars] { return sidecars->start_training_sidecar(); };
  ctx->stop_training_sidecar = [sidecars] { return sidecars->stop_training_sidecar(); };
  // Makes a client at each call, with the settings as they were copied when the context was built.
  ctx->training_sidecar_client = [sidecars, settings = options.sidecar] {
    return training::TrainingSidecarClient::over(sidecars->training_sidecar_client(), settings);
  };
  ctx->training_thread_count = [th] { return th->trainer_thread_count(); };
  ctx->publish_training_progress = [th](const training::TrainingProgressEvent& e) {
    th->publish_training_progress(e);
  };
  ctx->sha256_file = [](const fs::path& p) -> std::expected<storage::FileDigest, std::string> {
    auto d = storage::sha256_file(p);
    if (!d) return std::unexpected(d.error().text());
    return std::move(*d);
  };
  // The adapters root is resolved once, here, and reused for later registrations.
  ctx->register_private_training = [&rt, root = adapters::resolve_adapters_root(host.options.data_dir)](
                                       TrainingJobRecord job) { return register_private(rt, root, std::move(job)); };
  ctx->run_blocking = [&rt](std::function<void()> f) -> asio::awaitable<void> {
    auto work = runtime::spawn_blocking(rt, std::move(f));
    co_await std::move(work);
  };
  return ctx;
}

// A probe's answer, or the fallback when its task ended without one (the
// runtime stopping under it).
template <class T>
T settled(std::future<T>& answer, T fallback) {
  try {
    // Blocks until the coroutine has ended and rethrows what it threw. Calling this on a thread
    // the executor needs could keep that coroutine from finishing.
    return answer.get();
  } catch (...) {
    return fallback;
  }
}

// The machine facts of the preflight, asked of the host from the blocking pool.
struct PreflightProbe {
  // The methods below block on work done by the runtime, so they belong on a blocking worker and
  // not on a runtime thread.
  runtime::Runtime& rt;
  std::shared_ptr<TrainingHost> host;

  std::optional<double> gpu_memory_total_mb() const {
    // Two layers are folded into one: a wait that failed and a host that does not know its memory
    // both come out as `nullopt`.
    auto mb = runtime::block_on(rt, host->gpu_memory_total_mb());
    return mb ? *mb : std::nullopt;
  }
  // The three probes run together on the runtime; this thread waits for all.
  hardware::TrainingPreflightReport report(std::optional<std::uint64_t> tracks) const {
    // The coroutines use `host` through a plain object pointer. This probe keeps it alive, and all
    // three futures are waited for before the report returns.
    auto gpu = asio::co_spawn(rt.executor(), host->gpu_memory_total_mb(), asio::use_future);
    auto free = asio::co_spawn(rt.executor(), host->training_disk_free_bytes(), asio::use_future);
    auto busy = asio::co_spawn(rt.executor(), host->generation_queue_busy(), asio::use_future);
    hardware::PreflightFacts facts;
    // NaN, infinite and negative readings have no unsigned value and leave the fact at its
    // default. The fraction is dropped: 8191.75 becomes 8191.
    if (auto mb = settled(gpu, std::optional<double>()); mb && std::isfinite(*mb) && *mb >= 0)
      facts.gpu_memory_mb = static_cast<std::uint64_t>(*mb);
    facts.free_bytes = settled(free, std::optional<std::uint64_t>());
    // A lost answer counts as busy, in line with how `generation_queue_busy` treats a failed
    // snapshot.
    facts.queue_busy = settled(busy, true);
    // Capped, not wrapped: 5000000000 tracks become 4294967295, where a bare cast would give
    // 705032704.
    if (tracks) facts.track_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*tracks, 4294967295u));
    facts.pack_installed = host->training_pack_state().installed;
    return hardware::training_gpu_verdict(facts, static_cast<std::uint64_t>(unix_ms()));
  }
};

json::Value preflight_to_json(const hardware::TrainingPreflightReport& r) {
  // Both tables are indexed by the enum's numeric value. Their order must follow the enum
  // declarations, and a new enumerator needs its string here, or the lookup reads past the end.
  static constexpr const char* ids[] = {"gpu", "disk", "queue", "pack"};
  static constexpr const char* statuses[] = {"pass", "warn", "fail"};
  json::Array rows;
  for (const auto& row : r.rows) {
    json::Object o;
    o.push_back("id", json::Value(std::string(ids[static_cast<int>(row.id)])));
    o.push_back("label", json::Value(row.label));
    o.push_back("status", json::Value(std::string(statuses[static_cast<int>(row.status)])));
    o.push_back("detail", json::Value(row.detail));
    rows.push_back(json::Value(std::move(o)));
  }
  json::Object out;
  out.push_back("rows", json::Value(std::move(rows)));
  out.push_back("ok", json::Value(r.ok));
  out.push_back("generatedAt", json::Value(r.generated_at));
  return json::Value(std::move(out));
}

// What the folder scan borrows of the training service.
struct ScanParts {
  runtime::Runtime& rt;
  std::shared_ptr<const TrainingPipelineContext> ctx;
  std::shared_ptr<PreflightProbe> probe;
  std::shared_ptr<training::TrainingJobService> jobs;
  fs::path training_dir;
};

// Starts the sidecar, runs a "scan" stage in a fresh probe folder, cleans up, and then registers
// the folder under a token. The stage's result is looked at after the cleanup, so a failed scan
// also loses its probe folder and can stop the sidecar.
asio::awaitable<std::expected<json::Value, std::string>> scan_folder(std::shared_ptr<ScanParts> p,
                                                                     std::string folder) {
  const TrainingPipelineContext& ctx = *p->ctx;
  {
    auto start = ctx.start_training_sidecar();
    auto started = co_await std::move(start);
    if (!started) co_return std::unexpected(started.error());
  }
  // A random name gives each scan its own folder, so two scans do not write into one another's
  // files.
  const fs::path probe_dir = p->training_dir / ("probe-" + storage::random_uuid_v4());
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the task has been awaited.
  auto making = runtime::spawn_blocking(p->rt, [&]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::create_directories(p->training_dir, ec);
    // `create_directory` returns false with no error when the folder already exists. That case is
    // made an error, so the later `remove_all` cannot delete a folder this scan did not create.
    if (!ec && !fs::create_directory(probe_dir, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    if (ec) return std::unexpected(ec.message());
    return {};
  });
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(made.error());
  training::StageRunOptions options;
  options.poll_interval_ms = ctx.poll_interval_ms;
  auto client = ctx.training_sidecar_client();
  // The stage gets a UUID of its own, so its id does not match the name of the probe folder.
  auto run = client->run_stage("scan", "probe-" + storage::random_uuid_v4(),
                               training::build_training_scan_input(folder, probe_dir), std::move(options));
  auto output = co_await std::move(run);
  auto removing = runtime::spawn_blocking(p->rt, [&] {
    std::error_code ec;
    // The error code is dropped: a folder that cannot be removed does not fail the scan.
    fs::remove_all(probe_dir, ec);
  });
  co_await std::move(removing);
  // A running training keeps using the sidecar.
  if (!ctx.store->active_job()) {
    auto stop = ctx.stop_training_sidecar();
    co_await std::move(stop);
  }
  if (!output) co_return std::unexpected(training::fmt_training_error(output.error()));
  const std::string token = storage::random_uuid_v4();
  const std::uint64_t tracks = training::scanned_track_count(*output);
  // Stored before the token is returned, so the selection can already be found when the caller
  // sends the token back.
  p->jobs->put_folder_selection(token, training::FolderSelection{folder, tracks});
  auto probe = p->probe;
  // Both probe calls block on the runtime, which is why they run on a worker. The GPU is asked
  // twice, once inside the report and once for the separate memory value.
  auto gathering = runtime::spawn_blocking(p->rt, [probe, tracks] {
    return std::make_pair(preflight_to_json(probe->report(tracks)), probe->gpu_memory_total_mb());
  });
  auto facts = co_await std::move(gathering);
  co_return training::training_scan_result(token, folder, *output, std::move(facts.first), facts.second);
}

}  // namespace

// The coroutine does not run until it is awaited, so `library` must still exist then. It is not
// used after the first suspension.
asio::awaitable<std::expected<json::Value, std::string>> scan_training_folder(const LibraryWiring& library,
                                                                             std::string folder) {
  auto service = library.training ? library.training->get() : nullptr;
  auto blocking = std::dynamic_pointer_cast<BlockingTrainingService>(service);
  // One message covers a missing slot, an unset service, another implementation and a service
  // built without scan parts.
  if (!blocking || !blocking->scan()) co_return std::unexpected(std::string("training is not initialized"));
  auto scan = scan_folder(blocking->scan(), std::move(folder));
  co_return co_await std::move(scan);
}

// Holds `jobs.json` and the temporary probe folders of scans.
std::filesystem::path training_data_dir(const std::filesystem::path& data_dir) {
  return data_dir / "training";
}

// Passes the job service alone, so the result has no scan, community or upload parts and sends
// every verb to `jobs`.
std::shared_ptr<TrainingService> blocking_training_service(
    runtime::Runtime& rt, std::shared_ptr<training::TrainingJobService> jobs) {
  return std::make_shared<BlockingTrainingService>(rt, std::move(jobs));
}

// Null when no service is set or when it is not the blocking implementation, so callers must check
// the result.
std::shared_ptr<training::TrainingJobService> training_jobs_of(const LibraryWiring& library) {
  auto service = library.training ? library.training->get() : nullptr;
  auto blocking = std::dynamic_pointer_cast<BlockingTrainingService>(service);
  return blocking ? blocking->jobs() : nullptr;
}

std::shared_ptr<TrainingHost> new_core_training_host(runtime::Runtime& rt, CoreTrainingHostParts parts) {
  return std::make_shared<CoreTrainingHost>(rt, std::move(parts));
}

// Builds from the inside out: store, context, clients, seams, job service, and last the published
// service. `rt` is captured by reference in long-lived callbacks and must outlive them.
void install_training_host(CoreHost& host, runtime::Runtime& rt, const LibraryWiring& library,
                           const server::EventBus& events, const TrainingHostOptions& options) {
  auto th = new_core_training_host(
      rt, CoreTrainingHostParts{host.options.data_dir, host.options.identity, host.hardware, host.queue, events});
  const fs::path dir = th->training_data_dir();
  auto documents = std::make_shared<training::FileTrainingDocumentStore>(
      dir / "jobs.json", options.files ? options.files : training::real_training_files());
  // The callback shares ownership of the training host, so job lists can be published for as long
  // as the store lives.
  auto store = std::make_shared<training::TrainingStore>(
      documents, unix_ms, [th](std::vector<contract::TrainingJobView> views) { th->publish_training_jobs(views); });
  auto ctx = pipeline_context(host, rt, store, th, options);
  // One trainings client for the reservations and the uploads.
  std::shared_ptr<storage::HttpTransport> transport;
  if (auto built = storage::build_http_clients(rt.executor()))
    transport = *built;
  else
    storage::log_error("vorel_core::training", "training HTTP client could not be built",
                       {{"error", built.error().text()}});
  training::TrainingsClientSettings client_settings = options.trainings;
  client_settings.endpoints = storage::endpoint_settings_from_env();
  // The requester needs some transport, so `NoHttpClient` takes the place of one that could not be
  // built. The upload context below is given the plain `transport`, which is null in that case.
  auto trainings = training::new_trainings_requester(
      transport ? transport : std::static_pointer_cast<storage::HttpTransport>(std::make_shared<NoHttpClient>()),
      std::move(client_settings));
  auto upload = new_host_upload_context(rt, store, trainings, transport, th, host.options.data_dir,
                                        options.upload_poll_interval_ms);
  // Set after `pipeline_context` returns because the upload context needs the store and the
  // trainings client first. The call hands the upload to the runtime and does not wait for it.
  ctx->start_public_upload = [&rt, upload](std::string id) {
    training::spawn_labelled_training_task(rt.executor(), upload, std::move(id), training::kUploadFlowFailedLabel);
  };
  // Stored here and not run, so unfinished uploads wait until the host carries out this step.
  host.steps.resume_training_uploads = [&rt, upload, th] { return resume_training_uploads(rt, upload, th); };

  training::TrainingServiceSeams seams;
  seams.training_dir = dir;
  seams.clock = unix_ms;
  // Lists the library anew at each call, so names of adapters added since the installation are
  // included.
  seams.library_adapter_names =
      [root = adapters::resolve_adapters_root(host.options.data_dir)]()
      -> std::expected<std::vector<std::string>, std::string> {
    auto listed = adapters::list_library_adapters(adapters::new_adapter_library(root));
    if (!listed) return std::unexpected(listed.error().text());
    std::vector<std::string> names;
    for (const auto& a : *listed) names.push_back(a.details.display_name);
    return names;
  };
  // Community mode follows the endpoint settings at each call.
  seams.trainings_service_configured = [th] { return th->trainings_service_configured(); };
  // Returns at once. The detached coroutine shares `ctx` and the cancel flag, so a holder of the
  // same flag can still signal the run, but its end is not reported here.
  seams.run_job = [&rt, ctx](std::string id, std::shared_ptr<std::atomic<bool>> cancel) {
    asio::co_spawn(rt.executor(), training::run_training_job(std::move(id), ctx, std::move(cancel)),
                   asio::detached);
  };
  auto probe = std::make_shared<PreflightProbe>(PreflightProbe{rt, th});
  // Gathers a fresh report for each check and does not reuse an earlier one, so the answer follows
  // the machine's present state.
  seams.preflight_ok = [probe](std::optional<std::uint64_t> tracks) { return probe->report(tracks).ok; };
  seams.preflight_report = [probe] { return preflight_to_json(probe->report(std::nullopt)); };
  seams.gpu_memory_total_mb = [probe] { return probe->gpu_memory_total_mb(); };
  // The seams are moved away here, so every callback has to be set above this line.
  auto jobs = std::make_shared<training::TrainingJobService>(store, std::move(seams));
  // A load failure is a warning and the service is still installed. The job list is published just
  // after a successful load.
  if (auto loaded = store->ensure_loaded(); !loaded)
    storage::log_warn("vorel_core::training", "training jobs could not be loaded", {{"error", loaded.error()}});
  else
    store->publish();
  auto scan = std::make_shared<ScanParts>(ScanParts{rt, ctx, probe, jobs, dir});
  auto community = std::make_shared<CommunityParts>();
  community->trainings = std::move(trainings);
  community->host = th;
  // Done last, so that whoever fetches the service finds it fully wired. `library.training` must
  // not be null: unlike the lookups above, this line does not check it.
  library.training->set(std::make_shared<BlockingTrainingService>(rt, jobs, std::move(scan), std::move(community),
                                                                  std::move(upload)));
  host.training_service_set = true;
}

}  // namespace vorel::host
