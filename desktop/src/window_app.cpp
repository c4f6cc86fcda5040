/*
 * Runs the window program: the GTK application, the main window, its native menu, the adopt
 * window, and the Core in the same process. run_window_app fills the one App behind g_app and runs
 * the main loop; the first activation calls setup_hook, which locks the profile, starts the Core
 * while the window is built, and loads the page last. Page calls enter at on_shell_message, pass
 * the access check and reach dispatch, which answers at once or from the blocking pool through
 * run_on_main. An ordinary exit goes through request_exit and ends in finish_process.
 */
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app_identity.hpp"
#include "desktop.hpp"
#include "gtk_os_runner.hpp"
#include "page_download.hpp"
#include "pair_prompt.hpp"
#include "render_node.hpp"
#include "shell_versions.hpp"
#include "vorel/door/loopback_socket.hpp"
#include "vorel/adopt/host.hpp"
#include "vorel/host/core_stop.hpp"
#include "vorel/host/exit_step.hpp"
#include "vorel/host/handshake.hpp"
#include "vorel/host/instance_lock.hpp"
#include "vorel/host/profile.hpp"
#include "vorel/json/json.hpp"
#include "vorel/runtime/block_on.hpp"
#include "vorel/runtime/blocking.hpp"
#include "vorel/runtime/runtime.hpp"
#include "vorel/server/gesture_frame.hpp"
#include "vorel/shell/access.hpp"
#include "vorel/shell/adopt.hpp"
#include "vorel/shell/core_gate.hpp"
#include "vorel/shell/dialog_spec.hpp"
#include "vorel/shell/gesture_service.hpp"
#include "vorel/shell/media.hpp"
#include "vorel/shell/media_proxy.hpp"
#include "vorel/shell/menu_model.hpp"
#include "vorel/shell/page_assets.hpp"
#include "vorel/shell/page_scripts.hpp"
#include "vorel/shell/skin_look.hpp"
#include "vorel/shell/zoom.hpp"
#include "vorel/storage/log.hpp"
#include "vorel/storage/secret_store.hpp"
#include "vorel/storage/store_file.hpp"

namespace vorel::desktop {

namespace {

using host::CoreHandshake;

constexpr const char* kTitle = "Vorel \u2014 music made on your own machine";
constexpr std::string_view kMenuTarget = "taqen_shell::menu";

// Everything the window program holds; created once, used on the main
// thread unless a member says otherwise.
struct App {
  host::ShellConfig config;
  // Kept as mutable strings for the life of the process: finish_process points execv's argument
  // array straight into them, and gtk_init_check gets the first one.
  std::vector<std::string> args;
  const host::AppOptions* options = nullptr;
  const DesktopHooks* hooks = nullptr;
  GtkApplication* gtk = nullptr;
  bool setup_done = false;
  bool test_mode = false;

  runtime::Runtime* rt = nullptr;  // lives until the process ends
  std::unique_ptr<host::InstanceLock> lock;
  host::CoreSlots slots;
  std::optional<CoreHandshake> final_handshake;
  std::unique_ptr<shell::CoreGate> gate;
  std::unique_ptr<shell::MediaProxy> proxy;
  std::shared_ptr<shell::ShellGestures> gestures;
  std::shared_ptr<shell::OsRunner> os_runner;
  shell::ZoomLevel zoom;
  storage::KeyringSecretStore secrets;

  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;  // shared by the main and the adopt window

  // The adoption: managed when the gate ran; the adopt window when open.
  std::shared_ptr<shell::AdoptWindowState> adopt;
  GtkWindow* adopt_window = nullptr;
  WebKitWebView* adopt_view = nullptr;
  GtkAccelGroup* accels = nullptr;
  GtkWidget* app_menu = nullptr;   // the native menu, popped up from the title bar or F10
  // An owned copy: on_button_press frees the old one at the next press, so the pointer must not be
  // held across main loop iterations.
  GdkEvent* last_press = nullptr;  // for the drag region and drag-out
  std::optional<bool> reported_maximized;
  bool page_loaded_once = false;
  // Cleared when a load starts, filled by on_load_failed, and read when the load finishes, which
  // WebKit signals after a failure too.
  std::string load_error;
  std::uint64_t next_listen_id = 1;

