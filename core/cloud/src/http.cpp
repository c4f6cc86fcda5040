/*
 * Sends one HTTP request to a model provider and turns whatever comes back into parsed JSON or an
 * error sentence fit to show the user. send_cloud_request runs the exchange, racing it against an
 * optional cancel token, and hands failures to the describe_ functions, whose wording can change
 * for a local server. The other helpers work on text: base address overrides are reduced to a bare
 * origin, API keys are trimmed and checked, and keys are cut out of messages.
 */
#include "vorel/cloud/http.hpp"

#include <curl/curl.h>

#include "vorel/json/ecma.hpp"
#include "vorel/json/json.hpp"
#include "vorel/json/utf8.hpp"
#include "vorel/storage/endpoints.hpp"
#include "vorel/storage/request.hpp"

namespace vorel::cloud {

namespace asio = boost::asio;

namespace {

// Owns one curl URL object and frees it on every return path. Copying is deleted because two
// owners would free the same handle twice. curl_url() can return null, so h must be checked before
// use.
struct UrlHandle {
  CURLU* h = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(h); }
  // An absent part and a curl failure both give nullopt. The string is allocated by curl, hence
  // the copy followed by curl_free.
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// curl keeps the brackets on an IPv6 host, so the comparison needs them too.
bool is_loopback_name(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

// Taking the shared_ptr by value keeps the token alive for as long as the wait is pending.
asio::awaitable<void> wait_cancelled(std::shared_ptr<AssistCancelToken> token) {
  co_await token->wait();
}

}  // namespace

asio::awaitable<void> AssistCancelToken::wait() {
  co_await flag_.wait_until([](bool b) { return b; });
}

// Accepts a scheme, a host and an optional port, and returns them rebuilt from curl's parsed
// parts. A trailing slash is dropped, while a path such as /v1 gives nullopt.
std::optional<std::string> checked_api_base_override(std::string_view text) {
  // The explicit length keeps the leading NUL in the set. An embedded NUL has to be refused here
  // because c_str() below would end at it, and curl would check a shorter text.
  if (text.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string_view::npos)
    return std::nullopt;
  UrlHandle url;
  if (!url.h) return std::nullopt;
  const std::string s(text);
  if (curl_url_set(url.h, CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url.get(CURLUPART_SCHEME);
  auto host = url.get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  if (url.get(CURLUPART_USER) || url.get(CURLUPART_PASSWORD) || url.get(CURLUPART_OPTIONS) ||
      url.get(CURLUPART_QUERY) || url.get(CURLUPART_FRAGMENT))
    return std::nullopt;
  // curl reports "/" when the address has no path, so that value must pass.
  auto path = url.get(CURLUPART_PATH);
  if (path && *path != "/" && !path->empty()) return std::nullopt;
  // The text itself must not hide a path or query that curl normalised away.
  if (text.find('?') != std::string_view::npos || text.find('#') != std::string_view::npos ||
      text.find('@') != std::string_view::npos)
    return std::nullopt;
  if (*scheme != "https" && !(*scheme == "http" && is_loopback_name(*host))) return std::nullopt;
  std::string origin = *scheme + "://" + *host;
  // With flags of 0 curl reports a port only when the text named one, so no default port is added.
  if (auto port = url.get(CURLUPART_PORT)) origin += ":" + *port;
  return origin;
}

// An override that fails the check assigns nullopt, while an unset one leaves the field's default.
CloudEndpoints cloud_endpoints_from_env(const storage::EndpointSettings& settings) {
  CloudEndpoints e;
  if (auto o = storage::env_override(settings, "VOREL_OPENROUTER_BASE"))
    e.openrouter = checked_api_base_override(*o);
  if (auto o = storage::env_override(settings, "VOREL_IMAGEROUTER_BASE"))
    e.imagerouter = checked_api_base_override(*o);
  return e;
}

// The listed codes win over the range test at the end: 504 reads as a timeout, 503 falls through
// to the unavailable sentence, and 418 gets the one that quotes the number.
std::string describe_status(std::uint16_t status, std::string_view name, bool local) {
  std::string n(name);
  switch (status) {
    case 401:
    case 403:
      return n + (local ? " refused the request."
                        : " did not accept the saved key. Replace it in Settings, Cloud providers.");
    case 402:
      return n + " reports too few credits for this model.";
    case 404:
      return n + (local ? " does not offer this model or an OpenAI-compatible endpoint on that port."
                        : " has no provider for this model under the no-fallback, no-retention "
                          "policy. Pick another model.");
    case 408:
    case 504:
      return n + " took too long to answer.";
    case 413:
      return n + " found the request too long.";
    case 429:
      return n + " is limiting requests right now. Wait a moment and try again.";
    default:
      break;
  }
  if (status < 500)
    return n + " could not complete the request (HTTP " + std::to_string(status) + ").";
  return n + " is unavailable right now. Try again later.";
}

std::string describe_unreachable(std::string_view name, bool local) {
  if (local)
    return "Nothing answered on the port you set. Start Ollama, LM Studio, or llama-server and try "
           "again.";
  return "Could not reach " + std::string(name) + ". Check your connection and try again.";
}

std::string describe_redirect(std::string_view name) {
  return std::string(name) + " answered with a redirect, which Vorel refuses.";
}

// Succeeds only for a 2xx status whose body is valid UTF-8 and parses as JSON. Cancellation has
// its own error, and every other failure is a service error. A null cancel means the call cannot
// be cancelled through a token.
asio::awaitable<std::expected<json::Value, AssistError>> send_cloud_request(
    std::shared_ptr<storage::HttpTransport> transport, storage::HttpRequest request,
    std::string name, std::chrono::steady_clock::duration timeout, std::uint64_t max_bytes,
    std::shared_ptr<AssistCancelToken> cancel, bool local) {
  if (cancel && cancel->cancelled()) co_return std::unexpected(AssistError::cancelled());
  auto options = storage::presets::cloud_assist(timeout, max_bytes);
  std::expected<storage::HttpResponse, storage::HttpError> result;
  if (cancel) {
    auto waiter = wait_cancelled(cancel);
    auto raced = co_await storage::fetch_bounded_until(std::move(transport), std::move(options),
                                                       std::move(request), std::move(waiter));
    // An empty outer result means the waiter finished first. Otherwise the inner value holds the
    // fetch's own success or failure.
    if (!raced) co_return std::unexpected(AssistError::cancelled());
    result = std::move(*raced);
  } else {
    result = co_await storage::fetch_bounded(std::move(transport), std::move(options),
                                             std::move(request));
  }
  if (!result) {
    switch (result.error().kind) {
      case storage::HttpError::Kind::RedirectRefused:
        co_return std::unexpected(AssistError::service(describe_redirect(name)));
      case storage::HttpError::Kind::TooLarge:
        co_return std::unexpected(AssistError::service(name + " sent a reply larger than Vorel accepts."));
      case storage::HttpError::Kind::TimedOut:
        co_return std::unexpected(AssistError::service(name + " took too long to answer."));
      case storage::HttpError::Kind::Other:
        break;
    }
    co_return std::unexpected(AssistError::service(describe_unreachable(name, local)));
  }
  const auto& response = *result;
  // Must come before the general status test, which would describe a 302 as an incomplete request.
  // The redirected flag also refuses a 200 that was reached through a redirect.
  if (response.redirected || (response.status >= 300 && response.status <= 399))
    co_return std::unexpected(AssistError::service(describe_redirect(name)));
  if (response.status < 200 || response.status > 299)
    co_return std::unexpected(AssistError::service(describe_status(response.status, name, local)));
  if (json::is_valid_utf8(response.body)) {
    if (auto parsed = json::parse(response.body)) co_return std::move(*parsed);
  }
  co_return std::unexpected(AssistError::service(name + " sent a reply Vorel could not read."));
}

// The 512 limit applies after trimming and is counted by js_string_length, not in bytes. The
// trimmed key is what gets returned.
std::expected<std::string, AssistError> validate_api_key(std::string_view text) {
  const std::string_view key = json::js_trim(text);
  if (key.empty() || json::js_string_length(key) > 512 ||
      key.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return std::unexpected(AssistError::request("enter a valid API key"));
  return std::string(key);
}

// Replaces matches from left to right: key "abc" in "xabcy" gives "x[redacted]y". The early return
// for an empty key is needed because find would match without pos ever advancing, and the loop
// would not end.
std::string redact_key(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(key, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += "[redacted]";
    pos = at + key.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vorel::cloud

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vorel::cloud {

// Turns "no credit" into "No credit." and empty text into a lone full stop. The cut to 180 comes
// first, so the full stop can make the result longer than that.
std::string to_sentence(std::string_view text) {
  std::string cut(json::js_truncate(text, 180));
  if (!cut.empty()) {
    const auto first = json::decode_utf8_with_surrogates(cut, 0);
    if (first.valid) {
      icu::UnicodeString u(static_cast<UChar32>(first.cp));
      // The root locale keeps the result the same on every machine; Turkish rules would turn i
      // into a dotted capital. One letter can become several, as ß becomes SS, so a whole string
      // is built.
      u.toUpper(icu::Locale::getRoot());
      std::string upper;
      u.toUTF8String(upper);
      cut = upper + cut.substr(first.size);
    }
  }
  if (cut.empty() || cut.back() != '.') cut += ".";
  return cut;
}

}  // namespace vorel::cloud
