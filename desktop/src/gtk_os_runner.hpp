#pragma once

// The native actions of gestures and dialog commands on GTK: file choosers,
// the two-button confirmation, reveal through the file manager, links
// through the default handler, and dragging a file out of the main window.
// Called from blocking-pool threads; each action is handed to the main loop
// and waited for there, never run on the caller's thread.

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorel/shell/dialog_spec.hpp"
#include "vorel/shell/gesture_service.hpp"

namespace vorel::runtime {
class Runtime;
}

namespace vorel::desktop {

// `window`, `drag_widget` and `last_press` are read on the main thread when
// an action runs (null: gone).
std::shared_ptr<shell::OsRunner> make_gtk_os_runner(runtime::Runtime& rt,
                                                    std::function<GtkWindow*()> window,
                                                    std::function<GtkWidget*()> drag_widget,
                                                    std::function<GdkEvent*()> last_press);

// The direct dialog commands: picked paths (empty on cancel).
std::expected<std::vector<std::string>, std::string> run_options_dialog(
    const shell::DialogOptions& options, bool save);

}  // namespace vorel::desktop
