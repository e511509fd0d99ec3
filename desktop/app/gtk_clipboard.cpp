/*
 * Turns GTK's callback-style clipboard request into a blocking read. read_text posts request_text
 * to the main loop, on_text fulfils the promise there, and the shared Request carries the text
 * back to the waiting thread.
 */
#include "desktop/app/gtk_clipboard.hpp"

#include <gtk/gtk.h>

#include <future>
#include <optional>
#include <string>

namespace quorvane::app {
namespace {

// One read: shared by the waiting worker and the main loop, which may answer after the worker
// has given up.
struct Request {
  std::promise<std::optional<std::string>> text;
};
using Held = std::shared_ptr<Request>;

// Null text becomes an empty optional, which read_text reports as a failure; an empty string still
// counts as text.
void on_text(GtkClipboard*, const gchar* text, gpointer data) {
  const std::unique_ptr<Held> held(static_cast<Held*>(data));
  (*held)->text.set_value(text ? std::optional<std::string>(text) : std::nullopt);
}

gboolean request_text(gpointer data) {
  gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text, data);
  return G_SOURCE_REMOVE;
}

class GtkClipboardReader final : public platform::ClipboardReader {
 public:
  explicit GtkClipboardReader(std::chrono::milliseconds wait) : wait_(wait) {}

  records::Result<std::string> read_text() override {
    auto request = std::make_shared<Request>();
    auto answer = request->text.get_future();
    // The heap-allocated Held is the callback's own reference, deleted by on_text, so the promise
    // still exists when the answer comes after the time-out.
    g_main_context_invoke(nullptr, request_text, new Held(request));
    if (answer.wait_for(wait_) != std::future_status::ready) {
      return records::fail("the clipboard did not answer within " +
                           std::to_string(wait_.count()) + " ms");
    }
    auto text = answer.get();
    if (!text) return records::fail("the clipboard holds no text");
    return std::move(*text);
  }

 private:
  std::chrono::milliseconds wait_;
};

}  // namespace

std::shared_ptr<platform::ClipboardReader> gtk_clipboard(std::chrono::milliseconds wait) {
  return std::make_shared<GtkClipboardReader>(wait);
}

}  // namespace quorvane::app
