// The resolver against a local JSON endpoint (doh_test_server.py) on 127.0.0.1.
#include "core/internal/doh/resolver.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

// POSIX leaves this declaration to the program; it hands the test's own environment to the spawned
// server.
extern char** environ;

namespace zarvex::doh {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Starts the test server and reads its port from the first output line.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> extra = {}) {
    // The process id and the counter keep the logs of parallel test runs, and of several servers
    // in one run, apart.
    log_ = fs::temp_directory_path() / ("doh-test-" + std::to_string(getpid()) + "-" +
                                        std::to_string(counter_++) + ".log");
    std::ofstream(log_).flush();
    int fds[2];
    // On an early return port_ stays 0, which the tests check before they use the server.
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {"python3", DOH_TEST_SERVER, log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers refer into args, so they are collected only after the insert above, which may
    // move the strings, and args must live until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go, or fgets would wait forever when the child
    // exits without printing a line.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[32] = {};
    // Blocks until the server prints its first line or closes its output; a line that is no number
    // gives port 0.
    if (out && fgets(line, sizeof line, out)) port_ = std::atoi(line);
    if (out) fclose(out);
  }
  ~TestServer() {
    // The check matters beyond tidiness: kill with a pid of -1 would signal every process the user
    // may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, and makes sure it has exited before its log is removed.
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(log_, ec);
  }
  int port() const { return port_; }
  std::string endpoint(const char* scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}/dns-query", scheme, port_);
  }
  // Reads the log afresh on each call, one request per line in the order written, so a test can
  // look at it repeatedly as lookups go on.
  Strings requests() const {
    Strings out;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
  fs::path log_;
};

class ResolverTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running against a missing server.
  void SetUp() override { ASSERT_GT(server_.port(), 0) << "test server did not start"; }

  std::unique_ptr<Resolver> make(Strings endpoints = {}) {
    Resolver::Options o;
    o.endpoints = endpoints.empty() ? Strings{server_.endpoint()} : endpoints;
    o.request_timeout = 1s;
    // The lambda shares the time point instead of copying its value, so a test that advances *now_
    // also moves the clock of a resolver it has already made.
    o.clock = [now = now_] { return *now; };
    return std::make_unique<Resolver>(o);
  }

  // Drives one coroutine to its end on the calling thread. The work guard keeps io.run() going
  // while the request is on the blocking pool, and the completion handler releases it. An
  // exception leaves through io.run() into the test.
  template <typename T>
  T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::optional<T> out;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
      guard.reset();
    });
    io.run();
    return std::move(*out);
  }

  TestServer server_;
  std::shared_ptr<Resolver::Clock::time_point> now_ =
      std::make_shared<Resolver::Clock::time_point>(Resolver::Clock::now());
};