  // Exit handling.
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;
  std::mutex shutdown_mutex;  // held across the exit steps: later callers wait
};

// Set first thing in run_window_app to a static object that is never taken back; the null checks
// elsewhere cover calls made before that.
App* g_app = nullptr;

void say(const std::string& text) {
  // One fwrite for the whole line: two threads that speak at the same time cannot mix their words.
  std::string line = std::string(g_app->config.short_name) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// --- exit, shutdown, restart ------------------------------------------------

// The exit steps once; a second caller waits until the first has finished
// them, so that no caller ends the process while the Core still saves.
void shutdown_app_services() {
  // A restore stops the Core under the same mutex (see adopt_command), so an exit that comes
  // meanwhile waits here for that stop to end.
  std::lock_guard lock(g_app->shutdown_mutex);
  host::shutdown_sequence(g_app->config, g_app->slots, *g_app->rt);
  // The proxy stops after the Core's own sequence, and the instance lock goes last: once it is
  // released another process may take the profile, so nothing may still write there.
  if (g_app->proxy) g_app->proxy->stop();
  if (g_app->lock) g_app->lock->release();
}

void request_exit(std::optional<int> code, bool restart = false) {
  // The first request decides code and restart; a later one is ignored, such as the one from
  // on_window_destroy while the program is already quitting. request_exit(0) logs "code Some(0)"
  // and nullopt logs "code None", yet both end with status 0.
  if (g_app->exiting) return;
  g_app->exiting = true;
  g_app->restart = restart;
  g_app->exit_code = code.value_or(0);
  host::shell_log_line(g_app->config,
                       code ? "ExitRequested (code Some(" + std::to_string(*code) + "))"
                            : std::string("ExitRequested (code None)"));
  // Only ends the main loop: g_application_run returns in run_window_app, and finish_process does
  // the rest.
  g_application_quit(G_APPLICATION(g_app->gtk));
}

// The last code to run, after the main loop. It leaves by execv or _Exit, so no static destructor
// runs under threads that still work, such as the runtime's; for the same reason both streams are
// flushed by hand.
[[noreturn]] void finish_process() {
  host::shell_log_line(g_app->config, "Exit");
  shutdown_app_services();
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_app->restart) {
    // The program anew, same arguments and environment.
    std::vector<char*> argv;
    for (auto& a : g_app->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // Reached only if execv failed: on success the process image, and this code with it, is gone.
    // The Core is already stopped, so the only way left is to end, with status 1.
    say(std::string("restart failed: ") + std::strerror(errno));
    std::_Exit(1);
  }
  std::_Exit(g_app->exit_code);
}

void restart_soon() {
  // The page gets its answer first; the restart follows about 250 ms later.
  try {
    // The delay runs on a thread of its own so that the main loop stays free to deliver the
    // answer; the exit itself goes back to the main thread.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      run_on_main([] { request_exit(0, true); });
    }).detach();
  } catch (const std::system_error&) {
    g_timeout_add(
        250,
        [](gpointer) -> gboolean {
          request_exit(0, true);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
}

// SIGINT and SIGTERM act as Quit. The process entry blocked them for every
// thread; libraries start threads of their own, so the main loop takes them
// through its signal source instead, with the main thread unblocked.
gboolean on_stop_signal(gpointer) {
  request_exit(0);
  // The source stays installed: with it GLib keeps catching the signal, so that a second one
  // cannot end the process halfway through the exit steps.
  return G_SOURCE_CONTINUE;
}

void install_stop_signals() {
  g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
  // Unblocked only after both sources exist: a signal that was pending is delivered at that
  // moment, and without a handler its default action would end the process with no exit steps.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

[[noreturn]] void fatal_exit_dialog_closed() {
  std::fflush(stderr);
  std::_Exit(2);
}

// A fatal start: the line, then exit 2 at once (VOREL_NONINTERACTIVE=1) or
// after the "Vorel cannot start" dialog is closed.
void fail_setup(const std::string& message) {
  // Without the variable this returns while the dialog is still open, so a caller has to stop its
  // own work: setup_hook returns together with each call.
  say(message);
  const char* v = std::getenv(std::string(g_app->config.noninteractive_env).c_str());
  if (v != nullptr && std::string_view(v) == "1") fatal_exit_dialog_closed();
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", message.c_str());
  std::string title = std::string(g_app->config.product_name) + " cannot start";
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // As one of the application's windows the dialog keeps the main loop running; with no window at
  // all g_application_run would return once the activation is over.
  gtk_application_add_window(g_app->gtk, GTK_WINDOW(dialog));
  g_signal_connect(dialog, "response",
                   G_CALLBACK(+[](GtkDialog*, gint, gpointer) { fatal_exit_dialog_closed(); }),
                   nullptr);
  g_signal_connect(dialog, "destroy",
                   G_CALLBACK(+[](GtkWidget*, gpointer) { fatal_exit_dialog_closed(); }), nullptr);
  gtk_widget_show_all(dialog);
}

// --- page events --------------------------------------------------------------

void emit_to_page(const std::string& event, const std::string& payload_json) {
  if (!g_app->view) return;
  std::string event_json;
  // The event name is escaped into a JSON string, while payload_json goes into the script as it
  // is, so it must already be valid JSON. track_maximized sends true, which gives a call with
  // ("window:maximize-change", true). The typeof test makes it a no-op in a page that has no
  // dispatcher yet.
  json::write_string(event_json, event);
  std::string script = "typeof window." + std::string(shell::kShellEventDispatcher) +
                       " === 'function' && window." + shell::kShellEventDispatcher + "(" +
                       event_json + ", " + payload_json + ");";
  webkit_web_view_evaluate_javascript(g_app->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void track_maximized() {
  bool maximized = g_app->window && gtk_window_is_maximized(g_app->window);
  if (g_app->reported_maximized && *g_app->reported_maximized == maximized) return;
  g_app->reported_maximized = maximized;
  emit_to_page("window:maximize-change", maximized ? "true" : "false");
}

// --- window commands ----------------------------------------------------------

void window_toggle_maximize() {
  if (gtk_window_is_maximized(g_app->window)) {
    gtk_window_unmaximize(g_app->window);
  } else {
    gtk_window_maximize(g_app->window);
  }
}

void window_close() {
  // Takes the road of a title bar's close button: the window is destroyed, on_window_destroy
  // clears the pointers and requests the exit.
  gtk_window_close(g_app->window);
}

void apply_zoom(bool relative, double delta) {
  // The menu calls this with (true, +step), (true, -step) and (false, 0) for the reset. App::zoom
  // holds the level; the view only gets the resulting factor.
  double factor = g_app->zoom.apply(relative, delta);
  webkit_web_view_set_zoom_level(g_app->view, factor);
}

void open_feedback_from_menu(std::string kind) {
  // Both are null until setup_hook has filled them; copies keep the objects alive on the pool
  // thread.
  auto gestures = g_app->gestures;
  auto runner = g_app->os_runner;
  if (!gestures || !runner) return;
  // Never on the main thread: run_gesture blocks on the Core, and the runner's native actions are
  // waited for while the main loop carries them out, so a call from that loop would wait for
  // itself.
  boost::asio::post(g_app->rt->blocking_pool(), [gestures, runner, kind] {
    json::Array args{json::Value(kind), json::Value(false)};
    shell::GestureResult result;
    std::string failure;
    try {
      result = shell::run_gesture(*gestures, *runner, "feedback:open", std::move(args));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (result.relaunch) run_on_main([] { restart_soon(); });
    const json::Value* ok = result.reply.is_object() ? result.reply.find("ok") : nullptr;
    // Only an object with `ok` set to true counts as success. An exception, a reply of another
    // shape and a refusal all end in the same warning, with the exception's text in place of the
    // reply.
    if (!failure.empty() || !ok || !ok->is_bool() || !ok->as_bool()) {
      storage::log_warn(
          kMenuTarget, "feedback form from the menu failed",
          {{"kind", kind},
           {"reply", failure.empty() ? json::to_compact_string(result.reply) : failure}});
    }
  });
}

std::expected<void, std::string> open_adopt_window(shell::AdoptView view);

void on_menu_event(std::string_view id) {
  // Feedback and backup come before the window check because they work without the main window;
  // items below it reach into the window or the view directly. An unknown id does nothing.
  for (const auto& f : shell::feedback_items()) {
    if (id == f.id) {
      open_feedback_from_menu(std::string(f.kind));
      return;
    }
  }
  if (id == "file.backup") {
    if (auto r = open_adopt_window(shell::AdoptView::Backup); !r)
      storage::log_warn("vorel_desktop_lib::menu", "menu item failed",
                        {{"id", std::string(id)}, {"error", r.error()}});
    return;
  }
  if (!g_app->window) return;
  if (id == "app.quit") {
    request_exit(0);
  } else if (id == "view.reload") {
    webkit_web_view_reload(g_app->view);
  } else if (id == "view.zoom-in") {
    apply_zoom(true, shell::kZoomStep);
  } else if (id == "view.zoom-out") {
    apply_zoom(true, -shell::kZoomStep);
  } else if (id == "view.reset-zoom") {
    apply_zoom(false, 0);
  } else if (id == "view.toggle-fullscreen") {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(g_app->window));
    // GTK 3 offers no query for full screen, so the GDK window's state is read; a window that is
    // not realized yet counts as not full.
    bool full = w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN);
    if (full) {
      gtk_window_unfullscreen(g_app->window);
    } else {
      gtk_window_fullscreen(g_app->window);
    }
  } else if (id == "window.minimize") {
    gtk_window_iconify(g_app->window);
  } else if (id == "window.zoom") {
    window_toggle_maximize();
  } else if (id == "window.close") {
    window_close();
  }
}

}  // namespace

void select_menu_item(std::string_view id) {
  // Same path as a click on the native item, so menu actions can be driven from outside; main
  // thread only.
  on_menu_event(id);
}

namespace {

// --- native menu --------------------------------------------------------------

std::string gtk_accelerator(std::string_view acc) {
  // From the menu model's notation to GTK's: "CmdOrCtrl+=" becomes "<Control>equal",
  // "Ctrl+Shift+I" becomes "<Control><Shift>i", and a bare "F11" passes unchanged. GTK wants signs
  // by their key names, and letters go in lower case, since Shift is said by the modifier.
  std::string out;
  constexpr std::string_view kCtrl = "CmdOrCtrl+";
  if (acc.starts_with(kCtrl)) {
    out = "<Control>";
    acc.remove_prefix(kCtrl.size());
  } else if (acc.starts_with("Ctrl+Shift+")) {
    out = "<Control><Shift>";
    acc.remove_prefix(11);
  }
  if (acc == "=") return out + "equal";
  if (acc == "-") return out + "minus";
  if (acc.size() == 1) return out + static_cast<char>(std::tolower(acc[0]));
  return out + std::string(acc);
}

void on_menu_activate(GtkMenuItem*, gpointer id) {
  on_menu_event(static_cast<const char*>(id));
}

void on_edit_activate(GtkMenuItem*, gpointer command) {
  webkit_web_view_execute_editing_command(g_app->view, static_cast<const char*>(command));
}

void append_entry(GtkWidget* menu, const shell::MenuEntry& entry);

GtkWidget* build_submenu(const shell::Submenu& sub) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(sub.label).c_str());
  GtkWidget* menu = gtk_menu_new();
  // append_entry adds the shortcuts to this same group, which must be the window's;
  // build_main_window creates it before the menu.
  gtk_menu_set_accel_group(GTK_MENU(menu), g_app->accels);
  for (const auto& e : sub.entries) append_entry(menu, e);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
  return item;
}

// Turns one model entry into a menu item. build_submenu calls this for its entries and is called
// from here for a nested submenu, so any depth works; an entry that does not apply on this
// platform is simply left out.
void append_entry(GtkWidget* menu, const shell::MenuEntry& entry) {
  if (std::holds_alternative<shell::Separator>(entry)) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  } else if (auto* p = std::get_if<shell::Predefined>(&entry)) {
    const char* command = nullptr;
    switch (*p) {
      case shell::Predefined::Undo:
        command = WEBKIT_EDITING_COMMAND_UNDO;
        break;
      case shell::Predefined::Redo:
        command = WEBKIT_EDITING_COMMAND_REDO;
        break;
      case shell::Predefined::Cut:
        command = WEBKIT_EDITING_COMMAND_CUT;
        break;
      case shell::Predefined::Copy:
        command = WEBKIT_EDITING_COMMAND_COPY;
        break;
      case shell::Predefined::Paste:
        command = WEBKIT_EDITING_COMMAND_PASTE;
        break;
      case shell::Predefined::SelectAll:
        command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
        break;
      default:
        return;  // other standard items belong to other platforms
    }
    GtkWidget* item =
        gtk_menu_item_new_with_label(std::string(shell::predefined_label(*p)).c_str());
    g_signal_connect(item, "activate", G_CALLBACK(on_edit_activate), const_cast<char*>(command));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  } else if (auto* i = std::get_if<shell::MenuItem>(&entry)) {
    if (i->id == "view.toggle-devtools") return;  // no developer tools in the program
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(i->label).c_str());
    // The item keeps only the pointer to the id's characters. The id must therefore end in a null
    // byte and live as long as the menu.
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_activate),
                     const_cast<char*>(i->id.data()));
    if (i->accelerator) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(gtk_accelerator(*i->accelerator).c_str(), &key, &mods);
      // Key 0 means GTK could not read the accelerator: the item is still added, without a
      // shortcut.
      if (key != 0) {
        gtk_widget_add_accelerator(item, "activate", g_app->accels, key, mods, GTK_ACCEL_VISIBLE);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  } else {
    // What is left has to be a submenu: std::get throws for anything else, so a new kind of entry
    // needs a branch above.
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_submenu(std::get<shell::Submenu>(entry)));
  }
}

