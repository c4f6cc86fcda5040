/*
 * Masks registered secrets, token-like strings and user names in paths, in plain text through
 * redact_text and in whole JSON values through redact_json_strings. Both run redact_steps, which
 * first replaces the exact values held in SecretRegistry, then this machine's home folders, then
 * what the expressions in Patterns match. Below the verbose level the JSON walk also drops
 * prompts, notes, titles and similar members. The registry and the home folder list are shared by
 * the whole process, each behind its own mutex, and a secret has to be registered, for instance by
 * a ScopedSecret, before the text that may show it is scrubbed.
 */
#include "vorel/storage/diag_redact.hpp"

#include <pwd.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace vorel::storage {
namespace {

// Unicode White_Space, written out: RE2's \s is ASCII only.
#define WS "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// WS is spliced in inside square brackets, so it has to remain a list of class members. In the
// patterns used with replace_group1, group 1 is the part that survives in front of the marker, so
// a new pattern of that sort needs such a group.
struct Patterns {
  RE2 hex_token{R"re(\b([0-9a-fA-F]{64}|[0-9a-fA-F]{48})\b)re"};
  RE2 bearer_subprotocol{R"re((vorel\.bearer\.)[^,"')re" WS R"re(]+)re"};
  RE2 windows_user{R"re(([A-Za-z]:(?:\\\\|[\\/])[Uu][Ss][Ee][Rr][Ss](?:\\\\|[\\/]))[^\\/\r\n"']+)re"};
  RE2 home_path{R"re((/(?:[Hh][Oo][Mm][Ee]|[Uu][Ss][Ee][Rr][Ss])/)[^/\r\n"']+)re"};
  RE2 url_query{R"re(([Hh][Tt][Tt][Pp][Ss]?://[^"'<>)re" WS R"re(]+?)\?[^"'<>)re" WS R"re(]+)re"};
  RE2 bearer{R"re(((?i:Bearer)[)re" WS R"re(]+)[^)re" WS R"re(]+)re"};
  RE2 vorel_header{R"re(((?i:X-Vorel-(?:Session|Shell|Claim|Nonce))["':)re" WS R"re(]+)[^)re" WS R"re(]+)re"};
  RE2 api_key{R"re(\b(?:sk|hf)[-_][A-Za-z0-9_-]{8,}\b)re"};
  RE2 long_token{R"re(\b[A-Za-z0-9_-]{40,}\.[A-Za-z0-9_-]{40,}\b)re"};
  RE2 prompt_field{R"re(("(?:prompt|lyrics|caption|note|filename|fileName|title)"[)re" WS R"re(]*:[)re" WS R"re(]*)"(?:[^"\\]|\\[^\n\r\x{2028}\x{2029}])*")re"};
  // The same member inside a JSON string: its quotes escaped once.
  RE2 prompt_field_escaped{R"re((\\"(?:prompt|lyrics|caption|note|filename|fileName|title)\\"[)re" WS R"re(]*:[)re" WS R"re(]*)\\"(?:[^"\\]|\\\\\\\\|\\\\\\"|\\\\[^"\\]|\\u[0-9a-fA-F]{4})*\\")re"};
};

// Compiled once, on first use; RE2 allows one const object to match on several threads at a time.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Replaces every match, left to right without overlaps. `replace` gets the
// whole match and group 1 (empty when the pattern has none) and answers the
// replacement, or nothing to keep the match.
using Replacer =
    std::function<std::optional<std::string>(std::string_view text, std::size_t at,
                                             std::string_view whole, std::string_view group)>;

std::string replace_all(std::string text, const RE2& re, const Replacer& replace) {
  const int groups = std::min(re.NumberOfCapturingGroups(), 1);
  re2::StringPiece m[2];
  std::string out;
  bool changed = false;
  std::size_t pos = 0, copied = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, m, groups + 1)) {
    std::size_t at = static_cast<std::size_t>(m[0].data() - text.data());
    auto r = replace(text, at, std::string_view(m[0].data(), m[0].size()),
                     groups ? std::string_view(m[1].data(), m[1].size()) : std::string_view{});
    std::size_t end = at + m[0].size();
    if (r) {
      out.append(text, copied, at - copied);
      out += *r;
      copied = end;
      changed = true;
    }
    // A kept match moves pos but not copied, so its text goes out with the next piece. An empty
    // match moves on by one byte, or the loop would find it again forever.
    pos = end > at ? end : at + 1;
  }
  if (!changed) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

std::string replace_group1(std::string text, const RE2& re, std::string_view marker) {
  return replace_all(std::move(text), re,
                     [marker](std::string_view, std::size_t, std::string_view, std::string_view g) {
                       return std::optional<std::string>(std::string(g) + std::string(marker));
                     });
}

std::string replace_whole(std::string text, const RE2& re, std::string_view marker) {
  return replace_all(std::move(text), re,
                     [marker](std::string_view, std::size_t, std::string_view, std::string_view) {
                       return std::optional<std::string>(marker);
                     });
}

// Maps each secret to a count of its users, so a value added twice stays masked until it is
// removed twice. std::less<> allows lookup by string_view without building a string.
struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, int, std::less<>> values;
};
Registry& registry() {
  static Registry r;
  return r;
}

std::mutex home_mutex;
std::optional<std::vector<std::string>> home_override;

// Takes both HOME and the account's own entry, since the two can differ. Folders below /home and
// /Users are left to the home_path pattern, and the root is refused because it has no name to
// hide.
std::vector<std::string> home_folders_now() {
  std::vector<std::string> out;
  auto keep = [&](std::string h) {
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (h.empty() || h == "/" || h.front() != '/') return;
    if (h.starts_with("/home/") || h.starts_with("/Users/") || h == "/home" || h == "/Users")
      return;
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  };
  if (const char* h = std::getenv("HOME")) keep(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) keep(pw->pw_dir);
  return out;
}

std::vector<std::string> home_folders() {
  std::lock_guard lk(home_mutex);
  if (!home_override) home_override = home_folders_now();
  return *home_override;
}

bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string redact_home(std::string text) {
  for (const std::string& home : home_folders()) {
    const std::size_t cut = home.rfind('/');
    // Only the last name is replaced: with home /var/lib/app, the text /var/lib/app/x keeps
    // /var/lib/ and /x and loses app.
    const std::string replaced = home.substr(0, cut + 1) + "<user>";
    std::string out;
    std::size_t copied = 0, pos = 0;
    bool changed = false;
    while ((pos = text.find(home, pos)) != std::string::npos) {
      std::size_t end = pos + home.size();
      // A following name character means a longer name: /var/lib/app2 is another folder and stays
      // as it is.
      if (end < text.size() && path_char(text[end])) {
        pos = end;
        continue;
      }
      out.append(text, copied, pos - copied);
      out += replaced;
      copied = pos = end;
      changed = true;
    }
    if (changed) {
      out.append(text, copied, std::string::npos);
      text = std::move(out);
    }
  }
  return text;
}

std::string redact_steps(std::string t) {
  const Patterns& p = patterns();
  // Registered values go first: a later pattern could replace part of one, and the exact search
  // would then miss the rest.
  t = SecretRegistry::scrub(std::move(t));
  t = redact_home(std::move(t));
  t = replace_all(std::move(t), p.hex_token,
                  [](std::string_view text, std::size_t at, std::string_view, std::string_view)
                      -> std::optional<std::string> {
                    // A diagnostics reference is the endpoint's answer, not a secret.
                    if (at >= 5 && text.substr(at - 5, 5) == "diag-") return std::nullopt;
                    return std::string("<redacted>");
                  });
  t = replace_group1(std::move(t), p.bearer_subprotocol, "<redacted>");
  t = replace_group1(std::move(t), p.windows_user, "<user>");
  t = replace_group1(std::move(t), p.home_path, "<user>");
  t = replace_group1(std::move(t), p.url_query, "?<redacted>");
  t = replace_group1(std::move(t), p.bearer, "<redacted>");
  t = replace_group1(std::move(t), p.vorel_header, "<redacted>");
  t = replace_whole(std::move(t), p.api_key, "<redacted>");
  t = replace_whole(std::move(t), p.long_token, "<redacted>");
  return t;
}

bool creative_key(std::string_view k) {
  return k == "prompt" || k == "lyrics" || k == "caption" || k == "note" || k == "filename" ||
         k == "fileName" || k == "title";
}

}  // namespace

std::string redact_text(std::string_view text) {
  return redact_steps(std::string(text));
}

json::Value redact_json_strings(const json::Value& value, DiagLevel level) {
  const bool verbose = level == DiagLevel::verbose;
  switch (value.kind()) {
    case json::Kind::String: {
      std::string t = redact_steps(value.as_string());
      if (!verbose) {
        // Catches JSON quoted inside a string, such as a log line holding "prompt":"a cat". Group
        // 1 ends before the value's opening quote, which is why the marker brings both quotes; in
        // the escaped form each of them has its backslash too.
        t = replace_group1(std::move(t), patterns().prompt_field, "\"<omitted>\"");
        t = replace_group1(std::move(t), patterns().prompt_field_escaped, "\\\"<omitted>\\\"");
      }
      return json::Value(std::move(t));
    }
    case json::Kind::Array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const json::Value& v : value.as_array()) out.push_back(redact_json_strings(v, level));
      return json::Value(std::move(out));
    }
    case json::Kind::Object: {
      json::Object out;
      out.reserve(value.as_object().size());
      for (const auto& [k, v] : value.as_object()) {
        // The value is dropped whatever its type, so an object or array under such a key is not
        // walked at all.
        if (!verbose && creative_key(k))
          out.push_back(k, json::Value("<omitted>"));
        else
          out.push_back(k, redact_json_strings(v, level));
      }
      return json::Value(std::move(out));
    }
    default:
      return value;
  }
}

// False means the value is shorter than kMinLength and was not registered, so there is nothing for
// the caller to remove later.
bool SecretRegistry::add(std::string_view value) {
  if (value.size() < kMinLength) return false;
  std::unique_lock lk(registry().mutex);
  ++registry().values[std::string(value)];
  return true;
}

bool SecretRegistry::hold(std::string_view value) {
  if (value.size() < kMinLength) return false;
  std::unique_lock lk(registry().mutex);
  auto it = registry().values.find(value);
  // The count of a value already present is not raised, so any number of holds on an absent value
  // makes one user, and a single remove ends it.
  if (it == registry().values.end()) registry().values.emplace(std::string(value), 1);
  return true;
}

void SecretRegistry::remove(std::string_view value) {
  std::unique_lock lk(registry().mutex);
  auto it = registry().values.find(value);
  if (it == registry().values.end()) return;
  if (--it->second <= 0) registry().values.erase(it);
}

std::string SecretRegistry::scrub(std::string text) {
  std::vector<std::string> values;
  {
    // The values are copied under a shared lock, so the searching below runs without it and does
    // not keep add or remove waiting.
    std::shared_lock lk(registry().mutex);
    if (registry().values.empty()) return text;
    for (const auto& [v, n] : registry().values) values.push_back(v);
  }
  // Longest first, so that a value containing another goes whole.
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& v : values) {
    std::size_t pos = text.find(v);
    if (pos == std::string::npos) continue;
    std::string out;
    std::size_t copied = 0;
    while (pos != std::string::npos) {
      out.append(text, copied, pos - copied);
      out += "<redacted>";
      copied = pos + v.size();
      pos = text.find(v, copied);
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  }
  return text;
}

void SecretRegistry::clear_for_tests() {
  std::unique_lock lk(registry().mutex);
  registry().values.clear();
}

// Members are initialised in the order the class declares them, so value_ has to be declared
// before added_, whose initialiser reads it. added_ pairs each successful add with one remove and
// leaves out values too short to be registered.
ScopedSecret::ScopedSecret(std::string value)
    : value_(std::move(value)), added_(SecretRegistry::add(value_)) {}
ScopedSecret::~ScopedSecret() {
  if (added_) SecretRegistry::remove(value_);
}

void set_redaction_home_folders_for_tests(std::vector<std::string> folders) {
  std::lock_guard lk(home_mutex);
  // An empty list is still a list: it turns home masking off, and home_folders does not start a
  // new lookup.
  home_override = std::move(folders);
}

}  // namespace vorel::storage
