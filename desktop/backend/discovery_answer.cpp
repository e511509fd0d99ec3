/*
 * Takes a resolver's JSON reply down to the list of addresses, one layer at a time: the reply, its
 * first answer's TXT data, Base64, then the inner JSON list. Each layer returns its own error text
 * at once, so the message tells which one failed.
 */
#include "desktop/backend/discovery_answer.hpp"

#include "desktop/backend/sealed_body.hpp"

namespace quorvane::backend {

using records::DomainItem;
using records::fail;
using records::Result;

std::string join_txt_chunks(std::string_view data) {
  while (!data.empty() && data.front() == '"') data.remove_prefix(1);
  while (!data.empty() && data.back() == '"') data.remove_suffix(1);
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size();) {
    // Quote, space, quote is the seam between two chunks and is dropped whole; a lone quote is
    // kept. After trimming, ab" "cd gives abcd.
    if (data.substr(i, 3) == "\" \"") {
      i += 3;
    } else {
      out += data[i++];
    }
  }
  return out;
}

Result<std::vector<DomainItem>> format_discovery_error(Result<std::vector<DomainItem>> items) {
  if (!items) return fail("解析域名配置失败: " + items.error());
  return items;
}

Result<std::vector<DomainItem>> read_discovery_answer(std::string_view body) {
  auto reply = records::from_text<records::DoHResponse>(body);
  if (!reply) return fail("解析DoH响应失败: " + reply.error());
  if (!reply->Answer) return fail("DoH响应中没有Answer");
  if (reply->Answer->empty()) return fail("未找到TXT记录");
  // Later answers are not tried when the first one fails to decode.
  auto bytes = base64_decode(join_txt_chunks(reply->Answer->front().data));
  if (!bytes) return fail("Base64解码失败: " + bytes.error());
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto items = format_discovery_error(records::list_from_text<DomainItem>(text));
  if (!items) return items;
  if (items->empty()) return fail("未找到域名配置");
  return items;
}

}  // namespace quorvane::backend
