/*
 * Decides whether a window showing a given page may run a command. The command key picks a fixed
 * set of grant rows, and one row must fit both the window label and the page address; a key in
 * neither list gets no rows and is refused. The table of own command names is handed out
 * separately and grants nothing by itself.
 */
#include "vorel/shell/access.hpp"

#include <array>
#include <string>

namespace vorel::shell {

namespace {

constexpr GrantRow kMainRows[] = {{OriginKind::Local, {}, "main"}};
constexpr GrantRow kAdoptRows[] = {
    {OriginKind::Local, {}, "adopt"},
    {OriginKind::Remote, "vorel-adopt://localhost/*", "adopt"},
    {OriginKind::Remote, "http://vorel-adopt.localhost/*", "adopt"},
};

constexpr std::string_view kMainKeys[] = {
    "core_gesture",
    "library_backup_available",
    "library_backup_open",
    "window_close",
    "window_is_maximized",
    "window_minimize",
    "window_set_color_scheme",
    "window_toggle_maximize",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|start_dragging",
};

constexpr std::string_view kAdoptKeys[] = {
    "adopt_begin",  "adopt_quit",    "adopt_status",   "adopt_view",
    "backup_close", "backup_delete", "backup_restore", "pre_restore_delete",
};

// core_info and open_external, for example, stand here but in neither key list, so access_allowed
// refuses them.
constexpr std::string_view kOwnCommands[] = {
    "core_info",
    "secret_set",
    "secret_has",
    "secret_delete",
    "window_minimize",
    "window_toggle_maximize",
    "window_is_maximized",
    "window_close",
    "window_set_color_scheme",
    "open_external",
    "update_status",
    "core_gesture",
    "dialog_open",
    "dialog_save",
    "adopt_view",
    "adopt_begin",
    "adopt_status",
    "adopt_quit",
    "backup_close",
    "backup_delete",
    "backup_restore",
    "pre_restore_delete",
    "library_backup_open",
    "library_backup_available",
};

template <std::size_t N>
bool listed(const std::string_view (&keys)[N], std::string_view key) {
  for (auto k : keys) {
    if (k == key) return true;
  }
  return false;
}

bool origin_fits(const GrantRow& row, std::string_view uri) {
  if (row.origin == OriginKind::Local) return is_local_page_uri(uri);
  return url_pattern_matches(row.url_pattern, uri);
}

}  // namespace

std::span<const GrantRow> grant_rows(std::string_view command_key) {
  if (listed(kMainKeys, command_key)) return kMainRows;
  if (listed(kAdoptKeys, command_key)) return kAdoptRows;
  return {};
}

bool is_local_page_uri(std::string_view uri) {
  constexpr std::string_view kPage = "vorel-app://localhost";
  if (!uri.starts_with(kPage)) return false;
  // The prefix alone is not enough, since a longer host such as localhost2 also starts with it.
  // What follows must be empty or begin a path, a query or a fragment.
  std::string_view rest = uri.substr(kPage.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool url_pattern_matches(std::string_view pattern, std::string_view uri) {
  // Iterative glob with one backtrack point per star.
  std::size_t p = 0, u = 0, star = std::string_view::npos, mark = 0;
  while (u < uri.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = u;
    } else if (p < pattern.size() && pattern[p] == uri[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes just after it.
      // For a*c against abcc, the c first matches the third character and the pattern runs out
      // with one character left; the retry then lets the star take bc.
      p = star + 1;
      u = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool access_allowed(std::string_view command_key, std::string_view window_label,
                    std::string_view page_uri) {
  for (const GrantRow& row : grant_rows(command_key)) {
    if (row.window == window_label && origin_fits(row, page_uri)) return true;
  }
  return false;
}

std::span<const std::string_view> own_command_names() {
  return kOwnCommands;
}

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  out += '-';
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

}  // namespace vorel::shell
