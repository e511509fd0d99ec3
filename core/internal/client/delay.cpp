/*
 * Times a single HTTP HEAD request with libcurl. measure_delay() moves the blocking work to the
 * pool, where ping_http_request() configures a fresh easy handle, times only the transfer and
 * turns a libcurl error into a Result. Once made, the handle has to be cleaned up on each way out.
 */
#include "core/internal/client/delay.hpp"

#include <algorithm>
#include <string_view>

#include "core/pkg/curl/library.hpp"
#include "core/pkg/async/runtime.hpp"

namespace zarvex::client {

namespace asio = boost::asio;
namespace {

constexpr std::string_view kSocks5Scheme = "socks5://";

// libcurl's "socks5://" resolves the target locally; "socks5h://" hands the name over.
std::string proxy_for_curl(const std::string& proxy) {
  if (proxy.starts_with(kSocks5Scheme)) return "socks5h://" + proxy.substr(kSocks5Scheme.size());
  return proxy;
}

// libcurl takes a return value other than the size offered as a write error and aborts the
// transfer, so the full size is claimed.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Every option is checked: one that libcurl refuses (an old libcurl, a value out of its
// range) would otherwise leave the request running without the limit it was meant to have.
struct CurlOptions {
  const curl::Library& curl;
  CURL* h;
  CURLcode first = CURLE_OK;
  CURLoption which{};

  template <typename T>
  CurlOptions& set(CURLoption option, T value) {
    // After the first failure the remaining options are skipped, so `which` still names the one
    // that was refused.
    if (first == CURLE_OK) {
      first = curl.easy_setopt(h, option, value);
      which = option;
    }
    return *this;
  }
};

}  // namespace

std::int64_t delay_timeout_seconds(std::int64_t asked) {
  // For example 0 gives 10, 5 stays 5 and 75 gives 60.
  if (asked <= 0) return kDefaultDelayTimeoutSeconds;
  return std::min(asked, kLongestDelayTimeoutSeconds);
}

Result<std::int64_t> ping_http_request(const HttpClient& client, const std::string& url) {
  const auto& lib = curl::library();
  if (!lib) return fail(lib.error().wrap(fmt::format("Head \"{}\"", url)));
  const curl::Library& curl = **lib;
  CURL* h = curl.easy_init();
  if (!h) return fail(fmt::format("Head \"{}\": cannot make an HTTP client", url));
  // Already limited to 60, so it fits a long of any width.
  const long timeout = static_cast<long>(delay_timeout_seconds(client.timeout_seconds));
  const std::string proxy = proxy_for_curl(client.proxy);
  // libcurl keeps this pointer rather than a copy, so the buffer must outlive the handle. It
  // starts zeroed so that an empty string means libcurl wrote no text.
  char errbuf[CURL_ERROR_SIZE] = {};
  CurlOptions options{curl, h};
  // NOBODY makes the request a HEAD. FRESH_CONNECT and FORBID_REUSE make each measurement pay for
  // its own connection set-up, and NOSIGNAL keeps libcurl's timeouts from using signals, which do
  // not suit a pool thread.
  options.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_NOBODY, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, 10L)
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      // An empty proxy also keeps libcurl from reading http_proxy and the like.
      .set(CURLOPT_PROXY, proxy.c_str())
      .set(CURLOPT_FORBID_REUSE, 1L)
      .set(CURLOPT_FRESH_CONNECT, 1L)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_TIMEOUT, timeout)
      .set(CURLOPT_WRITEFUNCTION, discard)
      .set(CURLOPT_ERRORBUFFER, errbuf);
  if (options.first != CURLE_OK) {
    curl.easy_cleanup(h);
    return fail(fmt::format("Head \"{}\": cannot set libcurl option {}: {}", url,
                            static_cast<int>(options.which), curl.easy_strerror(options.first)));
  }

  // The steady clock ignores changes to the system time. The span covers connecting, the proxy
  // exchange and any redirects, but not the option set-up.
  const auto began = std::chrono::steady_clock::now();
  const CURLcode rc = curl.easy_perform(h);
  const auto elapsed = std::chrono::steady_clock::now() - began;
  curl.easy_cleanup(h);

  // HTTP error statuses do not land here: without CURLOPT_FAILONERROR a 404 still ends in CURLE_OK
  // and counts as a measurement.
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
  // The closure owns both strings, so the references ping_http_request() takes stay valid on the
  // pool thread.
  auto op = async::run_blocking([client = std::move(client), url = std::move(url)] {
    return ping_http_request(client, url);
  });
  co_return co_await std::move(op);
}

}  // namespace zarvex::client
