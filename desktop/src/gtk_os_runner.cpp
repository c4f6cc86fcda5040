/*
 * Carries out shell gestures and option dialogs with GTK and gives each outcome as a report or a
 * list of paths. A call queues its GTK work with run_on_main and blocks on a future, which the
 * signal handler that ends the dialog or drag completes. Calls must therefore come from a thread
 * other than the main one, which would otherwise wait for work that only it can run. The state of
 * a running dialog or drag lives in a heap job that its signal handlers use and free. Revealing a
 * file talks to D-Bus on the calling thread and needs the main loop only for its fallback.
 */
#include "gtk_os_runner.hpp"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <optional>

#include "desktop.hpp"

namespace vorel::desktop {

namespace {

using Paths = std::expected<std::vector<std::string>, std::string>;
using namespace std::chrono_literals;

// Runs `start` on the main loop; it completes the promise later (from a
// signal handler) and the calling thread waits for that.
template <class T>
T on_main_and_wait(std::function<void(std::shared_ptr<std::promise<T>>)> start) {
  // Both threads share ownership of the promise: the main thread may still be inside set_value
  // when the waiting thread has already woken and returned.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  run_on_main([start = std::move(start), promise] { start(promise); });
  return future.get();
}

// Holds plain values that travel into the queued task, so the chooser can be built on the main
// thread without reaching back into the caller's data.
struct ChooserSpec {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::optional<std::string> title;
  std::vector<shell::Filter> filters;
  bool may_create = false;
  bool multiple = false;
  std::optional<std::string> current_name;    // save: the file name box
  std::optional<std::string> current_folder;  // open: where it starts
};

// Lives from the moment the chooser is shown until its response, when on_chooser_response takes it
// over and deletes it.
struct ChooserJob {
  std::shared_ptr<std::promise<Paths>> promise;
  GtkFileChooserNative* dialog = nullptr;
};

// Turns the response into paths. Any response other than accept, such as cancelling or closing the
// dialog, gives an empty list and not an error.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserJob> job(static_cast<ChooserJob*>(data));
  std::vector<std::string> paths;
  std::optional<std::string> failure;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l; l = l->next) {
      char* path = g_file_get_path(G_FILE(l->data));
      if (path == nullptr) {
        char* uri = g_file_get_uri(G_FILE(l->data));
        // One file without a local path fails the whole pick: with two local files and one without
        // a path, the caller gets the error and not the two paths. Only the first such URI is
        // named.
        if (!failure) failure = std::string("not a local file: ") + (uri ? uri : "");
        g_free(uri);
      } else {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  // A native chooser is not a widget that GTK destroys by itself. This releases the reference from
  // its creation, after the last use of the dialog and before the waiting thread moves on.
  g_object_unref(job->dialog);
  if (failure) {
    job->promise->set_value(std::unexpected(*failure));
  } else {
    job->promise->set_value(std::move(paths));
  }
}

// Gives the picked paths, an empty list on cancel, or an error text. The queued lambda ends as
// soon as the chooser is shown; the promise is completed later by the response handler.
Paths run_chooser(ChooserSpec spec, std::function<GtkWindow*()> parent) {
  return on_main_and_wait<Paths>([spec = std::move(spec), parent](auto promise) {
    // The title pointer reaches into the lambda's own copy of the spec, which outlives its use
    // here. A null title leaves the choice to GTK. The parent is looked up in this task because
    // windows belong to the main thread.
    const char* title = spec.title ? spec.title->c_str() : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, parent ? parent() : nullptr,
                                                               spec.action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    for (const auto& f : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions are expected without the dot: png becomes the pattern *.png. Several patterns
      // in one filter are alternatives, so a file needs to match just one.
      for (const auto& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_file_chooser_set_create_folders(chooser, spec.may_create);
    gtk_file_chooser_set_select_multiple(chooser, spec.multiple);
    // A suggested name and the overwrite question make sense only for a save. The start folder is
    // applied only to the other actions, so a save ignores current_folder.
    if (spec.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (spec.current_name) gtk_file_chooser_set_current_name(chooser, spec.current_name->c_str());
    } else if (spec.current_folder) {
      gtk_file_chooser_set_current_folder(chooser, spec.current_folder->c_str());
    }
    auto* job = new ChooserJob{promise, dialog};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

// Serves the gestures that take a single path and keeps the first one. Their choosers come from
// from_spec, which leaves `multiple` off, so there is no second path to lose.
shell::Report report_from_picked(const Paths& picked) {
  if (!picked) return shell::Report::failed(picked.error());
  if (picked->empty()) return shell::Report::cancelled();
  shell::Report r;
  r.paths = {picked->front()};
  return r;
}

struct ConfirmJob {
  std::shared_ptr<std::promise<bool>> promise;
};

// Asks a question with two buttons and gives choice 1, the index of the accepting button, or a
// cancelled report. It reads buttons[0] and buttons[1] unchecked, so the spec must hold both.
shell::Report run_confirm(const shell::ConfirmSpec& spec, std::function<GtkWindow*()> parent) {
  bool accepted = on_main_and_wait<bool>([spec, parent](auto promise) {
    // The message and the detail go through a "%s" format, so a percent sign in them is shown as
    // text and not read as a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent ? parent() : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                               GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    if (spec.detail && !spec.detail->empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                               spec.detail->c_str());
    }
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[0].c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[1].c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // The declining button starts with the focus, always: a stray Return or
    // space never accepts, and keyboard users find the same order each time.
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL));
    auto* job = new ConfirmJob{promise};
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<ConfirmJob> job(static_cast<ConfirmJob*>(data));
                       gtk_widget_destroy(GTK_WIDGET(d));
                       // Escape or the window's close button gives a response other than accept,
                       // so both count as declining.
                       job->promise->set_value(response == GTK_RESPONSE_ACCEPT);
                     }),
                     job);
    gtk_widget_show_all(dialog);
  });
  if (!accepted) return shell::Report::cancelled();
  shell::Report r;
  r.choice = 1;
  return r;
}

// Gives no value on success, otherwise the error text. Unlike the dialogs, this completes the
// promise before the queued task ends, as there is no later signal to wait for.
std::optional<std::string> open_with_default_handler(const std::string& uri) {
  return on_main_and_wait<std::optional<std::string>>([uri](auto promise) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      promise->set_value(std::nullopt);
    } else {
      promise->set_value(std::string(error ? error->message : "no default handler"));
      if (error) g_error_free(error);
    }
  });
}

