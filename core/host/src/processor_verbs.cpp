// The processors:* verbs: thin handlers over the processor host in the
// library bridge's processor cell.

#include <cmath>

#include "vorel/host/processor_host.hpp"
#include "vorel/host/verb_boundary.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/processors/benchmark.hpp"
#include "vorel/processors/host.hpp"
#include "vorel/server/verb_args.hpp"

namespace vorel::host {

namespace asio = boost::asio;
namespace vp = vorel::processors;
namespace pa = vorel::processor_api;
using server::CallContext;
using server::VerbResult;

namespace {

// Gives null both when there is no bridge and when the cell is empty; no_host and host_promised
// tell those cases apart. The returned handle shares ownership, so a running call keeps its host
// even if the cell changes meanwhile.
std::shared_ptr<vp::ProcessorHost> host_of(const LibraryWiring& library) {
  if (!library.bridge) return nullptr;
  auto work = library.bridge->processors.get();
  return work ? work->processor_host() : nullptr;
}

// The host with its store loaded: a store whose file could not be read is
// read again on every call, so a repaired file serves without a restart.
asio::awaitable<std::shared_ptr<vp::ProcessorHost>> loaded_host(const LibraryWiring& library) {
  auto host = host_of(library);
  if (host) co_await host->store().load();
  co_return host;
}

// With a bridge the text comes from the cell, which knows whether the host is still starting or
// has failed; without one there is only the fixed text. Call it after loaded_host has given null.
VerbResult no_host(const LibraryWiring& library) {
  if (!library.bridge) return server::verb_err(vp::kHostNotInitialized);
  return server::verb_err(library.bridge->processors_unavailable_text());
}

// Whether the start-up promised a host: then an empty cell means "starting"
// or "failed", never "no processors", and the listing verbs refuse.
bool host_promised(const LibraryWiring& library) {
  return library.bridge && library.bridge->processors.expected();
}

// Text of an argument; null or missing gives the empty text where asked.
std::string text_arg(const json::Array& args, std::size_t i, bool null_is_empty) {
  const json::Value& v = server::arg_at(args, i);
  if (null_is_empty && v.is_null()) return {};
  // With null_is_empty false, a null takes this same conversion as any other value instead of
  // becoming the empty text. Values that are not strings are converted, not refused.
  return json::js_string_of_value(v);
}

// An empty result covers both a non-string argument and a name that gives no capability. The
// callers read it differently: set-default refuses or just shows the settings, retry answers
// success without queuing.
std::optional<pa::ProcessorAnalysisCapability> capability_arg(const json::Array& args,
                                                              std::size_t i) {
  const json::Value& v = server::arg_at(args, i);
  if (!v.is_string()) return std::nullopt;
  return pa::processor_capability_from_name(v.as_string());
}


// The two from_ helpers differ only in the error they take: ProcessorError has to be turned into
// text first, while a string error is moved straight into the answer.
VerbResult from_view(std::expected<json::Value, vp::ProcessorError> v) {
  if (!v) return server::verb_err(v.error().text());
  return server::verb_ok(std::move(*v));
}

VerbResult from_text(std::expected<json::Value, std::string> v) {
  if (!v) return server::verb_err(std::move(v.error()));
  return server::verb_ok(std::move(*v));
}

// Shared by the analyze and retry verbs. The host is taken by value, so it lives in the
// coroutine's frame across the awaits.
asio::awaitable<VerbResult> analyze(std::shared_ptr<vp::ProcessorHost> host, std::string track_id,
                                    std::optional<std::vector<pa::ProcessorAnalysisCapability>> caps,
                                    bool retry) {
  // The order matters: the scheduler has to be started before a job is queued, and it is spawned
  // only after the queuing succeeded. The spawn is not awaited, so the answer means "queued", not
  // "analysed".
  auto started = co_await vp::ensure_processor_scheduler_started(host->scheduler());
  if (!started) co_return server::verb_err(started.error().text());
  auto queued = co_await vp::enqueue_track_analysis(host->scheduler(), std::move(track_id),
                                                    std::move(caps), retry);
  if (!queued) co_return server::verb_err(queued.error().text());
  vp::spawn_processor_scheduler(host->scheduler());
  co_return server::verb_ok();
}

}  // namespace

// Adds the verbs one after another and stops at the first failure, returning that error. Verbs
// added before the failure are not taken back here.
std::expected<void, std::string> register_processor_channels(VerbRegistrar& registrar,
                                                              runtime::Runtime& rt,
                                                              const LibraryWiring& library,
                                                              plugins::PluginStoreContext plugins) {
  // A Core without a library gets none of these verbs, and that counts as success.
  if (!library.library) return {};
  // Without a host, processors:settings lists the plugin folder's providers.
  auto folder_env = vp::make_standard_processor_env(
      rt, {std::make_shared<InstalledPluginSource>(std::move(plugins)), {}, nullptr, nullptr, nullptr});

  // In these handlers library is a lambda capture, so it lives in the closure and not in the
  // coroutine's frame. The closure has to stay alive until the calls it started have finished,
  // because library is read again after loaded_host has suspended.
  auto r = registrar.add(
      "processors:detail",
      [library](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
        auto host = co_await loaded_host(library);
        if (!host) co_return no_host(library);
        std::string id = text_arg(args, 0, true);
        auto detail = co_await vp::processor_provider_detail(host->env(), host->store(), std::move(id));
        co_return from_view(std::move(detail));
      });
  if (!r) return r;
  r = registrar.add(
      "processors:set-default",
      [library](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
        auto host = co_await loaded_host(library);
        if (!host) co_return no_host(library);
        auto cap = capability_arg(args, 0);
        const json::Value& plugin = server::arg_at(args, 1);
        // Without a usable capability there is nothing to set. A truthy plugin means the caller
        // wanted a change, so it is refused; a falsy one simply gets the current settings back.
        if (!cap) {
          if (server::js_truthy(plugin)) co_return server::verb_err(vp::kSelectionUnavailable);
          auto view = co_await vp::processor_settings_view(host->env(), host->store());
          co_return from_view(std::move(view));
        }
        // A falsy plugin, such as null or the empty string, leaves id unset, and the call below
        // then passes on "no provider" for the capability.
        std::optional<std::string> id;
        if (server::js_truthy(plugin)) {
          // A truthy value that is not a string, such as the number 7, is refused here rather than
          // turned into text as text_arg would do.
          if (!plugin.is_string()) co_return server::verb_err(vp::kSelectionUnavailable);
          id = plugin.as_string();
        }
        auto set = co_await vp::set_default_provider(host, *cap, std::move(id));
        co_return from_text(std::move(set));
      });
  if (!r) return r;
  r = registrar.add(
      "processors:acknowledge",
      [library](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
        std::string id = text_arg(args, 0, true);
        auto host = co_await loaded_host(library);
        if (!host) co_return no_host(library);
        auto info = co_await host->env().describe_provider(id);
        if (!info) co_return server::verb_err("processor is unavailable");
        // The acknowledgement is built from the provider's description as it stands now and
        // stamped with the environment's clock, so the description has to be fetched first.
        auto ack = vp::acknowledgement_for_provider(*info, host->env().now_unix_ms());
        if (!ack) co_return server::verb_err(ack.error());
        // The view below is built only after the store has taken the acknowledgement, so a failed
        // write is reported instead of a settings view.
        if (auto stored = co_await host->store().acknowledge(id, std::move(*ack)); !stored)
          co_return server::verb_err(stored.error().text());
        auto view = co_await vp::processor_settings_view(host->env(), host->store());
        co_return from_view(std::move(view));
      });
  if (!r) return r;
  r = registrar.add("processors:benchmarks",
                    [library](CallContext, json::Array) -> asio::awaitable<VerbResult> {
                      auto host = co_await loaded_host(library);
                      // Three outcomes: a host gives its list, a promised but absent host gives an
                      // error, and a host never promised gives an empty list. Swapping the two
                      // checks would show "no benchmarks" while the host is still starting.
                      if (!host && host_promised(library)) co_return no_host(library);
                      if (!host) co_return server::verb_ok(json::Value(json::Array{}));
                      auto list = vp::list_processor_benchmarks(host->store());
                      if (!list) co_return server::verb_err(list.error().text());
                      co_return server::verb_ok(json::Value(json::Array(std::move(*list))));
                    });
  if (!r) return r;
  r = registrar.add(
      "processors:benchmark",
      [library](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
        auto host = co_await loaded_host(library);
        if (!host) co_return no_host(library);
        std::string track_id = text_arg(args, 0, true);
        std::vector<std::string> ids;
        // A second argument that is missing or not an array leaves ids empty, and the benchmark is
        // still started with that empty list. Elements that are not strings are converted to text.
        if (const json::Value& list = server::arg_at(args, 1); list.is_array())
          for (const json::Value& e : list.as_array()) ids.push_back(json::js_string_of_value(e));
        auto scheduler = host->scheduler();
        auto report = co_await vp::start_processor_benchmark(scheduler, std::move(track_id), std::move(ids));
        co_return from_text(std::move(report));
      });
  if (!r) return r;
  r = registrar.add("processors:results",
                    [library](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
                      auto host = co_await loaded_host(library);
                      // Same rule as for the benchmarks: refuse while a host is promised, and
                      // answer with an empty list only when none is expected.
                      if (!host && host_promised(library)) co_return no_host(library);
                      if (!host) co_return server::verb_ok(json::Value(json::Array{}));
                      auto results = vp::processor_results_for_track(*host, text_arg(args, 0, false));
                      if (!results) co_return server::verb_err(results.error().text());
                      json::Array out;
                      for (const auto& rec : *results)
                        out.push_back(pa::processor_result_view_to_value(rec));
                      co_return server::verb_ok(json::Value(std::move(out)));
                    });
  if (!r) return r;
  r = registrar.add(
      "processors:settings",
      [library, folder_env](CallContext, json::Array) -> asio::awaitable<VerbResult> {
        auto host = co_await loaded_host(library);
        if (host) {
          auto view = co_await vp::processor_settings_view(host->env(), host->store());
          co_return from_view(std::move(view));
        }
        if (host_promised(library)) co_return no_host(library);
        // With no host there is no store to read, so the providers found in the plugin folder are
        // listed with no acknowledgements and the settings with an empty first argument.
        std::map<std::string, vp::ProcessorAcknowledgement> none;
        auto views = co_await vp::list_processor_providers(*folder_env, none);
        co_return server::verb_ok(vp::settings_to_json({}, views));
      });
  if (!r) return r;
  r = registrar.add("processors:analyze",
                    [library](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
                      auto host = co_await loaded_host(library);
                      if (!host) co_return no_host(library);
                      std::string id = text_arg(args, 0, false);
                      // Left unset on purpose: the request names no capability, whereas retry
                      // names exactly one.
                      std::optional<std::vector<pa::ProcessorAnalysisCapability>> all;
                      co_return co_await analyze(host, std::move(id), std::move(all), false);
                    });
  if (!r) return r;
  return registrar.add(
      "processors:retry", [library](CallContext, json::Array args) -> asio::awaitable<VerbResult> {
        auto host = co_await loaded_host(library);
        if (!host) co_return no_host(library);
        auto cap = capability_arg(args, 1);
        // A capability that cannot be read is answered with success, and nothing is queued.
        if (!cap) co_return server::verb_ok();
        std::string id = text_arg(args, 0, false);
        // The in_place form calls the vector's count-and-value constructor, giving a list with the
        // one capability in it.
        std::optional<std::vector<pa::ProcessorAnalysisCapability>> caps(std::in_place, 1, *cap);
        co_return co_await analyze(host, std::move(id), std::move(caps), true);
      });
}

}  // namespace vorel::host
