/*
 * Builds the link to the feedback page and the short system summary it can carry. feedback_url
 * takes only the origin of its base, adds the parameters that pass the format checks, and finally
 * parses its own result again through is_official_feedback_url, so no link to another site is
 * returned. The summary is filtered with the same character set that summary_matches later checks;
 * change one and the other must follow.
 */
#include "vorel/storage/feedback.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "vorel/json/ecma.hpp"
#include "vorel/storage/endpoints.hpp"

namespace vorel::storage {

namespace {

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

constexpr std::string_view kSummaryExtra = " ._(),/+:;@~-";

// ^[0-9A-Za-z][0-9A-Za-z.+-]{0,39}$
bool version_matches(std::string_view v) {
  // Forty characters are the first one plus the 39 that the pattern allows after it.
  if (v.empty() || v.size() > 40 || !is_alnum(v[0])) return false;
  for (char c : v.substr(1)) {
    if (!is_alnum(c) && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

// ^diag-[0-9a-f]{6,16}$
bool diag_matches(std::string_view v) {
  if (!v.starts_with("diag-")) return false;
  auto hex = v.substr(5);
  if (hex.size() < 6 || hex.size() > 16) return false;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9 ._(),/+:;@~-]{0,199}$
bool summary_matches(std::string_view v) {
  if (v.empty() || v.size() > 200 || !is_alnum(v[0])) return false;
  for (char c : v.substr(1)) {
    if (!is_alnum(c) && kSummaryExtra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trims both ends and turns each inner run of white space into one space: a tab, "a", two spaces
// and "b" become "a b".
std::string collapse(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

// The parts of an address as parse_url leaves them: scheme and host in lower case, a default port
// emptied, and the path never empty.
struct ParsedUrl {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string port;  // empty: the scheme's default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An absolute hierarchical address (scheme "://" authority path). Enough
// for the official site and the links made from it.
std::optional<ParsedUrl> parse_url(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  ParsedUrl u;
  u.scheme = lower(std::string(text.substr(0, colon)));
  // The first character must be a letter; digits, plus, minus and dot are accepted only after it.
  for (std::size_t i = 0; i < u.scheme.size(); ++i) {
    char c = u.scheme[i];
    bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' ||
                                                   c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last @ ends the user part, so in "a@b@host" the host is "host" and can't be mistaken for
  // "b@host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto c = info.find(':');
    u.user = std::string(info.substr(0, c));
    if (c != std::string_view::npos) u.password = std::string(info.substr(c + 1));
  }
  if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    std::string_view port = authority.substr(c + 1);
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
    }
    authority = authority.substr(0, c);
    // Leading zeros go before the comparison with the default port: "0443" becomes "443" and is
    // then cleared for https, while "000" becomes "0". Without this, equal origins could differ as
    // text.
    std::size_t first = port.find_first_not_of('0');
    u.port = first == std::string_view::npos ? (port.empty() ? "" : "0") : std::string(port.substr(first));
    if ((u.scheme == "https" && u.port == "443") || (u.scheme == "http" && u.port == "80")) u.port.clear();
  }
  if (authority.empty()) return std::nullopt;
  for (char ch : authority) {
    if (is_space(ch) || ch == '/' || ch == '\\' || ch == '<' || ch == '>' || ch == '^' ||
        ch == '|' || ch == '%')
      return std::nullopt;
  }
  u.host = lower(std::string(authority));
  // The fragment is cut off before the query is sought, since a question mark after the # belongs
  // to the fragment.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = rest.empty() ? "/" : std::string(rest);
  return u;
}

// User name and password are left out. As the default port was cleared in parsing, https with and
// without ":443" gives the same text.
std::string origin_text(const ParsedUrl& u) {
  std::string out = u.scheme + "://" + u.host;
  if (!u.port.empty()) out += ":" + u.port;
  return out;
}

}  // namespace

std::string_view feedback_kind_name(FeedbackKind k) {
  switch (k) {
    case FeedbackKind::Bug:
      return "bug";
    case FeedbackKind::Feature:
      return "feature";
    case FeedbackKind::Question:
      return "question";
  }
  return "bug";
}

std::string_view feedback_os_name(FeedbackOs os) {
  switch (os) {
    case FeedbackOs::Windows11:
      return "windows-11";
    case FeedbackOs::Windows10:
      return "windows-10";
    case FeedbackOs::Macos:
      return "macos";
    case FeedbackOs::Linux:
      return "linux";
    case FeedbackOs::Other:
      return "other";
  }
  return "other";
}

std::optional<FeedbackKind> parse_feedback_kind(std::string_view text) {
  if (text == "bug") return FeedbackKind::Bug;
  if (text == "feature") return FeedbackKind::Feature;
  if (text == "question") return FeedbackKind::Question;
  return std::nullopt;
}

// Windows 10 and 11 both report version 10.0, so the build number, the third piece, tells them
// apart: "10.0.22631" gives Windows11 and "10.0.19045" Windows10. Fewer than three pieces, or a
// build that converts to NaN, gives Windows10, because a comparison with NaN is false.
FeedbackOs feedback_os_kind(std::string_view platform, std::string_view os_version) {
  if (platform == "darwin") return FeedbackOs::Macos;
  if (platform == "linux") return FeedbackOs::Linux;
  if (platform != "win32") return FeedbackOs::Other;
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = os_version.find('.', i);
    pieces.push_back(os_version.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (pieces.size() < 3) return FeedbackOs::Windows10;
  double build = json::js_string_to_number(pieces[2]);
  return build >= 22000 ? FeedbackOs::Windows11 : FeedbackOs::Windows10;
}

// Joins the facts with "; ", drops characters outside the allowed set and limits the result to 200
// characters.
std::string feedback_system_summary(const FeedbackSystemFacts& f) {
  std::vector<std::string> parts;
  if (f.platform == "darwin") parts.emplace_back("Mac preview");
  std::string os_name = f.platform == "win32"    ? "Windows"
                        : f.platform == "darwin" ? "macOS"
                        : f.platform == "linux"  ? "Linux"
                                                 : f.platform;
  parts.push_back(f.os_version.empty() ? os_name : os_name + " " + f.os_version);
  parts.push_back(f.arch);
  if (f.cpu && !f.cpu->empty()) parts.push_back(collapse(*f.cpu));
  char gb[64];
  // Adding a half and taking the floor rounds halves up: 2560 MB is 2.5 and prints as 3, where the
  // format alone would round to the even 2.
  std::snprintf(gb, sizeof gb, "%.0f GB RAM", std::floor(f.memory_mb / 1024.0 + 0.5));
  parts.emplace_back(gb);
  parts.push_back(f.graphics.empty() ? "GPU: none detected" : "GPU: " + f.graphics);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "; ";
    joined += parts[i];
  }
  std::string kept;
  // Works byte by byte, so a character outside ASCII disappears whole.
  for (char c : joined) {
    if (is_alnum(c) || kSummaryExtra.find(c) != std::string_view::npos) kept += c;
  }
  std::string collapsed = collapse(kept);
  if (collapsed.size() > 200) collapsed.resize(200);
  // The cut at 200 may leave a space at the end; the second pass removes it.
  return collapse(collapsed);
}

std::string FeedbackError::text() const {
  switch (kind) {
    case Kind::UnknownKind:
      return "unknown feedback kind";
    case Kind::NotOfficial:
      return "feedback URL is not on the official site";
    case Kind::InvalidUrl:
      return "Invalid URL";
  }
  return "Invalid URL";
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 127 would be negative as a signed char, and c >> 4
  // would index outside the digits. Such bytes are escaped one at a time, so a UTF-8 é becomes
  // %C3%A9.
  for (unsigned char c : text) {
    if (is_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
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

std::expected<std::string, FeedbackError> feedback_url(FeedbackKind kind,
                                                       const FeedbackParams& params,
                                                       const std::optional<std::string>& base) {
  // Of the base only scheme, host and port reach the link; its path, query and user part are
  // dropped.
  auto parsed = parse_url(base ? *base : official_site());
  if (!parsed) return std::unexpected(FeedbackError{FeedbackError::Kind::InvalidUrl});
  std::vector<std::pair<std::string_view, std::string>> pairs;
  pairs.emplace_back("type", std::string(feedback_kind_name(kind)));
  // A version, reference or summary in the wrong form is left out silently; the link is still made
  // without it.
  if (version_matches(params.version)) pairs.emplace_back("version", params.version);
  pairs.emplace_back("build", params.unofficial ? "source" : "official");
  pairs.emplace_back("os", std::string(feedback_os_name(params.os)));
  if (params.diag_ref && diag_matches(*params.diag_ref)) pairs.emplace_back("diag", *params.diag_ref);
  if (params.system && summary_matches(*params.system)) pairs.emplace_back("sys", *params.system);
  std::string link = origin_text(*parsed) + "/feedback?";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) link += '&';
    link += form_urlencode(pairs[i].first);
    link += '=';
    link += form_urlencode(pairs[i].second);
  }
  // A base on another site, or one that is not https, parses well and is refused only here.
  if (!is_official_feedback_url(link)) {
    return std::unexpected(FeedbackError{FeedbackError::Kind::NotOfficial});
  }
  return link;
}

// Compares parsed parts rather than a text prefix, so a host that merely begins with the official
// name does not match. The path must be exactly "/feedback"; the query is not examined.
bool is_official_feedback_url(std::string_view link) {
  auto u = parse_url(link);
  auto site = parse_url(official_site());
  if (!u || !site) return false;
  return u->scheme == "https" && origin_text(*u) == origin_text(*site) && u->user.empty() &&
         u->password.empty() && (!u->fragment || u->fragment->empty()) && u->path == "/feedback";
}

}  // namespace vorel::storage
