// The clipboard channel check's answers, with a clipboard the test fills.
#include <gtest/gtest.h>

#include "desktop/commands/clipboard_channel.hpp"
#include "desktop/backend/sealed_body.hpp"

namespace quorvane::commands {
namespace {

// Feeds clipboard texts to the channel check and compares whole JSON answers, so an extra or
// missing key fails. Each text passes through check, which wraps it in a short-lived reader and
// hands that to read_channel_from. A nullopt text makes the read itself fail, which is a different
// case from a clipboard holding blank text.
class FixedClipboard final : public platform::ClipboardReader {
 public:
  explicit FixedClipboard(std::optional<std::string> text) : text_(std::move(text)) {}
  records::Result<std::string> read_text() override {
    if (!text_) return records::fail("nothing copied");
    return *text_;
  }

 private:
  std::optional<std::string> text_;
};

std::string b64(std::string_view s) {
  return backend::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

records::Json check(std::optional<std::string> text) {
  FixedClipboard clipboard(std::move(text));
  return read_channel_from(clipboard);
}

TEST(ChannelDetection, ReasonsForEveryKindOfClipboard) {
  const std::string code = b64(R"({"qd":"ABC123"})");
  struct Row {
    std::string title;
    std::optional<std::string> clipboard;
    std::string reason;
  };
  // Rows follow the order of the checks: read, trim, Base64, UTF-8, JSON, then the field.
  // {"qd":"A"} is 10 bytes, so its Base64 is 16 characters ending in "=="; keeping 14 drops just
  // the padding.
  const std::vector<Row> rows = {
      {"nothing copied", std::nullopt, "no_text"},
      {"white space only", " \n\t\u3000 ", "empty"},
      {"no padding", b64(R"({"qd":"A"})").substr(0, 14), "not_base64"},
      {"url alphabet", "eyJxZCI6Ij8-Pz8_In0=", "not_base64"},
      {"broken over lines", code.substr(0, 8) + "\n" + code.substr(8), "not_base64"},
      {"not UTF-8", b64("\xff\xfe\xfd"), "not_utf8"},
      {"not JSON", b64("qd=ABC"), "not_json"},
      {"text after the object", b64(R"({"qd":"A"} x)"), "not_json"},
      {"array holding qd", b64(R"([{"qd":"A"}])"), "no_qd_field"},
      {"qd a number", b64(R"({"qd":5})"), "no_qd_field"},
      {"qd null", b64(R"({"qd":null})"), "no_qd_field"},
      {"a bare string", b64(R"("qd")"), "no_qd_field"},
  };
  for (const auto& row : rows) {
    auto answer = check(row.clipboard);
    EXPECT_EQ(answer, (records::Json{{"reason", row.reason}, {"success", false}})) << row.title;
  }
}

TEST(ChannelDetection, FindsTheCodeAfterTrimming) {
  const std::string code = b64(R"({"x":1,"qd":" ABC123 "})");
  // Trimming applies to the Base64 text around the payload, including the no-break space; the
  // blanks inside the qd value are part of the code and stay.
  EXPECT_EQ(check(" \r\n" + code + "\u00a0\n"),
            (records::Json{{"invite_code", " ABC123 "}, {"success", true}}));
  EXPECT_EQ(check(b64(R"({"qd":""})")), (records::Json{{"invite_code", ""}, {"success", true}}));
  EXPECT_EQ(check(b64(R"({"qd":"渠道"})"))["invite_code"], "渠道");
}

TEST(ChannelDetection, TheClipboardTextIsNeverPrinted) {
  const std::string secret = "s3cr3t-value";
  testing::internal::CaptureStdout();
  check(b64("{\"token\":\"" + secret + "\"}"));
  check(b64("not json " + secret));
  check(" " + secret + "!");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  // Finding this line shows that the check did print while captured, so the absence of the secret
  // above means something.
  EXPECT_NE(out.find("[渠道检测] JSON 中无 qd 字段\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::commands