// The file manager's ShowItems; when none answers, the file's folder
// through the default handler.
shell::Report reveal(const std::string& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "not a file path";
    if (error) g_error_free(error);
    return shell::Report::failed(text);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    // Blocks the calling thread for at most 10000 ms. A null reply covers a missing service, an
    // error and a timeout alike, and each leads to the fallback, as does a missing session bus.
    // Building the argument consumes `items`, so the builder needs no clearing.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  if (shown) return shell::Report::done();
  // The fallback opens the folder without selecting the file: for /a/b/c.txt it opens /a/b.
  std::string folder = std::filesystem::path(path).parent_path().string();
  char* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  std::optional<std::string> failed =
      folder_uri ? open_with_default_handler(folder_uri) : std::optional<std::string>("bad folder");
  g_free(folder_uri);
  if (failed) return shell::Report::failed(*failed);
  return shell::Report::done();
}

// --- drag-out ---------------------------------------------------------------

struct DragJob {
  std::string uri;
  std::shared_ptr<std::promise<bool>> dropped;  // true: dropped; false: cancelled
  GtkWidget* widget = nullptr;
  // Signal handler ids. GLib gives no valid handler the id 0, so 0 stands for "not connected" and
  // finish skips it.
  gulong data_handler = 0, end_handler = 0, failed_handler = 0;
  gulong motion_handler = 0, drop_handler = 0, leave_handler = 0;
  bool failed = false;
  bool answered = false;

  // Disconnecting the drag-end handler frees this job (its closure owns it),
  // so everything is read into locals first and that handler goes last.
  void finish(bool was_dropped) {
    // A promise takes one value and a second set_value would throw, so the first answer wins.
    if (answered) return;
    answered = true;
    auto promise = dropped;
    GtkWidget* w = widget;
    const gulong last = end_handler;
    for (gulong h : {data_handler, failed_handler, motion_handler, drop_handler, leave_handler})
      if (h != 0) g_signal_handler_disconnect(w, h);
    promise->set_value(was_dropped);
    if (last != 0) g_signal_handler_disconnect(w, last);
  }
};

// The web view is itself a drop target: a file dragged out of it and let go
// over the window would be dropped into the page, which then waits on a drag
// of its own that never completes and stops answering. While the drag-out
// runs, the view refuses its own drag before the page sees it, so letting go
// there is a drag without a target (cancelled).
bool is_own_drag(GtkWidget* widget, GdkDragContext* context) {
  // For a drag that comes from another program GTK gives a null source widget, so foreign drags
  // fail this test and still reach the page.
  return gtk_drag_get_source_widget(context) == widget;
}

