#include "desktop/app/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <csignal>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "desktop/app/assets.hpp"
#include "desktop/app/command_table.hpp"
#include "desktop/app/gtk_clipboard.hpp"
#include "desktop/app/single_instance.hpp"
#include "desktop/commands/tunnel.hpp"
#include "desktop/platform/link_opener.hpp"
#include "desktop/platform/resources.hpp"
#include "desktop/platform/xdg.hpp"
#include "desktop/settings.hpp"

namespace quorvane::app {
namespace {

// The page is served from the embedded table under this scheme; nothing is read from disk.
constexpr char kScheme[] = "quorvane";
constexpr std::string_view kPageOrigin = "quorvane://localhost/";
constexpr char kStartPage[] = "quorvane://localhost/index.html";
// The bridge's scripts go into our page alone, in its top frame.
constexpr const char* kOwnPageOnly[] = {"quorvane://localhost/*", nullptr};
constexpr char kMessageHandler[] = "quorvane";
// The script world of the bridge's half that reaches the client: the page's own scripts (and
// anything a page from elsewhere could run) live in the main world and cannot enter it.
constexpr char kBridgeWorld[] = "quorvane-bridge";
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct WindowSettings {
  std::string label = "main";
  std::string title = settings::kProductDisplayName;
  int width = 400, height = 800;
  int min_width = 360, min_height = 600;
  int max_width = 480, max_height = 900;
  bool resizable = false;
};

struct AppContext {
  std::string product_name = "QuorvaneVPN";
  std::string version = "0.1.0";  // the shell's; the app reports 0.0.1 itself
  WindowSettings window;
  std::span<const EmbeddedAsset> assets;
};

AppContext generated_context() {
  AppContext context;
  context.assets = embedded_assets();
  return context;
}

// The page's half of the bridge, in the page's own world: window.quorvane.invoke(cmd, args)
// resolves with the command's JSON value or rejects with its error text. Calls travel over a
// channel of their own to the other half (kBridgeScript), which alone can reach the client;
// the channel's far end is handed over before any script of the page runs.
constexpr char kPageScript[] = R"js((() => {
  const { port1, port2 } = new MessageChannel();
  const pending = new Map();
  let nextId = 1;
  port1.onmessage = ({ data }) => {
    const call = pending.get(data.id);
    if (!call) return;
    pending.delete(data.id);
    (data.ok ? call.resolve : call.reject)(data.value);
  };
  const invoke = (cmd, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      port1.postMessage(JSON.stringify(bytes ? { id, cmd: String(cmd), bytes: true }
                                               : { id, cmd: String(cmd), args }));
    });
  Object.defineProperty(window, "quorvane", { value: Object.freeze({ invoke }) });
  window.postMessage("quorvane-bridge", "*", [port2]);
})();)js";

// The bridge's other half, in kBridgeWorld: takes the one channel our page's half hands over
// and passes each call to the client, whose answer comes back to this call alone.
constexpr char kBridgeScript[] = R"js((() => {
  const client = window.webkit.messageHandlers.quorvane;
  const take = (event) => {
    if (event.source !== window || event.data !== "quorvane-bridge" || event.ports.length !== 1) {
      return;
    }
    window.removeEventListener("message", take, true);
    event.stopImmediatePropagation();
    const port = event.ports[0];
    port.onmessage = async ({ data }) => {
      let id;
      try {
        id = JSON.parse(data).id;
      } catch {
        return;
      }
      let answer;
      try {
        const [ok, value] = JSON.parse(await client.postMessage(data));
        answer = { id, ok, value };
      } catch (error) {
        answer = { id, ok: false, value: String(error?.message ?? error) };
      }
      port.postMessage(answer);
    };
  };
  window.addEventListener("message", take, true);
})();)js";

// UI-thread state: made by run, read only on the GTK main loop.
struct Shell {
  Dispatcher dispatcher;
  AppContext context;
  std::function<void(GtkWidget*, WebKitWebView*)> on_window_created;
  GtkWidget* window = nullptr;    // cleared when the window is destroyed
  WebKitWebView* view = nullptr;  // cleared by GLib when the view is finalised
  bool cleaned_up = false;        // the close clean-up runs once, whatever asks for it
};
Shell* g_shell = nullptr;

boost::asio::thread_pool& worker_pool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

// The event reports' own lane: one at a time, in the order the page sent them.
boost::asio::thread_pool& report_lane() {
  static boost::asio::thread_pool lane(1);
  return lane;
}

// An answer on its way back to the one call it belongs to.
struct Reply {
  WebKitScriptMessageReply* to;  // a reference of its own
  JSCContext* context;           // where the answer's value is made; a reference of its own
  CommandResult result;
};

