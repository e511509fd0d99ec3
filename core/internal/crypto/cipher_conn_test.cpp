/*
 * Tests the ciphered connection over an in-memory inner one, on an io_context the tests drive
 * themselves. The fake's inbound queue feeds the reads, and its writes list records what went out,
 * to be compared with what the cipher alone produces. run() drives one operation to its end, so
 * most tests read as plain sequences; the test that closes during a write uses poll() to stop
 * halfway. The buffer pool is shared by the whole process, so its idle count is compared with an
 * earlier reading, not with a fixed number.
 */
#include "core/internal/crypto/cipher_conn.hpp"

#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace zarvex::crypto {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The i / 251 term keeps the data from repeating every 256 bytes: with seed 1, byte 0 is 1 but
// byte 256 is 2. Data with that period would line up with the key stream's own and could hide a
// position error.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + i / 251);
  return b;
}

// An in-memory connection: reads hand out scripted chunks then EOF; writes are recorded,
// can be made to fail at the k-th call, or to hang until close().
class FakeConn : public stream::Connection {
 public:
  explicit FakeConn(asio::any_io_executor ex) : ex_(ex), gate_(ex) {}

  asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
    if (inbound.empty()) co_return fail(eof_error());
    Bytes& front = inbound.front();
    // A read never joins two scripted chunks, and a buffer smaller than the chunk leaves the rest
    // at the front for the next read.
    std::size_t n = std::min(front.size(), buf.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) inbound.pop_front();
    co_return n;
  }
  asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> buf) override {
    if (hang_writes) {
      // The timer never expires by itself; the cancel in close() ends the wait. as_tuple delivers
      // that cancellation as a value instead of an exception, so the coroutine carries on below.
      gate_.expires_at(asio::steady_timer::time_point::max());
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Checked after the wait, so a hanging write that close() woke reports ErrorKind::closed.
    if (closed_) co_return fail("use of closed network connection", ErrorKind::closed);
    // The index is the number of writes recorded so far, counted from 0. A failed call records
    // nothing, so the calls after it fail too; the default of -1 matches no count.
    if (static_cast<int>(writes.size()) == fail_write_at)
      co_return fail("connection reset by peer");
    writes.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  void close() override {
    closed_ = true;
    ++close_calls;
    gate_.cancel();
  }
  std::string local_addr() const override { return "127.0.0.1:1"; }
  std::string remote_addr() const override { return "127.0.0.1:2"; }
  Result<void> set_deadline(TimePoint) override { return {}; }
  Result<void> set_read_deadline(TimePoint t) override {
    read_deadline = t;
    return {};
  }
  Result<void> set_write_deadline(TimePoint) override { return {}; }
  asio::any_io_executor executor() const override { return ex_; }

  std::deque<Bytes> inbound;
  std::vector<Bytes> writes;
  int fail_write_at = -1;
  bool hang_writes = false;
  int close_calls = 0;
  TimePoint read_deadline{};

 private:
  asio::any_io_executor ex_;
  asio::steady_timer gate_;
  bool closed_ = false;
};

class CipherConnTest : public ::testing::Test {
 protected:
  // Runs the awaitable on the test's own thread and returns its result once the context has no
  // work left. An exception from the coroutine is rethrown in the completion handler and so leaves
  // through io_.run().
  template <typename T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    // A context that ran out of work stays stopped, and without the restart a second run() in the
    // same test would return at once.
    io_.restart();
    io_.run();
    return std::move(*out);
  }

  std::shared_ptr<CipherConn> wrap(throttle::Throttles t = {}) {
    return make_cipher_conn(inner_, cipher_, t);
  }

  asio::io_context io_;
  std::shared_ptr<FakeConn> inner_ = std::make_shared<FakeConn>(io_.get_executor());
  Cipher cipher_{pattern(16, 77)};
};

TEST_F(CipherConnTest, WriteGoesOutInBufferSizedChunksWithoutAGap) {
  auto conn = wrap();
  const Bytes data = pattern(600000);
  const Bytes original = data;
  auto r = run(conn->write(data));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 600000u);
  EXPECT_EQ(data, original) << "the caller's bytes are untouched";
  // 18 chunks of the buffer's 32 KiB, then the rest.
  ASSERT_EQ(inner_->writes.size(), 19u);
  for (std::size_t i = 0; i < 18; ++i) EXPECT_EQ(inner_->writes[i].size(), 32768u) << i;
  EXPECT_EQ(inner_->writes[18].size(), 10176u);

  Bytes sent;
  for (auto& w : inner_->writes) sent.insert(sent.end(), w.begin(), w.end());
  EXPECT_EQ(sent, cipher_.encrypt(data)) << "positions run on across chunks";

  // A second write continues the stream where the first ended.
  inner_->writes.clear();
  const Bytes more = pattern(100, 9);
  ASSERT_TRUE(run(conn->write(more)));
  Cipher ref = cipher_.clone();
  Bytes skip(600000);
  // Moves the reference cipher past the first write. The 16-byte key's stream repeats every 256
  // bytes and 600000 mod 256 is 192, so a second write that wrongly began again at 0 would produce
  // different bytes.
  ref.xor_in_place(skip);
  Bytes expect = more;
  ref.xor_in_place(expect);
  EXPECT_EQ(inner_->writes.at(0), expect);
  EXPECT_EQ(conn->write_cipher().pos(), 600100);
  EXPECT_EQ(conn->read_cipher().pos(), 0) << "directions count separately";
}