// These handlers get no job pointer and work from the widget and the context alone. Their ids go
// into the job so that finish can remove them, after which the view handles drags as before.
void refuse_own_drop(DragJob* job) {
  job->motion_handler = g_signal_connect(
      job->widget, "drag-motion",
      G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, gint, gint, guint time,
                     gpointer) -> gboolean {
        if (!is_own_drag(w, context)) return FALSE;
        // Action 0 tells the source that nothing can be dropped here. Returning TRUE ends the
        // emission, so the view's own handler does not run after this one.
        gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
        return TRUE;
      }),
      nullptr);
  job->drop_handler = g_signal_connect(
      job->widget, "drag-drop",
      G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, gint, gint, guint time,
                     gpointer) -> gboolean {
        if (!is_own_drag(w, context)) return FALSE;
        // Reports the drop as unsuccessful, with no source data to delete.
        gtk_drag_finish(context, FALSE, FALSE, time);
        return TRUE;
      }),
      nullptr);
  job->leave_handler = g_signal_connect(
      job->widget, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* context, guint, gpointer) {
        // This signal has no return value that could end its emission, so it is stopped by name to
        // keep it from the view's own handler.
        if (is_own_drag(w, context)) g_signal_stop_emission_by_name(w, "drag-leave");
      }),
      nullptr);
}

// Two promises split the wait: `start` tells within 10 seconds whether the drag began, and
// `dropped` tells within a further 300 seconds how it ended. Only a finished drop gives a done
// report.
shell::Report start_file_drag(const std::string& path, std::function<GtkWidget*()> widget_of,
                              std::function<GdkEvent*()> last_press) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "not a file path";
    if (error) g_error_free(error);
    return shell::Report::failed(text);
  }
  std::string file_uri = uri;
  g_free(uri);
  auto start = std::make_shared<std::promise<std::optional<std::string>>>();
  auto start_future = start->get_future();
  auto dropped = std::make_shared<std::promise<bool>>();
  auto drop_future = dropped->get_future();
  // Captures copies and shared promises, not references to locals, because the task may run after
  // the waiting thread has timed out and returned.
  run_on_main([file_uri, start, dropped, widget_of, last_press] {
    GtkWidget* widget = widget_of ? widget_of() : nullptr;
    if (!widget) {
      start->set_value("no window to drag from");
      return;
    }
    // The handlers are connected before the drag begins so that they miss none of its signals.
    // Once drag-end is connected, its closure owns the job.
    auto* job = new DragJob{file_uri, dropped, widget};
    job->data_handler =
        g_signal_connect(widget, "drag-data-get",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                        guint, gpointer p) {
                           auto* job = static_cast<DragJob*>(p);
                           // GTK expects a list that ends in null, and it copies the URI text into
                           // the selection data.
                           gchar* uris[2];
                           uris[0] = job->uri.data();
                           uris[1] = nullptr;
                           gtk_selection_data_set_uris(data, uris);
                         }),
                         job);
    job->failed_handler = g_signal_connect(
        widget, "drag-failed",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult, gpointer p) -> gboolean {
          // GTK emits this signal before drag-end, so the flag is set by the time drag-end turns
          // it into the answer. Returning TRUE marks the failure as handled, which skips GTK's own
          // failure animation.
          static_cast<DragJob*>(p)->failed = true;
          return TRUE;
        }),
        job);
    job->end_handler = g_signal_connect_data(
        widget, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
          auto* job = static_cast<DragJob*>(p);
          job->finish(!job->failed);
        }),
        job, [](gpointer p, GClosure*) { delete static_cast<DragJob*>(p); }, GConnectFlags(0));
    refuse_own_drop(job);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    GdkEvent* press = last_press ? last_press() : nullptr;
    // Button 1 is the button that holds the drag, and the coordinates -1, -1 let GTK take the
    // starting point from the press event.
    GdkDragContext* context =
        gtk_drag_begin_with_coordinates(widget, targets, GDK_ACTION_COPY, 1, press, -1, -1);
    gtk_target_list_unref(targets);
    if (!context) {
      // Without a context no drag-end will come, so finish is called by hand. It frees the job,
      // which must not be touched afterwards.
      job->finish(false);
      start->set_value("the drag could not start");
      return;
    }
    // The pixbuf points at these pixels and does not copy them, so they must outlive the icon.
    // With 16 pixels of 4 bytes a row takes 64 bytes, and the hot spot 8, 8 is the middle of the
    // image.
    const auto& rgba = shell::drag_image_rgba();
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16,
                                               16 * 4, nullptr, nullptr);
    gtk_drag_set_icon_pixbuf(context, icon, 8, 8);
    g_object_unref(icon);
    start->set_value(std::nullopt);
  });
  if (start_future.wait_for(10s) != std::future_status::ready) {
    return shell::Report::failed("drag was never started");
  }
  if (auto err = start_future.get()) return shell::Report::failed(*err);
  // A drag still without an end after five minutes is reported as cancelled, not as failed.
  if (drop_future.wait_for(300s) != std::future_status::ready) return shell::Report::cancelled();
  return drop_future.get() ? shell::Report::done() : shell::Report::cancelled();
}

