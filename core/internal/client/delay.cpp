#include "core/internal/client/delay.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/internal/doh/curl_library.hpp"

namespace zarvex::client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSocks5Scheme = "socks5://";

// libcurl's "socks5://" resolves the target locally; "socks5h://" hands the name over.
std::string proxy_for_curl(const std::string& proxy) {
  if (proxy.starts_with(kSocks5Scheme)) return "socks5h://" + proxy.substr(kSocks5Scheme.size());
  return proxy;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

using Measured = Result<std::int64_t>;

// Runs f on a new thread and resumes the caller on its executor with the result.
template <typename F>
asio::awaitable<Measured> run_on_own_thread(F f) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [f = std::move(f), ex](auto handler) mutable {
    auto done = [ex](auto handler, Measured r) {
      auto hex = asio::get_associated_executor(handler, ex);
      asio::post(hex, [handler = std::move(handler), r = std::move(r)]() mutable {
        std::move(handler)(std::move(r));
      });
    };
    // The handler moves into the thread only once the thread exists.
    auto slot = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
    try {
      std::thread([f = std::move(f), slot, done]() mutable {
        done(std::move(**slot), f());
      }).detach();
    } catch (const std::system_error& e) {
      done(std::move(**slot), fail(fmt::format("cannot start a request thread: {}", e.what())));
    }
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(Measured)>(
      std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace

Result<std::int64_t> ping_http_request(const HttpClient& client, const std::string& url) {
  const auto& lib = doh::curl_library();
  if (!lib) return fail(lib.error().wrap(fmt::format("Head \"{}\"", url)));
  const doh::CurlLibrary& curl = **lib;
  CURL* h = curl.easy_init();
  if (!h) return fail(fmt::format("Head \"{}\": cannot make an HTTP client", url));
  const std::int64_t timeout =
      client.timeout_seconds > 0 ? client.timeout_seconds : kDefaultDelayTimeoutSeconds;
  const std::string proxy = proxy_for_curl(client.proxy);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy also keeps libcurl from reading http_proxy and the like.
  curl.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl.easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  const auto began = std::chrono::steady_clock::now();
  const CURLcode rc = curl.easy_perform(h);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  curl.easy_cleanup(h);

  if (rc != CURLE_OK) {
    const char* why = errbuf[0] ? errbuf : curl.easy_strerror(rc);
    const ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::other;
    return fail(fmt::format("Head \"{}\": {}", url, why), kind);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

asio::awaitable<Result<std::int64_t>> measure_delay(std::int64_t timeout_seconds, std::string url,
                                                    std::string proxy_url) {
  HttpClient client{timeout_seconds, std::move(proxy_url)};
  auto op = run_on_own_thread([client = std::move(client), url = std::move(url)] {
    return ping_http_request(client, url);
  });
  co_return co_await std::move(op);
}

}  // namespace zarvex::client
