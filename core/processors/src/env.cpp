/*
 * Gives the processor host its access to the surrounding system: provider lookup, track media, job
 * clients, clock, timers, file hashing and new ids. An id is tried against the built-in providers
 * first and the installed plugins second. Reading manifests and hashing files go through the
 * runtime and are awaited, so the calling coroutine is suspended meanwhile. The handles are
 * optional: without a bridge or a plugin lookup, the calls that need them give an empty result, or
 * true for readiness.
 */
#include "vorel/processors/env.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "vorel/processors/builtin/runner.hpp"
#include "vorel/processors/settings.hpp"
#include "vorel/processors/sidecar_client.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/storage/hash_async.hpp"
#include "vorel/storage/random.hpp"

namespace vorel::processors {

namespace asio = boost::asio;

namespace {

class StandardProcessorEnv final : public ProcessorEnv {
 public:
  StandardProcessorEnv(runtime::Runtime& rt, StandardEnvHandles h) : rt_(rt), h_(std::move(h)) {}

  // A built-in id hides an installed plugin with the same id, because the plugins are read only
  // when the built-in lookup finds nothing.
  asio::awaitable<std::optional<ProcessorProviderInfo>> describe_provider(std::string id) override {
    if (auto builtin = provider_info_from_builtin(id)) co_return builtin;
    auto m = co_await installed_manifest(std::move(id));
    if (!m) co_return std::nullopt;
    co_return provider_info_from_plugin(*m);
  }

  asio::awaitable<std::optional<TrackMedia>> resolve_track_media(std::string track_id) override {
    // Without a bridge a track counts as missing: enqueue_track_analysis then stores nothing, and
    // run_processor_job cancels the job.
    if (!h_.bridge) co_return std::nullopt;
    co_return co_await h_.bridge->track_media(std::move(track_id));
  }

  // Makes a new client on each call. cancel_track_processor_jobs therefore cancels through another
  // object than the one that started the job, and the job id is what links the two.
  std::shared_ptr<ProcessorClient> client_for_provider(const std::string& id) override {
    if (provider_info_from_builtin(id)) {
      return std::make_shared<BuiltinProcessorClient>(rt_, id, kBuiltinTimeLimit, h_.builtin_jobs,
                                                      h_.detector);
    }
    return std::make_shared<SidecarProcessorClient>(
        id, h_.transports ? h_.transports(id) : nullptr);
  }

  asio::awaitable<bool> is_ready() override {
    // Must be true without a bridge, or processor_scheduler_task would keep putting off its pass.
    if (!h_.bridge) co_return true;
    co_return co_await h_.bridge->is_ready();
  }

  std::int64_t now_unix_ms() override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A system clock set before 1970 gives a negative count, so -5 becomes 0.
    return ms < 0 ? 0 : ms;
  }

  asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::awaitable<std::expected<std::string, ProcessorError>> sha256_file(
      std::string path) override {
    auto digest = co_await storage::sha256_file_async(rt_, path);
    if (!digest) co_return std::unexpected(ProcessorError::file_system(digest.error().text()));
    co_return std::move(digest->hex);
  }

  std::string new_job_id() override { return storage::random_uuid_v4(); }

  asio::awaitable<std::vector<sdk::PluginManifest>> installed_manifests() override {
    std::vector<sdk::PluginManifest> out;
    if (!h_.plugins) co_return out;
    auto plugins = h_.plugins;
    // Capturing by reference works because the coroutine frame, which holds plugins, stays alive
    // until the awaited call ends.
    out = co_await runtime::spawn_blocking(rt_, [&] {
      std::vector<sdk::PluginManifest> found;
      for (const InstalledPluginLookup::Entry& e : plugins->list()) {
        if (!e.active_version || e.active_version->empty()) continue;
        if (auto m = plugins->manifest(e.id, *e.active_version)) found.push_back(std::move(*m));
      }
      return found;
    });
    co_return out;
  }

  asio::awaitable<std::optional<sdk::PluginManifest>> installed_manifest(std::string id) override {
    if (!h_.plugins) co_return std::nullopt;
    auto plugins = h_.plugins;
    co_return co_await runtime::spawn_blocking(
        rt_, [&]() -> std::optional<sdk::PluginManifest> {
          // The first entry with this id decides: if it has no active version, the answer is empty
          // and the search stops.
          for (const InstalledPluginLookup::Entry& e : plugins->list()) {
            if (e.id != id) continue;
            if (!e.active_version || e.active_version->empty()) return std::nullopt;
            return plugins->manifest(e.id, *e.active_version);
          }
          return std::nullopt;
        });
  }

 private:
  // Held by reference, so the runtime has to outlive this object.
  runtime::Runtime& rt_;
  StandardEnvHandles h_;
};

}  // namespace

std::shared_ptr<ProcessorEnv> make_standard_processor_env(runtime::Runtime& rt,
                                                          StandardEnvHandles handles) {
  return std::make_shared<StandardProcessorEnv>(rt, std::move(handles));
}

}  // namespace vorel::processors
