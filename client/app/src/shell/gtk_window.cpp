// The desktop window: GTK 3 + WebKitGTK. The page is served from the executable through the
// "merxel" URI scheme and talks to the native side only through the "merxel" script message
// handler. GTK and WebKit are touched on the main thread only; everything else reaches it
// through post_to_main.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cassert>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app_state.hpp"
#include "application.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "dispatcher.hpp"
#include "event_catalogue.hpp"
#include "setup.hpp"
#include "shell/assets.hpp"
#include "shell/present_door.hpp"
#include "shell/run_window.hpp"

namespace merxel {

namespace {

constexpr const char* kScheme = "merxel";
constexpr const char* kStartPage = "merxel://app/index.html";
// The page may load only its own files; pictures of environments arrive as data: URLs.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

std::thread::id g_main_thread;

void assert_main_thread() {
  assert(std::this_thread::get_id() == g_main_thread);
}

// Runs `fn` on the GTK main loop, always from its queue: once the loop has ended, a call made
// in place (as g_main_context_invoke would, the loop's context being free then) would touch
// the window from a runtime thread while the application stops.
void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

struct Window {
  AppState* state = nullptr;
  Dispatcher* dispatcher = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Native events on their way to the page, filled from any thread. One script evaluation is
  // in flight at a time, so a busy page never piles up evaluations; frames it had no time for
  // are replaced by newer ones.
  EventQueue events{kEventQueueBytes};
  bool delivering = false;

  // Only the application's own page may use the bridge.
  bool showing_own_page() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && g_str_has_prefix(uri, "merxel://app/");
  }

  void run_script(const std::string& script) {
    assert_main_thread();
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void deliver_events() {
    assert_main_thread();
    if (delivering) return;
    if (events.overflowed()) {
      // Too far behind to catch up without a gap: the page starts afresh.
      spdlog::warn("window: the page fell behind its events; reloading it");
      events.restart();
      webkit_web_view_reload(view);
      return;
    }
    std::optional<std::string> script;
    while ((script = events.pop()) && !showing_own_page()) {
    }
    if (!script) return;
    delivering = true;
    webkit_web_view_evaluate_javascript(
        view, script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                           result, &error)) {
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          auto* w = static_cast<Window*>(data);
          w->delivering = false;
          w->deliver_events();
        },
        this);
  }

  void settle(std::int64_t id, const Reply& reply) {
    if (!showing_own_page()) return;
    Json value =
        reply ? *reply : Json{{"error", reply.error().message}, {"code", reply.error().code}};
    run_script("window.__merxel_settle && window.__merxel_settle(" + std::to_string(id) + "," +
               (reply ? "true" : "false") + "," + dump_json(value) + ")");
  }

