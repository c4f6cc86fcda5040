/*
 * Drafts song text with a language model: a JSON request becomes an AssistRequest, goes out as one
 * chat request to OpenRouter or a local server, and the first choice of the reply comes back
 * cleaned. generate enters a token for the task in running_, run picks the provider's path and
 * does the work both share, and cancel reaches that same token from outside. mutex_ guards
 * running_ and is not held while a request is under way. options tells which providers can be used
 * now or names the first setup step still missing.
 */
#include "vorel/cloud/generate.hpp"

#include "vorel/cloud/host.hpp"
#include "vorel/cloud/local.hpp"
#include "vorel/cloud/readers.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/storage/log.hpp"

namespace vorel::cloud {

namespace asio = boost::asio;
using Answer = std::expected<json::Value, AssistError>;
using Outcome = std::expected<contract::AssistOutcome, AssistError>;

namespace {

constexpr const char* kBusyText = "This helper is already writing. Wait for it or press Cancel.";

// The brief text of `member` with the limit `n`: missing or null is empty,
// a string longer than 4n or any other type is refused.
std::expected<std::string, AssistError> brief_text(const json::Value* brief, std::string_view member,
                                                   std::size_t n) {
  const json::Value* v = brief ? brief->find(member) : nullptr;
  if (!v || v->is_null()) return std::string();
  // Lengths count UTF-16 units. For the seed, n is 300: a string of 1200 units goes on to
  // clean_prompt_text with the limit 300, one of 1201 is refused as "invalid seed".
  if (!v->is_string() || json::js_string_length(v->as_string()) > 4 * n)
    return std::unexpected(AssistError::request("invalid " + std::string(member)));
  return json::clean_prompt_text(v->as_string(), n);
}

// Any provider but Openrouter logs as "Local", the spelling remember_local_model also uses.
std::string_view log_provider_text(TextProviderId id) {
  return id == TextProviderId::Openrouter ? "Openrouter" : "Local";
}

}  // namespace

// Checks the members in a fixed order and answers the first failure, so a request with a bad task
// and no model is refused for the task. A value that is no object reads as if its members were
// missing.
std::expected<AssistRequest, AssistError> build_assist_request(const json::Value& value) {
  // Missing members refer to this null, so the argument readers get a JSON value to judge. It is
  // static because the lambda returns a reference to it.
  static const json::Value kNull;
  auto member = [&](std::string_view key) -> const json::Value& {
    const json::Value* v = value.is_object() ? value.find(key) : nullptr;
    return v ? *v : kNull;
  };
  AssistRequest r;
  auto task = parse_assist_task_argument(member("task"));
  if (!task) return std::unexpected(task.error());
  r.task = *task;
  auto provider = parse_text_provider_argument(member("provider"));
  if (!provider) return std::unexpected(provider.error());
  r.provider = *provider;
  const json::Value& model = member("model");
  // The name is kept as written. Whether the provider lists it is settled later, in ask_openrouter
  // or ask_local.
  if (!model.is_string() || model.as_string().empty() || json::js_string_length(model.as_string()) > 180)
    return std::unexpected(AssistError::request("pick a model first"));
  r.model = model.as_string();
  // A brief of another type counts as none: song ideas go ahead with an empty seed, lyrics fail on
  // the empty topic.
  const json::Value* brief = member("brief").is_object() ? &member("brief") : nullptr;
  // Song ideas use the seed alone. The rest of the brief is not looked at, so a bad structure does
  // not fail this task.
  if (r.task == AssistTask::SongIdeas) {
    auto seed = brief_text(brief, "seed", 300);
    if (!seed) return std::unexpected(seed.error());
    r.seed = std::move(*seed);
    return r;
  }
  auto topic = brief_text(brief, "topic", 400);
  if (!topic) return std::unexpected(topic.error());
  // Tested after cleaning, so a topic that is missing, null or cleaned down to nothing gets this
  // text.
  if (topic->empty()) return std::unexpected(AssistError::request("describe what the song is about"));
  r.topic = std::move(*topic);
  const json::Value* structure = brief ? brief->find("structure") : nullptr;
  // Unlike mood and language, the structure has no empty default: a missing one is refused.
  if (!structure || !structure->is_string() || !contract::is_valid_lyrics_structure(structure->as_string()))
    return std::unexpected(AssistError::request("invalid lyrics structure"));
  r.structure = structure->as_string();
  auto mood = brief_text(brief, "mood", 80);
  if (!mood) return std::unexpected(mood.error());
  r.mood = std::move(*mood);
  auto language = brief_text(brief, "language", 40);
  if (!language) return std::unexpected(language.error());
  r.language = std::move(*language);
  return r;
}

// Writes the same chat format for both providers; OpenRouter also gets a routing object. Streaming
// is off because parse_chat_reply reads one whole JSON answer.
std::string build_chat_body(const AssistRequest& r, bool openrouter) {
  // Filled by position, with structure last although build_assist_request reads it before mood; a
  // new member order in AssistPromptInput has to be followed here.
  contract::AssistPromptInput in{r.task, r.seed, r.topic, r.mood, r.language, r.structure};
  json::Object body;
  body.push_back("model", r.model);
  json::Array messages;
  for (const auto& m : contract::style_prompt_messages(in))
    messages.push_back(contract::chat_message_to_value(m));
  body.push_back("messages", std::move(messages));
  body.push_back("max_tokens", r.task == AssistTask::SongIdeas ? 200 : 1200);
  body.push_back("temperature", 0.9);
  body.push_back("stream", false);
  if (openrouter) {
    // Tells OpenRouter not to fall back to another upstream provider and to leave out those that
    // collect prompt data.
    json::Object provider;
    provider.push_back("allow_fallbacks", false);
    provider.push_back("data_collection", "deny");
    body.push_back("provider", std::move(provider));
  }
  return json::to_compact_string(json::Value(std::move(body)));
}

// Takes choices[0].message.content and ignores further choices. An empty string passes here and is
// refused by run after cleaning. The error is of the service kind, so generate hands its text on
// unchanged.
std::expected<std::string, AssistError> parse_chat_reply(const json::Value& value) {
  const json::Value* choices = value.is_object() ? value.find("choices") : nullptr;
  if (choices && choices->is_array() && !choices->as_array().empty()) {
    const json::Value* message = choices->as_array()[0].find("message");
    const json::Value* content = message ? message->find("content") : nullptr;
    if (content && content->is_string()) return content->as_string();
  }
  return std::unexpected(
      AssistError::service("The model sent a reply Vorel could not read. Try another model."));
}

// Keeps the registry's order and drops a model that does not list "text" among its outputs, such
// as one with image output alone. A model without a price stays in.
std::vector<contract::AssistModelOption> keep_text_output_models(
    const std::vector<contract::ModelSummaryV1>& models) {
  std::vector<contract::AssistModelOption> out;
  for (const auto& m : models) {
    if (m.provider != contract::CloudProviderId::Openrouter) continue;
    if (std::find(m.output_modalities.begin(), m.output_modalities.end(), "text") ==
        m.output_modalities.end())
      continue;
    contract::AssistModelOption o;
    o.id = m.id;
    o.name = m.name;
    if (m.price) {
      o.input_per_million = m.price->input_per_million;
      o.output_per_million = m.price->output_per_million;
    }
    o.free = m.free;
    out.push_back(std::move(o));
  }
  return out;
}

// Walks the setup steps in order and stops at the first one missing: with the adapter installed,
// OpenRouter disabled and no key, the reason asks to enable it, and the key comes up only
// afterwards. The models are filled in whatever the reason is.
contract::AssistProviderOption assist_setup_hint(const contract::CloudProvidersSnapshot& snapshot,
                                                 AssistTask task) {
  using S = contract::CloudProviderStatus;
  contract::AssistProviderOption o;
  o.id = TextProviderId::Openrouter;
  o.name = "OpenRouter";
  o.models = keep_text_output_models(snapshot.models);
  const contract::CloudProviderView* view = nullptr;
  for (const auto& v : snapshot.providers)
    if (v.id == contract::CloudProviderId::Openrouter) view = &v;
  const auto cloud_task = contract::cloud_task_of(task);
  const std::string ending = "in Settings, Cloud providers.";
  if (!view || view->status == S::AdapterUnavailable) {
    o.reason = "Install the OpenRouter adapter from Plugins.";
  } else if (view->status == S::SecureStorageUnavailable) {
    o.reason = "Secure key storage is unavailable on this system.";
  } else if (!view->enabled) {
    o.reason = "Enable OpenRouter " + ending;
  } else if (!view->has_key) {
    o.reason = "Add an OpenRouter key " + ending;
  } else if (auto on = view->tasks.find(cloud_task);
             !view->consented || on == view->tasks.end() || !on->second) {
    // Missing consent, a task with no entry and a task turned off share this hint.
    o.reason = std::string("Turn on ") +
               (task == AssistTask::SongIdeas ? "Song ideas" : "Lyrics assistance") +
               " for OpenRouter " + ending;
  } else if (o.models.empty()) {
    o.reason = "Refresh OpenRouter models " + ending;
  }
  // A default whose model has left the list is not offered; the stored setting stays as it is.
  if (auto d = snapshot.defaults.find(cloud_task); d != snapshot.defaults.end())
    for (const auto& m : o.models)
      if (m.id == d->second) o.default_model = d->second;
  o.available = !o.reason;
  return o;
}

// Local ids double as display names, carry no price and count as free. The models stay listed
// while the provider is off, so a reason and a filled list can come together.
contract::AssistProviderOption local_assist_option(const contract::LocalSettings& s) {
  contract::AssistProviderOption o;
  o.id = TextProviderId::Local;
  o.name = "Local model";
  if (!s.enabled) {
    o.reason = "Turn on Local model in Settings, then Test connection.";
  } else if (s.models.empty()) {
    o.reason = "Use Test connection in Settings, Local model, to list your models.";
  }
  for (const auto& id : s.models) o.models.push_back({id, id, std::nullopt, std::nullopt, true});
  // The last used model is preselected only while the stored list still has it.
  if (s.last_model && !s.last_model->empty())
    for (const auto& id : s.models)
      if (id == *s.last_model) o.default_model = id;
  o.available = !o.reason;
  return o;
}

TextAssistService::TextAssistService(std::shared_ptr<CloudHost> host,
                                     std::shared_ptr<LocalModelService> local,
                                     std::shared_ptr<storage::HttpTransport> transport)
    : host_(std::move(host)), local_(std::move(local)), transport_(std::move(transport)) {}

// Signals the token but leaves the entry in place: until the generation has unwound, is_running
// stays true and a new generate for the task is refused as busy. With nothing running for the task
// this does nothing.
void TextAssistService::cancel(AssistTask task) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(task); it != running_.end()) it->second->cancel();
}

