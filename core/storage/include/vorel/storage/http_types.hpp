#pragma once

// The records that cross the outbound HTTP transport.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorel::storage {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

class StallClock;

enum class HttpMethod { GET, POST };

struct HttpRequest {
  std::string url;      // absolute; parsed only when sent
  HeaderPairs headers;  // sent in order, names unchanged, repeats kept
  std::optional<std::string> body;
  HttpMethod method = HttpMethod::GET;
  // Touched by the transport whenever a byte is sent or received (any
  // thread); none: nothing watches the exchange's progress.
  std::shared_ptr<StallClock> activity = {};
};

// Appends the pair; never replaces or merges.
HttpRequest request_with_header(HttpRequest request, std::string name, std::string value);

// Refuse: the strict client, every redirect is an error. Follow: at most 20
// redirects, http and https only, never from https to http.
enum class RedirectMode { Refuse, Follow };

struct HttpError {
  enum class Kind { RedirectRefused, TooLarge, TimedOut, Other };
  Kind kind = Kind::Other;
  std::string message;  // Other only: one line

  static HttpError redirect_refused() { return {Kind::RedirectRefused, {}}; }
  static HttpError too_large() { return {Kind::TooLarge, {}}; }
  static HttpError timed_out() { return {Kind::TimedOut, {}}; }
  static HttpError other(std::string text) { return {Kind::Other, std::move(text)}; }

  // "redirect_refused", "too_large", "timed_out", "http_error".
  std::string code() const;
  // "redirect refused", "response too large", "timed out", or the message.
  std::string text() const;
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// The text of an error (the same as error.text()).
std::string display_http_error(const HttpError& error);

struct HttpResponse {
  std::string status_text;  // standard reason phrase of `status`, "" when unknown
  HeaderPairs headers;      // lower-case names, grouped by name in first-seen order
  std::string body;
  std::uint16_t status = 0;
  bool redirected = false;
};

// First header whose name equals `name` ignoring ASCII case.
std::optional<std::string> response_header_get(const HttpResponse& response, std::string_view name);
std::optional<std::string> header_get(const HeaderPairs& headers, std::string_view name);
// 200 to 299.
bool http_status_is_success(const HttpResponse& response);
// The body as UTF-8 (invalid sequences as U+FFFD), one leading BOM removed.
std::string response_text_lossy(const HttpResponse& response);
// The standard reason phrase ("Not Found"), "" when there is none.
std::string_view http_reason_phrase(std::uint16_t status);

}  // namespace vorel::storage
