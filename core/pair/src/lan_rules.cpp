/*
 * Decides from text alone what a phone may ask for and what its headers mean. A verb is sorted by
 * looking it up in three tables, the phone's first, and an event topic by a fourth; the header
 * readers share small helpers for trimming, caseless comparison and digits. Input that can't be
 * read gives an empty optional, false or, for a byte range, the default request, so callers need
 * no error path of their own. Nothing is remembered between calls.
 */
#include <algorithm>
#include <array>
#include <charconv>

#include "vorel/pair/lan_server.hpp"

namespace vorel::pair {

namespace {
// The size must match the number of names. A spare place would hold an empty string, and in()
// would then find an empty verb in the table.
constexpr std::array<std::string_view, 40> kPhone = {
    "library:list", "library:detail", "library:rename", "library:rate", "library:folders",
    "library:folder-create", "library:folder-rename", "library:folder-remove",
    "library:move-to-folder", "library:remove", "library:prompts", "library:prompt-star",
    "library:prompt-remove", "library:prompts-clear", "library:analysis", "library:media-observed",
    "queue:snapshot", "queue:enqueue", "queue:compare", "queue:edit", "queue:move",
    "queue:duplicate", "queue:remove", "queue:pause", "queue:resume", "queue:cancel",
    "queue:clear", "queue:reveal", "queue:discard-comparison", "engine:info", "engine:list",
    "resource:state", "plugins:list", "adapters:list", "processors:results", "stems:snapshot",
    "training:list", "text-assist:options", "text-assist:generate", "text-assist:cancel"};
constexpr std::array<std::string_view, 19> kNative = {
    "window:minimize", "window:close", "window:isMaximized", "window:toggleMaximize",
    "update:install", "storage:choose-location", "storage:restart-to-apply",
    "adapters:import-from-dialog", "adapters:run-compatibility-proof", "adapters:reveal",
    "adapters:reveal-compatibility-proof", "processors:export-benchmark", "training:scanFolder",
    "library:dragOut", "library:reveal", "stems:drag-out", "stems:export", "stems:reveal",
    "feedback:open"};
constexpr std::array<std::string_view, 69> kDesktop = {
    "app:getInfo", "storage:location", "update:get-status", "update:check-now", "catalog:list",
    "plugins:install", "plugins:install-queue", "plugins:cancel-install", "plugins:rollback",
    "plugins:remove", "plugins:health", "plugins:model-licenses",
    "plugins:acknowledge-model-license", "plugins:model-license-log", "setup:view",
    "setup:reset-to-recommended", "adapters:remove", "adapters:offers", "adapters:install-offer",
    "skins:list", "engine:select", "engine:retry-gpu", "engine:actions-probe",
    "engine:actions-evidence", "processors:settings", "processors:detail",
    "processors:acknowledge", "processors:set-default", "processors:benchmarks",
    "processors:benchmark", "processors:retry", "processors:analyze", "stems:set-settings",
    "stems:track", "stems:split", "stems:cancel", "stems:remove", "cloud-providers:snapshot",
    "cloud-providers:save-key", "cloud-providers:remove-key", "cloud-providers:test",
    "cloud-providers:refresh-models", "cloud-providers:set-enabled",
    "cloud-providers:acknowledge-consent", "cloud-providers:set-task",
    "cloud-providers:set-default", "local-model:snapshot", "local-model:configure",
    "local-model:set-enabled", "local-model:test", "feedback:last-diag-ref", "diag:getLevel",
    "diag:setLevel", "diag:send", "perf:info", "perf:set", "perf:restartEngine",
    "training:packState", "training:preflight", "training:visibility", "training:reserveName",
    "training:start", "training:cancel", "training:resume", "training:deleteJob",
    "training:retryUpload", "styles:index", "styles:download", "styles:remove"};
constexpr std::array<std::string_view, 9> kEvents = {
    "queue:snapshot", "resource:state", "training:jobs", "training:progress",
    "plugins:install-queue", "plugins:install-progress", "styles:download-progress",
    "adapters:install-progress", "adapters:compatibility-proof-progress"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& a, std::string_view s) {
  return std::find(a.begin(), a.end(), s) != a.end();
}

bool header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 32 && u <= 126) || u == '\t';
  });
}

