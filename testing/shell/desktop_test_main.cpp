// The desktop program as built, plus what only its tests use:
// - a control socket (path in VOREL_TEST_CONTROL): each line "js <body>"
//   runs <body> as an async function in the main page and answers one line
//   with its JSON result (or "error: ..."); "menu <id>" selects a menu item
//   and answers "ok"; "cmd <command> <json args>" runs a native command as
//   the page's call would, without the access check (the secret commands no
//   page may call), and answers its JSON result or "error: ..."; "cmd-adopt
//   <command> <json args>" runs it as the adopt window's page would; "dialogs"
//   answers the shown message dialogs as a JSON array of {title, text,
//   secondary, markup} (markup: whether either text is read as markup);
//   "look" answers {view, preferDark, compositing}: the main view's
//   background colour (what shows before its page paints) as "#rrggbb", GTK's
//   dark theme preference (what native pop-ups wear), and whether the main
//   view composites its page ("always") or draws it without ("never");
// - VOREL_TEST_CONTROL_EARLY=1: the control socket opens at start, not once
//   the main window is ready;
// - VOREL_TEST_FAIL_CORE=<text>: the Core start fails with that text;
// - VOREL_TEST_UNUSABLE_LISTENER=1: the reserved listener handed to the Core
//   start is a socket that is not listening;
// - a stand-in for the Core's gesture channel halves: args [kind, spec]
//   are granted as given, and completion answers {ok: true, data: {channel,
//   report}} with the report it got, or args[2] when given (off with
//   VOREL_TEST_REAL_GESTURES=1: the Core's own channel halves then answer);
// - the verb "test:echo", answering its arguments.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "desktop.hpp"
#include "vorel/host/app.hpp"
#include "vorel/json/json.hpp"
#include "vorel/server/gesture_ledger.hpp"
#include "vorel/server/shell_routes.hpp"

namespace {

// The program's .preinit_array runs before the constructor of any library it
// loads: the stop signals are blocked before those libraries can start a
// thread of their own (see block_stop_signals).
void block_stop_signals_at_load(int, char**, char**) {
  vorel::host::block_stop_signals();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*block_at_load)(int, char**, char**) = block_stop_signals_at_load;

using vorel::json::Array;
using vorel::json::Object;
using vorel::json::Value;

class StandInChannels final : public vorel::server::GestureChannels {
 public:
  boost::asio::awaitable<vorel::server::GestureBeginOutcome> begin(
      vorel::server::ShellSessionContext, std::string channel, Array args) override {
    auto kind = !args.empty() && args[0].is_string()
                    ? vorel::server::parse_gesture_kind(args[0].as_string())
                    : std::nullopt;
    if (!kind) {
      Object refusal{{"ok", false},
                     {"error", channel + ": stand-in needs [kind, spec]"},
                     {"code", "bad_request"}};
      co_return Value(std::move(refusal));
    }
    // The canned answer rides in the one payload that carries a JSON value.
    namespace gp = vorel::server::gesture_payload;
    co_return vorel::server::PendingGesture{
        args.size() > 1 ? args[1] : Value(nullptr),
        gp::Files{gp::ImportAdapter{args.size() > 2 ? args[2] : Value(nullptr)}}, *kind};
  }
  boost::asio::awaitable<Value> finish(vorel::server::ShellSessionContext,
                                       vorel::server::ClaimedGesture gesture,
                                       Value report) override {
    namespace gp = vorel::server::gesture_payload;
    auto& canned = std::get<gp::ImportAdapter>(std::get<gp::Files>(gesture.payload).inner).details;
    if (!canned.is_null()) co_return std::move(canned);
    Object data{{"channel", gesture.channel}, {"report", std::move(report)}};
    Object reply{{"ok", true}, {"data", Value(std::move(data))}};
    co_return Value(std::move(reply));
  }
};

// One control connection; its descriptor is closed once the reader has
// seen the end and every answer still owed has been written (or dropped),
// so no late answer goes to a descriptor number reused meanwhile.
struct Connection {
  explicit Connection(int fd) : fd(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd); }
  const int fd;
};
using ConnectionPtr = std::shared_ptr<Connection>;

void write_line(const ConnectionPtr& c, std::string line) {
  const int fd = c->fd;
  line += "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A client gone before its answer is no reason for SIGPIPE to end the program.
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string shown_dialogs() {
  Array out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    gboolean markup = FALSE;
    gboolean secondary_markup = FALSE;
    g_object_get(l->data, "text", &text, "secondary-text", &secondary, "use-markup", &markup,
                 "secondary-use-markup", &secondary_markup, nullptr);
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    Object o{{"title", title ? title : ""},
             {"text", text ? text : ""},
             {"secondary", secondary ? secondary : ""},
             {"markup", static_cast<bool>(markup || secondary_markup)}};
    g_free(text);
    g_free(secondary);
    out.emplace_back(std::move(o));
  }
  g_list_free(all);
  return vorel::json::to_compact_string(Value(std::move(out)));
}

