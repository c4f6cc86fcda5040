#pragma once

// Gestures as the shell sees them: the report it gives the Core, the checks
// it runs on a grant before acting, and the native action a grant becomes.
// Pure functions, plus the used-ticket set (its own mutex; any thread).

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorel/json/value.hpp"
#include "vorel/server/gesture_ledger.hpp"
#include "vorel/shell/dialog_spec.hpp"

namespace vorel::shell {

using Kind = server::GestureKind;

enum class Outcome { Done, Cancelled, Failed };
std::string_view outcome_name(Outcome o);  // "done", "cancelled", "failed"

struct Report {
  Outcome outcome = Outcome::Done;
  std::vector<std::string> paths;
  std::optional<std::string> error;
  std::optional<std::uint32_t> choice;

  static Report done() { return {}; }
  static Report cancelled() { return {Outcome::Cancelled, {}, {}, {}}; }
  static Report failed(std::string message) {
    return {Outcome::Failed, {}, std::move(message), {}};
  }
};

// {outcome, paths?, choice?, error?}: absent members left out.
json::Object report_to_json(const Report& report);

// {ok: false, error: message, code}
json::Value shell_reply_err_code(std::string_view message, std::string_view code);

// The grant as the shell reads it.
struct GestureGrant {
  std::string ticket;
  Kind kind = Kind::Reveal;
  json::Value spec;
};

// 22 characters of A-Z a-z 0-9 "-" "_"; else "gesture ticket is not 16 bytes base64url".
std::expected<std::string, std::string> check_ticket_form(std::string_view ticket);

class UsedTickets {
 public:
  // True when the ticket was not used before; it is used from now on.
  bool mark_used(std::string_view ticket);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> used_;
};

std::expected<DialogSpec, std::string> check_dialog_spec(const json::Value& spec);
std::expected<ConfirmSpec, std::string> check_confirm_spec(const json::Value& spec);
// A local absolute path: leading "/", no leading "//", no NUL, no "." or
// ".." component. Gives the path unchanged.
std::expected<std::string, std::string> check_path_spec(const json::Value& spec);
// The `url` member of a grant's `spec`, which must be an https link.
std::expected<std::string, std::string> check_open_url_spec(const json::Value& spec);

// An absolute URL whose scheme (any letter case) is https and that names a host.
bool is_https_link(std::string_view url);
// A link the page opens in a new window may go to the default handler:
// http or https with a host.
bool is_web_link(std::string_view url);

struct PickFolder {
  DialogSpec spec;
};
struct PickFile {
  DialogSpec spec;
};
struct SaveFile {
  DialogSpec spec;
};
struct Confirm {
  ConfirmSpec spec;
};
struct Reveal {
  std::string path;
};
struct OpenUrl {
  std::string url;
};
struct Relaunch {};
struct Drag {
  std::string path;
};
using OsGesture =
    std::variant<PickFolder, PickFile, SaveFile, Confirm, Reveal, OpenUrl, Relaunch, Drag>;

// The check of the grant's `spec` for its kind: the native action, or the message of
// the failed report.
std::expected<OsGesture, std::string> os_gesture_for(const GestureGrant& grant);

// The 16x16 disc (#7C5CFF on transparent) shown under the cursor while a
// file is dragged out: 16 rows of 16 RGBA pixels, non-premultiplied.
const std::vector<unsigned char>& drag_image_rgba();

}  // namespace vorel::shell
