/*
 * Dispatches a named cloud verb with its JSON arguments to the cloud, local-model or text-assist
 * service and turns the outcome into one JSON value or one error text. The entry point is a plain
 * function that picks a coroutine by prefix or exact name. Each coroutine takes its parameters by
 * value, so its frame owns them across suspension. Arguments are parsed before a service is
 * called, and the first one that fails to parse ends the verb with its own text.
 */
#include "vorel/cloud/verbs.hpp"

#include "vorel/cloud/generate.hpp"
#include "vorel/cloud/host.hpp"
#include "vorel/cloud/local.hpp"
#include "vorel/cloud/readers.hpp"

namespace vorel::cloud {

namespace asio = boost::asio;
using Snap = std::expected<CloudProvidersSnapshot, AssistError>;
using Services = std::shared_ptr<const CloudServices>;

namespace {

// A missing argument reads as null, so the parsers decide what absence means. The static null
// makes it possible to return a reference in both cases; otherwise the result points into args,
// which must outlive it.
const json::Value& arg(const json::Array& args, std::size_t i) {
  static const json::Value kNull;
  return i < args.size() ? args[i] : kNull;
}

CloudVerbResult fail(const AssistError& e) {
  return std::unexpected(e.text());
}

// Shared last step of the cloud-providers verbs: an error becomes its text, a snapshot is moved
// into the host, which builds the answer.
asio::awaitable<CloudVerbResult> answer_snapshot(std::shared_ptr<CloudHost> host, Snap snap) {
  if (!snap) co_return fail(snap.error());
  co_return co_await host->answer(std::move(*snap));
}

asio::awaitable<CloudVerbResult> provider_verb(std::string verb, Services s, json::Array args) {
  auto provider = parse_cloud_provider_argument(arg(args, 0));
  if (!provider) co_return fail(provider.error());
  // A reference is enough here, since s stays in this coroutine's frame until it finishes.
  auto& host = s->host;
  Snap snap;
  if (verb == "cloud-providers:remove-key") {
    snap = co_await host->remove_key(*provider);
  } else if (verb == "cloud-providers:acknowledge-consent") {
    snap = co_await host->acknowledge_consent(*provider);
  } else if (verb == "cloud-providers:save-key") {
    auto key = parse_api_key_argument(arg(args, 1));
    if (!key) co_return fail(key.error());
    snap = co_await host->save_key(*provider, std::move(*key));
  } else if (verb == "cloud-providers:set-enabled") {
    auto enabled = parse_enabled_argument(arg(args, 1));
    if (!enabled) co_return fail(enabled.error());
    snap = co_await host->set_enabled(*provider, *enabled);
  } else if (verb == "cloud-providers:set-task") {
    auto task = parse_cloud_task_argument(arg(args, 1));
    if (!task) co_return fail(task.error());
    auto enabled = parse_enabled_argument(arg(args, 2));
    if (!enabled) co_return fail(enabled.error());
    snap = co_await host->set_task(*provider, *task, *enabled);
  } else {  // test, refresh-models
    // Whatever matches no branch above refreshes the model list, so a new provider verb needs its
    // own branch before this one.
    snap = co_await host->fetch_model_registry(*provider);
  }
  co_return co_await answer_snapshot(host, std::move(snap));
}

asio::awaitable<CloudVerbResult> set_default_verb(Services s, json::Array args) {
  auto task = parse_cloud_task_argument(arg(args, 0));
  if (!task) co_return fail(task.error());
  std::optional<std::string> model;
  // The count is checked instead of using arg, which keeps an absent model (nullopt reaches the
  // host) apart from an explicit null, which goes through the parser.
  if (args.size() >= 2) {
    auto read = parse_model_selection_argument(args[1]);
    if (!read) co_return fail(read.error());
    model = std::move(*read);
  }
  auto snap = co_await s->host->set_default(*task, std::move(model));
  co_return co_await answer_snapshot(s->host, std::move(snap));
}

asio::awaitable<CloudVerbResult> snapshot_verb(Services s) {
  auto snap = co_await s->host->snapshot();
  co_return co_await answer_snapshot(s->host, std::move(snap));
}

// Unlike the provider verbs, these get a finished JSON view from the service, so no snapshot step
// follows.
asio::awaitable<CloudVerbResult> local_verb(std::string verb, Services s, json::Array args) {
  std::expected<json::Value, AssistError> view;
  if (verb == "local-model:snapshot") {
    view = co_await s->local->snapshot();
  } else if (verb == "local-model:configure") {
    auto host = parse_local_host_argument(arg(args, 0));
    if (!host) co_return fail(host.error());
    auto port = parse_local_port_argument(arg(args, 1));
    if (!port) co_return fail(port.error());
    view = co_await s->local->configure(*host, *port);
  } else if (verb == "local-model:set-enabled") {
    auto enabled = parse_enabled_argument(arg(args, 0));
    if (!enabled) co_return fail(enabled.error());
    view = co_await s->local->set_enabled(*enabled);
  } else {
    // Fallback for the remaining local-model verbs.
    view = co_await s->local->test();
  }
  if (!view) co_return fail(view.error());
  co_return std::move(*view);
}

// The services pointer may be null here, so it is tested before each use, but only after the first
// argument has parsed: a bad argument is reported ahead of a missing client.
asio::awaitable<CloudVerbResult> assist_verb(std::string verb, Services s, json::Array args) {
  if (verb == "text-assist:generate") {
    auto request = build_assist_request(arg(args, 0));
    if (!request) co_return fail(request.error());
    if (!s) co_return std::unexpected(std::string(kNoHttpClientText));
    auto outcome = co_await s->assist->generate(std::move(*request));
    if (!outcome) co_return fail(outcome.error());
    co_return contract::assist_outcome_to_value(*outcome);
  }
  auto task = parse_assist_task_argument(arg(args, 0));
  if (!task) co_return fail(task.error());
  if (!s) co_return std::unexpected(std::string(kNoHttpClientText));
  if (verb == "text-assist:cancel") {
    // Cancel does not suspend and answers null, without saying whether anything was running.
    s->assist->cancel(*task);
    co_return json::Value();
  }
  auto options = co_await s->assist->options(*task);
  if (!options) co_return fail(options.error());
  co_return contract::assist_options_to_value(*options);
}

asio::awaitable<CloudVerbResult> no_client() {
  co_return std::unexpected(std::string(kNoHttpClientText));
}

}  // namespace

// Not a coroutine itself: the verb is copied into a std::string because the returned awaitable may
// run after the caller's view is gone.
asio::awaitable<CloudVerbResult> call_cloud_verb(std::string_view verb, Services services,
                                                 json::Array args) {
  if (verb.starts_with("text-assist:"))
    return assist_verb(std::string(verb), std::move(services), std::move(args));
  // Has to stay below the text-assist branch, which does its own null check, and above the rest,
  // which dereference services unchecked.
  if (!services) return no_client();
  if (verb.starts_with("local-model:"))
    return local_verb(std::string(verb), std::move(services), std::move(args));
  if (verb == "cloud-providers:snapshot") return snapshot_verb(std::move(services));
  if (verb == "cloud-providers:set-default")
    return set_default_verb(std::move(services), std::move(args));
  return provider_verb(std::string(verb), std::move(services), std::move(args));
}

}  // namespace vorel::cloud
