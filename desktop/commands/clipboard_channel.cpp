/*
 * Looks for an invite code in the clipboard. The text passes through trimming, Base64, UTF-8 and
 * JSON in that order, and the first step that fails decides the reason in the answer. Failures are
 * ordinary answers with success false, not errors.
 */
#include "desktop/commands/clipboard_channel.hpp"

#include <cstdio>

#include "desktop/backend/sealed_body.hpp"
#include "desktop/records/json_text.hpp"
#include "desktop/text/utf8.hpp"

namespace quorvane::commands {
namespace {

// Joins text and line break into one write, then flushes so the line shows at once even when
// output is buffered.
void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

records::Json not_found(std::string_view reason) {
  return records::Json{{"reason", reason}, {"success", false}};
}

}  // namespace

records::Json read_channel_from(platform::ClipboardReader& clipboard) {
  auto copied = clipboard.read_text();
  if (!copied) {
    say("[渠道检测] 粘贴板无文本内容: " + copied.error());
    return not_found("no_text");
  }
  std::string_view trimmed = text::trim(*copied);
  if (trimmed.empty()) return not_found("empty");
  auto bytes = backend::base64_decode(trimmed);
  if (!bytes) {
    say("[渠道检测] 非 Base64 格式");
    return not_found("not_base64");
  }
  std::string decoded(bytes->begin(), bytes->end());
  // Checked before parsing, so bytes that are not text get their own reason instead of "not_json".
  if (text::utf8_error(decoded)) {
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
    // The value must be a string: {"qd":"A1"} yields invite code A1, while {"qd":5} falls through
    // to "no_qd_field", as does JSON that is not an object.
    if (qd != value->end() && qd->is_string()) {
      const auto code = qd->get<std::string>();
      say("[渠道检测] 检测到渠道码: " + code);
      return records::Json{{"invite_code", code}, {"success", true}};
    }
  }
  say("[渠道检测] JSON 中无 qd 字段");
  return not_found("no_qd_field");
}

}  // namespace quorvane::commands