// The window has one title bar, the page's own (brand, drag region, window
// controls), so the native menu has no bar of its own: it is one popup menu
// holding the Edit, View, Window and Help submenus, opened by a secondary
// press on the page's title bar or by F10. Its items keep their accelerators
// through the window's accel group: a menu attached to the window may
// activate them while it is closed.
GtkWidget* build_app_menu() {
  GtkWidget* menu = gtk_menu_new();
  // The second argument tells whether this launch has adopt state, so g_app->adopt must be decided
  // before the menu is built, as setup_hook does.
  for (const auto& sub :
       shell::build_app_menu(shell::PlatformKind::Linux, g_app->adopt != nullptr)) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_submenu(sub));
  }
  gtk_widget_show_all(menu);
  return menu;
}

// The page's title bar height in device pixels: its CSS height at the zoom.
double titlebar_height() {
  constexpr double kTitlebarCss = 36;
  return kTitlebarCss * (g_app->view ? webkit_web_view_get_zoom_level(g_app->view) : 1.0);
}

void popup_app_menu(const GdkEvent* trigger) {
  if (!g_app->app_menu || !g_app->view) return;
  if (trigger && trigger->type == GDK_BUTTON_PRESS) {
    gtk_menu_popup_at_pointer(GTK_MENU(g_app->app_menu), trigger);
    return;
  }
  // From the keyboard: just below the title bar's left end.
  g_object_set(g_app->app_menu, "rect-anchor-dx", 8, "rect-anchor-dy",
               static_cast<int>(titlebar_height()), nullptr);
  gtk_menu_popup_at_widget(GTK_MENU(g_app->app_menu), GTK_WIDGET(g_app->view),
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  // A popup opened from the keyboard selects nothing by itself, so Return
  // would do nothing: the first item (File) is selected, as F10 selects a
  // menu bar's first menu, and Return or Right opens it.
  gtk_menu_shell_select_first(GTK_MENU_SHELL(g_app->app_menu), TRUE);
}

gboolean on_menu_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) {
  // The current event is a copy to be freed here, or null, which popup_app_menu accepts. TRUE
  // tells GTK the key is used up, so the page does not see F10.
  GdkEvent* key = gtk_get_current_event();
  popup_app_menu(key);
  if (key) gdk_event_free(key);
  return TRUE;
}

// A popup menu's window leaves the page's pixels stale where it was under
// Xvfb and other X servers without a compositor: the webview only repaints
// what its page changes. Redraw it whole once a menu or submenu is gone.
gboolean repaint_view(gpointer) {
  // The idle source may run after the window is destroyed, when view is already null.
  if (g_app && g_app->view) gtk_widget_queue_draw(GTK_WIDGET(g_app->view));
  return G_SOURCE_REMOVE;
}

void on_menu_hidden(GtkWidget*, gpointer) {
  // Put off to an idle source because the menu is still being taken down while "hide" is emitted.
  g_idle_add(repaint_view, nullptr);
}

void repaint_after_menus(GtkWidget* menu) {
  // Each submenu is a popup with a "hide" of its own, hence the walk down. It covers the items
  // present now, so it runs after the menu is complete.
  g_signal_connect(menu, "hide", G_CALLBACK(on_menu_hidden), nullptr);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* i = items; i; i = i->next) {
    GtkWidget* sub =
        GTK_IS_MENU_ITEM(i->data) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(i->data)) : nullptr;
    if (sub) repaint_after_menus(sub);
  }
  g_list_free(items);
}

// --- the page scheme and the adopt scheme --------------------------------------

void finish_request(WebKitURISchemeRequest* request, int status, std::string body, const char* type,
                    SoupMessageHeaders* headers) {
  // The body is moved, not copied, into a string on the heap that the GBytes owns: its free
  // function deletes the string once the stream has let go of the last reference, which can be
  // long after this function returns.
  auto* copy = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  // The response takes over `headers`: the caller neither frees nor reuses them.
  if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!shell::is_page_address(uri)) {
    finish_request(request, 404, "", "text/plain", nullptr);
    return;
  }
  auto served =
      shell::serve_page_asset(shell::page_assets(), webkit_uri_scheme_request_get_path(request));
  if (!served) {
    finish_request(request, 500, "", "text/plain", nullptr);
    return;
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own: the type goes in with them, or
  // nosniff would refuse the style sheet.
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (served->policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", served->policy->c_str());
  }
  finish_request(request, 200, std::move(served->body), served->content_type.c_str(), headers);
}

// The adopt page, from the program's own three files.
void on_adopt_request(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Only the exact host counts, with or without a path. Any other address is served as
  // "/not-found", so its status and headers still come from serve_adopt_page and not from a second
  // set of rules here.
  auto served = uri.starts_with("vorel-adopt://localhost/") || uri == "vorel-adopt://localhost"
                    ? shell::serve_adopt_page(webkit_uri_scheme_request_get_path(request))
                    : shell::serve_adopt_page("/not-found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!served.content_type.empty())
    soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
  for (const auto& [name, value] : served.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  finish_request(request, served.status, std::move(served.body),
                 served.content_type.empty() ? "text/plain" : served.content_type.c_str(), headers);
}

// Media schemes: the page plays through the loopback proxy (the media
// pipeline cannot read a custom scheme); these stay registered and answer
// from the same mapping with a redirect-free fallback.
void on_media_request(WebKitURISchemeRequest* request, gpointer) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& h : shell::media_cors_headers()) {
    soup_message_headers_append(headers, std::string(h.name).c_str(), std::string(h.value).c_str());
  }
  finish_request(request, 404, "", "text/plain", headers);
}

// --- navigation and page load ---------------------------------------------------

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision to WebKit, TRUE says it was made here. The tests go from new windows
  // over page downloads and foreign addresses to the gate; a navigation that none of them catches
  // is loaded.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a second web view: web links go to the default handler.
    if (shell::is_web_link(uri)) g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_page_download(uri)) {
    // A file the page made and hands over: saved where the user says, never shown.
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // A link to any other site in the same window ends here: it is neither loaded nor opened
  // outside.
  if (!shell::is_page_address(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The gate may name another address for this navigation. The load of that address comes through
  // this function again, so the gate must not redirect its own target or the page would never
  // load.
  if (auto redirect = g_app->gate ? g_app->gate->redirect(uri) : std::nullopt) {
    webkit_policy_decision_ignore(decision);
    std::string target = *redirect;
    // Loaded from an idle source: the view may be gone by then.
    run_on_main_while_alive(G_OBJECT(view),
                            [view, target] { webkit_web_view_load_uri(view, target.c_str()); });
    return TRUE;
  }
  return FALSE;
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
  // FALSE lets WebKit show its own error page; the text is kept for on_load_changed, which reports
  // it in test mode.
  g_app->load_error = error ? error->message : "load failed";
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) g_app->load_error.clear();
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The window is built hidden and normally shown here, when the page has finished, well or not.
  // Only the first finish brings it to the front, so a reload does not take the focus from another
  // program.
  bool first = !g_app->page_loaded_once;
  g_app->page_loaded_once = true;
  if (g_app->test_mode) {
    gtk_window_move(g_app->window, -10000, -10000);
    gtk_widget_show_all(GTK_WIDGET(g_app->window));
    // Window managers may place a new window on screen; move it again once mapped.
    gtk_window_move(g_app->window, -10000, -10000);
    if (first) {
      std::string outcome = g_app->load_error.empty() ? "ok" : g_app->load_error;
      say("page loaded, shown without activation (" + std::string(g_app->config.offscreen_env) +
          "=1): " + outcome);
    }
  } else {
    gtk_widget_show_all(GTK_WIDGET(g_app->window));
    if (first) gtk_window_present(g_app->window);
  }
}

// Which edge of the undecorated window a press at (x, y) of the webview,
// which fills it, grabs for resizing; none inside, or when maximised or full.
std::optional<GdkWindowEdge> resize_edge(double x, double y) {
  constexpr double kBorder = 5;
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(g_app->window));
  if (!w || (gdk_window_get_state(w) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)))
    return std::nullopt;
  int width = gtk_widget_get_allocated_width(GTK_WIDGET(g_app->view));
  int height = gtk_widget_get_allocated_height(GTK_WIDGET(g_app->view));
  // With a 1180 by 760 view, x = 2, y = 300 is the west edge and x = 1176, y = 758 the south-east
  // corner (1176 >= 1175, 758 >= 755). The corners are tested first, since a point there also lies
  // on two plain edges.
  bool left = x < kBorder, right = x >= width - kBorder;
  bool top = y < kBorder, bottom = y >= height - kBorder;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

