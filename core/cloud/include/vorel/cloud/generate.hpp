#pragma once

// Text assist: song ideas and lyrics drafted by a chat model at OpenRouter
// or on the local model server, one generation per assist task at a time,
// each cancellable; the options the page may offer for a task.
//
// Threading: the running registry is a plain lock held only for lookups;
// the cloud host's and the local settings' locks are never held while a
// model answers. Lifetime: one service per Core, shared by its verbs.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorel/cloud/assist_error.hpp"
#include "vorel/cloud/http.hpp"
#include "vorel/contract/cloud_providers.hpp"
#include "vorel/contract/text_assist.hpp"

namespace vorel::storage {
class HttpTransport;
}

namespace vorel::cloud {

class CloudHost;
class LocalModelService;

using contract::AssistTask;
using contract::TextProviderId;

// A validated request: model unchanged; the brief texts cleaned and cut
// (seed 300, topic 400, mood 80, language 40 units).
struct AssistRequest {
  AssistTask task = AssistTask::SongIdeas;
  TextProviderId provider = TextProviderId::Openrouter;
  std::string model;
  std::string seed;
  std::string topic;
  std::string structure;
  std::string mood;
  std::string language;
};

std::expected<AssistRequest, AssistError> build_assist_request(const json::Value& value);
// Compact JSON: model, messages, max_tokens, temperature 0.9, stream false,
// and for OpenRouter the provider block.
std::string build_chat_body(const AssistRequest& request, bool openrouter);
// choices[0].message.content as a string, else the service-kind text.
std::expected<std::string, AssistError> parse_chat_reply(const json::Value& value);
std::vector<contract::AssistModelOption> keep_text_output_models(
    const std::vector<contract::ModelSummaryV1>& models);
// The OpenRouter option for a task, with the reason it cannot be used.
contract::AssistProviderOption assist_setup_hint(const contract::CloudProvidersSnapshot& snapshot,
                                                 AssistTask task);
// The local endpoint's option.
contract::AssistProviderOption local_assist_option(const contract::LocalSettings& settings);

class TextAssistService {
 public:
  TextAssistService(std::shared_ptr<CloudHost> host, std::shared_ptr<LocalModelService> local,
                    std::shared_ptr<storage::HttpTransport> transport);

  // One generation: done or cancelled, or a sentence the page shows.
  boost::asio::awaitable<std::expected<contract::AssistOutcome, AssistError>> generate(
      AssistRequest request);
  // Cancels the generation running for the task, if any; never waits.
  void cancel(AssistTask task);
  bool is_running(AssistTask task) const;
  boost::asio::awaitable<std::expected<contract::AssistOptions, AssistError>> options(AssistTask task);

 private:
  boost::asio::awaitable<std::expected<json::Value, AssistError>> ask_openrouter(
      const AssistRequest& request, std::shared_ptr<AssistCancelToken> token);
  boost::asio::awaitable<std::expected<json::Value, AssistError>> ask_local(
      const AssistRequest& request, std::shared_ptr<AssistCancelToken> token);
  boost::asio::awaitable<std::expected<contract::AssistOutcome, AssistError>> run(
      const AssistRequest& request, std::shared_ptr<AssistCancelToken> token);
  boost::asio::awaitable<void> remember_local_model(const std::string& model);

  std::shared_ptr<CloudHost> host_;
  std::shared_ptr<LocalModelService> local_;
  std::shared_ptr<storage::HttpTransport> transport_;
  mutable std::mutex mutex_;
  std::map<AssistTask, std::shared_ptr<AssistCancelToken>> running_;
};

}  // namespace vorel::cloud
