/*
 * Turns a download of a file the page built itself into a native save dialog, and cancels a
 * download from anywhere else. attach_page_downloads hooks the web context; each new download is
 * tested by its address, and an accepted one opens the dialog when WebKit asks for a destination.
 * That question is answered later, from the dialog's response, which either sets the file or
 * cancels.
 */
#include "page_download.hpp"

#include "vorel/storage/log.hpp"

namespace vorel::desktop {

namespace {

constexpr std::string_view kLogTarget = "vorel_desktop_lib::download";
// The closing slash matters: without it an address whose host merely begins with localhost would
// pass is_page_download.
constexpr std::string_view kPageBlobPrefix = "blob:vorel-app://localhost/";

std::function<GtkWindow*()>& parent_of_dialogs() {
  static std::function<GtkWindow*()> parent;
  return parent;
}

// `data`: a reference to the download, given up here.
void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // A null path stands for a cancelled dialog as well as for a chosen place that has no local file
  // name; both cancel the download, which WebKit then reports through on_download_failed.
  auto* download = static_cast<WebKitDownload*>(data);
  char* path = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (file) {
      path = g_file_get_path(file);
      g_object_unref(file);
    }
  }
  if (path) {
    // The dialog asked before replacing a file; WebKit would refuse one.
    webkit_download_set_allow_overwrite(download, TRUE);
    char* uri = g_filename_to_uri(path, nullptr, nullptr);
    if (uri) {
      webkit_download_set_destination(download, uri);
    } else {
      webkit_download_cancel(download);
    }
    g_free(uri);
    g_free(path);
  } else {
    webkit_download_cancel(download);
  }
  g_object_unref(download);
  g_object_unref(dialog);
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  std::string name = suggested ? suggested : "";
  SaveDialogSpec spec = save_dialog_spec(name);
  auto& parent = parent_of_dialogs();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      spec.title.c_str(), parent ? parent() : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr,
      nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!spec.filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, spec.filter_name.c_str());
    gtk_file_filter_add_pattern(filter, spec.filter_pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
  // The dialog may stay open long after this handler returns, so it holds its own reference to the
  // download; on_save_response releases it together with the dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), g_object_ref(download));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return TRUE;  // the destination follows once the dialog answers
}

void on_download_failed(WebKitDownload*, GError* error, gpointer) {
  // A cancel, by the user or by the code here, arrives as a failure too and is not worth a
  // warning.
  if (error && g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
    return;
  storage::log_warn(kLogTarget, "saving the page's file failed",
                    {{"error", error ? std::string(error->message) : std::string("unknown")}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || !is_page_download(uri)) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
}

}  // namespace

bool is_page_download(std::string_view uri) {
  // The bare prefix is refused: an address needs at least one character after the slash.
  return uri.starts_with(kPageBlobPrefix) && uri.size() > kPageBlobPrefix.size();
}

SaveDialogSpec save_dialog_spec(std::string_view suggested_name) {
  if (suggested_name.ends_with(".vorel-skin"))
    return {"Export skin", "Vorel skin", "*.vorel-skin"};
  return {"Save file", "", ""};
}

void attach_page_downloads(WebKitWebContext* context, std::function<GtkWindow*()> parent) {
  parent_of_dialogs() = std::move(parent);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace vorel::desktop