// The pointer over a resize edge shows the edge's cursor; the page's own
// cursor (the one the webview last set) comes back when it leaves the edge.
const char* edge_cursor_name(GdkWindowEdge edge) {
  switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
      return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
      return "ne-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
      return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
      return "se-resize";
    case GDK_WINDOW_EDGE_NORTH:
      return "n-resize";
    case GDK_WINDOW_EDGE_SOUTH:
      return "s-resize";
    case GDK_WINDOW_EDGE_WEST:
      return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
      return "e-resize";
  }
  return "default";
}

struct EdgeCursor {
  std::optional<GdkWindowEdge> shown;
  GdkCursor* page_cursor = nullptr;  // held while an edge cursor is shown
};
EdgeCursor g_edge_cursor;

gboolean on_pointer_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
  GdkWindow* w = gtk_widget_get_window(widget);
  if (!w) return FALSE;
  auto edge = resize_edge(event->x, event->y);
  // Motion events are frequent; work is done only when the pointer crosses from one zone to
  // another.
  if (edge == g_edge_cursor.shown) return FALSE;
  if (edge) {
    // Saved only when coming from the inside. Going from one edge to the next, say west to
    // north-west, the window already carries an edge cursor, and saving that would lose the page's
    // own.
    if (!g_edge_cursor.shown) {
      GdkCursor* current = gdk_window_get_cursor(w);
      g_edge_cursor.page_cursor = current ? GDK_CURSOR(g_object_ref(current)) : nullptr;
    }
    GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(w), edge_cursor_name(*edge));
    // The window takes its own reference, so ours is dropped at once. A null cursor, for a name
    // the theme lacks, makes it use its parent's.
    gdk_window_set_cursor(w, c);
    if (c) g_object_unref(c);
  } else {
    gdk_window_set_cursor(w, g_edge_cursor.page_cursor);
    if (g_edge_cursor.page_cursor) g_object_unref(g_edge_cursor.page_cursor);
    g_edge_cursor.page_cursor = nullptr;
  }
  g_edge_cursor.shown = edge;
  return FALSE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  if (g_app->last_press) gdk_event_free(g_app->last_press);
  // Copied before any test, so the press is there for plugin:window|start_dragging, which the page
  // calls a little later, when the event itself is gone.
  g_app->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  // GTK adds extra events for double and triple presses on top of the plain ones; they are passed
  // on to the page, so the resize and the menu below answer a press once.
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  // With no window-manager frame, the window's own edges resize it.
  if (event->button == GDK_BUTTON_PRIMARY) {
    if (auto edge = resize_edge(event->x, event->y)) {
      gtk_window_begin_resize_drag(g_app->window, *edge, static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root),
                                   static_cast<gint>(event->y_root), event->time);
      // TRUE keeps the press from the page, which would otherwise react to a click on its border.
      return TRUE;
    }
  }
  // A secondary press on the title bar opens the native menu, as a window
  // manager's title bar opens its window menu.
  if (event->button == GDK_BUTTON_SECONDARY && event->y < titlebar_height()) {
    popup_app_menu(reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }
  return FALSE;
}

gboolean on_window_configure(GtkWidget*, GdkEvent*, gpointer) {
  track_maximized();
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer) {
  track_maximized();
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer) {
  // Cleared before anything else: callbacks still queued, and the getters handed to the pair
  // prompt, downloads and native actions, then see null instead of a freed object.
  g_app->window = nullptr;
  g_app->view = nullptr;
  request_exit(std::nullopt);
}

// --- native commands -----------------------------------------------------------

struct PendingReply {
  // Both are owned references. Copies of the struct share them without counting, so exactly one of
  // answer_ok and answer_err must run for a call, once; a missed one leaves the page waiting, a
  // second one releases twice.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Set instead of the two above for a command run without a page.
  std::function<void(std::string)> direct = {};
};

void answer_ok(PendingReply p, const json::Value& value) {
  std::string text = json::to_compact_string(value);
  if (p.direct) {
    p.direct(std::move(text));
    return;
  }
  // The value is made in the calling page's own script context, which is why that context is kept
  // alive until now.
  JSCValue* v = jsc_value_new_from_json(p.context, text.c_str());
  webkit_script_message_reply_return_value(p.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

void answer_err(PendingReply p, const std::string& message) {
  if (p.direct) {
    // Without a page there is no promise to reject, so the failure is marked by this prefix in the
    // text.
    p.direct("error: " + message);
    return;
  }
  webkit_script_message_reply_return_error_message(p.reply, message.c_str());
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(p.context);
}

using CommandResult = std::expected<json::Value, std::string>;

std::string secret_error_text(const storage::SecretStoreError& e) {
  if (e.kind == storage::SecretStoreError::Kind::InvalidName) return "invalid secret name";
  return "keychain error: " + (e.detail.empty() ? e.text() : e.detail);
}

std::expected<std::string, std::string> string_arg(const json::Object& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v || !v->is_string()) {
    return std::unexpected("invalid args `" + std::string(key) +
                           "` for command: expected a string");
  }
  return v->as_string();
}

// Runs `work` on the blocking pool and answers on the main thread.
void answer_later(PendingReply p, std::function<CommandResult()> work) {
  boost::asio::post(g_app->rt->blocking_pool(), [p, work = std::move(work)] {
    // Starts as a failure and is replaced by the work's result. An exception becomes an error
    // answer too, so the page still gets its one reply. The work must not touch GTK directly; the
    // answer itself goes through run_on_main.
    CommandResult r = std::unexpected(std::string("command failed"));
    try {
      r = work();
    } catch (const std::exception& e) {
      r = std::unexpected(std::string(e.what()));
    }
    run_on_main([p, r = std::move(r)] {
      if (r) {
        answer_ok(p, *r);
      } else {
        answer_err(p, r.error());
      }
    });
  });
}

json::Value dialog_answer(const std::vector<std::string>& paths) {
  json::Array a;
  for (const auto& p : paths) a.emplace_back(p);
  return json::Value(std::move(a));
}

void set_native_scheme(bool dark);

// The synchronous commands; nullopt for the async ones (answered later).
std::optional<CommandResult> adopt_command(const std::string& command, std::string_view label,
                                           PendingReply p);

// Two layers of result: an empty optional means the branch took `p` and will answer later, a
// filled one is the answer the caller sends. A branch must do one or the other, never both, or `p`
// is answered twice. Who may call what is decided in on_shell_message, before this;
// run_command_unchecked comes in without that check.
std::optional<CommandResult> dispatch(const std::string& command, const json::Object& args,
                                      PendingReply p, std::string_view label) {
  if (command == "window_minimize") {
    gtk_window_iconify(g_app->window);
    return json::Value(nullptr);
  }
  if (command == "window_toggle_maximize" || command == "plugin:window|internal_toggle_maximize") {
    window_toggle_maximize();
    return json::Value(nullptr);
  }
  if (command == "window_is_maximized")
    return json::Value(bool(gtk_window_is_maximized(g_app->window)));
  if (command == "window_set_color_scheme") {
    auto scheme = string_arg(args, "scheme");
    if (!scheme) return std::unexpected(scheme.error());
    auto dark = shell::scheme_is_dark(*scheme);
    if (!dark) return std::unexpected("unknown color scheme: " + *scheme);
    set_native_scheme(*dark);
    return json::Value(nullptr);
  }
  if (command == "window_close") {
    run_on_main(window_close);  // after the answer went out
    return json::Value(nullptr);
  }
  if (command == "plugin:window|start_dragging") {
    // The window manager takes the move over and needs the button, root position and time of the
    // press that began it; before the first press there is nothing to give it.
    if (!g_app->last_press) return std::unexpected(std::string("no pointer press to drag with"));
    auto* b = reinterpret_cast<GdkEventButton*>(g_app->last_press);
    gtk_window_begin_move_drag(g_app->window, static_cast<gint>(b->button),
                               static_cast<gint>(b->x_root), static_cast<gint>(b->y_root), b->time);
    return json::Value(nullptr);
  }
  if (command == "plugin:event|listen") {
    // Only a number is handed out: emit_to_page sends each event to the page's dispatcher and
    // keeps no list of listeners, so unlisten has nothing to undo.
    return json::Value::from_u64(g_app->next_listen_id++);
  }
  if (command == "plugin:event|unlisten") return json::Value(nullptr);
  if (command == "library_backup_available") return json::Value(g_app->adopt != nullptr);
  if (command == "library_backup_open") {
    // Needs the main window as caller and a launch on which the adopt gate ran; only then does
    // g_app->adopt exist.
    if (label != "main" || !g_app->adopt)
      return std::unexpected(std::string("library backup is not available here"));
    if (auto r = open_adopt_window(shell::AdoptView::Backup); !r) return std::unexpected(r.error());
    return json::Value(nullptr);
  }
  if (command == "core_info") {
    if (!g_app->final_handshake)
      return std::unexpected(std::string("state not managed: CoreHandshake"));
    return json::parse(host::handshake_to_json(*g_app->final_handshake)).value_or(json::Value());
  }
  if (command == "update_status") {
    json::Object o;
    o.push_back("configured", false);
    o.push_back("currentVersion", std::string(host::kPackageVersion));
    return json::Value(std::move(o));
  }
  if (command == "open_external") {
    auto url = string_arg(args, "url");
    if (!url) return std::unexpected(url.error());
    if (!shell::is_https_link(*url))
      return std::unexpected(std::string("only https links can be opened"));
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "could not open the link";
      if (err) g_error_free(err);
      return std::unexpected(text);
    }
    return json::Value(nullptr);
  }
  if (command == "secret_set" || command == "secret_has" || command == "secret_delete") {
    auto name = string_arg(args, "name");
    if (!name) return std::unexpected(name.error());
    std::optional<std::string> value;
    if (command == "secret_set") {
      auto v = string_arg(args, "value");
      if (!v) return std::unexpected(v.error());
      value = *v;
    }
    if (!storage::is_valid_secret_name(*name))
      return std::unexpected(std::string("invalid secret name"));
    // On the pool because a keyring call can keep the caller waiting, for one while the user is
    // asked to unlock it.
    answer_later(p, [command, name = *name, value]() -> CommandResult {
      auto& store = g_app->secrets;
      if (command == "secret_has") {
        auto r = store.has(name);
        if (!r) return std::unexpected(secret_error_text(r.error()));
        return json::Value(*r);
      }
      auto r = command == "secret_set" ? store.set(name, *value) : store.delete_secret(name);
      if (!r) return std::unexpected(secret_error_text(r.error()));
      return json::Value(nullptr);
    });
    return std::nullopt;
  }
  if (command == "core_gesture") {
    auto channel = string_arg(args, "channel");
    if (!channel) return std::unexpected(channel.error());
    const json::Value* a = args.find("args");
    json::Array call_args = a && a->is_array() ? a->as_array() : json::Array{};
    auto gestures = g_app->gestures;
    auto runner = g_app->os_runner;
    if (!gestures) return std::unexpected(std::string("state not managed: ShellGestures"));
    answer_later(p, [gestures, runner, channel = *channel, call_args]() -> CommandResult {
      auto result = shell::run_gesture(*gestures, *runner, channel, call_args);
      // Queued before the answer, but restart_soon only starts a 250 ms delay, so the answer task
      // that follows goes out first.
      if (result.relaunch) run_on_main([] { restart_soon(); });
      return std::move(result.reply);
    });
    return std::nullopt;
  }
  if (command == "dialog_open" || command == "dialog_save") {
    shell::DialogOptions options;
    // No options, or null, means the defaults; a value that does not fit is an error, and no
    // dialog opens.
    if (const json::Value* o = args.find("options"); o && !o->is_null()) {
      auto read = json::from_value<shell::DialogOptions>(*o);
      if (!read)
        return std::unexpected("invalid args `options` for command `" + command +
                               "`: " + read.error().text());
      options = std::move(*read);
    }
    bool save = command == "dialog_save";
    answer_later(p, [options, save]() -> CommandResult {
      auto paths = run_options_dialog(options, save);
      if (!paths) return std::unexpected(paths.error());
      if (save) return paths->empty() ? json::Value(nullptr) : json::Value((*paths)[0]);
      return dialog_answer(*paths);
    });
    return std::nullopt;
  }
  if (command == "adopt_view" || command == "adopt_begin" || command == "adopt_status" ||
      command == "adopt_quit" || command == "backup_close" || command == "backup_delete" ||
      command == "backup_restore" || command == "pre_restore_delete") {
    return adopt_command(command, label, p);
  }
  return std::unexpected("command " + command + " not found");
}