  void on_message(JSCValue* value) {
    assert_main_thread();
    if (!showing_own_page()) return;
    char* text = jsc_value_to_json(value, 0);
    if (!text) return;
    auto message = parse_json(text);
    g_free(text);
    if (!message || !message->is_object() || !(*message)["id"].is_number_integer() ||
        !(*message)["cmd"].is_string()) {
      spdlog::warn("window: malformed bridge message ignored");
      return;
    }
    std::int64_t id = (*message)["id"].get<std::int64_t>();
    std::string cmd = (*message)["cmd"].get<std::string>();
    nlohmann::json args = message->contains("args") ? (*message)["args"] : nlohmann::json::object();
    dispatcher->dispatch(cmd, std::move(args), [this, id](Reply reply) {
      if (std::this_thread::get_id() == g_main_thread) {
        settle(id, reply);
      } else {
        post_to_main([this, id, reply = std::move(reply)] { settle(id, reply); });
      }
    });
  }
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string body = gunzip(asset->gzip);
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  std::string mime(asset->mime.substr(0, asset->mime.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Navigation stays on the application's own scheme. A link to the web opens the system
// browser; anything else is refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      g_str_has_prefix(uri, "merxel://app/")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri && webkit_navigation_action_is_user_gesture(action) &&
      (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  return TRUE;
}

// Tests that prove only the application's own page reaches the bridge need a page that tries
// to leave it. MERXEL_WINDOW_TEST_SCRIPT names a script file that is run in the application's
// own page (top frame, merxel://app/ only) after it has loaded. Unset in normal use; a page
// cannot set it.
void add_test_script(WebKitUserContentManager* content) {
  const char* file = std::getenv("MERXEL_WINDOW_TEST_SCRIPT");
  if (!file || !*file) return;
  gchar* text = nullptr;
  if (!g_file_get_contents(file, &text, nullptr, nullptr)) {
    spdlog::error("window: test script {} cannot be read", file);
    return;
  }
  const gchar* own_page[] = {"merxel://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, own_page, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_free(text);
  spdlog::warn("window: test script {} added to the page", file);
}

// A desktop notice. A session without a notification service (a bare X server, CI) only logs
// it: the mark in the page is what the user relies on.
void show_notice(const std::string& summary, const std::string& body) {
  assert_main_thread();
  if (!notify_is_initted() && !notify_init("Merxel")) {
    spdlog::warn("desktop notice not shown (no notification service): {}", summary);
    return;
  }
  NotifyNotification* notice = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(notice, &error)) {
    spdlog::warn("desktop notice not shown ({}): {}", error ? error->message : "unknown", summary);
    g_clear_error(&error);
  }
  g_object_unref(notice);
}

}  // namespace

int run_window() {
  g_main_thread = std::this_thread::get_id();
  install_logging();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "Merxel启动失败: cannot open the display\n";
    return 1;
  }
  auto app = Application::create();
  if (!app) {
    // A second click on the icon: the window that holds the directory comes forward instead.
    // Serve mode has no window to show, so a start beside it fails with the holder's id.
    if (app.error().code() == error_code::kAppInstanceRunning) {
      if (auto dir = resolve_data_dir()) {
        auto knocked = knock_present_door(*dir / kPresentDoorFile);
        if (knocked) return 0;
        spdlog::info("window: the running instance did not come forward: {}",
                     knocked.error().message());
      }
    }
    std::cerr << app.error().message() << "\n";
    return 1;
  }
  // Asked to end (a session logging out, `kill`), the window ends as when it is closed: the
  // tasks stop, the door's socket goes, and the exit status is 0.
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          spdlog::info("window: asked to end by a signal");
          gtk_main_quit();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
  AppState& state = (*app)->state();
  Window w{.state = &state, .dispatcher = &(*app)->dispatcher()};

  // The page's local storage (theme, sidebar) lives in the data directory, so it survives a
  // restart like the rest of the user's data.
  std::string web_data = path_text(state.data_dir / "webview");
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory",
      (web_data + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(
      content, "script-message-received::merxel",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        static_cast<Window*>(data)->on_message(webkit_javascript_result_get_js_value(result));
      }),
      &w);
  webkit_user_content_manager_register_script_message_handler(content, "merxel");
  add_test_script(content);

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // New windows (target=_blank, window.open) are never created inside the app.
  g_signal_connect(w.view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);

  // A lost sign-in or a silent browser is worth a notice; the recoveries are not.
  int noticed = state.events.subscribe_to<event::Health>([](const HealthChange& change) {
    if (change.recovery) return;
    post_to_main([summary = change.shop_name + " 需要处理", note = change.note] {
      show_notice(summary, note);
    });
  });
  int sub = state.events.subscribe([&w](const std::string& name, const Json& payload) {
    std::string script = "window.__merxel_event && window.__merxel_event(" + dump_json(Json(name)) +
                         "," + dump_json(payload) + ")";
    if (w.events.push(name, std::move(script))) post_to_main([&w] { w.deliver_events(); });
  });

  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.window), "Merxel");
  gtk_window_set_default_size(GTK_WINDOW(w.window), 1280, 800);
  gtk_window_set_resizable(GTK_WINDOW(w.window), TRUE);
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(w.view, kStartPage);
  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  auto door = PresentDoor::open(state.data_dir / kPresentDoorFile,
                                [&w] { gtk_window_present(GTK_WINDOW(w.window)); });
  if (!door)
    spdlog::warn("window: later starts cannot bring it forward: {}", door.error().message());

  (*app)->start();
  gtk_main();
  state.events.unsubscribe(sub);
  state.events.unsubscribe(noticed);
  // Browser environments keep running. What the tasks still post to the window stays in the
  // ended loop's queue.
  (*app)->stop();
  if (notify_is_initted()) notify_uninit();
  return 0;
}

}  // namespace merxel
