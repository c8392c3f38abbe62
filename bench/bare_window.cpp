// The reference the window's start is measured against: the least a GTK 3 + WebKitGTK 4.1
// program can do to show a page that talks to its native side. One window of the same size,
// one page served from the program through its own URI scheme, one script message from the
// page; the native side answers it the way the application answers a command (by running a
// script in the page) and prints "answered" and the message once it has.
//
// Usage: bare_window DATA_DIR
//   DATA_DIR holds the web view's storage and cache, as the application's data directory does.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kPage =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>Bare</title>"
    "</head><body><div id=\"root\"></div><script>"
    "window.__settle = (id, ok, value) => {"
    "  document.getElementById('root').textContent = ok ? JSON.stringify(value) : 'error';"
    "};"
    "window.webkit.messageHandlers.bare.postMessage("
    "  { id: 1, cmd: 'ping', args: { asked_at_ms: Math.round(performance.now()) } });"
    "</script></body></html>";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  static bool answered = false;
  if (answered) return;
  answered = true;
  const std::string script = "window.__settle(1, true, \"pong\")";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  // When the page asked, counted from its navigation start: where the time went, for a reader.
  char* message = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  std::printf("answered %s\n", message ? message : "");
  std::fflush(stdout);
  g_free(message);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_window DATA_DIR\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare_window: cannot open the display\n");
    return 1;
  }
  const std::string data = argv[1];
  WebKitWebsiteDataManager* data_manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                      (data + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  webkit_web_context_register_uri_scheme(context, "bare", serve_page, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://page/index.html");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