TEST_F(ResolverTest, NameGivesIPv4ThenIPv6WithThePort) {
  auto r = make();
  auto got = run(r->resolve_addr_all("two.test:443"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (Strings{"192.0.2.1:443", "192.0.2.2:443", "[2001:db8::1]:443"}));
  // The log also proves the order: the A query goes out before the AAAA query.
  EXPECT_EQ(server_.requests(), (Strings{"/dns-query?name=two.test&type=A",
                                         "/dns-query?name=two.test&type=AAAA"}));
  // Without a port: bare addresses.
  EXPECT_EQ(run(r->resolve_addr_all("two.test")).value(),
            (Strings{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
}

TEST_F(ResolverTest, AnswersAreCachedForFiveSeconds) {
  auto r = make();
  ASSERT_TRUE(run(r->resolve_host("two.test")));
  *now_ += 5s;  // 5 s itself is still fresh
  ASSERT_TRUE(run(r->resolve_host("two.test")));
  // The first lookup cost two requests, A and AAAA; at an age of exactly 5 s the second lookup
  // added none.
  EXPECT_EQ(server_.requests().size(), 2u);
  *now_ += 1s;
  auto again = run(r->resolve_host("two.test"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Strings{"192.0.2.1", "192.0.2.2", "2001:db8::1"}));
  // At 6 s the entry is stale, so both queries ran again: 2 + 2 = 4.
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(ResolverTest, IPAddressesNeedNoRequest) {
  auto r = make();
  const std::pair<const char*, Strings> cases[] = {
      {"192.0.2.7:80", {"192.0.2.7:80"}},
      {"[2001:db8::5]:443", {"[2001:db8::5]:443"}},
      {"2001:db8::5", {"2001:db8::5"}},
      {"[2001:db8::5]", {"2001:db8::5"}},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(run(r->resolve_addr_all(address)).value(), want);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ResolverTest, FailureTexts) {
  auto r = make();
  // The two queries fail at different layers, A with a DNS status inside the JSON and AAAA with an
  // HTTP status, so the text shows both kinds.
  auto both = run(r->resolve_host("bad.test"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(),
            "failed to resolve bad.test: IPv4 error: DNS query failed with status: 3, "
            "IPv6 error: DoH query failed with status: 500");
  // A failing A query with AAAA answers gives the AAAA list.
  EXPECT_EQ(run(r->resolve_addr_all("alias.test:1")).value(), (Strings{"[2001:db8::7]:1"}));
  // Calls resolve directly, because resolve_host would hide this error behind the AAAA answers.
  auto a = run(r->resolve("alias.test", "A"));
  EXPECT_EQ(a.error().text(), "no A records found for alias.test");
}

TEST_F(ResolverTest, TheNameIsPercentEncoded) {
  auto r = make();
  auto got = run(r->resolve_host("a b&type=MX.test"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (Strings{"192.0.2.9"}));
  EXPECT_EQ(server_.requests().at(0), "/dns-query?name=a%20b%26type%3DMX.test&type=A");
}

TEST_F(ResolverTest, UnreachableEndpointFallsToTheNextAndTimesOut) {
  // The first endpoint is expected to refuse the connection, which is a failed transfer, so the
  // loop in resolve goes on to the second.
  auto r = make({"http://127.0.0.1:1/dns-query", server_.endpoint()});
  EXPECT_EQ(run(r->resolve("two.test", "AAAA")).value(), (Strings{"2001:db8::1"}));

  auto only_down = make({"http://127.0.0.1:1/dns-query"});
  auto down = run(only_down->resolve("two.test", "A"));
  ASSERT_FALSE(down);
  // Only the prefix is compared, since the rest is libcurl's own wording.
  EXPECT_TRUE(down.error().text().starts_with(
      "Get \"http://127.0.0.1:1/dns-query?name=two.test&type=A\": "))
      << down.error().text();

  // Measured on the real clock, not on now_, because libcurl's limit runs in real time. The bound
  // of 1900 ms lies between the 1 s limit and the 2 s sleep, so passing means the request was cut
  // off.
  auto start = std::chrono::steady_clock::now();
  auto slow = run(r->resolve("slow.test", "A"));  // the server sleeps 2 s, the limit is 1 s
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), ErrorKind::timeout) << slow.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
}

// TLS against a test CA named through SSL_CERT_FILE; a resolver that does not trust the CA
// refuses the server.
TEST(ResolverTls, VerifiesAgainstTheNamedRoots) {
  const fs::path dir = fs::temp_directory_path() / ("doh-tls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  const std::string script = fmt::format(
      "cd {0} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=doh-test-ca 2>/dev/null && "
      "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=127.0.0.1 "
      "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem "
      "-days 2 -extfile ext 2>/dev/null",
      d);
  ASSERT_EQ(std::system(script.c_str()), 0);
  TestServer server({"--cert", d + "/leaf.pem", "--key", d + "/leaf.key"});
  ASSERT_GT(server.port(), 0);

  // Builds a new resolver on each call, so no pooled handle, open connection or CA setting passes
  // from the trusted lookup to the untrusted one.
  auto lookup = [&] {
    Resolver::Options o;
    o.endpoints = {server.endpoint("https")};
    Resolver r(o);
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::optional<Result<Strings>> out;
    asio::co_spawn(io, r.resolve("two.test", "A"), [&](std::exception_ptr, Result<Strings> v) {
      out = std::move(v);
      guard.reset();
    });
    io.run();
    return std::move(*out);
  };

  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string saved_value = saved ? saved : "";
  setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  auto trusted = lookup();
  unsetenv("SSL_CERT_FILE");
  auto untrusted = lookup();
  // The variable and the directory are put back before the assertions on the results, since a
  // failing ASSERT returns from the test. If the variable was not set before, the unsetenv above
  // has already restored that.
  if (saved) setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  fs::remove_all(dir);

  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(*trusted, (Strings{"192.0.2.1", "192.0.2.2"}));
  ASSERT_FALSE(untrusted);
  // The single logged request belongs to the trusted lookup; the other one ended in the TLS
  // handshake, before HTTP was sent.
  EXPECT_EQ(server.requests().size(), 1u) << "the untrusted server never saw a request";
}

}  // namespace
}  // namespace zarvex::doh