bool TextAssistService::is_running(AssistTask task) const {
  std::lock_guard lock(mutex_);
  return running_.contains(task);
}

// The key comes first, because openrouter_key_for also checks adapter, enabled switch, consent and
// task; what remains is whether the model is listed. That call and snapshot each take the host's
// lock themselves, one after the other.
asio::awaitable<Answer> TextAssistService::ask_openrouter(const AssistRequest& request,
                                                          std::shared_ptr<AssistCancelToken> token) {
  auto key = co_await host_->openrouter_key_for(contract::cloud_task_of(request.task));
  if (!key) co_return std::unexpected(key.error());
  auto snapshot = co_await host_->snapshot();
  if (!snapshot) co_return std::unexpected(snapshot.error());
  const auto option = assist_setup_hint(*snapshot, request.task);
  bool listed = false;
  for (const auto& m : option.models) listed = listed || m.id == request.model;
  if (!listed)
    co_return std::unexpected(AssistError::service("Pick a model from the OpenRouter registry."));
  const auto& base = host_->endpoints().openrouter;
  // A refused API base override: nothing is sent, so the key stays here.
  if (!base) co_return std::unexpected(AssistError::service(describe_unreachable("OpenRouter", false)));
  storage::HttpRequest http;
  http.method = storage::HttpMethod::POST;
  http.url = *base + "/api/v1/chat/completions";
  http.headers.emplace_back("Authorization", "Bearer " + *key);
  http.headers.emplace_back("Content-Type", "application/json");
  http.headers.emplace_back("Accept", "application/json");
  http.body = build_chat_body(request, true);
  const auto& limits = host_->limits();
  std::string name = "OpenRouter";
  // This is the token held in running_, which is how cancel reaches the request.
  co_return co_await send_cloud_request(transport_, std::move(http), std::move(name), limits.chat_timeout,
                                        limits.chat_max_bytes, std::move(token), false);
}

