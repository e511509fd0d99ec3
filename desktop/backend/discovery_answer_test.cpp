// The resolver's reply read down to the listed addresses, and every way it can fail.
#include <gtest/gtest.h>

#include "desktop/backend/discovery_answer.hpp"
#include "desktop/backend/sealed_body.hpp"

namespace quorvane::backend {
namespace {

using records::Json;

std::string b64(std::string_view s) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The second answer holds text that is not valid padded Base64, so a reader that used it instead
// of the first would fail the tests.
std::string reply_with(const std::string& data) {
  return records::to_text(Json{{"Answer", {{{"type", 16}, {"data", data}}, {{"data", "ignored"}}}}});
}

TEST(DiscoveryAnswer, QuotedAndChunkedTxtIsJoined) {
  // The two items give their keys in opposite order, since the reader must go by name and not by
  // position.
  const std::string list = b64(R"([{"i":"1.2.3.4,5.6.7.8","a":"https://a.test"},{"a":"https://b.test/","i":"9.9.9.9"}])");
  // The same list comes bare, quoted, and cut after 10 and 17 characters into three chunks with
  // doubled outer quotes. All forms must give the same two items.
  for (const std::string& data :
       {list, "\"" + list + "\"", "\"\"" + list.substr(0, 10) + "\" \"" + list.substr(10, 7) + "\" \"" +
                                      list.substr(17) + "\"\""}) {
    auto items = read_discovery_answer(reply_with(data));
    ASSERT_TRUE(items) << data << ": " << items.error();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].i, "1.2.3.4,5.6.7.8");
    EXPECT_EQ((*items)[1].a, "https://b.test/");
  }
  EXPECT_EQ(join_txt_chunks("\"ab\" \"cd\"\"\""), "abcd");
  // A quote inside the data without the seam's space and second quote is not a chunk border and
  // stays.
  EXPECT_EQ(join_txt_chunks("ab\"cd"), "ab\"cd");
}

// The rows follow the reading order, and each one passes the layers before the one it breaks.
TEST(DiscoveryAnswer, FailuresNameTheirStep) {
  struct Row {
    std::string title, body, expected;  // expected: a prefix
  };
  // For the padding row, "[]" encodes to "W10=", and keeping three characters leaves "W10", which
  // the decoder must refuse. The alias row fails at the same step because its dots are outside the
  // Base64 alphabet.
  const std::vector<Row> rows = {
      {"not JSON", "<html>", "解析DoH响应失败: "},
      {"Answer not a list", R"({"Answer":{}})", "解析DoH响应失败: "},
      {"answer without data", R"({"Answer":[{"type":16}]})", "解析DoH响应失败: "},
      {"no Answer", R"({"Status":3})", "DoH响应中没有Answer"},
      {"null Answer", R"({"Answer":null})", "DoH响应中没有Answer"},
      {"empty Answer", R"({"Answer":[]})", "未找到TXT记录"},
      {"an alias first", reply_with("alias.example.net."), "Base64解码失败: "},
      {"unpadded Base64", reply_with(b64("[]").substr(0, 3)), "Base64解码失败: "},
      {"not a list", reply_with(b64(R"({"i":"1","a":"b"})")), "解析域名配置失败: "},
      {"item without a", reply_with(b64(R"([{"i":"1.2.3.4"}])")), "解析域名配置失败: "},
      {"not UTF-8", reply_with(b64("[{\"i\":\"\xff\",\"a\":\"x\"}]")), "解析域名配置失败: "},
      {"empty list", reply_with(b64("[]")), "未找到域名配置"},
  };
  for (const auto& row : rows) {
    auto items = read_discovery_answer(row.body);
    ASSERT_FALSE(items) << row.title;
    EXPECT_TRUE(items.error().starts_with(row.expected)) << row.title << ": " << items.error();
  }
}

}  // namespace
}  // namespace quorvane::backend
