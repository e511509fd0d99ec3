// The resolver's DNS-over-HTTPS reply read down to the backend's listed addresses: pure, so the
// command, its tests and the fuzz target share it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/records.hpp"

namespace quorvane::backend {

// The TXT data as the resolver gives it, unquoted and its chunks joined.
std::string join_txt_chunks(std::string_view data);

// Only a result read from the list's JSON, or "解析域名配置失败: " and the reader's text.
records::Result<std::vector<records::DomainItem>> format_discovery_error(
    records::Result<std::vector<records::DomainItem>> items);

// The DoH JSON, its first answer's TXT data, Base64, the JSON list, not empty. Errors are the
// discovery command's texts ("DoH响应中没有Answer", "未找到TXT记录", ...).
records::Result<std::vector<records::DomainItem>> read_discovery_answer(std::string_view body);

}  // namespace quorvane::backend
