// Arbitrary text into the parse function and the text readers of the records that read outside
// text (backend replies, resolver answers, discovery lists, health replies, node extras, core
// replies). Whatever parses must write and parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/records/records.hpp"

namespace records = quorvane::records;

namespace {

template <class R>
void expect_located(const R& result) {
  if (!result && result.error().find(" at line ") == std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  expect_located(records::from_text<records::JsonRpcResponse>(text));
  expect_located(records::from_text<records::DoHResponse>(text));
  expect_located(records::list_from_text<records::DomainItem>(text));
  expect_located(records::from_text<records::HealthCheckResponse>(text));
  expect_located(records::from_text<records::NodeExtraConfig>(text));
  expect_located(records::from_text<records::ZarvexApiResponse>(text));

  auto value = records::parse(text);
  expect_located(value);
  if (value) {
    auto again = records::parse(records::to_text(*value));
    if (!again || *again != *value) __builtin_trap();
    (void)records::from_value<records::SpeedBatchParams>(*value);
    (void)records::from_value<records::UserBasicInfoResponse>(*value);
    (void)records::list_from_value<records::NodeInfoResponse>(*value);
  }
  return 0;
}
