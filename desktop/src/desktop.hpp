#pragma once

// The desktop window program: a GtkApplication with one main window whose
// WebKitGTK view shows the embedded page from the vorel-app scheme, talks to
// the in-process Core over loopback, and reaches native code only through
// the shell host's checked commands. GTK and WebKit are used on the main
// thread only; gestures run on the runtime's blocking pool and hand each
// dialog or drag to the main loop.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorel/host/app.hpp"

namespace vorel::server {
class GestureChannels;
}

typedef struct _GObject GObject;

namespace vorel::desktop {

// What a test build changes; the program itself passes none.
struct DesktopHooks {
  // Given the reserved loopback listener, gives the one the Core start gets.
  std::function<int(int listener)> reserve_listener;
  // The Core's channel halves of gestures.
  std::shared_ptr<server::GestureChannels> gesture_channels;
  // Main thread, once the main window exists and its page was asked to load.
  std::function<void()> on_window_ready;
};

// The window program (the setup hook, the main loop, the exit steps); gives
// the exit code, or does not return (fatal start, restart).
int run_window_app(const host::ShellContext& context, const std::vector<std::string>& args,
                   const host::AppOptions& options, const DesktopHooks& hooks);

// Main thread: runs `body` as an async function in the main page (its
// promise is awaited) and hands `done` its JSON result or "error: <text>".
void eval_in_main_page(const std::string& body, std::function<void(std::string)> done);
// Main thread: runs a native command as the main page's call would run it,
// but without the access check, and hands `done` its JSON result or
// "error: <text>". For tests only: it reaches commands no page may call.
// `window` "adopt" runs it as the adopt window's page would.
void run_command_unchecked(const std::string& command, const std::string& args_json,
                           std::function<void(std::string)> done,
                           std::string_view window = "main");
// Main thread: acts as if the menu item `id` was chosen.
void select_menu_item(std::string_view id);

// Any thread: queues `task` for the main loop, which runs it on the main
// thread in a later iteration, never inside this call. Once the main loop
// has stopped, queued tasks no longer run.
void run_on_main(std::function<void()> task);

// Main thread: queues `task` as run_on_main does, for a task that works on
// `object` (a view, a window): it runs only if `object` has not been
// disposed by then (a window destroyed in between), and the wait does not
// keep `object` alive. While the task runs it holds a reference of its own.
void run_on_main_while_alive(GObject* object, std::function<void()> task);

}  // namespace vorel::desktop
