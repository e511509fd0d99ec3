#include "core/internal/transport/module_transport.hpp"

#include <gtest/gtest.h>

#include "core/testing/loopback.hpp"

namespace zarvex::transport {
namespace {

using zarvex::testing::run_coro;

// A module that is not there fails each dial with the loader's reason, and never crashes.
TEST(ModuleTransport, MissingModuleIsEveryDialsError) {
  ModuleTransport t("quic", {"no-such-dir/zarvex-quic.so", "tag", "1-x", "zarvex_quic_transport"},
                    "/p");
  EXPECT_EQ(t.protocol(), "quic");
  for (int i = 0; i < 2; ++i) {
    Result<ConnectionPtr> r;
    run_coro([&]() -> asio::awaitable<void> {
      r = co_await t.dial("127.0.0.1:1", Clock::now() + std::chrono::seconds(1));
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("quic transport unavailable: /"))
        << r.error().text();
    EXPECT_NE(r.error().text().find("no-such-dir/zarvex-quic.so: cannot open shared object file"),
              std::string::npos)
        << r.error().text();
  }
}

}  // namespace
}  // namespace zarvex::transport