std::string window_look() {
  Object out{{"view", nullptr}, {"preferDark", false}, {"compositing", nullptr}};
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* child = GTK_IS_WINDOW(l->data) ? gtk_bin_get_child(GTK_BIN(l->data)) : nullptr;
    const char* title =
        GTK_IS_WINDOW(l->data) ? gtk_window_get_title(GTK_WINDOW(l->data)) : nullptr;
    if (!child || !WEBKIT_IS_WEB_VIEW(child) || !title ||
        !std::string_view(title).starts_with("Vorel "))
      continue;
    GdkRGBA c{};
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(child), &c);
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", static_cast<int>(c.red * 255 + 0.5),
                  static_cast<int>(c.green * 255 + 0.5), static_cast<int>(c.blue * 255 + 0.5));
    *out.find("view") = Value(std::string(hex));
    const auto policy = webkit_settings_get_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)));
    *out.find("compositing") = Value(
        std::string(policy == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER ? "never" : "always"));
  }
  g_list_free(all);
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  *out.find("preferDark") = Value(static_cast<bool>(dark));
  return vorel::json::to_compact_string(Value(std::move(out)));
}

void serve_client(int client) {
  const auto fd = std::make_shared<Connection>(client);
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.starts_with("js ")) {
        std::string body = line.substr(3);
        vorel::desktop::run_on_main([fd, body] {
          vorel::desktop::eval_in_main_page(body,
                                            [fd](std::string result) { write_line(fd, result); });
        });
      } else if (line.starts_with("menu ")) {
        std::string id = line.substr(5);
        vorel::desktop::run_on_main([fd, id] {
          vorel::desktop::select_menu_item(id);
          write_line(fd, "ok");
        });
      } else if (line.starts_with("cmd ") || line.starts_with("cmd-adopt ")) {
        std::string window = line.starts_with("cmd ") ? "main" : "adopt";
        std::string rest = line.substr(line.find(' ') + 1);
        std::size_t space = rest.find(' ');
        std::string command = rest.substr(0, space);
        std::string args = space == std::string::npos ? "{}" : rest.substr(space + 1);
        vorel::desktop::run_on_main([fd, command, args, window] {
          vorel::desktop::run_command_unchecked(
              command, args, [fd](std::string result) { write_line(fd, result); }, window);
        });
      } else if (line == "dialogs") {
        vorel::desktop::run_on_main([fd] { write_line(fd, shown_dialogs()); });
      } else if (line == "look") {
        vorel::desktop::run_on_main([fd] { write_line(fd, window_look()); });
      } else {
        write_line(fd, "error: unknown control line");
      }
    }
  }
}

void start_control_socket() {
  const char* path = std::getenv("VOREL_TEST_CONTROL");
  if (path == nullptr || *path == '\0') return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  ::unlink(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    std::perror("control socket");
    return;
  }
  std::thread([fd] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread(serve_client, client).detach();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  static vorel::desktop::DesktopHooks hooks;
  if (const char* real = std::getenv("VOREL_TEST_REAL_GESTURES"); !real || std::string(real) != "1")
    hooks.gesture_channels = std::make_shared<StandInChannels>();
  // Early: an adopting launch shows no main window, only the adopt window.
  if (const char* early = std::getenv("VOREL_TEST_CONTROL_EARLY");
      early && std::string(early) == "1")
    start_control_socket();
  else
    hooks.on_window_ready = start_control_socket;
  if (const char* v = std::getenv("VOREL_TEST_UNUSABLE_LISTENER"); v && std::string(v) == "1") {
    hooks.reserve_listener = [](int listener) {
      ::close(listener);
      return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not an IP listener
    };
  }
  vorel::host::AppOptions options;
  options.core_hooks.extra_verbs =
      [](vorel::host::VerbRegistrar& verbs,
         const vorel::host::Wiring&) -> std::expected<void, std::string> {
    if (const char* fail = std::getenv("VOREL_TEST_FAIL_CORE"); fail && *fail) {
      return std::unexpected(std::string(fail));
    }
    return verbs.add("test:echo",
                     [](vorel::server::CallContext,
                        Array args) -> boost::asio::awaitable<vorel::server::VerbResult> {
                       co_return vorel::server::verb_ok(Value(std::move(args)));
                     });
  };
  options.run_window = [](const vorel::host::ShellContext& context,
                          const std::vector<std::string>& args,
                          const vorel::host::AppOptions& opts) {
    return vorel::desktop::run_window_app(context, args, opts, hooks);
  };
  return vorel::host::process_main(argc, argv, options);
}
