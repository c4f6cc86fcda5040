/*
 * Checks who may call which command: a request is judged by command key, window label and page
 * address together, and one wrong part is enough for a refusal. The table test runs whole requests
 * through access_allowed, the second test compares the list of own command names with the grants
 * behind it, and the last pins the wildcard matcher used for address patterns. The counts in the
 * second test tie the two lists together, so a new command or grant changes them.
 */
#include "vorel/shell/access.hpp"

#include <gtest/gtest.h>

namespace vorel::shell {
namespace {

struct AccessCase {
  const char* key;
  const char* window;
  const char* uri;
  bool allowed;
};

TEST(Access, GrantTable) {
  const char* page = "vorel-app://localhost/index.html";
  const AccessCase cases[] = {
      // The main page's eight own commands and four shell commands.
      {"core_gesture", "main", page, true},
      {"library_backup_available", "main", page, true},
      {"library_backup_open", "main", page, true},
      {"window_close", "main", page, true},
      {"window_is_maximized", "main", "vorel-app://localhost/", true},
      {"window_minimize", "main", "vorel-app://localhost", true},
      {"window_toggle_maximize", "main", "vorel-app://localhost/library?x=1", true},
      {"window_set_color_scheme", "main", page, true},
      {"plugin:event|listen", "main", page, true},
      {"plugin:event|unlisten", "main", page, true},
      {"plugin:window|internal_toggle_maximize", "main", page, true},
      {"plugin:window|start_dragging", "main", page, true},
      // Commands that exist but no window is granted.
      {"core_info", "main", page, false},
      {"secret_set", "main", page, false},
      {"secret_has", "main", page, false},
      {"secret_delete", "main", page, false},
      {"open_external", "main", page, false},
      {"update_status", "main", page, false},
      {"dialog_open", "main", page, false},
      {"dialog_save", "main", page, false},
      // Other facility commands and unknown names.
      {"plugin:window|set_title", "main", page, false},
      {"plugin:dialog|open", "main", page, false},
      {"no_such_command", "main", page, false},
      {"Core_Gesture", "main", page, false},
      // The wrong window or the wrong page.
      {"adopt_begin", "main", page, false},
      {"core_gesture", "adopt", page, false},
      {"window_close", "adopt", "vorel-adopt://localhost/index.html", false},
      {"core_gesture", "main", "https://example.com/", false},
      {"core_gesture", "main", "http://vorel-app.localhost/", false},
      {"core_gesture", "main", "https://vorel-app.localhost/", false},
      {"core_gesture", "main", "vorel-app://localhost.evil/", false},
      {"core_gesture", "main", "vorel-app://localhostx/", false},
      {"core_gesture", "main", "file:///index.html", false},
      // The adopt page in either form, and the local page in the adopt window.
      {"adopt_begin", "adopt", "vorel-adopt://localhost/index.html", true},
      {"backup_restore", "adopt", "http://vorel-adopt.localhost/", true},
      {"pre_restore_delete", "adopt", page, true},
      {"adopt_quit", "adopt", "vorel-adopt://other/", false},
  };
  // The streamed triple names the failing row, since the expectation sits on one line shared by
  // the whole table.
  for (const auto& c : cases) {
    EXPECT_EQ(access_allowed(c.key, c.window, c.uri), c.allowed)
        << c.key << " from " << c.window << " at " << c.uri;
  }
}

TEST(Access, EveryOwnCommandHasItsPermissionPair) {
  auto names = own_command_names();
  // The count is asserted first, so that a command added without thought for its grants stops the
  // test here.
  ASSERT_EQ(names.size(), 24u);
  EXPECT_EQ(permission_identifier("allow", "core_gesture"), "allow-core-gesture");
  EXPECT_EQ(permission_identifier("deny", "window_is_maximized"), "deny-window-is-maximized");
  int granted = 0;
  // A command counts once however many grant rows it has; an empty result means no window may call
  // it. Of 24 names 16 are granted, which leaves eight, as many as the table above lists as
  // existing but not granted.
  for (auto n : names) granted += grant_rows(n).empty() ? 0 : 1;
  EXPECT_EQ(granted, 16);  // 8 main + 8 adopt
}

TEST(Access, UrlPatterns) {
  EXPECT_TRUE(url_pattern_matches("vorel-adopt://localhost/*", "vorel-adopt://localhost/"));
  EXPECT_TRUE(url_pattern_matches("vorel-adopt://localhost/*", "vorel-adopt://localhost/a/b?c"));
  // The slash before the star is literal text, so an address that ends at the host does not match.
  // The star itself may stand for nothing, as the first expectation shows.
  EXPECT_FALSE(url_pattern_matches("vorel-adopt://localhost/*", "vorel-adopt://localhost"));
  EXPECT_FALSE(url_pattern_matches("vorel-adopt://localhost/*", "xvorel-adopt://localhost/"));
  // The two stars take "XX" and "YY". Without the final "c" the same text fails, because the
  // pattern must cover the text to its end, just as the "x" in front fails above.
  EXPECT_TRUE(url_pattern_matches("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(url_pattern_matches("a*b*c", "aXXbYY"));
}

}  // namespace
}  // namespace vorel::shell
