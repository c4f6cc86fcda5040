/*
 * Turns a gesture grant into a checked operation for the desktop, and the report on it into JSON.
 * os_gesture_for picks the check by the grant's kind, and only a spec that passes becomes an
 * OsGesture; a refusal comes back as text. The form of a ticket and its single use are tested by
 * separate functions, which the caller must run itself because os_gesture_for looks at neither.
 */
#include "vorel/shell/gesture.hpp"

#include "vorel/json/codec.hpp"

namespace vorel::shell {

std::string_view outcome_name(Outcome o) {
  switch (o) {
    case Outcome::Done:
      return "done";
    case Outcome::Cancelled:
      return "cancelled";
    case Outcome::Failed:
      return "failed";
  }
  // Reached only by a value outside the enum, which is then reported as failed.
  return "failed";
}

// Only outcome is there in all cases; paths, choice and error are added when they hold something,
// so a reader must allow for missing keys.
json::Object report_to_json(const Report& report) {
  json::Object o;
  o.push_back("outcome", std::string(outcome_name(report.outcome)));
  if (!report.paths.empty()) {
    json::Array paths;
    for (const auto& p : report.paths) paths.emplace_back(p);
    o.push_back("paths", json::Value(std::move(paths)));
  }
  if (report.choice) o.push_back("choice", json::Value::from_u64(*report.choice));
  if (report.error) o.push_back("error", *report.error);
  return o;
}

json::Value shell_reply_err_code(std::string_view message, std::string_view code) {
  json::Object o;
  o.push_back("ok", false);
  o.push_back("error", std::string(message));
  o.push_back("code", std::string(code));
  return json::Value(std::move(o));
}

std::string confirm_text(const ConfirmSpec& spec) {
  if (spec.detail && !spec.detail->empty()) return spec.message + "\n\n" + *spec.detail;
  return spec.message;
}

std::expected<std::string, std::string> check_ticket_form(std::string_view ticket) {
  // 16 bytes are 128 bits, which unpadded base64url writes in 22 characters: 21 carry 6 bits and
  // the last one the remaining 2. A padded ticket is refused.
  bool ok = ticket.size() == 22;
  for (char c : ticket) {
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_');
  }
  if (!ok) return std::unexpected(std::string("gesture ticket is not 16 bytes base64url"));
  return std::string(ticket);
}

bool UsedTickets::mark_used(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  // The insert tells in one locked step whether the ticket was new, so of two uses at the same
  // moment just one gets true.
  return used_.emplace(ticket).second;
}

std::expected<DialogSpec, std::string> check_dialog_spec(const json::Value& spec) {
  auto read = json::from_value<DialogSpec>(spec);
  if (!read) return std::unexpected("bad dialog spec: " + read.error().text());
  if (const auto& name = read->default_name) {
    // The name must be a single path component: a/b, a\b, c:x and .. are refused. A spec without a
    // name passes, but an empty name does not.
    bool bare = !name->empty() && *name != "." && *name != ".." &&
                name->find_first_of("/\\:") == std::string::npos;
    if (!bare) return std::unexpected(std::string("a default file name may not carry a path"));
  }
  return std::move(*read);
}

std::expected<ConfirmSpec, std::string> check_confirm_spec(const json::Value& spec) {
  auto read = json::from_value<ConfirmSpec>(spec);
  if (!read) return std::unexpected("bad confirm spec: " + read.error().text());
  if (read->buttons.size() != 2) {
    return std::unexpected(std::string("confirm needs exactly two buttons (cancel, accept)"));
  }
  return std::move(*read);
}

std::expected<std::string, std::string> check_path_spec(const json::Value& spec) {
  const json::Value* path = spec.is_object() ? spec.find("path") : nullptr;
  if (!path || !path->is_string()) return std::unexpected(std::string("spec has no path"));
  const std::string& p = path->as_string();
  // This must come before the test for an absolute path, since a double slash also begins with a
  // slash and would pass it. A NUL is looked for because C file calls stop reading there and would
  // act on a shorter path than the one checked.
  if ((p.size() >= 2 && p[0] == '/' && p[1] == '/') || p.find('\0') != std::string::npos) {
    return std::unexpected(std::string("network and device paths are refused"));
  }
  if (p.empty() || p[0] != '/') return std::unexpected(std::string("path must be absolute"));
  // Walks the parts between slashes: /a/../b gives a, then .., which is refused. Empty parts from
  // a doubled or trailing slash pass, and so does a name that merely begins with dots, such as
  // ..a.
  std::size_t start = 1;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    std::string_view part = std::string_view(p).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "." || part == "..") {
      return std::unexpected(std::string("path may not contain . or .."));
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return p;
}

namespace {

// Scheme (lower-cased) and the host part of an absolute URL, with the
// leading and trailing spaces and control characters a URL parser strips.
bool split_web_url(std::string_view url, std::string& scheme, std::string_view& host) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = url.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // A backslash ends the host just as a slash does, which is how web URL parsers read it. Text up
  // to the last @ is user information, so name@host gives host.
  host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  auto port = host.rfind(':');
  // An IPv6 host in brackets contains colons of its own, so it is left whole; a host such as h:80
  // becomes h.
  if (port != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, port);
  }
  return !host.empty();
}

}  // namespace

