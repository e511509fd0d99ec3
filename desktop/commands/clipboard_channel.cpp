#include "desktop/commands/clipboard_channel.hpp"

#include <cstdio>

#include "desktop/records/json_text.hpp"
#include "desktop/backend/sealed_body.hpp"

namespace quorvane::commands {
namespace {

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

records::Json not_found(std::string_view reason) {
  return records::Json{{"reason", reason}, {"success", false}};
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point starting at i and its length; a stray byte stands for itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) return {c, 1};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {c, 1};
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto [cp, len] = decode_at(text, 0);
    if (!is_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    auto [cp, len] = decode_at(text, start);
    if (start + len != text.size() || !is_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

records::Json read_channel_from_clipboard(platform::ClipboardReader& clipboard) {
  auto text = clipboard.read_text();
  if (!text) {
    say("[渠道检测] 粘贴板无文本内容: " + text.error());
    return not_found("no_text");
  }
  std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return not_found("empty");
  auto bytes = backend::base64_decode(trimmed);
  if (!bytes) {
    say("[渠道检测] 非 Base64 格式");
    return not_found("not_base64");
  }
  std::string decoded(bytes->begin(), bytes->end());
  if (backend::utf8_error(decoded)) {
    say("[渠道检测] Base64 解码后非 UTF-8");
    return not_found("not_utf8");
  }
  // Whatever the user copied may be a secret: the log names its size, never its content.
  say("[渠道检测] Base64 解码结果: " + std::to_string(decoded.size()) + " 字节");
  auto value = records::parse(decoded);
  if (!value) {
    say("[渠道检测] 非 JSON 格式");
    return not_found("not_json");
  }
  if (value->is_object()) {
    auto qd = value->find("qd");
    if (qd != value->end() && qd->is_string()) {
      const auto code = qd->get<std::string>();
      say("[渠道检测] 检测到渠道码: " + code);
      return records::Json{{"invite_code", code}, {"success", true}};
    }
  }
  say("[渠道检测] JSON 中无 qd 字段");
  return not_found("no_qd_field");
}

records::Json read_channel_from_clipboard() {
  auto clipboard = platform::system_clipboard();
  return read_channel_from_clipboard(*clipboard);
}

}  // namespace quorvane::commands