TEST_F(CipherConnTest, ReadDeciphersEachDirectionFromZero) {
  const Bytes plain = pattern(10000, 3);
  Bytes wire = cipher_.encrypt(plain);
  // Chunks of 1, 4096 and 5903 bytes read through a 3000-byte buffer arrive as 1, 3000, 1096, 3000
  // and 2903, so deciphering has to resume at uneven positions.
  inner_->inbound.emplace_back(wire.begin(), wire.begin() + 1);
  inner_->inbound.emplace_back(wire.begin() + 1, wire.begin() + 4097);
  inner_->inbound.emplace_back(wire.begin() + 4097, wire.end());
  auto conn = wrap();
  ASSERT_TRUE(run(conn->write(pattern(5))));  // the write side does not move the read side

  Bytes got;
  Bytes buf(3000);
  for (;;) {
    auto r = run(conn->read(buf));
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::eof) << "end of stream passes through unchanged";
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  EXPECT_EQ(got, plain);
  EXPECT_EQ(conn->read_cipher().pos(), 10000);
}

TEST_F(CipherConnTest, EmptyWriteDoesNothing) {
  auto t = throttle::make_throttles(1);
  auto conn = wrap(t);
  // An empty write returns before the throttle wait and begin_write(), so it takes no buffer and
  // never reaches the inner connection.
  auto r = run(conn->write({}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(inner_->writes.empty());
  EXPECT_EQ(conn->write_cipher().pos(), 0);
  EXPECT_EQ(t.upload->debt(), 0);
}

TEST_F(CipherConnTest, BothDirectionsAreChargedToTheirThrottles) {
  auto t = throttle::make_throttles(1000);
  auto conn = wrap(t);
  inner_->inbound.push_back(cipher_.encrypt(pattern(204800)));
  Bytes buf(300000);
  auto r = run(conn->read(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 204800u);
  // The debt is paid down as time passes, so it may already be a little below the bytes read; the
  // tolerance allows for that.
  EXPECT_NEAR(static_cast<double>(t.download->debt()), 204800, 204800 * 0.1);
  // Goes out in ten chunks, but the throttle is charged once, with the total, after the last of
  // them.
  ASSERT_TRUE(run(conn->write(pattern(300000))));
  EXPECT_NEAR(static_cast<double>(t.upload->debt()), 300000, 300000 * 0.1);
}

TEST_F(CipherConnTest, FailedWriteReportsTheFailureAndChargesWhatWentOut) {
  auto t = throttle::make_throttles(1000);
  auto conn = wrap(t);
  inner_->fail_write_at = 1;  // the second chunk fails
  auto r = run(conn->write(pattern(600000)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection reset by peer");
  EXPECT_EQ(inner_->writes.size(), 1u);
  // Only the 32768 bytes of the first chunk count, although the second was already ciphered when
  // it failed. The lower bound leaves room for debt paid off before the check.
  EXPECT_GT(t.upload->debt(), 30000);
  EXPECT_LE(t.upload->debt(), 32768);
}

TEST_F(CipherConnTest, ThrottledReadWaitsForTheExcess) {
  // 8 Mbit/s: 1 MiB/s with 512 KiB owed freely; 52429 bytes over it take about 50 ms.
  auto t = throttle::make_throttles(8);
  // Charged straight to the throttle, so the debt exists before the read starts; the 10 bytes read
  // are charged only after the wait.
  t.download->consume(524288 + 52429);
  auto conn = wrap(t);
  inner_->inbound.push_back(cipher_.encrypt(pattern(10)));
  Bytes buf(10);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(conn->read(buf)));
  // The limit sits below 50 ms because some of the debt is paid off before the clock is first
  // read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_EQ(buf, pattern(10));
}

TEST_F(CipherConnTest, InPlaceWriteCiphersTheCallersBytesAndTakesNoBuffer) {
  auto& pool = BufferPool::instance();
  auto conn = wrap();
  Bytes first = pattern(100), second = pattern(50, 3);
  const Bytes original_second = second;
  ASSERT_TRUE(run(conn->write(first)));
  // Read after write() has taken its buffer, so a change from here on can only come from the
  // in-place write.
  const auto idle = pool.idle();
  auto r = run(conn->write_in_place(second));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, 50u);
  // What went out is what write() would have sent, positions running on from the first.
  Cipher ref = cipher_.clone();
  Bytes both = first;
  // The saved copy is needed because write_in_place() has already overwritten second with ciphered
  // bytes.
  both.insert(both.end(), original_second.begin(), original_second.end());
  ref.xor_in_place(both);
  EXPECT_EQ(inner_->writes.at(1), Bytes(both.begin() + 100, both.end()));
  EXPECT_EQ(second, inner_->writes.at(1)) << "ciphered where it stood";
  EXPECT_EQ(pool.idle(), idle) << "no buffer taken";

  // A connection that only ever writes in place never holds a buffer.
  auto relay = make_cipher_conn(std::make_shared<FakeConn>(io_.get_executor()), cipher_, {});
  // More than one pool buffer holds, yet an in-place write passes it on in a single call.
  Bytes data = pattern(40000);
  ASSERT_TRUE(run(relay->write_in_place(data)));
  relay->close();
  EXPECT_EQ(pool.idle(), idle);
}

TEST_F(CipherConnTest, CloseReturnsTheBufferOnceAndLaterWritesFail) {
  auto& pool = BufferPool::instance();
  auto conn = wrap();
  ASSERT_TRUE(run(conn->write(pattern(10))));  // takes the buffer
  // Counted while the connection holds its buffer, so the return shows as one more. This relies on
  // the pool being below its idle limit, above which it frees buffers.
  const auto idle = pool.idle();
  conn->close();
  EXPECT_EQ(pool.idle(), idle + 1);
  conn->close();
  EXPECT_EQ(pool.idle(), idle + 1) << "only the first close gives the buffer back";
  EXPECT_EQ(inner_->close_calls, 2) << "the inner close is idempotent itself";
  auto r = run(conn->write(pattern(10)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::closed);
  Bytes in_place = pattern(10);
  auto w = run(conn->write_in_place(in_place));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::closed);
  // begin_write() refuses before the XOR, so the caller still has its plain bytes.
  EXPECT_EQ(in_place, pattern(10)) << "untouched when refused";
  EXPECT_EQ(inner_->writes.size(), 1u) << "only the write before the close";
}

// The UDP relay may close the tunnel while its datagram task is writing: the buffer must stay
// with the write until it ends.
TEST_F(CipherConnTest, CloseDuringAWriteKeepsTheBufferUntilTheWriteEnds) {
  auto& pool = BufferPool::instance();
  auto conn = wrap();
  ASSERT_TRUE(run(conn->write(pattern(10))));  // takes the buffer
  // The run() above left the context stopped, and poll() would do nothing without this.
  io_.restart();
  inner_->hang_writes = true;
  const auto idle = pool.idle();
  std::optional<Result<std::size_t>> out;
  std::optional<Result<std::size_t>> second;
  const Bytes first_data = pattern(100), second_data = pattern(5);  // outlive the writes
  asio::co_spawn(io_, conn->write(first_data), [&](std::exception_ptr, Result<std::size_t> r) {
    out = std::move(r);
  });
  // poll() runs what is ready and does not block, so it comes back with the write suspended on the
  // fake's timer.
  io_.poll();
  ASSERT_FALSE(out) << "the write hangs";
  asio::co_spawn(io_, conn->write(second_data), [&](std::exception_ptr, Result<std::size_t> r) {
    second = std::move(r);
  });
  // The second write is turned away in begin_write(), before the inner connection, so it completes
  // here even though inner writes hang.
  io_.poll();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second write while one is in flight is refused";
  EXPECT_EQ(second->error().kind(), ErrorKind::invalid);

  conn->close();
  EXPECT_EQ(pool.idle(), idle) << "not returned while the write holds it";
  // close() cancelled the fake's timer, so the first write resumes, fails as closed, and its
  // end_write() finds closed_ set and returns the buffer.
  io_.run();
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
  EXPECT_EQ(out->error().kind(), ErrorKind::closed);
  EXPECT_EQ(pool.idle(), idle + 1);
}

TEST_F(CipherConnTest, DeadlinesAndAddressesPassStraightThrough) {
  auto conn = wrap();
  auto t = stream::Clock::now() + 5s;
  ASSERT_TRUE(conn->set_read_deadline(t));
  // The read deadline is the one FakeConn records, so it is the one that can be compared.
  EXPECT_EQ(inner_->read_deadline, t);
  EXPECT_EQ(conn->local_addr(), "127.0.0.1:1");
  EXPECT_EQ(conn->remote_addr(), "127.0.0.1:2");
}

}  // namespace
}  // namespace zarvex::crypto