bool is_https_link(std::string_view url) {
  std::string scheme;
  std::string_view host;
  return split_web_url(url, scheme, host) && scheme == "https";
}

bool is_web_link(std::string_view url) {
  std::string scheme;
  std::string_view host;
  return split_web_url(url, scheme, host) && (scheme == "https" || scheme == "http");
}

std::expected<std::string, std::string> check_open_url_spec(const json::Value& spec) {
  const json::Value* url = spec.is_object() ? spec.find("url") : nullptr;
  if (!url || !url->is_string()) return std::unexpected(std::string("open-url spec has no url"));
  if (!is_https_link(url->as_string())) {
    return std::unexpected(std::string("only https links can be opened"));
  }
  return url->as_string();
}

std::expected<OsGesture, std::string> os_gesture_for(const GestureGrant& grant) {
  switch (grant.kind) {
    case Kind::PickFolder:
    case Kind::PickFile:
    case Kind::SaveFile: {
      auto spec = check_dialog_spec(grant.spec);
      if (!spec) return std::unexpected(spec.error());
      if (grant.kind == Kind::PickFolder) return PickFolder{std::move(*spec)};
      if (grant.kind == Kind::PickFile) return PickFile{std::move(*spec)};
      return SaveFile{std::move(*spec)};
    }
    case Kind::Confirm: {
      auto spec = check_confirm_spec(grant.spec);
      if (!spec) return std::unexpected(spec.error());
      return Confirm{std::move(*spec)};
    }
    case Kind::Reveal:
    case Kind::Drag: {
      auto path = check_path_spec(grant.spec);
      if (!path) return std::unexpected(path.error());
      if (grant.kind == Kind::Reveal) return Reveal{std::move(*path)};
      return Drag{std::move(*path)};
    }
    case Kind::OpenUrl: {
      auto url = check_open_url_spec(grant.spec);
      if (!url) return std::unexpected(url.error());
      return OpenUrl{std::move(*url)};
    }
    case Kind::Relaunch:
      return Relaunch{};
    // QuitInstall leaves the switch and meets the refusal below, as would a value outside the
    // enum.
    case Kind::QuitInstall:
      break;
  }
  return std::unexpected(std::string("this shell has no updater to install with"));
}

const std::vector<unsigned char>& drag_image_rgba() {
  // Built on the first call, which the language guards against threads arriving together, and then
  // shared; the reference stays valid until the program ends.
  static const std::vector<unsigned char> image = [] {
    // Filled columns [from, to] per row; rows 0 and 15 are empty.
    static constexpr int kSpan[16][2] = {{-1, -2}, {5, 10}, {4, 11}, {3, 12}, {2, 13}, {1, 14},
                                         {1, 14},  {1, 14}, {1, 14}, {1, 14}, {1, 14}, {2, 13},
                                         {3, 12},  {4, 11}, {5, 10}, {-1, -2}};
    std::vector<unsigned char> px(16 * 16 * 4, 0);
    for (int y = 0; y < 16; ++y) {
      // Rows 0 and 15 start at -1, so the x >= 0 test ends them at once and they stay transparent.
      // Row 1 fills columns 5 to 10, six pixels.
      for (int x = kSpan[y][0]; x >= 0 && x <= kSpan[y][1]; ++x) {
        // A pixel takes four bytes, red, green, blue and alpha, so row 1, column 5 starts at byte
        // (16 + 5) * 4 = 84.
        unsigned char* p = &px[(y * 16 + x) * 4];
        p[0] = 0x7C;
        p[1] = 0x5C;
        p[2] = 0xFF;
        p[3] = 0xFF;
      }
    }
    return px;
  }();
  return image;
}

}  // namespace vorel::shell
