/*
 * Keeps the settings for a model server on this computer and tests that server. Stored JSON is
 * read into LocalSettings, with unusable fields falling back to defaults, and the result is held
 * in memory behind an async lock. Methods that change settings edit a Locked copy and call commit,
 * which writes the store first and the held copy second. test() gives up the lock while it talks
 * to the server, then takes it again and records the outcome if host and port are unchanged.
 */
#include "vorel/cloud/local.hpp"

#include <curl/curl.h>

#include <cmath>

#include "vorel/cloud/store.hpp"
#include "vorel/json/ecma.hpp"
#include "vorel/runtime/blocking.hpp"

namespace vorel::cloud {

namespace asio = boost::asio;
using ViewResult = std::expected<json::Value, AssistError>;

namespace {

constexpr const char* kAddressText = "the local model address must be on this computer";
constexpr const char* kPortText = "enter a port from 1 to 65535";
constexpr const char* kServerName = "The local model server";

// Cleaning is given 181, one over the accepted 180, so an overlong id can be refused instead of
// passing as a shortened one. A null pointer gives nullopt, which lets callers pass the result of
// find directly.
std::optional<std::string> cleaned_id(const json::Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string s = json::clean_prompt_text(v->as_string(), 181);
  const std::size_t n = json::js_string_length(s);
  if (n < 1 || n > 180) return std::nullopt;
  return s;
}

// Keeps the first occurrence, so the list stays in source order.
void push_distinct(std::vector<std::string>& list, std::string id) {
  for (const auto& k : list)
    if (k == id) return;
  list.push_back(std::move(id));
}

}  // namespace

// Reads leniently: a field of the wrong type or range is passed over while the others still load.
// Without an object whose version is 1, the result is all defaults.
LocalSettings local_settings_from_value(const json::Value& value) {
  LocalSettings s;
  if (!value.is_object()) return s;
  const json::Value* version = value.find("version");
  if (!version || !version->is_number() || version->to_double() != 1.0) return s;
  const json::Value* enabled = value.find("enabled");
  s.enabled = enabled && enabled->is_bool() && enabled->as_bool();
  // Host text that is not recognised becomes the IPv4 loopback.
  if (const json::Value* host = value.find("host"); host && host->is_string())
    s.host = contract::local_host_from_text(host->as_string()).value_or(LocalHost::Ipv4Loopback);
  if (const json::Value* port = value.find("port"); port && port->is_number()) {
    const double d = port->to_double();
    // The range test comes before the cast because converting an out-of-range double to an integer
    // is undefined. 8080 passes, 8080.5 fails the trunc comparison, and NaN fails the first one.
    if (d >= 1 && d <= 65535 && d == std::trunc(d)) s.port = static_cast<std::uint16_t>(d);
  }
  if (const json::Value* models = value.find("models"); models && models->is_array()) {
    for (const auto& m : models->as_array())
      if (auto id = cleaned_id(&m)) push_distinct(s.models, std::move(*id));
    // Cut after duplicates are dropped, so up to 200 distinct ids remain.
    if (s.models.size() > 200) s.models.resize(200);
  }
  s.last_model = cleaned_id(value.find("lastModel"));
  if (const json::Value* e = value.find("lastError");
      e && e->is_string() && json::js_string_length(e->as_string()) <= 240)
    s.last_error = e->as_string();
  if (const json::Value* t = value.find("lastCheckedAt"); t && t->is_number()) {
    const double d = t->to_double();
    // The bound is 2^53 - 1, up to which a double holds every integer exactly. Infinity equals its
    // own trunc but fails this bound, so it never reaches the cast.
    if (d == std::trunc(d) && std::fabs(d) <= 9007199254740991.0)
      s.last_checked_at = static_cast<std::int64_t>(d);
  }
  return s;
}

// Checks types only, for both loading and saving. A missing key fits, but a key holding null does
// not. Ranges are left to local_settings_from_value: a port of 70000 passes here and is ignored
// there.
bool local_settings_members_fit(const json::Object& document) {
  auto absent_or = [&](std::string_view key, bool (json::Value::*is)() const) {
    const json::Value* v = document.find(key);
    return !v || (v->*is)();
  };
  if (!absent_or("enabled", &json::Value::is_bool) || !absent_or("host", &json::Value::is_string) ||
      !absent_or("port", &json::Value::is_number) || !absent_or("models", &json::Value::is_array) ||
      !absent_or("lastModel", &json::Value::is_string) ||
      !absent_or("lastError", &json::Value::is_string) ||
      !absent_or("lastCheckedAt", &json::Value::is_number))
    return false;
  // as_array relies on the check above having shown that models, if present, is an array.
  if (const json::Value* models = document.find("models"))
    for (const json::Value& m : models->as_array())
      if (!m.is_string()) return false;
  return true;
}

// Accepts http or https to one of three loopback spellings, with any port or path, and returns the
// text unchanged.
std::expected<std::string, AssistError> check_local_url(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return std::unexpected(AssistError::request(kAddressText));
  auto get = [h](CURLUPart part) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  const std::string text(url);
  // The character test runs first, so curl is not handed text with an embedded NUL, which c_str()
  // would cut short. Failures from here on only clear ok, so that the handle is still freed below.
  bool ok = text.find_first_of(std::string_view("\0\r\n\t @", 6)) == std::string::npos &&
            curl_url_set(h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  if (ok) {
    auto scheme = get(CURLUPART_SCHEME);
    auto host = get(CURLUPART_HOST);
    ok = scheme && (*scheme == "http" || *scheme == "https") && host &&
         (*host == "127.0.0.1" || *host == "localhost" || *host == "[::1]") &&
         !get(CURLUPART_USER) && !get(CURLUPART_PASSWORD);
  }
  curl_url_cleanup(h);
  if (!ok) return std::unexpected(AssistError::request(kAddressText));
  return text;
}

// Zero is the one port value outside 1 to 65535 that the type can hold. Port 8080 is appended as
// ":8080", while 80 is left out because it is the default for http.
std::expected<std::string, AssistError> local_base_url(LocalHost host, std::uint16_t port) {
  if (port == 0) return std::unexpected(AssistError::request(kPortText));
  const std::string name = host == LocalHost::Ipv6Loopback ? "[::1]" : "127.0.0.1";
  std::string base = "http://" + name;
  if (port != 80) base += ":" + std::to_string(port);
  if (auto checked = check_local_url(base); !checked) return std::unexpected(checked.error());
  return base;
}

// Reads the ids from an object's data array, skipping unusable entries one by one. An answer of
// another shape gives an empty list, which test() reports as a server without models.
std::vector<std::string> model_ids_from_list_answer(const json::Value& value) {
  std::vector<std::string> ids;
  const json::Value* data = value.is_object() ? value.find("data") : nullptr;
  if (!data || !data->is_array()) return ids;
  for (const auto& m : data->as_array())
    if (auto id = cleaned_id(m.is_object() ? m.find("id") : nullptr)) push_distinct(ids, std::move(*id));
  if (ids.size() > 200) ids.resize(200);
  return ids;
}

asio::awaitable<std::expected<json::Value, AssistError>> LocalSettingsStore::load() {
  // The background lambda refers to this copy in the coroutine frame, not to the member.
  auto path = path_;
  co_return co_await runtime::spawn_blocking(
      rt_, [&] { return read_json_document(path, local_settings_members_fit); });
}

asio::awaitable<std::expected<void, AssistError>> LocalSettingsStore::save_object(json::Object object) {
  auto path = path_;
  json::Value value(std::move(object));
  // Stays empty only if the background call throws, which becomes the storage error below. An
  // error returned by the write itself is passed on as it is.
  std::optional<std::expected<void, AssistError>> result;
  try {
    result.emplace(co_await runtime::spawn_blocking(
        rt_, [&] { return write_json_document(path, value, false, local_settings_members_fit); }));
  } catch (...) {
  }
  if (!result) co_return std::unexpected(AssistError::storage("background task failed"));
  co_return std::move(*result);
}

asio::awaitable<std::expected<void, AssistError>> LocalSettingsStore::save_record(LocalSettings settings) {
  json::Object object = contract::ordered_local_settings_to_value(settings);
  co_return co_await save_object(std::move(object));
}

LocalModelService::LocalModelService(std::shared_ptr<LocalSettingsStore> store,
                                     std::shared_ptr<storage::HttpTransport> transport,
                                     UnixClockFn clock, CloudLimits limits)
    : store_(std::move(store)),
      transport_(std::move(transport)),
      clock_(clock ? std::move(clock) : UnixClockFn(now_unix_ms)),
      limits_(limits) {}

// The held copy changes only after the save succeeds, so a failed write leaves held_ at its
// earlier value.
asio::awaitable<std::expected<void, AssistError>> LocalModelService::Locked::commit() {
  auto saved = co_await service_->store_->save_record(settings);
  if (!saved) co_return std::unexpected(saved.error());
  service_->held_ = settings;
  co_return std::expected<void, AssistError>();
}

// Loads from the store on first use and keeps the result in held_. A failed load leaves held_
// empty, so the next call tries again. The caller gets a copy of the settings together with the
// lock guard, and edits to that copy are lost unless commit() is called. The raw service pointer
// means the service must outlive the Locked object.
asio::awaitable<std::expected<LocalModelService::Locked, AssistError>>
LocalModelService::lock_local_settings() {
  auto guard = co_await lock_.lock();
  if (!held_) {
    auto loaded = co_await store_->load();
    if (!loaded) co_return std::unexpected(loaded.error());
    held_ = local_settings_from_value(*loaded);
  }
  Locked locked;
  locked.settings = *held_;
  locked.service_ = this;
  locked.guard_ = std::move(guard);
  co_return locked;
}

asio::awaitable<ViewResult> LocalModelService::snapshot() {
  auto locked = co_await lock_local_settings();
  if (!locked) co_return std::unexpected(locked.error());
  co_return contract::local_model_view_to_value(locked->settings);
}

asio::awaitable<ViewResult> LocalModelService::configure(LocalHost host, std::uint16_t port) {
  if (port == 0) co_return std::unexpected(AssistError::request(kPortText));
  auto locked = co_await lock_local_settings();
  if (!locked) co_return std::unexpected(locked.error());
  LocalSettings& s = locked->settings;
  // The models, last error and check time describe the server at the old address, so a new address
  // clears them. last_model is kept. Setting the same address again clears nothing but still
  // saves.
  if (s.host != host || s.port != port) {
    s.host = host;
    s.port = port;
    s.models.clear();
    s.last_error.reset();
    s.last_checked_at.reset();
  }
  if (auto saved = co_await locked->commit(); !saved) co_return std::unexpected(saved.error());
  co_return contract::local_model_view_to_value(s);
}

asio::awaitable<ViewResult> LocalModelService::set_enabled(bool enabled) {
  auto locked = co_await lock_local_settings();
  if (!locked) co_return std::unexpected(locked.error());
  locked->settings.enabled = enabled;
  if (auto saved = co_await locked->commit(); !saved) co_return std::unexpected(saved.error());
  co_return contract::local_model_view_to_value(locked->settings);
}

// Copies the settings under the lock, queries the server without it, then locks again to record
// the outcome. A failed check is both stored as last_error and returned as an error.
asio::awaitable<ViewResult> LocalModelService::test() {
  // The inner scope releases the lock before the request. Other calls can then proceed during a
  // slow test, and the second lock below does not wait on this coroutine's own guard.
  LocalSettings copy;
  {
    auto locked = co_await lock_local_settings();
    if (!locked) co_return std::unexpected(locked.error());
    copy = locked->settings;
  }
  if (!copy.enabled) co_return std::unexpected(AssistError::request("turn on Local model first"));
  std::expected<std::vector<std::string>, AssistError> outcome;
  auto base = local_base_url(copy.host, copy.port);
  // The address is checked again with the path added, since this is the text that is requested.
  std::expected<std::string, AssistError> url =
      base ? check_local_url(*base + "/v1/models") : std::unexpected(base.error());
  if (!url) {
    outcome = std::unexpected(url.error());
  } else {
    storage::HttpRequest request;
    request.url = *url;
    request.headers.emplace_back("Accept", "application/json");
    std::string name = kServerName;
    // The null token means this request cannot be cancelled through one, so the timeout bounds the
    // wait. The final true selects the local wording of errors.
    auto answer = co_await send_cloud_request(transport_, std::move(request), std::move(name),
                                              limits_.local_test_timeout,
                                              limits_.local_test_max_bytes, nullptr, true);
    if (!answer) {
      outcome = std::unexpected(answer.error());
    } else if (auto ids = model_ids_from_list_answer(*answer); ids.empty()) {
      outcome = std::unexpected(AssistError::service(
          "The local server answered but lists no models. Load or pull a model first."));
    } else {
      outcome = std::move(ids);
    }
  }
  auto locked = co_await lock_local_settings();
  if (!locked) co_return std::unexpected(locked.error());
  LocalSettings& s = locked->settings;
  // The address changed while the test ran: its outcome belongs to the old one.
  if (s.host != copy.host || s.port != copy.port) {
    // Nothing is saved on this path. A failure is still returned, while a success shows the
    // current settings without the ids found at the old address.
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return contract::local_model_view_to_value(s);
  }
  // Only the test's own fields are changed, so an enabled flag switched during the request
  // survives. A failure leaves the earlier model list in place.
  if (outcome) {
    s.models = std::move(*outcome);
    s.last_error.reset();
  } else {
    // Only service errors keep their own message; another kind, such as a refused address, is
    // stored as the fixed sentence.
    s.last_error = outcome.error().kind == AssistError::Kind::Service
                       ? outcome.error().message
                       : std::string("The local model server could not be reached.");
  }
  s.last_checked_at = clock_();
  // Saving comes before the test error is returned, so the failure is on record. If the save
  // itself fails, that error is returned instead.
  if (auto saved = co_await locked->commit(); !saved) co_return std::unexpected(saved.error());
  if (s.last_error) co_return std::unexpected(AssistError::service(*s.last_error));
  co_return contract::local_model_view_to_value(s);
}

}  // namespace vorel::cloud