std::string_view trim(std::string_view s, std::string_view set = " \t") {
  auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for a negative value, which a plain char above 127 can be,
           // hence the cast.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes digits and nothing else: no sign, no space, no empty text. A number above
// 18446744073709551615 doesn't fit and comes back empty too.
std::optional<std::uint64_t> digits_u64(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

// A verb in no table is Other, which respond() refuses just as it does Native and Desktop. A new
// verb thus stays closed to phones until it is added to kPhone.
PhoneVerbClass phone_verb_class(std::string_view verb) {
  if (in(kPhone, verb)) return PhoneVerbClass::Phone;
  if (in(kNative, verb)) return PhoneVerbClass::Native;
  if (in(kDesktop, verb)) return PhoneVerbClass::Desktop;
  return PhoneVerbClass::Other;
}

bool phone_event_allowed(bool phone_scope, std::string_view topic) {
  return phone_scope && in(kEvents, topic);
}

// Both ends of a Span are inclusive. With len 1000, "bytes=0-499" gives 0 to 499, "bytes=900-2000"
// is cut to 900 to 999, "bytes=-300" means the last 300 bytes, 700 to 999, and "bytes=1000-" is
// Unsatisfiable. A header of another unit, with several ranges or with a malformed number is
// treated as if it were absent.
RangeRequest parse_byte_range(std::optional<std::string_view> header, std::uint64_t len) {
  const RangeRequest whole{};
  if (!header) return whole;
  auto eq = header->find('=');
  if (eq == std::string_view::npos) return whole;
  if (!iequals(trim(header->substr(0, eq), " \t"), "bytes")) return whole;
  std::string_view set = header->substr(eq + 1);
  if (set.find(',') != std::string_view::npos) return whole;
  set = trim(set);
  auto dash = set.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view f = trim(set.substr(0, dash)), b = trim(set.substr(dash + 1));
  if (!f.empty()) {
    auto first = digits_u64(f);
    if (!first) return whole;
    std::uint64_t last = UINT64_MAX;
    if (!b.empty()) {
      auto l = digits_u64(b);
      if (!l) return whole;
      last = *l;
    }
    // Checked before the length, so a reversed range such as "5-2" is ignored and not reported as
    // unsatisfiable.
    if (last < *first) return whole;
    // Also catches len 0, where any first byte is past the end, so len - 1 below can't wrap round.
    if (*first >= len) return {RangeRequest::Kind::Unsatisfiable, 0, 0};
    return {RangeRequest::Kind::Span, *first, std::min(last, len - 1)};
  }
  if (b.empty()) return whole;
  auto n = digits_u64(b);
  if (!n) return whole;
  if (len == 0 || *n == 0) return {RangeRequest::Kind::Unsatisfiable, 0, 0};
  // A suffix longer than the content starts at 0: with len 1000, "-2000" gives 0 to 999.
  return {RangeRequest::Kind::Span, *n > len ? 0 : len - *n, len - 1};
}

// The first space ends the scheme, and blanks round the rest are dropped: "bearer  abc " gives
// "abc". The result is a copy, so it may outlive the header.
std::optional<std::string> extract_bearer_token(std::optional<std::string_view> v) {
  if (!v || !header_text(*v)) return std::nullopt;
  auto sp = v->find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  if (!iequals(v->substr(0, sp), "bearer")) return std::nullopt;
  auto tok = trim(v->substr(sp + 1));
  if (tok.empty()) return std::nullopt;
  return std::string(tok);
}

bool is_json_content_type(std::optional<std::string_view> v) {
  if (!v || !header_text(*v)) return false;
  // Parameters are cut off at the semicolon, so "application/json; charset=utf-8" passes. Without
  // one, find gives npos and substr keeps the whole value.
  auto t = trim(v->substr(0, v->find(';')));
  return iequals(t, "application/json");
}

// Checks the shape 8-4-4-4-12 in lower-case hex, not the version or variant digits. A key that
// passes holds no newline, which Conn::invoke relies on when it joins channel and key with one.
bool is_idempotency_key(std::string_view k) {
  if (k.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = k[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> LanCoreBridge::media_path(
    std::string, std::string) {
  co_return std::nullopt;
}

}  // namespace vorel::pair
