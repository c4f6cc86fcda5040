/*
 * Settles whether the Core came up at the address the page was given and, if not, where the page
 * must be sent. core_gate_check compares the two handshakes, CoreGate keeps the first decision
 * under a mutex, and redirect turns Moved or Failed into the page address with one more query key.
 * There is no redirect before install has run or after Confirmed.
 */
#include "vorel/shell/core_gate.hpp"

#include "vorel/json/percent.hpp"

namespace vorel::shell {

namespace {

constexpr std::string_view kGateFailure = "Core did not start at the address the page was given";

std::string form_decode(std::string_view s) {
  return json::percent_decode_lenient(s, /*plus_as_space=*/true);
}

bool query_has_key(std::string_view query, std::string_view a, std::string_view b) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::string key = form_decode(pair.substr(0, pair.find('=')));
    if (key == a || key == b) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

// An error in the final handshake wins over the rest. Otherwise both tokens must be present and
// equal before the urls count: different tokens fail even when the urls agree, and equal tokens
// with another url give Moved.
GateDecision core_gate_check(const host::CoreHandshake& page, const host::CoreHandshake& final_) {
  if (page.token && final_.token) {
    if (final_.error) return Failed{*final_.error};
    if (*page.token == *final_.token && final_.url) {
      if (page.url && *page.url == *final_.url) return Confirmed{};
      return Moved{*final_.url};
    }
    return Failed{std::string(kGateFailure)};
  }
  if (final_.error) return Failed{*final_.error};
  return Failed{std::string(kGateFailure)};
}

bool is_page_address(std::string_view address) {
  constexpr std::string_view kPage = "vorel-app://localhost";
  if (address.size() < kPage.size()) return false;
  for (std::size_t i = 0; i < kPage.size(); ++i) {
    char c = address[i];
    // Only the fixed prefix is compared without regard to ASCII case; of the rest, just the first
    // character matters.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPage[i]) return false;
  }
  std::string_view rest = address.substr(kPage.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void CoreGate::install(const host::CoreHandshake& page, const host::CoreHandshake& final_) {
  std::lock_guard lock(mutex_);
  if (!decision_) decision_ = core_gate_check(page, final_);
}

std::optional<GateDecision> CoreGate::decision() const {
  std::lock_guard lock(mutex_);
  return decision_;
}

std::optional<std::string> CoreGate::redirect(std::string_view address) const {
  auto d = decision();
  if (!d || std::holds_alternative<Confirmed>(*d)) return std::nullopt;
  std::string_view key;
  std::string_view value;
  if (auto* m = std::get_if<Moved>(&*d)) {
    key = config_.url_key;
    value = m->url;
  } else {
    key = config_.error_key;
    value = std::get<Failed>(*d).message;
  }
  // The fragment is split off first, because a question mark behind the hash belongs to it and the
  // new key must stand before it: p#x becomes p?k=v#x.
  auto hash = address.find('#');
  std::string_view before = address.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? "" : address.substr(hash);
  auto q = before.find('?');
  std::string_view query = q == std::string_view::npos ? "" : before.substr(q + 1);
  // This ends the redirects: the address built below carries one of these keys, so it is left
  // alone when it comes back here.
  if (query_has_key(query, config_.url_key, config_.error_key)) return std::nullopt;
  std::string out(before);
  if (q == std::string_view::npos) {
    out += '?';
  } else if (!query.empty()) {
    out += '&';
  }
  out += form_encode(key);
  out += '=';
  out += form_encode(value);
  out += fragment;
  return out;
}

}  // namespace vorel::shell
