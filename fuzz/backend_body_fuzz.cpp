// Arbitrary text as an encrypted backend body, and as the clipboard's channel code. Opening
// must fail cleanly on anything not sealed by us; whatever Base64 decodes must encode back to
// the same text (only the canonical form is accepted); sealed input must open to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "desktop/backend/sealed_body.hpp"
#include "desktop/commands/clipboard_channel.hpp"
#include "desktop/text/utf8.hpp"

namespace backend = quorvane::backend;

namespace {

class TextClipboard final : public quorvane::platform::ClipboardReader {
 public:
  explicit TextClipboard(std::string_view text) : text_(text) {}
  quorvane::records::Result<std::string> read_text() override { return std::string(text_); }

 private:
  std::string_view text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  backend::Key key{};
  key[0] = 1;

  auto opened = backend::open(key, text);
  if (opened.plaintext) __builtin_trap();  // nobody sealed it

  auto bytes = backend::base64_decode(text);
  if (bytes && backend::base64_encode(*bytes) != text) __builtin_trap();

  if (auto hex = backend::hex_decode(text); hex && hex->size() * 2 != size) __builtin_trap();

  if (!quorvane::text::utf8_error(text)) {
    auto sealed = backend::seal(key, text);
    if (!sealed.body) __builtin_trap();
    auto back = backend::open(key, *sealed.body);
    if (!back.plaintext || *back.plaintext != text) __builtin_trap();
  }

  // The channel check prints its lines; the fuzzer reports on standard error.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  TextClipboard clipboard(text);
  auto answer = quorvane::commands::read_channel_from(clipboard);
  if (!answer.is_object() || !answer.contains("success")) __builtin_trap();
  return 0;
}
