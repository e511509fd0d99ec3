/*
 * Resolves host names by sending JSON DNS queries over HTTP and caching the combined address
 * lists. A lookup passes from resolve_addr_all through resolve_host to resolve, which runs a
 * blocking libcurl GET on the blocking pool and awaits it, one endpoint after another; IP
 * addresses skip all of that. Idle curl handles sit behind a mutex and the cache behind a
 * reader-writer lock, and neither lock is held during a transfer or across a co_await.
 */
#include "core/internal/doh/resolver.hpp"

#include <cstdlib>
#include <mutex>

#include "core/pkg/curl/library.hpp"
#include "core/pkg/async/runtime.hpp"
#include "core/pkg/net/address.hpp"
#include "core/settings.hpp"

namespace zarvex::doh {

namespace asio = boost::asio;

namespace {

struct HttpReply {
  long status = 0;
  std::string body;
};

// Filled by on_body during a transfer. The flag is needed because libcurl reports a refused chunk
// only as a general write error.
struct BodySink {
  std::string body;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never grows past 1048576 bytes: with 1048000 held, a
  // chunk of 600 is refused whole, while one of 576 still fits.
  if (sink->body.size() + n > kMaxAnswerBody) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

// Blocking libcurl GETs, run on the blocking pool. Each easy handle keeps its own connection
// cache, so a pool of idle handles is the pool of idle connections.
class HttpClient {
 public:
  explicit HttpClient(const Resolver::Options& o) : options_(o) {}
  ~HttpClient() {
    // Handles exist only once the library was loaded.
    for (CURL* h : idle_) (*curl::library())->easy_cleanup(h);
  }

  Result<HttpReply> get(const std::string& url) {
    const auto& lib = curl::library();
    if (!lib) return fail(lib.error().wrap(fmt::format("Get \"{}\"", url)));
    const curl::Library& curl = **lib;
    CURL* h = take(curl);
    if (!h) return fail(fmt::format("Get \"{}\": cannot make an HTTP client", url));
    BodySink sink;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl.slist_append(nullptr, "Accept: application/dns-json");
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // libcurl keeps a separate protocol list for redirects, so the limit above does not cover
    // them.
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which do not suit a process with several
    // threads.
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    // This option counts in seconds, unlike the two timeouts above; idle_timeout is already in
    // seconds, so its raw count fits.
    curl.easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // libcurl has its own bundle path and ignores OpenSSL's variables; honour them so a test
    // (or a user) can name the roots to trust.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl.easy_setopt(h, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl.easy_setopt(h, CURLOPT_CAPATH, d);

    const CURLcode rc = curl.easy_perform(h);
    long status = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The pooled handle outlives this call, but the header list is freed below and errbuf is on
    // this stack. Both pointers must be cleared before give_back, after which another thread may
    // take the handle at once.
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl.slist_free_all(headers);
    give_back(curl, h);

    // Tested before rc, because the abort in on_body also sets rc and would otherwise surface as a
    // plain write error.
    if (sink.too_large) return fail(fmt::format("Get \"{}\": response body too large", url));
    if (rc != CURLE_OK) {
      const char* why = errbuf[0] ? errbuf : curl.easy_strerror(rc);
      const ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::other;
      return fail(fmt::format("Get \"{}\": {}", url, why), kind);
    }
    return HttpReply{status, std::move(sink.body)};
  }

 private:
  // Takes the handle returned last, whose connection has been idle for the shortest time. Gives
  // null when a new handle cannot be made.
  CURL* take(const curl::Library& curl) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl.easy_init();
  }
  void give_back(const curl::Library& curl, CURL* h) {
    {
      std::lock_guard lock(mu_);
      // Bounds the idle handles, not the running requests: with max_idle at 10, twelve requests
      // ending together leave ten handles and clean up two.
      if (idle_.size() < options_.max_idle) {
        idle_.push_back(h);
        return;
      }
    }
    curl.easy_cleanup(h);
  }