gboolean on_shell_message(WebKitUserContentManager*, JSCValue* message,
                          WebKitScriptMessageReply* reply, gpointer adopt_window) {
  // The user data was fixed when the handler was connected: null for the main window, 1 for the
  // adopt window. The label thus does not depend on anything in the message.
  const char* label = adopt_window ? "adopt" : "main";
  PendingReply p{webkit_script_message_reply_ref(reply),
                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  char* text = jsc_value_to_json(message, 0);
  // A message without a JSON form is read as null and ends as a malformed call, like one without a
  // `command` string.
  auto parsed = json::parse(text ? text : "null");
  g_free(text);
  const json::Value* cmd = parsed && parsed->is_object() ? parsed->find("command") : nullptr;
  if (!cmd || !cmd->is_string()) {
    answer_err(p, "malformed command call");
    return TRUE;
  }
  std::string command = cmd->as_string();
  WebKitWebView* from = adopt_window ? g_app->adopt_view : g_app->view;
  // The access check gets the address the view shows now, not only its label; without a view the
  // address is empty.
  const char* uri = from ? webkit_web_view_get_uri(from) : nullptr;
  if (!shell::access_allowed(command, label, uri ? uri : "")) {
    answer_err(p, command + " not allowed on window \"" + label + "\"");
    return TRUE;
  }
  const json::Value* a = parsed->find("args");
  json::Object args = a && a->is_object() ? a->as_object() : json::Object{};
  auto result = dispatch(command, args, p, label);
  if (!result) return TRUE;  // answered later
  if (*result) {
    answer_ok(p, **result);
  } else {
    answer_err(p, result->error());
  }
  return TRUE;
}

// --- the adopt window ----------------------------------------------------------

WebKitWebContext* build_web_context(const std::optional<std::filesystem::path>& webview_dir);

// Without a GPU, compositing runs on a software GL and every changed frame
// costs the web process tens of milliseconds; the page is drawn cheaper
// without it. Decided once: the machine's GPU does not come and go.
void apply_render_policy(WebKitSettings* settings) {
  static const bool gpu = has_gpu_render_node();
  if (!gpu) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

void add_adopt_script(WebKitUserContentManager* ucm, const std::string& source) {
  // The guard wraps the source in a block. So `let` and `const` at its top stay inside, and what
  // the page needs must be set on window; the source must not end in a line comment without a
  // newline, which would swallow the closing brace.
  std::string guarded =
      "if (window.location.protocol === 'vorel-adopt:' && window.location.host === 'localhost') "
      "{\n" +
      source + "}\n";
  const char* allow[] = {"vorel-adopt://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

void on_adopt_window_destroy(GtkWidget*, gpointer) {
  g_app->adopt_window = nullptr;
  g_app->adopt_view = nullptr;
  // An adopting launch has no other window: closing this one ends it.
  if (!g_app->window) request_exit(0);
}

gboolean on_adopt_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      !uri.starts_with("vorel-adopt://localhost/")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

std::expected<void, std::string> open_adopt_window(shell::AdoptView view) {
  if (!g_app->adopt) return {};
  {
    // The wanted view is stored before anything is shown: the page asks for it with adopt_view,
    // which reads it under the same lock. An open window is only raised and finds the new view at
    // its next question.
    std::lock_guard lk(g_app->adopt->view_mu);
    g_app->adopt->view = view;
  }
  if (g_app->adopt_window) {
    gtk_window_deiconify(g_app->adopt_window);
    gtk_window_present(g_app->adopt_window);
    return {};
  }
  // A new reference to the shared context, given back below once the view holds its own. The
  // folder counts only if this call creates the context.
  WebKitWebContext* context = build_web_context(g_app->adopt->webview_folder);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the name is registered, so no message can come without a listener. The 1
  // marks the window as adopt in on_shell_message.
  g_signal_connect(ucm, "script-message-with-reply-received", G_CALLBACK(on_shell_message),
                   GINT_TO_POINTER(1));
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ucm, shell::kShellMessageHandler, nullptr);
  add_adopt_script(ucm, shell::shell_host_script());
  g_app->adopt_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                   "user-content-manager", ucm, nullptr));
  g_object_unref(context);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(g_app->adopt_view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  apply_render_policy(settings);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(g_app->adopt_view, "decide-policy", G_CALLBACK(on_adopt_decide_policy), nullptr);
  g_app->adopt_window = GTK_WINDOW(gtk_application_window_new(g_app->gtk));
  gtk_window_set_title(g_app->adopt_window, std::string(g_app->config.product_name).c_str());
  gtk_window_set_default_size(g_app->adopt_window, 640, 720);
  gtk_container_add(GTK_CONTAINER(g_app->adopt_window), GTK_WIDGET(g_app->adopt_view));
  g_signal_connect(g_app->adopt_window, "destroy", G_CALLBACK(on_adopt_window_destroy), nullptr);
  gtk_widget_show_all(GTK_WIDGET(g_app->adopt_window));
  webkit_web_view_load_uri(g_app->adopt_view, "vorel-adopt://localhost/index.html");
  say("adopt window opened");
  return {};
}

// A native OK/Cancel question over the adopt window, titled "Vorel"; `done`
// runs on the main thread with the answer (Cancel also when it is closed).
void confirm_ok_cancel(const std::string& question, std::function<void(bool)> done) {
  GtkWidget* dialog = gtk_message_dialog_new(
      g_app->adopt_window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s", question.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(g_app->config.product_name).c_str());
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     // Takes the callback over, so it is freed after its one run. The dialog is
                     // destroyed first and can send no second response.
                     std::unique_ptr<std::function<void(bool)>> own(
                         static_cast<std::function<void(bool)>*>(data));
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*own)(response == GTK_RESPONSE_OK);
                   }),
                   cb);
  gtk_widget_show_all(dialog);
}

