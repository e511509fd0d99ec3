// QuorvaneVPN's start-up and window (the same run() as the product, with the real page) plus a
// test hook that only this test build has: a Unix socket, named by QV_WINDOW_HOOK, on which the
// window harness (window_harness.py) sends one JSON request a line and gets one JSON answer a
// line. Nothing in the page can reach it.
//
//   {"id": n, "op": "eval", "script": "<body of an async function run in the page>"}
//       -> {"id": n, "ok": true, "value": <its JSON value>} | {"id": n, "ok": false, "error": ".."}
//   {"id": n, "op": "close"}    the window's close button
//   {"id": n, "op": "dialogs"}  -> {"value": [the primary text of each message dialog shown]}
//   {"id": n, "op": "load", "url": "..", "unguarded": bool, "wait": bool}
//       loads url in the window; unguarded first drops the window's navigation policy, as a
//       fault elsewhere might, to see what a page from elsewhere could do once shown; wait
//       answers {"value": the address shown} once a load has finished (a load the policy
//       refuses never starts: do not wait for one)
//
// It prints "@@window-mapped" when the window first shows. Test-only settings, read at start:
//   QV_TEST_BACKEND_URL   the backend base address (the fake backend)
//   QV_TEST_CORE_PROGRAM  the proxy core program to start (a copy of the test's own; stale
//                         cores are the processes of ours running that program)
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "desktop/app/shell.hpp"
#include "desktop/backend/jsonrpc_client.hpp"
#include "desktop/core_supervisor/supervisor.hpp"
#include "desktop/records/json_text.hpp"

namespace {

using quorvane::records::Json;

struct Hook {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GSocketService* service = nullptr;
};
Hook g_hook;

// One client connection: its line reader and its output stream.
struct Peer {
  GSocketConnection* connection;
  GDataInputStream* in;
  GOutputStream* out;
};

void send(Peer* peer, const Json& answer) {
  const std::string line = quorvane::records::to_text(answer) + "\n";
  g_output_stream_write_all(peer->out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_output_stream_flush(peer->out, nullptr, nullptr);
}

Json answer_for(const Json& id) {
  return Json{{"id", id}, {"ok", true}, {"value", nullptr}};
}

struct Evaluation {
  Peer* peer;
  Json id;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> call(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  Json answer = answer_for(call->id);
  if (!value) {
    answer["ok"] = false;
    answer["error"] = error ? error->message : "no value";
    if (error) g_error_free(error);
  } else {
    if (!jsc_value_is_undefined(value)) {
      gchar* text = jsc_value_to_json(value, 0);
      auto parsed = quorvane::records::parse(text ? text : "null");
      answer["value"] = parsed ? *parsed : Json(text ? text : "");
      g_free(text);
    }
    g_object_unref(value);
  }
  send(call->peer, answer);
}

Json message_dialogs() {
  Json texts = Json::array();
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    gchar* text = nullptr;
    g_object_get(w->data, "text", &text, nullptr);
    texts.push_back(text ? text : "");
    g_free(text);
  }
  g_list_free(windows);
  return texts;
}

void handle(Peer* peer, const std::string& line) {
  auto request = quorvane::records::parse(line);
  if (!request || !request->is_object()) {
    send(peer, Json{{"ok", false}, {"error", "not a JSON object"}});
    return;
  }
  const Json id = request->value("id", Json(nullptr));
  const std::string op = request->value("op", "");
  if (op == "eval" && g_hook.view) {
    const std::string script = request->value("script", "");
    webkit_web_view_call_async_javascript_function(g_hook.view, script.c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_evaluated,
                                                   new Evaluation{peer, id});
    return;
  }
  Json answer = answer_for(id);
  if (op == "load" && g_hook.view) {
    if (request->value("unguarded", false)) {
      // The shell's handler is the one connected without data.
      g_signal_handlers_disconnect_matched(
          g_hook.view, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
          g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr, nullptr);
    }
    if (!request->value("wait", false)) {
      webkit_web_view_load_uri(g_hook.view, request->value("url", "").c_str());
      send(peer, answer);
      return;
    }
    auto* pending = new Evaluation{peer, id};
    struct Done {
      static void on_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        g_signal_handlers_disconnect_by_data(view, data);
        std::unique_ptr<Evaluation> call(static_cast<Evaluation*>(data));
        Json answer = answer_for(call->id);
        const char* shown = webkit_web_view_get_uri(view);
        answer["value"] = shown ? shown : "";
        send(call->peer, answer);
      }
    };
    g_signal_connect(g_hook.view, "load-changed", G_CALLBACK(Done::on_changed), pending);
    webkit_web_view_load_uri(g_hook.view, request->value("url", "").c_str());
    return;
  } else if (op == "close") {
    quorvane::app::request_window_close();
  } else if (op == "dialogs") {
    answer["value"] = message_dialogs();
  } else {
    answer["ok"] = false;
    answer["error"] = "unknown op " + op;
  }
  send(peer, answer);
}

void read_next(Peer* peer);

void on_line(GObject* stream, GAsyncResult* result, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  gsize length = 0;
  gchar* line =
      g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(stream), result, &length, nullptr);
  if (!line) {  // the harness went away
    g_object_unref(peer->in);
    g_object_unref(peer->connection);
    delete peer;
    return;
  }
  handle(peer, std::string(line, length));
  g_free(line);
  read_next(peer);
}

void read_next(Peer* peer) {
  g_data_input_stream_read_line_async(peer->in, G_PRIORITY_DEFAULT, nullptr, on_line, peer);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer) {
  auto* peer = new Peer{G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr, nullptr};
  peer->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  peer->out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  read_next(peer);
  return TRUE;
}

void on_mapped(GtkWidget*, gpointer) {
  std::cout << "@@window-mapped" << std::endl;
}

// The page asks to stay when it is left (beforeunload); a load the test asks for stands for a
// fault, not a user to be asked.
gboolean leave_without_asking(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    return FALSE;
  webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

void attach_hook(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(leave_without_asking), nullptr);
  g_hook.window = window;
  g_hook.view = view;
  g_signal_connect(window, "map", G_CALLBACK(on_mapped), nullptr);
  const char* path = std::getenv("QV_WINDOW_HOOK");
  if (!path || !*path) return;
  g_hook.service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(g_hook.service), address,
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                     nullptr, &error)) {
    std::cerr << "window hook: " << error->message << std::endl;
    g_error_free(error);
  }
  g_object_unref(address);
  g_signal_connect(g_hook.service, "incoming", G_CALLBACK(on_incoming), nullptr);
  g_socket_service_start(g_hook.service);
}

const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

int main() {
  if (const char* url = setting("QV_TEST_BACKEND_URL")) {
    if (auto backend = quorvane::backend::jsonrpc_client_global()) {
      (*backend)->client.base_url->set(url);
    }
  }
  if (const char* program = setting("QV_TEST_CORE_PROGRAM")) {
    quorvane::core_supervisor::CoreOptions options;
    options.program = program;
    quorvane::core_supervisor::set_supervisor_global_options(std::move(options));
  }
  quorvane::app::ShellOptions options;
  options.on_window_created = attach_hook;
  return quorvane::app::run(std::move(options));
}
