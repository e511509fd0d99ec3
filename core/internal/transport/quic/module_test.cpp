// The "quic" transport as zarvex-client takes it: from the module, opened and checked for this
// build's tag, then dialled against the echo peer presenting the certificate this build pins.
// This program links no QUIC code of its own; it exports what the module uses, as the core does.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/transport/module_transport.hpp"
#include "core/internal/transport/quic/module_tag.hpp"
#include "core/testing/loopback.hpp"
#include "core/testing/peer.hpp"

namespace zarvex::transport {
namespace {

using namespace std::chrono_literals;
using zarvex::testing::run_coro;

constexpr const char* kPath = "/api/v1/rpc";

TEST(QuicModule, DialsThroughTheLoadedModule) {
  if (std::string(QUIC_ECHO_PEER).empty() || std::string(ZARVEX_QUIC_KEY_FILE).empty())
    GTEST_SKIP() << "needs the QUIC echo peer and the key of the development certificate";
  zarvex::testing::Peer echo({QUIC_ECHO_PEER, "-listen", "127.0.0.1:0", "-cert",
                              ZARVEX_QUIC_CERT_PATH, "-key", ZARVEX_QUIC_KEY_FILE});
  const auto addr = echo.address("listening ");
  ASSERT_FALSE(addr.empty()) << echo.output();

  auto transport = make_quic_module_transport(kPath, QUIC_MODULE);
  EXPECT_EQ(transport->protocol(), "quic");
  const std::string_view text = "through the module";
  const std::vector<std::uint8_t> sent(text.begin(), text.end());
  std::vector<std::uint8_t> received;
  run_coro([&]() -> asio::awaitable<void> {
    auto dialed = co_await transport->dial(addr, Clock::now() + 10s);
    EXPECT_TRUE(dialed) << dialed.error().text();
    if (!dialed) co_return;
    auto conn = *dialed;
    EXPECT_EQ(conn->remote_addr(), addr);
    EXPECT_TRUE(co_await conn->write(sent));
    EXPECT_TRUE(co_await conn->close_write());
    std::vector<std::uint8_t> buf(64);
    for (;;) {
      auto n = co_await conn->read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().is(ErrorKind::eof)) << n.error().text();
        break;
      }
      received.insert(received.end(), buf.begin(), buf.begin() + *n);
    }
    conn->close();
    asio::steady_timer settle(co_await asio::this_coro::executor, 300ms);
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  EXPECT_EQ(received, sent);
  auto closed = echo.find("close ", 5s);
  ASSERT_TRUE(closed) << echo.output();
  EXPECT_EQ(echo.line(*closed), "close code=0 reason=connection closed");
}

// Refused right after opening, before its entry point (which would abort) is reached, on every
// dial.
TEST(QuicModule, RefusesAModuleOfAnotherBuild) {
  struct Case {
    const char* title;
    std::string file;
    std::string theirs;
  };
  const Case cases[] = {
      {"another build's tag", OTHER_TAG_MODULE, "its tag 1-0123456789abcdef0123456789abcdef"},
      {"a tag that begins this build's", PREFIX_TAG_MODULE, "its tag 1-"},
      {"no tag at all", UNTAGGED_MODULE, "no build tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto transport = make_quic_module_transport(kPath, c.file);
    for (int dial = 0; dial < 2; ++dial) {
      Result<ConnectionPtr> r;
      run_coro([&]() -> asio::awaitable<void> {
        r = co_await transport->dial("127.0.0.1:1", Clock::now() + 1s);
      });
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "quic transport unavailable: " + c.file +
                                      ": module from another build (" + c.theirs +
                                      ", this program's " + zarvex_quic_module_tag + ")");
    }
  }
}

}  // namespace
}  // namespace zarvex::transport