// Needs no key and sends no Authorization header. The refusals worded here are of the service
// kind, which generate answers as they are.
asio::awaitable<Answer> TextAssistService::ask_local(const AssistRequest& request,
                                                     std::shared_ptr<AssistCancelToken> token) {
  // Declared outside the block so that the address outlives the locked settings, which end with
  // the block. Keeping them through the request would make options wait for as long as the model
  // writes.
  std::expected<std::string, AssistError> base;
  {
    auto locked = co_await local_->lock_local_settings();
    // An unreadable settings document is answered as it is.
    if (!locked) co_return std::unexpected(AssistError::service(locked.error().text()));
    const auto& s = locked->settings;
    if (!s.enabled)
      co_return std::unexpected(AssistError::service("Turn on Local model in Settings first."));
    bool listed = false;
    for (const auto& m : s.models) listed = listed || m == request.model;
    if (!listed)
      co_return std::unexpected(AssistError::service("Pick a model from the listed local models."));
    base = local_base_url(s.host, s.port);
  }
  if (!base) co_return std::unexpected(base.error());
  // The joined address is checked as a whole, and the request uses what the check returns.
  auto url = check_local_url(*base + "/v1/chat/completions");
  if (!url) co_return std::unexpected(url.error());
  storage::HttpRequest http;
  http.method = storage::HttpMethod::POST;
  http.url = *url;
  http.headers.emplace_back("Content-Type", "application/json");
  http.headers.emplace_back("Accept", "application/json");
  http.body = build_chat_body(request, false);
  const auto& limits = local_->limits();
  std::string name = "The local model server";
  co_return co_await send_cloud_request(transport_, std::move(http), std::move(name),
                                        limits.chat_timeout, limits.chat_max_bytes, std::move(token),
                                        true);
}