class GtkOsRunner final : public shell::OsRunner {
 public:
  GtkOsRunner(std::function<GtkWindow*()> window, std::function<GtkWidget*()> drag_widget,
              std::function<GdkEvent*()> last_press)
      : window_(std::move(window)),
        drag_widget_(std::move(drag_widget)),
        last_press_(std::move(last_press)) {}

  // The visit picks the perform overload for the gesture's type, so a new gesture type needs an
  // overload here to compile. A standard exception becomes a failed report and does not reach the
  // caller.
  shell::Report run(const shell::OsGesture& gesture) override {
    try {
      return std::visit([this](const auto& g) { return perform(g); }, gesture);
    } catch (const std::exception& e) {
      return shell::Report::failed(e.what());
    }
  }

 private:
  shell::Report perform(const shell::PickFolder& g) {
    return report_from_picked(
        run_chooser(from_spec(g.spec, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER), window_));
  }
  shell::Report perform(const shell::PickFile& g) {
    return report_from_picked(
        run_chooser(from_spec(g.spec, GTK_FILE_CHOOSER_ACTION_OPEN), window_));
  }
  shell::Report perform(const shell::SaveFile& g) {
    auto spec = from_spec(g.spec, GTK_FILE_CHOOSER_ACTION_SAVE);
    spec.current_name = g.spec.default_name;
    return report_from_picked(run_chooser(std::move(spec), window_));
  }
  shell::Report perform(const shell::Confirm& g) { return run_confirm(g.spec, window_); }
  shell::Report perform(const shell::Reveal& g) { return reveal(g.path); }
  shell::Report perform(const shell::OpenUrl& g) {
    if (auto err = open_with_default_handler(g.url)) return shell::Report::failed(*err);
    return shell::Report::done();
  }
  shell::Report perform(const shell::Relaunch&) { return shell::Report::done(); }
  shell::Report perform(const shell::Drag& g) {
    return start_file_drag(g.path, drag_widget_, last_press_);
  }

  // Sets neither a name nor a start folder; the save gesture adds its default name itself.
  static ChooserSpec from_spec(const shell::DialogSpec& spec, GtkFileChooserAction action) {
    ChooserSpec c;
    c.action = action;
    c.title = spec.title;
    c.filters = spec.filters;
    c.may_create = spec.may_create;
    return c;
  }

  // Kept as callbacks, not as pointers: each is called inside the main loop task that needs it, so
  // it can give the window, view or press event that is current then.
  std::function<GtkWindow*()> window_;
  std::function<GtkWidget*()> drag_widget_;
  std::function<GdkEvent*()> last_press_;
};

}  // namespace

std::shared_ptr<shell::OsRunner> make_gtk_os_runner(runtime::Runtime&,
                                                    std::function<GtkWindow*()> window,
                                                    std::function<GtkWidget*()> drag_widget,
                                                    std::function<GdkEvent*()> last_press) {
  return std::make_shared<GtkOsRunner>(std::move(window), std::move(drag_widget),
                                       std::move(last_press));
}

// Gives all picked paths, not only the first, and an empty list on cancel. The chooser gets no
// parent window.
Paths run_options_dialog(const shell::DialogOptions& options, bool save) {
  ChooserSpec spec;
  spec.title = options.title;
  for (const auto& f : options.filters) spec.filters.push_back({f.name, f.extensions});
  if (save) {
    spec.action = GTK_FILE_CHOOSER_ACTION_SAVE;
    // The default path has two roles: here it fills the file name box, while for the open actions
    // below it is the starting folder.
    spec.current_name = options.default_path;
  } else {
    spec.action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // A folder pick stays single even when several were asked for: directory and multiple both
    // true give false here.
    spec.multiple = !options.directory && options.multiple;
    spec.current_folder = options.default_path;
  }
  return run_chooser(std::move(spec), nullptr);
}

}  // namespace vorel::desktop