gboolean deliver_reply(gpointer data) {
  const std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  const bool ok = reply->result.has_value();
  const Json answer =
      Json::array({ok, ok ? *reply->result : Json(std::move(reply->result).error())});
  const std::string text = records::to_text(answer);
  JSCValue* value = jsc_value_new_string(reply->context, text.c_str());
  webkit_script_message_reply_return_value(reply->to, value);
  g_object_unref(value);
  g_object_unref(reply->context);
  webkit_script_message_reply_unref(reply->to);
  return G_SOURCE_REMOVE;
}

// Callable from any thread: only the answer crosses to the main loop.
Responder responder_for(WebKitScriptMessageReply* to, JSCContext* context) {
  auto* held = webkit_script_message_reply_ref(to);
  auto* in = JSC_CONTEXT(g_object_ref(context));
  return [held, in](CommandResult result) {
    g_main_context_invoke(nullptr, deliver_reply, new Reply{held, in, std::move(result)});
  };
}

// Only kBridgeScript can post here: it runs in a world of its own, put into the top frame of
// our page alone. A page from elsewhere, or a frame inside ours, has no way in.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  if (!jsc_value_is_string(value)) return FALSE;  // answered with undefined
  gchar* text = jsc_value_to_string(value);
  auto parsed = records::parse(text);
  g_free(text);
  if (!parsed || !parsed->is_object()) return FALSE;
  const Json& call = *parsed;
  const auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) return FALSE;
  PageCall page_call;
  page_call.command = cmd->get<std::string>();
  if (const auto args = call.find("args"); args != call.end()) page_call.args = *args;
  if (const auto bytes = call.find("bytes"); bytes != call.end()) {
    page_call.bytes_payload = bytes->is_boolean() && bytes->get<bool>();
  }
  page_call.respond = responder_for(reply, jsc_value_get_context(value));
  const std::string name = page_call.command;
  auto respond = page_call.respond;
  if (!g_shell->dispatcher.invoke_handler(std::move(page_call))) {
    respond(records::fail(command_not_found(name)));
  }
  return TRUE;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  auto asset = find_asset(g_shell->context.assets, webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    static constexpr char kNotFound[] = "Not Found";
    GInputStream* stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1,
                                                               nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(), [](gpointer owner) { delete static_cast<std::string*>(owner); },
      bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  const std::string type(asset->mime_type);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(data)),
                                   type.c_str());
  g_bytes_unref(data);
  g_object_unref(stream);
}

bool is_own_page(const char* uri) {
  return uri && std::string_view(uri).starts_with(kPageOrigin);
}

bool opens_outside(const char* uri) {
  gchar* scheme = uri ? g_uri_parse_scheme(uri) : nullptr;
  const std::string_view s = scheme ? scheme : "";
  const bool external = s == "http" || s == "https" || s == "mailto" || s == "tel";
  g_free(scheme);
  return external;
}