// Stores the model that local_assist_option later preselects. It locks the settings anew, so it
// has to run after ask_local has let go of them.
asio::awaitable<void> TextAssistService::remember_local_model(const std::string& model) {
  auto locked = co_await local_->lock_local_settings();
  bool failed = !locked;
  // An unchanged model costs no write; settings without a last model count as changed.
  if (locked && locked->settings.last_model != model) {
    locked->settings.last_model = model;
    failed = !(co_await locked->commit());
  }
  // The drafted text is still answered; the remembered model stays as it was.
  if (failed)
    storage::log_warn("vorel::cloud", "text assist failed",
                      {{"component", "text-assist"}, {"provider", "Local"}});
}

// Both paths end in a JSON answer, and reading and cleaning are shared from there. Failures go
// back as they are, for generate to sort.
asio::awaitable<Outcome> TextAssistService::run(const AssistRequest& request,
                                                std::shared_ptr<AssistCancelToken> token) {
  const bool openrouter = request.provider == TextProviderId::Openrouter;
  Answer answer;
  if (openrouter) {
    answer = co_await ask_openrouter(request, token);
  } else {
    answer = co_await ask_local(request, token);
  }
  if (!answer) co_return std::unexpected(answer.error());
  // A cancel that came after the reply had arrived still wins: the text is dropped and the model
  // is not remembered.
  if (token->cancelled()) co_return std::unexpected(AssistError::cancelled());
  auto text = parse_chat_reply(*answer);
  if (!text) co_return std::unexpected(text.error());
  auto cleaned = contract::clean_assist_output(request.task == AssistTask::LyricsAssistance, *text);
  if (cleaned.text.empty())
    co_return std::unexpected(AssistError::service(
        "The model returned no usable text. Try again or pick another model."));
  // Reached only with usable text, so a model that gave none does not become the preselected one.
  if (!openrouter) co_await remember_local_model(request.model);
  contract::AssistOutcome outcome;
  outcome.text = std::move(cleaned.text);
  outcome.truncated = cleaned.truncated;
  outcome.provider = request.provider;
  outcome.model = request.model;
  co_return outcome;
}

