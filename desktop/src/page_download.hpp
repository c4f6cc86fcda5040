#pragma once

// The page's downloads as the save gesture: when the page hands the browser
// a file of its own making (an `<a download>` of a blob: address of the page's
// origin), a native save dialog asks where it goes, with the page's file
// name and a filter for its extension, and the bytes are written there.
// Cancelling the dialog cancels the download; any other download is refused.
//
// Threading: main thread only (GTK and WebKitGTK signals).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace vorel::desktop {

// True for an address whose download the page may start.
bool is_page_download(std::string_view uri);

// The save dialog's title and filter for a suggested file name.
struct SaveDialogSpec {
  std::string title;
  std::string filter_name;     // empty: no filter
  std::string filter_pattern;  // "*.vorel-skin"
};
SaveDialogSpec save_dialog_spec(std::string_view suggested_name);

// Connects the download handling to `context`; `parent` is read when a
// dialog opens (null: none).
void attach_page_downloads(WebKitWebContext* context, std::function<GtkWindow*()> parent);

}  // namespace vorel::desktop
