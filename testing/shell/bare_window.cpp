// A bare WebKitGTK window: registers the page scheme the way the desktop
// program does (secure, CORS-enabled) and serves it from a folder, plus a
// media scheme with byte ranges. The page reports through the message
// handler "report"; each report is printed to stdout as one line, and the
// report "done" ends the program. Used by the platform probe test and as the
// reference window of the start-up benchmark.
//
//   bare_window --page-dir DIR [--media-dir DIR] [--url URL]

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Folder put in front of each page request path by plain concatenation: "/tmp/p" and "/app.js"
// give "/tmp/p/app.js". Set in main before the loop starts and only read afterwards.
std::string g_page_dir;
std::string g_media_dir;
// Keeps the load line on stderr to one per run, however often the page navigates or reloads.
bool g_reported_load = false;

// Since an empty file and a missing one both return an empty string, callers must look at ok,
// which says whether the file could be opened.
std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Goes by the suffix alone and is case-sensitive, so "/A.HTML" becomes application/octet-stream.
// The results are string literals, so the pointer outlives the path.
const char* content_type_of(const std::string& path) {
  auto ends = [&](const char* ext) {
    std::size_t n = std::strlen(ext);
    // The size test comes first because path.size() - n is unsigned and would wrap for a path
    // shorter than the suffix.
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".wav")) return "audio/wav";
  return "application/octet-stream";
}

// Both scheme handlers answer through here. A non-null headers object is handed over to the
// response, so the caller must not free or reuse it.
void finish(WebKitURISchemeRequest* request, int status, const std::string& body, const char* type,
            SoupMessageHeaders* headers) {
  // The stream may be read after the handler has returned and its body string is gone, so it gets
  // its own copy, released with g_free.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), body.size(), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  if (headers != nullptr) webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Refuses ".." anywhere in the path, not just as a whole segment, so a file called "/a..b.js"
// cannot be served either.
bool safe_name(const std::string& p) {
  return p.find("..") == std::string::npos && p.find('\0') == std::string::npos;
}

void on_page_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  bool ok = false;
  // A refused name skips read_file and leaves ok false, so it gets the same 404 as a missing file.
  std::string body = safe_name(path) ? read_file(g_page_dir + path, ok) : std::string();
  if (!ok) {
    finish(request, 404, "", "text/plain", nullptr);
    return;
  }
  finish(request, 200, body, content_type_of(path), nullptr);
}

// vorel-track://localhost/<file>: the file from the media folder, with a
// single "bytes=a-b" range when the request asks for one.
void on_media_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  bool ok = false;
  std::string body = safe_name(path) ? read_file(g_media_dir + path, ok) : std::string();
  // Built before the file check so that the 404 carries the cross-origin header too; the page's
  // scheme differs from this one.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  if (!ok) {
    finish(request, 404, "", "text/plain", headers);
    return;
  }
  SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range =
      req_headers != nullptr ? soup_message_headers_get_one(req_headers, "Range") : nullptr;
  // Printed for files that were found, with "-" when no range was asked for, and flushed at once
  // because stdout to a pipe is block-buffered.
  std::fprintf(stdout, "media-request %s range=%s\n", path.c_str(), range ? range : "-");
  std::fflush(stdout);
  unsigned long long a = 0, b = 0;
  // One number read is an open range such as "bytes=200-", two a closed one. A start at or past
  // the end fails the last test and the whole file goes out with status 200; so does any range on
  // an empty file, which keeps size() - 1 below from wrapping.
  if (range != nullptr && std::sscanf(range, "bytes=%llu-%llu", &a, &b) >= 1 && a < body.size()) {
    // For a 1000-byte file, "bytes=200-" and "bytes=200-5000" both get b = 999. Both ends are
    // inclusive, so the part is 999 - 200 + 1 = 800 bytes and the header reads "bytes
    // 200-999/1000".
    if (std::sscanf(range, "bytes=%llu-%llu", &a, &b) < 2 || b >= body.size()) b = body.size() - 1;
    std::string part = body.substr(a, b - a + 1);
    char cr[96];
    std::snprintf(cr, sizeof cr, "bytes %llu-%llu/%zu", a, b, body.size());
    soup_message_headers_append(headers, "Content-Range", cr);
    finish(request, 206, part, "audio/wav", headers);
    return;
  }
  finish(request, 200, body, "audio/wav", headers);
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  std::fprintf(stdout, "report %s\n", text);
  std::fflush(stdout);
  // Compared before text is freed, because the exit decision comes after the g_free.
  bool done = std::strcmp(text, "done") == 0;
  g_free(text);
  if (done) std::exit(0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_reported_load) return;
  g_reported_load = true;
  // Goes to stderr so that stdout carries just the report and media-request lines.
  std::fprintf(stderr, "bare-window: page loaded %s\n", webkit_web_view_get_uri(view));
}

}  // namespace

int main(int argc, char** argv) {
  std::string url = "vorel-app://localhost/";
  // Options are read in pairs: an unknown one is skipped along with its value, and a last option
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--page-dir") g_page_dir = argv[i + 1];
    if (k == "--media-dir") g_media_dir = argv[i + 1];
    if (k == "--url") url = argv[i + 1];
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes are registered before the view loads its first address, which by default already
  // uses one of them.
  webkit_web_context_register_uri_scheme(context, "vorel-app", on_page_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vorel-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vorel-app");
  webkit_web_context_register_uri_scheme(context, "vorel-track", on_media_scheme, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vorel-track");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vorel-track");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive without a listener.
  g_signal_connect(ucm, "script-message-received::report", G_CALLBACK(on_report), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "report");
  // The content manager can only be given to a view at construction, hence g_object_new with
  // properties.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                            "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_main();
  return 0;
}