// The window shows our page and nothing else. A click on a link elsewhere (http, https,
// mailto, tel) goes to the system's handler, as the link opener sends it; every other way of
// leaving (a script setting location, a form, a link in a frame, a dropped address) goes
// nowhere.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && is_own_page(uri)) return FALSE;

  // The primary button, or a link taken by the keyboard (no button).
  const guint button = webkit_navigation_action_get_mouse_button(action);
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  const bool clicked = webkit_navigation_action_get_navigation_type(action) ==
                           WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       button <= 1 && (modifiers & (GDK_META_MASK | GDK_MOD1_MASK)) == 0;
  if (clicked && !is_own_page(uri) && opens_outside(uri)) {
    if (auto opened = platform::open_with_default_handler(uri); !opened) {
      std::cerr << "Failed to open URL: " << opened.error() << std::endl;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Every window event passes through here; only a close request does any work. The clean-up
// runs here, on the UI thread, which is to wait for it anyway: no worker it would queue behind
// (command tasks may hold every one, each up to its own time-out) and no threads made for it.
gboolean handle_window_close(GtkWidget*, GdkEvent* event, gpointer) {
  if (event->type != GDK_DELETE || g_shell->cleaned_up) return FALSE;
  g_shell->cleaned_up = true;
  std::cout << "Window close requested, cleaning up VPN..." << std::endl;
  // It ends with "VPN cleanup completed successfully" itself: said once, not twice.
  commands::cleanup_on_window_close();
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer) {
  g_shell->window = nullptr;
  gtk_main_quit();
}

gboolean close_window(gpointer) {
  if (g_shell && g_shell->window) gtk_window_close(GTK_WINDOW(g_shell->window));
  return G_SOURCE_REMOVE;
}

// SIGTERM, SIGINT and SIGHUP (logout, kill, Ctrl-C) close the window as its close button does,
// so the tunnel is stopped and the user's proxy settings are put back before the process ends.
gboolean on_termination_signal(gpointer) {
  close_window(nullptr);
  return G_SOURCE_CONTINUE;
}

// The page's website data (its local storage holds the session token) in folders of the user's
// alone that outlive the process: $XDG_DATA_HOME/quorvane and $XDG_CACHE_HOME/quorvane. Where
// they cannot be made, the page runs with data that ends with the window.
WebKitWebContext* make_web_context() {
  auto data = platform::private_directory(platform::xdg_data_home());
  auto cache = platform::private_directory(platform::xdg_cache_home());
  WebKitWebsiteDataManager* manager = nullptr;
  if (data && cache) {
    manager = webkit_website_data_manager_new(
        "base-data-directory", (*data + "/website-data").c_str(), "base-cache-directory",
        (*cache + "/website-data").c_str(), nullptr);
  } else {
    std::cerr << "the page's data is not kept: " << (data ? cache.error() : data.error())
              << std::endl;
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

void create_window(Shell& shell) {
  const WindowSettings& settings = shell.context.window;
  WebKitWebContext* web_context = make_web_context();
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::quorvane",
                   G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         kBridgeWorld);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, kOwnPageOnly, nullptr);
  WebKitUserScript* page_half = webkit_user_script_new(
      kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPageOnly, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_content_manager_add_script(content, page_half);
  webkit_user_script_unref(bridge);
  webkit_user_script_unref(page_half);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context);  // the view holds it
  WebKitSettings* web_settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_javascript(web_settings, TRUE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  // Painted on the CPU: the window is small and mostly still, and without GL the web process
  // keeps no GL driver nor layer textures (about 100 MB less for the home tab under Mesa).
  webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, settings.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  GdkGeometry limits{};
  limits.min_width = settings.min_width;
  limits.min_height = settings.min_height;
  limits.max_width = settings.max_width;
  limits.max_height = settings.max_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  // A window that cannot be resized takes its content's size, so the view asks for it.
  gtk_widget_set_size_request(view, settings.width, settings.height);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "event", G_CALLBACK(handle_window_close), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);

  shell.window = window;
  shell.view = WEBKIT_WEB_VIEW(view);
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&shell.view));
  webkit_web_view_load_uri(shell.view, kStartPage);
  if (shell.on_window_created) shell.on_window_created(window, shell.view);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

// A message the user must see that the page cannot show (it is not loaded yet).
void show_notice(Shell& shell, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), shell.context.window.title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

struct ContextThread {
  std::optional<AppContext> context;
};

void* context_thread_main(void* arg) {
  auto* out = static_cast<ContextThread*>(arg);
  try {
    out->context = generated_context();
  } catch (...) {
    std::cerr << "the generated application context panicked during creation" << std::endl;
    std::fflush(stdout);
    _exit(101);
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack, as large generated tables may need.
std::optional<AppContext> build_context() {
  ContextThread result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  return std::move(result.context);
}

}  // namespace

void request_window_close() {
  g_idle_add(close_window, nullptr);
}

int run(ShellOptions options) {
  // Before any file or helper process is made: the page's data holds the session token.
  platform::keep_new_files_private();
  // Caught from the start; they are acted on once the window's event loop runs.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(signal, on_termination_signal, nullptr);
  }
  // The command handler: the client's table, then what the caller adds.
  Dispatcher dispatcher(
      [](std::function<void()> task) { boost::asio::post(worker_pool(), std::move(task)); },
      platform::resource_path,
      [](std::function<void()> task) { boost::asio::post(report_lane(), std::move(task)); });
  for (auto& row : command_table(gtk_clipboard())) {
    if (auto added = dispatcher.add(std::move(row)); !added) throw std::logic_error(added.error());
  }
  for (auto& row : options.extra_commands) {
    if (auto added = dispatcher.add(std::move(row)); !added) throw std::logic_error(added.error());
  }

  auto context = build_context();
  if (!context) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    return 101;
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "error while running QuorvaneVPN application: cannot open the display"
              << std::endl;
    return 101;
  }
  // One QuorvaneVPN per user, decided before anything of the user's is touched: a later start
  // shows the first one's window and ends.
  switch (claim_single_instance([] {
    if (g_shell && g_shell->window) gtk_window_present(GTK_WINDOW(g_shell->window));
  })) {
    case InstanceClaim::first:
      break;
    case InstanceClaim::raised_other:
      std::cout << "QuorvaneVPN 已在运行，已显示它的窗口" << std::endl;
      return 0;
    case InstanceClaim::other_running:
      std::cerr << "QuorvaneVPN 已在本用户的另一处运行，本次启动结束" << std::endl;
      return 0;
  }
  // Before the window shows: a run that ended without its clean-up may have left the desktop's
  // proxy pointing at our port, where nothing listens any more.
  const auto notice = commands::restore_system_proxy_after_crash();

  gtk_window_set_default_icon_name("quorvane-vpn");  // installed with the menu entry
  static Shell shell{std::move(dispatcher), std::move(*context),
                     std::move(options.on_window_created)};
  g_shell = &shell;
  create_window(shell);
  if (notice) show_notice(shell, *notice);
  gtk_main();

  // Command tasks may still be running: leave without waiting for them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace quorvane::app