  const Resolver::Options options_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

Resolver::Options Resolver::default_options() {
  Options o;
  for (std::string_view e : settings::kDohEndpoints) o.endpoints.emplace_back(e);
  return o;
}

// The client is built from options_, not from the moved-from parameter, which relies on options_
// being declared before client_.
Resolver::Resolver(Options options)
    : options_(std::move(options)), client_(std::make_shared<HttpClient>(options_)) {}

Resolver::~Resolver() = default;

asio::awaitable<Result<std::vector<std::string>>> Resolver::resolve_addr_all(
    std::string address) {
  // A bracketed IPv6 host without a port counts as an IP too, never as a name to look up.
  HostPortInfo hp = parse_host_port(address);
  std::vector<std::string> ips;
  if (hp.is_ip) {
    ips.push_back(std::move(hp.host));
  } else {
    auto r = co_await resolve_host(hp.host);
    if (!r) co_return fail(r.error());
    ips = sort_ips(std::move(*r));
  }
  if (hp.port.empty()) co_return ips;
  // Joining puts IPv6 texts in brackets: 2001:db8::1 with port 443 becomes [2001:db8::1]:443.
  for (auto& ip : ips) ip = net::join_host_port(ip, hp.port);
  co_return ips;
}

// Fails only when both queries fail, and then caches nothing, so the next call asks again.
asio::awaitable<Result<std::vector<std::string>>> Resolver::resolve_host(std::string host) {
  if (is_ip(host)) co_return std::vector<std::string>{host};
  if (auto cached = get_from_cache(host)) co_return std::move(*cached);

  auto v4 = co_await resolve(host, "A");
  if (!v4) {
    auto v6 = co_await resolve(host, "AAAA");
    if (!v6) {
      co_return fail(v4.error().wrap_as(fmt::format("failed to resolve {}: IPv4 error: {}, IPv6 error: {}",
                                                    host, v4.error(), v6.error())));
    }
    put_to_cache(host, *v6);
    co_return std::move(*v6);
  }
  auto v6 = co_await resolve(host, "AAAA");
  // A failed AAAA query is dropped once A has answers, and the IPv4-only list is cached like a
  // full one.
  if (v6) v4->insert(v4->end(), v6->begin(), v6->end());
  put_to_cache(host, *v4);
  co_return std::move(*v4);
}

asio::awaitable<Result<std::vector<std::string>>> Resolver::resolve(std::string host,
                                                                    std::string type) {
  if (options_.endpoints.empty()) co_return fail("no DNS-over-HTTPS endpoint configured");
  Result<HttpReply> reply = fail("no DNS-over-HTTPS endpoint configured");
  for (const auto& endpoint : options_.endpoints) {
    auto client = client_;
    // Named: GCC 12 destroys a temporary inside co_await twice.
    auto get = [client, url = query_url(endpoint, host, type)] { return client->get(url); };
    auto op = async::run_blocking(std::move(get));
    // An HTTP reply of whatever status ends the loop; only a failed transfer moves on. Each
    // attempt has its own time limit, so two endpoints at 5000 ms can take about 10 s, and the
    // last one's error is reported.
    reply = co_await std::move(op);
    if (reply) break;
  }
  if (!reply) co_return fail(reply.error());
  if (reply->status != 200)
    co_return fail(fmt::format("DoH query failed with status: {}", reply->status));
  auto parsed = parse_dns_response(reply->body);
  if (!parsed) co_return fail(parsed.error());
  co_return records_of(*parsed, host, type);
}

// Returns a copy, so the list stays valid after the lock is released. A stale entry stays in the
// map until put_to_cache replaces it.
std::optional<std::vector<std::string>> Resolver::get_from_cache(const std::string& host) const {
  std::shared_lock lock(cache_mu_);
  auto it = cache_.find(host);
  if (it == cache_.end()) return std::nullopt;
  if (options_.clock() - it->second.timestamp > options_.cache_ttl) return std::nullopt;
  return it->second.ips;
}

void Resolver::put_to_cache(const std::string& host, const std::vector<std::string>& ips) {
  const auto now = options_.clock();
  std::unique_lock lock(cache_mu_);
  cache_[host] = CacheEntry{ips, now};
}

}  // namespace zarvex::doh