void relaunch_after(std::chrono::milliseconds delay) {
  std::thread([delay] {
    std::this_thread::sleep_for(delay);
    run_on_main([] { request_exit(0, true); });
  }).detach();
}

std::optional<CommandResult> adopt_command(const std::string& command, std::string_view label,
                                           PendingReply p) {
  // Checked here as well as in on_shell_message, because run_command_unchecked skips that one.
  if (label != "adopt") return std::unexpected(std::string("not the adopt window"));
  auto state = g_app->adopt;
  // Quitting and closing need no adopt state, so they come before the test for it. Both are
  // posted, so that the answer is on its way before the window goes.
  if (command == "adopt_quit") {
    run_on_main([] { request_exit(0); });
    return json::Value(nullptr);
  }
  if (command == "backup_close") {
    run_on_main([] {
      if (g_app->adopt_window) gtk_window_close(g_app->adopt_window);
    });
    return json::Value(nullptr);
  }
  if (!state) return std::unexpected(std::string("adoption does not apply to this launch"));
  auto job_state = state->adopt;
  if (command == "adopt_status") return shell::adopt_status_json(*job_state);
  if (command == "adopt_view") {
    shell::AdoptView view;
    {
      std::lock_guard lk(state->view_mu);
      view = state->view;
    }
    // Only `view` is copied under the lock; the model is built on the pool, so a slow disk does
    // not stop the window.
    answer_later(p, [view, job_state]() -> CommandResult {
      if (view == shell::AdoptView::Backup)
        return shell::backup_view_model(job_state->profile_folder);
      return shell::adopt_view_model(*job_state);
    });
    return std::nullopt;
  }
  if (command == "adopt_begin") {
    // A refused begin answers null like a granted one; the page follows the job through
    // adopt_status either way.
    if (!shell::adopt_try_begin(*job_state)) return json::Value(nullptr);
    try {
      std::thread([job_state] {
        ::pthread_setname_np(::pthread_self(), "vorel-adopt");
        // The result is recorded before the restart is arranged, which leaves the page 900 ms to
        // show success. After a failure nothing restarts.
        auto result = shell::run_adopt(*job_state);
        shell::adopt_job_finished(*job_state, result);
        if (result) relaunch_after(std::chrono::milliseconds(900));
      }).detach();
    } catch (const std::system_error& e) {
      std::string text = std::string("could not start the backup: ") + e.what();
      // adopt_try_begin has already marked the job as begun, so it must be ended here.
      shell::adopt_job_finished(*job_state, std::unexpected(text));
      return std::unexpected(text);
    }
    return json::Value(nullptr);
  }
  // Three commands are left, and all of them ask first. This choice and the work below each end in
  // a default branch that would catch a new command, so one has to be handled before this point.
  std::string_view question = command == "backup_restore"  ? shell::kRestoreQuestion
                              : command == "backup_delete" ? shell::kDeleteBackupQuestion
                                                           : shell::kDeleteSetAsideQuestion;
  std::filesystem::path profile = job_state->profile_folder;
  confirm_ok_cancel(std::string(question), [p, command, profile](bool ok) {
    if (!ok) {
      answer_ok(p, shell::cancelled_answer());
      return;
    }
    answer_later(p, [command, profile]() -> CommandResult {
      vorel::adopt::LinuxAdoptHost adopt_host;
      if (command == "backup_delete") return shell::run_backup_delete(profile);
      if (command == "pre_restore_delete")
        return shell::delete_set_aside_folders(profile, adopt_host);
      // The restore checks everything it can while the Core still runs.
      auto ready = shell::restore_precheck(profile, adopt_host);
      if (!ready) return ready.error();
      bool in_time = true;
      {
        // The Core must have stopped before the restore puts other files in its folder. The mutex
        // is the one the exit steps hold, so the two never run side by side. If the stop takes too
        // long, nothing is replaced and the page gets the timeout text.
        std::lock_guard lk(g_app->shutdown_mutex);
        in_time = host::shutdown_sequence(g_app->config, g_app->slots, *g_app->rt);
      }
      if (!in_time)
        return shell::backup_command_reply(false, std::string(shell::kRestoreTimeoutText));
      auto reply = shell::run_backup_restore(profile, adopt_host);
      const json::Value* ok = reply.find("ok");
      // Only a reply with ok true restarts the program, 1.5 seconds later, so the page can show it
      // first.
      if (ok && ok->is_bool() && ok->as_bool()) relaunch_after(std::chrono::milliseconds(1500));
      return reply;
    });
  });
  return std::nullopt;
}

// --- the in-process Core half of gestures ----------------------------------------

class DesktopCoreGestures final : public shell::CoreGestures {
 public:
  DesktopCoreGestures(runtime::Runtime& rt, server::ShellSessionContext session,
                      std::shared_ptr<server::GestureChannels> channels)
      : rt_(rt), session_(std::move(session)), channels_(std::move(channels)) {}

  shell::BeginResult begin(std::string_view channel, json::Array args) override {
    // Blocks the calling thread until the Core has answered, so it belongs on a pool thread;
    // answer_later and open_feedback_from_menu see to that. A failure of the Core turns into an
    // ordinary reply with the code "internal", not an exception.
    auto answer = runtime::block_on(
        rt_, server::gesture_begin(session_, channels_, std::string(channel), std::move(args)));
    if (!answer) return shell::shell_reply_err_code(answer.error().message, "internal");
    return shell::read_begin_answer(channel, std::move(*answer));
  }
  json::Value complete(const std::string& ticket, const shell::Report& report) override {
    auto answer = runtime::block_on(
        rt_, server::gesture_complete(session_, channels_, ticket, shell::report_to_json(report)));
    if (!answer) return shell::shell_reply_err_code(answer.error().message, "internal");
    return std::move(*answer);
  }

 private:
  runtime::Runtime& rt_;
  server::ShellSessionContext session_;
  std::shared_ptr<server::GestureChannels> channels_;
};

std::shared_ptr<shell::CoreGestures> shell_gesture_service() {
  std::shared_ptr<host::Wiring> wiring;
  {
    // Held just long enough to copy the pointer; the copy keeps the wiring alive.
    std::lock_guard lock(g_app->slots.wiring_mutex);
    wiring = g_app->slots.wiring;
  }
  // Without a running Core the gestures still get an object to call, so callers need no null
  // check.
  if (!wiring) return std::make_shared<shell::MissingCoreGestures>();
  std::vector<server::GestureKind> kinds = shell::offered_gesture_kinds();
  std::uint64_t generation = wiring->gesture_ledger->reset(kinds);
  auto channels =
      g_app->hooks->gesture_channels ? g_app->hooks->gesture_channels : wiring->gesture_channels;
  return std::make_shared<DesktopCoreGestures>(
      *g_app->rt, server::ShellSessionContext{wiring->gesture_ledger, generation}, channels);
}

// --- Core start ------------------------------------------------------------------


