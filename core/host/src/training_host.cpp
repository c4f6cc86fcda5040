#include "vorel/host/training_host.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "vorel/adapters/import.hpp"
#include "vorel/adapters/library.hpp"
#include "vorel/hardware/host_env.hpp"
#include "vorel/hardware/perf.hpp"
#include "vorel/host/boot_channels.hpp"
#include "vorel/host/core_host.hpp"
#include "vorel/host/host_sidecars.hpp"
#include "vorel/host/library_host.hpp"
#include "vorel/json/codec.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/server/event_bus.hpp"
#include "vorel/sidecar/coordinator.hpp"
#include "vorel/storage/hash.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/training/pipeline.hpp"
#include "vorel/training/service.hpp"

namespace vorel::host {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using training::TrainingJobRecord;
using training::TrainingPipelineContext;

class BlockingTrainingService final : public TrainingService {
 public:
  BlockingTrainingService(runtime::Runtime& rt, std::shared_ptr<training::TrainingJobService> jobs)
      : rt_(rt), jobs_(std::move(jobs)) {}

  boost::asio::awaitable<server::VerbResult> call(std::string verb, json::Array args) override {
    auto task = runtime::spawn_blocking(
        rt_, [jobs = jobs_, verb = std::move(verb), args = std::move(args)] {
          return jobs->call(verb, args);
        });
    co_return co_await std::move(task);
  }
  const std::shared_ptr<training::TrainingJobService>& jobs() const { return jobs_; }

 private:
  runtime::Runtime& rt_;
  std::shared_ptr<training::TrainingJobService> jobs_;
};

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<std::expected<TrainingPipelineContext::Step, std::string>> acquire_hold(
    std::shared_ptr<sidecar::SidecarCoordinator> coordinator) {
  if (!coordinator) co_return TrainingPipelineContext::Step();
  auto acquire = coordinator->acquire_training_permit();
  auto permit = co_await std::move(acquire);
  if (!permit) co_return std::unexpected(permit.error().text());
  std::shared_ptr<sidecar::CoordinatorPermit> held = *permit;
  co_return TrainingPipelineContext::Step([coordinator, held]() -> asio::awaitable<void> {
    auto released = co_await coordinator->release_coordinator_permit(held);
    (void)released;
  });
}

// One adapter per artifact; the first failure stops the rest.
asio::awaitable<std::expected<void, std::string>> register_private(runtime::Runtime& rt, fs::path adapters_root,
                                                                   TrainingJobRecord job) {
  for (auto& request : training::build_private_import_requests(job, unix_ms())) {
    auto install = adapters::install_trained_adapter(rt, adapters_root, request.file, request.details,
                                                     request.imported_at);
    auto installed = co_await std::move(install);
    if (!installed) co_return std::unexpected(installed.error());
  }
  co_return std::expected<void, std::string>();
}

std::shared_ptr<TrainingPipelineContext> pipeline_context(CoreHost& host, runtime::Runtime& rt,
                                                          std::shared_ptr<training::TrainingStore> store,
                                                          const server::EventBus& events,
                                                          const TrainingHostOptions& options) {
  auto ctx = std::make_shared<TrainingPipelineContext>();
  ctx->store = std::move(store);
  ctx->poll_interval_ms = options.poll_interval_ms;
  ctx->acquire_training_hold = [coordinator = host.coordinator] { return acquire_hold(coordinator); };
  auto sidecars = std::make_shared<TrainingSidecarHost>(host.sidecars);
  ctx->start_training_sidecar = [sidecars] { return sidecars->start_training_sidecar(); };
  ctx->stop_training_sidecar = [sidecars] { return sidecars->stop_training_sidecar(); };
  ctx->training_sidecar_client = [sidecars, settings = options.sidecar] {
    return training::TrainingSidecarClient::over(sidecars->training_sidecar_client(), settings);
  };
  // Training takes the balanced share of the processors whatever the
  // stored profile says: the profile is for generation.
  ctx->training_thread_count = [] {
    const auto n = hardware::perf_thread_counts(std::max<std::size_t>(hardware::host_logical_cores(), 1))
                       .balanced;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 4294967295u));
  };
  ctx->publish_training_progress = [events](const training::TrainingProgressEvent& e) {
    events.publish("training:progress", training::training_progress_to_json(e));
  };
  ctx->sha256_file = [](const fs::path& p) -> std::expected<storage::FileDigest, std::string> {
    auto d = storage::sha256_file(p);
    if (!d) return std::unexpected(d.error().text());
    return std::move(*d);
  };
  ctx->register_private_training = [&rt, root = adapters::resolve_adapters_root(host.options.data_dir)](
                                       TrainingJobRecord job) { return register_private(rt, root, std::move(job)); };
  ctx->run_blocking = [&rt](std::function<void()> f) -> asio::awaitable<void> {
    co_await runtime::spawn_blocking(rt, std::move(f));
  };
  return ctx;
}

}  // namespace

std::filesystem::path training_data_dir(const std::filesystem::path& data_dir) {
  return data_dir / "training";
}

std::shared_ptr<TrainingService> blocking_training_service(
    runtime::Runtime& rt, std::shared_ptr<training::TrainingJobService> jobs) {
  return std::make_shared<BlockingTrainingService>(rt, std::move(jobs));
}

std::shared_ptr<training::TrainingJobService> training_jobs_of(const LibraryWiring& library) {
  auto service = library.training ? library.training->get() : nullptr;
  auto blocking = std::dynamic_pointer_cast<BlockingTrainingService>(service);
  return blocking ? blocking->jobs() : nullptr;
}

void install_training_host(CoreHost& host, runtime::Runtime& rt, const LibraryWiring& library,
                           const server::EventBus& events, const TrainingHostOptions& options) {
  const fs::path dir = training_data_dir(host.options.data_dir);
  auto documents = std::make_shared<training::FileTrainingDocumentStore>(dir / "jobs.json");
  auto store = std::make_shared<training::TrainingStore>(
      documents, unix_ms, [events](std::vector<contract::TrainingJobView> views) {
        json::Array list;
        for (const auto& v : views) list.push_back(json::to_value(v));
        events.publish("training:jobs", json::Value(std::move(list)));
      });
  auto ctx = pipeline_context(host, rt, store, events, options);

  training::TrainingServiceSeams seams;
  seams.training_dir = dir;
  seams.clock = unix_ms;
  seams.library_adapter_names =
      [root = adapters::resolve_adapters_root(host.options.data_dir)]()
      -> std::expected<std::vector<std::string>, std::string> {
    auto listed = adapters::list_library_adapters(adapters::new_adapter_library(root));
    if (!listed) return std::unexpected(listed.error().text());
    std::vector<std::string> names;
    for (const auto& a : *listed) names.push_back(a.details.display_name);
    return names;
  };
  seams.run_job = [&rt, ctx](std::string id, std::shared_ptr<std::atomic<bool>> cancel) {
    asio::co_spawn(rt.executor(), training::run_training_job(std::move(id), ctx, std::move(cancel)),
                   asio::detached);
  };
  auto jobs = std::make_shared<training::TrainingJobService>(store, std::move(seams));
  if (auto loaded = store->ensure_loaded(); !loaded)
    storage::log_warn("vorel_core::training", "training jobs could not be loaded", {{"error", loaded.error()}});
  else
    store->publish();
  library.training->set(blocking_training_service(rt, jobs));
  host.training_service_set = true;
}

}  // namespace vorel::host
