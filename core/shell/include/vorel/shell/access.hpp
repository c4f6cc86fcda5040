#pragma once

// Which page may call which native command: the grant rows the two
// capabilities ("main" and "adopt") resolve into, fixed at build time, and
// the check every call from a page passes before it reaches a command.
// Pure functions over static tables; any thread.

#include <span>
#include <string>
#include <string_view>

namespace vorel::shell {

enum class OriginKind { Local, Remote };

struct GrantRow {
  OriginKind origin = OriginKind::Local;
  std::string_view url_pattern;  // Remote rows only; "*" matches any rest
  std::string_view window;       // a plain label
};

// The rows of a command key: an own command's name, or
// "plugin:<facility>|<command>". Empty for a key nobody grants.
std::span<const GrantRow> grant_rows(std::string_view command_key);

// True for the program's own page: "vorel-app://localhost" with any path.
// The http(s)://vorel-app.localhost forms are not the page on this platform:
// they would reach whatever listens on loopback.
bool is_local_page_uri(std::string_view uri);

// "*" matches any run of characters, everything else itself.
bool url_pattern_matches(std::string_view pattern, std::string_view uri);

// The access check: a row of the key whose window is `window_label` and
// whose origin admits `page_uri`.
bool access_allowed(std::string_view command_key, std::string_view window_label,
                    std::string_view page_uri);

// The 24 own command names, in the table's order.
std::span<const std::string_view> own_command_names();

// "allow-" / "deny-" + the name with "_" written as "-".
std::string permission_identifier(std::string_view prefix, std::string_view command);

}  // namespace vorel::shell