int listener_port(int fd) {
  // Asks the socket itself which port it is bound to; the port comes in network byte order. A
  // result of -1 sends setup_hook down the way without an early listener.
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

using StartOutcome = std::optional<std::expected<host::StartedCore, std::string>>;

// Runs on the start thread, or on the main thread when there is none. Three results: a started
// Core, an error text, or nothing at all after an exception. Everything is caught because an
// exception that left the thread would end the process and setup_hook would get no outcome.
StartOutcome run_core_start(host::CoreStartConfig config, int listener) {
  try {
    // Pair requests of sibling applications are put to the user over the
    // main window, unless the caller brought its own way to answer them.
    host::CoreStartHooks hooks = g_app->options->core_hooks;
    if (!hooks.pair_prompt) {
      hooks.pair_prompt = [] {
        return make_gtk_pair_prompt([] { return g_app ? g_app->window : nullptr; },
                                    std::string(g_app->config.product_name));
      };
    }
    auto started = host::core_host_start(*g_app->rt, std::move(config), listener, hooks);
    if (started) report_shell_versions(*started);
    return started;
  } catch (...) {
    host::report_task_exception(std::current_exception());
    return std::nullopt;
  }
}

// --- the main window ----------------------------------------------------------

void add_page_script(WebKitUserContentManager* ucm, const std::string& source) {
  // Only the page's own documents get the scripts; the allow list and the
  // guard both say so.
  std::string guarded =
      "if (window.location.protocol === 'vorel-app:' && window.location.host === 'localhost') {\n" +
      source + "}\n";
  // Injected at document start and in the top frame only: the scripts are there before the page's
  // own run, and an embedded frame never gets them.
  const char* allow[] = {"vorel-app://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(guarded.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

WebKitWebContext* build_web_context(const std::optional<std::filesystem::path>& webview_dir) {
  // The context is made once. Every call returns a reference the caller must release, and App
  // keeps one for itself; a later call's webview_dir has no effect.
  if (g_app->context) return WEBKIT_WEB_CONTEXT(g_object_ref(g_app->context));
  WebKitWebsiteDataManager* data = nullptr;
  if (webview_dir) {
    std::string base = webview_dir->string();
    std::string cache = (*webview_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new(nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Schemes are registered before the first view of this context exists, so that no load can miss
  // its handler.
  webkit_web_context_register_uri_scheme(context, "vorel-app", on_page_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vorel-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vorel-app");
  for (auto scheme : shell::media_schemes()) {
    std::string name(scheme);
    webkit_web_context_register_uri_scheme(context, name.c_str(), on_media_request, nullptr,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  webkit_web_context_register_uri_scheme(context, "vorel-adopt", on_adopt_request, nullptr,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vorel-adopt");
  // Connected only where the context is created: a second connection on it would open two dialogs
  // for one download.
  attach_page_downloads(context, [] { return g_app ? g_app->window : nullptr; });
  g_app->context = WEBKIT_WEB_CONTEXT(g_object_ref(context));
  return context;
}

// Native pop-ups (the lists of select fields, menus, dialogs) take GTK's
// light or dark theme; the page's skin decides which.
void set_native_scheme(bool dark) {
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// The stored skin's look, read before the page loads: until the page paints
// its first frame the window and the view show the skin's base colour
// instead of the theme's grey and the view's white.
void apply_stored_skin_look(const std::filesystem::path& data_dir) {
  constexpr std::uint64_t kPrefsCap = 16 << 20;  // the Core refuses a larger document
  // On the main thread before the window shows: a pipe or a device in the
  // document's place is refused, not waited on or read without end.
  std::string text =
      storage::read_store_file_or_none(data_dir / "renderer-prefs.json", kPrefsCap).value_or("");
  shell::SkinLook look = shell::skin_look_from_prefs(text);
  set_native_scheme(look.dark);
  GdkRGBA colour{};
  // A colour GTK cannot read leaves the theme's colours in place, and this test also keeps such
  // text out of the style rule built below.
  if (!gdk_rgba_parse(&colour, look.base.c_str())) return;
  webkit_web_view_set_background_color(g_app->view, &colour);
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = "window { background-color: " + look.base + "; }";
  if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(g_app->window)),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

void build_main_window(const host::ProfileDirs& profile) {
  // The order matters: the view before the window that holds it, the accel group before the menu
  // that adds its shortcuts, view and window before the stored look, which paints both. Nothing is
  // shown here; on_load_changed does that.
  WebKitWebContext* context = build_web_context(profile.webview_dir);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received", G_CALLBACK(on_shell_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ucm, shell::kShellMessageHandler, nullptr);
  g_app->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", ucm, nullptr));
  g_object_unref(context);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(g_app->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  apply_render_policy(settings);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  g_signal_connect(g_app->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(g_app->view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(g_app->view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(g_app->view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  g_signal_connect(g_app->view, "motion-notify-event", G_CALLBACK(on_pointer_motion), nullptr);

  g_app->window = GTK_WINDOW(gtk_application_window_new(g_app->gtk));
  gtk_window_set_title(g_app->window, kTitle);
  gtk_window_set_default_size(g_app->window, 1180, 760);
  GdkGeometry hints{};
  hints.min_width = 880;
  hints.min_height = 560;
  gtk_window_set_geometry_hints(g_app->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The page draws the one title bar (drag region, double press to maximise,
  // window controls): no window-manager frame above it.
  gtk_window_set_decorated(g_app->window, FALSE);
  g_app->accels = gtk_accel_group_new();
  gtk_window_add_accel_group(g_app->window, g_app->accels);
  g_app->app_menu = build_app_menu();
  gtk_menu_attach_to_widget(GTK_MENU(g_app->app_menu), GTK_WIDGET(g_app->window), nullptr);
  repaint_after_menus(g_app->app_menu);
  gtk_accel_group_connect(g_app->accels, GDK_KEY_F10, static_cast<GdkModifierType>(0),
                          GTK_ACCEL_VISIBLE,
                          g_cclosure_new(G_CALLBACK(on_menu_key), nullptr, nullptr));
  gtk_container_add(GTK_CONTAINER(g_app->window), GTK_WIDGET(g_app->view));
  apply_stored_skin_look(profile.data_dir);
  if (g_app->test_mode) {
    gtk_window_set_focus_on_map(g_app->window, FALSE);
    gtk_window_set_accept_focus(g_app->window, FALSE);
    gtk_window_set_skip_taskbar_hint(g_app->window, TRUE);
    gtk_window_set_skip_pager_hint(g_app->window, TRUE);
    gtk_window_move(g_app->window, -10000, -10000);
    say("window off-screen (" + std::string(g_app->config.offscreen_env) + "=1)");
  }
  g_signal_connect(g_app->window, "configure-event", G_CALLBACK(on_window_configure), nullptr);
  g_signal_connect(g_app->window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(g_app->window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
}

// --- the setup hook ---------------------------------------------------------------

void setup_hook() {
  // Each failed step ends in fail_setup and a return, so the steps after it may rely on it:
  // profile, instance lock, adopt gate, Core start, window, then the load of the page.
  const host::ShellConfig& config = g_app->config;
  auto flag = host::parse_profile_dir_flag(g_app->args);
  if (!flag) return fail_setup(flag.error());
  auto config_dir = host::user_config_dir();
  // A profile folder named on the command line makes HOME unnecessary; only then can the "/" below
  // be used, as a filler.
  if (!flag->has_value() && !config_dir)
    return fail_setup("no user configuration folder (HOME is not set)");
  auto default_profile = host::default_profile_dir(config, config_dir.value_or("/"));
  auto profile = host::resolve_profile_dir(config, *flag, default_profile,
                                           host::adopt_launch_flags(g_app->args));
  if (!profile) return fail_setup(profile.error());
  std::string line = host::profile_line(config, *profile) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  bool gate = shell::adopt_gate_applies(host::adopt_launch_flags(g_app->args), profile->source);
  // An adopting launch judges the classic edition's lock file in its gate.
  if (!gate)
    if (auto conflict = host::profile_lock_conflict_message(config, *profile))
      return fail_setup(*conflict);
  std::error_code ec;
  // Asked before the folder is created. Both the chmod, which is for a new folder only and leaves
  // an old one's mode alone, and the adopt gate need to know.
  bool existed = std::filesystem::exists(profile->data_dir, ec);
  std::filesystem::create_directories(profile->data_dir, ec);
  if (ec) return fail_setup(profile->data_dir.string() + ": " + ec.message());
  if (!existed) ::chmod(profile->data_dir.c_str(), 0700);
  // From here to the exit steps the profile belongs to this process; the Core is not started on it
  // before the lock is held.
  auto lock = host::write_instance_lock(profile->data_dir);
  if (!lock)
    return fail_setup(host::instance_lock_failure_message(config, profile->data_dir, lock.error()));
  g_app->lock = std::move(*lock);
  if (profile->webview_dir) {
    std::filesystem::create_directories(*profile->webview_dir, ec);
    if (ec) return fail_setup(profile->webview_dir->string() + ": " + ec.message());
    ::chmod(profile->webview_dir->c_str(), 0700);
  }
  // The adopt gate: this build holds no adopt state, so the start continues.

  const char* off = std::getenv(std::string(config.offscreen_env).c_str());
  // The variable alone is not enough: without a profile folder on the command line the window
  // stays visible.
  g_app->test_mode = flag->has_value() && off != nullptr && std::string_view(off) == "1";

  if (gate) {
    vorel::adopt::LinuxAdoptHost adopt_host;
    auto verdict = shell::adopt_gate_check(
        profile->data_dir, existed, adopt_host,
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    // Made for each launch the gate applies to, adopting or not, since the backup commands and the
    // menu look at it. The sealed value goes in only for an adopting launch.
    auto window_state = std::make_shared<shell::AdoptWindowState>();
    window_state->webview_folder = profile->webview_dir;
    window_state->adopt = shell::new_adopt_state(
        profile->data_dir,
        verdict.kind == shell::GateVerdict::Kind::Adopt ? verdict.sealed : std::nullopt,
        std::string(host::kPackageVersion));
    g_app->adopt = window_state;
    if (verdict.kind == shell::GateVerdict::Kind::Failure) return fail_setup(verdict.text);
    if (verdict.kind == shell::GateVerdict::Kind::Adopt) {
      // Only the adopt window: the Core does not start in this process.
      if (auto r = open_adopt_window(shell::AdoptView::Adopt); !r) return fail_setup(r.error());
      return;
    }
  }

  std::string token = host::new_core_token();
  auto start_config = host::core_options_with_secret_store(
      host::core_start_config(profile->data_dir, token, host::application_resource_dir()),
      std::make_shared<storage::KeyringSecretStore>());
  // The socket is bound before the Core starts, so its port is known now and the page's address
  // can be written while the Core is still starting.
  int listener = door::bind_loopback_listener();
  int port = listener >= 0 ? listener_port(listener) : -1;
  CoreHandshake page;
  std::promise<StartOutcome> outcome_promise;
  auto outcome_future = outcome_promise.get_future();
  if (listener >= 0 && port > 0) {
    page = CoreHandshake{"http://127.0.0.1:" + std::to_string(port), token, std::nullopt};
    // The hook may hand back another descriptor, and that one goes to the Core; the port in `page`
    // was read before.
    if (g_app->hooks->reserve_listener) listener = g_app->hooks->reserve_listener(listener);
    auto job =
        std::make_shared<std::pair<host::CoreStartConfig, int>>(std::move(start_config), listener);
    // Shared, as `job` is, because a failed thread start leaves the work to the catch branch,
    // which then needs both still whole.
    auto shared_promise = std::make_shared<std::promise<StartOutcome>>(std::move(outcome_promise));
    try {
      // Detached: the promise is the only link back. The thread's name is cut to 15 characters,
      // the most Linux takes.
      std::thread([job, shared_promise] {
        ::pthread_setname_np(::pthread_self(), "vorel-core-star");
        shared_promise->set_value(run_core_start(std::move(job->first), job->second));
      }).detach();
    } catch (const std::system_error&) {
      say("no thread for Core start; starting it before the window");
      shared_promise->set_value(run_core_start(std::move(job->first), job->second));
    }
  } else {
    // No usable listener: the Core starts before the window, with -1 for the descriptor, and the
    // handshake is made from its real result instead of ahead of it.
    if (listener >= 0) ::close(listener);
    auto out = run_core_start(std::move(start_config), -1);
    if (out && *out) {
      page = host::core_handshake_ok(**out);
    } else {
      page =
          host::handshake_failed(out ? out->error() : "Core start thread ended without a result");
    }
    // Filled here as well, so the code below waits on one future in both cases.
    outcome_promise.set_value(std::move(out));
  }

  build_main_window(*profile);

  // Blocks the main thread until the Core start has ended. The main loop does not run meanwhile,
  // so no step of that start may wait for something on it; tasks queued through run_on_main stay
  // queued.
  StartOutcome outcome = outcome_future.get();
  CoreHandshake final_;
  if (!outcome) {
    final_ = host::handshake_failed("Core start thread ended without a result");
  } else if (!*outcome) {
    final_ = host::handshake_failed(outcome->error());
  } else {
    final_ = host::core_handshake_ok(**outcome);
    host::fill_core_slots(g_app->slots, std::move(**outcome));
  }
  std::optional<std::string> media;
  // Only a complete handshake gets a media proxy. If the proxy fails, that is said and `media`
  // stays empty; the window starts all the same.
  if (!final_.error && final_.url && final_.token) {
    auto proxy = shell::MediaProxy::start(*g_app->rt, {*final_.url, *final_.token});
    if (proxy) {
      g_app->proxy = std::move(*proxy);
      media = g_app->proxy->base_url();
    } else {
      say(proxy.error());
    }
  }
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(g_app->view);
  // Scripts go in before the load below, or the first document would start without them. The page
  // gets the early handshake; the gate receives that one and the final one.
  add_page_script(ucm, shell::inject_core_handshake(config, page, media));
  add_page_script(ucm, shell::shell_host_script());
  g_app->gate = std::make_unique<shell::CoreGate>(g_app->config);
  g_app->gate->install(page, final_);
  if (final_.error) say(*final_.error);
  g_app->gestures = std::make_shared<shell::ShellGestures>();
  // Reads the wiring from the slots, so it has to come after fill_core_slots.
  g_app->gestures->core = shell_gesture_service();
  // The three getters are called when an action runs, so they see the window, view and press of
  // that moment, or null.
  g_app->os_runner = make_gtk_os_runner(
      *g_app->rt, [] { return g_app->window; },
      [] { return g_app->view ? GTK_WIDGET(g_app->view) : nullptr; },
      [] { return g_app->last_press; });
  g_app->final_handshake = final_;
  if (!g_app->test_mode) gtk_widget_realize(GTK_WIDGET(g_app->window));
  // Last, because the page may call in as soon as it runs: gate, gestures, runner and handshake
  // are in place by now.
  webkit_web_view_load_uri(g_app->view, "vorel-app://localhost/");
  if (g_app->hooks->on_window_ready) g_app->hooks->on_window_ready();
}

void on_activate(GApplication*, gpointer) {
  if (g_app->setup_done) {
    // A second plain launch: show the main window.
    if (g_app->window) {
      gtk_window_deiconify(g_app->window);
      gtk_widget_show(GTK_WIDGET(g_app->window));
      gtk_window_present(g_app->window);
    }
    return;
  }
  // Set before the work: after a failed setup the error dialog is still up, and another activation
  // must not start a second setup.
  g_app->setup_done = true;
  setup_hook();
}

GtkApplication* new_gtk_app(bool unique) {
  GApplicationFlags flags = unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE;
  GtkApplication* app = gtk_application_new(std::string(g_app->config.identifier).c_str(), flags);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  return app;
}

}  // namespace

void eval_in_main_page(const std::string& body, std::function<void(std::string)> done) {
  if (!g_app || !g_app->view) {
    done("error: no main window");
    return;
  }
  auto* cb = new std::function<void(std::string)>(std::move(done));
  // `body` is a function body: it has to return what it wants to report, and may await. The result
  // comes back later on the main thread as JSON text; undefined, and a value JSON cannot express,
  // both read as "null".
  webkit_web_view_call_async_javascript_function(
      g_app->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> cb(
            static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*cb)(std::string("error: ") + (error ? error->message : "unknown"));
          if (error) g_error_free(error);
          return;
        }
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        (*cb)(text ? text : "null");
        g_free(text);
        g_object_unref(value);
      },
      cb);
}

void run_command_unchecked(const std::string& command, const std::string& args_json,
                           std::function<void(std::string)> done, std::string_view window) {
  const bool adopt = window == "adopt";
  // The adopt window's commands answer without the window too (with their
  // own refusal); the main window's need it.
  if (!g_app || (!adopt && !g_app->window)) {
    done("error: no main window");
    return;
  }
  auto parsed = json::parse(args_json);
  json::Object args = parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
  // No page stands behind this call, so both pointers are null and the answers go to `done`, which
  // must therefore hold a function.
  PendingReply p{nullptr, nullptr, std::move(done)};
  auto result = dispatch(command, args, p, adopt ? "adopt" : "main");
  if (!result) return;  // answered later
  if (*result) {
    answer_ok(p, **result);
  } else {
    answer_err(p, result->error());
  }
}

int run_window_app(const host::ShellContext& context, const std::vector<std::string>& args,
                   const host::AppOptions& options, const DesktopHooks& hooks) {
  // Static, so it is still there for threads that outlast this function's work; finish_process
  // ends the process without destroying it.
  static App app;
  g_app = &app;
  app.config = context.config;
  app.args = args;
  app.options = &options;
  app.hooks = &hooks;
  // Never deleted: pool threads and detached threads use it until the process ends.
  app.rt = new runtime::Runtime();
  int argc = 1;
  char* argv0 = app.args[0].data();
  char** argv = &argv0;
  name_program(app.config.identifier, app.config.product_name);
  // gtk_init would end the process by itself; this form returns false, which leaves room for the
  // hint and for status 2.
  if (!gtk_init_check(&argc, &argv)) {
    say("cannot open the display; start with --headless to run the Core without a window");
    std::fflush(stderr);
    std::_Exit(2);
  }
  set_window_identity(app.config.identifier);
  install_stop_signals();

  bool unique = host::single_instance_enabled(args);
  app.gtk = new_gtk_app(unique);
  if (unique) {
    GError* error = nullptr;
    // Registered by hand before the run, to learn whether another instance already owns the name.
    // Without a session bus a second, non-unique application takes the first one's place, and the
    // start goes on.
    if (!g_application_register(G_APPLICATION(app.gtk), nullptr, &error)) {
      say(std::string("no session bus for the single-instance check (") +
          (error ? error->message : "unknown") + "); running as the only instance");
      if (error) g_error_free(error);
      g_object_unref(app.gtk);
      app.gtk = new_gtk_app(false);
    } else if (g_application_get_is_remote(G_APPLICATION(app.gtk))) {
      // Another plain launch runs: it shows its window, this one ends.
      g_application_activate(G_APPLICATION(app.gtk));
      return 0;
    }
  }
  // GTK gets the program name alone; the real arguments are read from g_app->args in setup_hook.
  g_application_run(G_APPLICATION(app.gtk), 1, argv);
  // The loop can also end without request_exit, for one when the last window is gone; the log then
  // still gets its line.
  if (!app.exiting) host::shell_log_line(app.config, "ExitRequested (code None)");
  finish_process();
}

}  // namespace vorel::desktop