// Runs one generation per task at a time; different tasks may run side by side. A cancelled run is
// answered as an outcome with cancelled set, not as an error.
asio::awaitable<Outcome> TextAssistService::generate(AssistRequest request) {
  auto token = std::make_shared<AssistCancelToken>();
  {
    // Test and entry share one hold of the mutex, or two calls at once could both find the task
    // free. The block ends before the first co_await, since a std::mutex must be unlocked by the
    // thread that locked it and a coroutine may resume on another.
    std::lock_guard lock(mutex_);
    if (running_.contains(request.task))
      co_return std::unexpected(AssistError::request(kBusyText));
    running_[request.task] = token;
  }
  // The entry goes when this generation ends in any way, also when dropped.
  struct Release {
    // Built only after the entry was made, so a call refused as busy does not clear the entry of
    // the running one. This is a plain pointer: the service must outlive the generation.
    TextAssistService* self;
    AssistTask task;
    ~Release() {
      std::lock_guard lock(self->mutex_);
      self->running_.erase(task);
    }
  } release{this, request.task};
  auto result = co_await run(request, token);
  if (result) co_return result;
  const AssistError& e = result.error();
  // The token is asked as well, so a request that failed in some other way after a cancel still
  // counts as cancelled.
  if (e.kind == AssistError::Kind::Cancelled || token->cancelled()) {
    contract::AssistOutcome cancelled;
    cancelled.cancelled = true;
    co_return cancelled;
  }
  if (e.kind == AssistError::Kind::Service) co_return result;
  // The remaining kinds get a general text, and the log line names the provider without the cause.
  storage::log_warn("vorel::cloud", "text assist failed",
                    {{"component", "text-assist"}, {"provider", log_provider_text(request.provider)}});
  co_return std::unexpected(AssistError::request("The helper could not finish. Try again."));
}

// Lists OpenRouter first, then the local model; a failed read on either side fails the whole
// answer. The running flag is taken before the waits, so it shows the state at the start of the
// call.
asio::awaitable<std::expected<contract::AssistOptions, AssistError>> TextAssistService::options(
    AssistTask task) {
  contract::AssistOptions options;
  options.task = task;
  options.running = is_running(task);
  auto snapshot = co_await host_->snapshot();
  if (!snapshot) co_return std::unexpected(snapshot.error());
  options.providers.push_back(assist_setup_hint(*snapshot, task));
  auto locked = co_await local_->lock_local_settings();
  if (!locked) co_return std::unexpected(locked.error());
  options.providers.push_back(local_assist_option(locked->settings));
  co_return options;
}

}  // namespace vorel::cloud
