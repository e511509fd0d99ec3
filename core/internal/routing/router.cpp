/*
 * Decides whether a target host goes direct, through the proxy or is blocked, either from an
 * ordered rule list or from built-in domain and address tables. decide does no look-up itself:
 * when it needs an address it returns a Step without an action, and route or route_blocking
 * resolves the host and calls decide again with the answer. In that answer an empty outer optional
 * means not looked up yet, and an empty inner one means the look-up failed. Factories fill in the
 * router's state and the deciding methods are const. rules_ and rule_networks_ run in parallel,
 * index by index.
 */
#include "core/internal/routing/router.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <unordered_set>

#include <boost/asio/ip/address.hpp>

#include "core/pkg/async/runtime.hpp"

namespace zarvex::routing {

namespace ip = boost::asio::ip;

namespace {

// Two-label roots only: a look-up compares the last two labels of a name.
const std::unordered_set<std::string_view>& chinese_domains() {
  // Built once on first use, which the language makes thread-safe. The views point at string
  // literals, so they stay valid for the whole run.
  static const std::unordered_set<std::string_view> set = {
      "baidu.com",    "qq.com",        "weibo.com",    "taobao.com",    "tmall.com",
      "jd.com",       "alipay.com",    "alibaba.com",  "aliyun.com",    "alicdn.com",
      "163.com",      "126.com",       "sina.com",     "sohu.com",      "youku.com",
      "iqiyi.com",    "bilibili.com",  "douyin.com",   "toutiao.com",   "zhihu.com",
      "douban.com",   "xiaohongshu.com", "meituan.com", "dianping.com", "ctrip.com",
      "qunar.com",    "12306.cn",      "mi.com",       "xiaomi.com",    "huawei.com",
      "vivo.com",     "oppo.com",      "xinhuanet.com", "people.com",   "cctv.com",
      "chinadaily.com", "autohome.com", "bitauto.com", "icbc.com",      "ccb.com",
      "boc.cn",       "abchina.com",   "cmbchina.com", "netease.com",   "mihoyo.com",
      "tencent.com",  "xuetangx.com",  "icourse163.org", "chaoxing.com", "kuaishou.com",
      "pinduoduo.com", "weixin.com",   "sogou.com",
  };
  return set;
}

// Counterpart of the table above. Being in neither table is a third outcome: the name's address
// must then be looked up to class it.
const std::unordered_set<std::string_view>& foreign_domains() {
  static const std::unordered_set<std::string_view> set = {
      "google.com",   "youtube.com",   "gmail.com",    "googleapis.com", "gstatic.com",
      "bing.com",     "yahoo.com",     "duckduckgo.com", "outlook.com",  "proton.me",
      "facebook.com", "instagram.com", "twitter.com",  "x.com",         "linkedin.com",
      "reddit.com",   "tiktok.com",    "whatsapp.com", "telegram.org",  "t.me",
      "discord.com",  "signal.org",    "netflix.com",  "hulu.com",      "disneyplus.com",
      "spotify.com",  "soundcloud.com", "twitch.tv",   "vimeo.com",     "github.com",
      "gitlab.com",   "stackoverflow.com", "npmjs.com", "docker.com",   "nytimes.com",
      "bbc.com",      "cnn.com",       "reuters.com",  "theguardian.com", "wsj.com",
      "coursera.org", "edx.org",       "udemy.com",    "khanacademy.org", "amazonaws.com",
      "cloudflare.com", "azure.com",   "digitalocean.com", "amazon.com", "ebay.com",
      "etsy.com",     "paypal.com",    "stripe.com",   "wikipedia.org", "openai.com",
  };
  return set;
}

constexpr std::array<std::uint8_t, 43> kChineseFirstOctets = {
    1,   14,  27,  36,  39,  42,  49,  58,  59,  60,  61,  101, 103, 106, 110,
    111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125,
    180, 182, 183, 202, 203, 210, 211, 218, 219, 220, 221, 222, 223};

std::optional<ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // An address with a zone, such as fe80::1%2, is treated as not being an address at all.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return a;
}

// IPv4 for an IPv4 or IPv4-mapped address.
std::optional<ip::address_v4> as_v4(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

bool is_name(std::string_view host) {
  // Dotted IPv4 text also contains dots, so it has to be ruled out first. A single label such as
  // "localhost" is neither a name nor an address here.
  return !parse_ip(host) && host.find('.') != std::string_view::npos;
}

// The part before the one colon; a text with no colon or several (IPv6) is taken whole.
std::string host_of(const std::string& target) {
  auto first = target.find(':');
  // "example.com:443" has one colon and loses its port, while "fc00::1" has two and is kept whole,
  // since cutting at the first would destroy the address.
  if (first != std::string::npos && target.find(':', first + 1) == std::string::npos)
    return target.substr(0, first);
  return target;
}

bool chinese_ip(const ip::address& a) {
  auto v4 = as_v4(a);
  // IPv6 that is not IPv4-mapped has no first octet to compare, so it counts as not Chinese.
  if (!v4) return false;
  auto first = v4->to_bytes()[0];
  for (auto o : kChineseFirstOctets)
    if (o == first) return true;
  return false;
}

}  // namespace

// A parsed network for an "ip" rule. An IPv4 network uses the first four bytes and leaves the
// others zero. Host bits are kept as written, so contains must mask both sides before comparing.
struct Router::Network {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
  int prefix = 0;

  static std::optional<Network> parse(std::string_view cidr) {
    auto slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto addr = parse_ip(cidr.substr(0, slash));
    auto bits_text = cidr.substr(slash + 1);
    // At most three characters also bounds the number built below to 999, so the int cannot
    // overflow before the range check.
    if (!addr || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
    int bits = 0;
    for (char c : bits_text) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    Network n;
    // Written as dotted IPv4 (not IPv4-mapped text) means an IPv4 network.
    n.v4 = addr->is_v4();
    // Checked against the family's own width, which later keeps contains from reading past the
    // address bytes.
    if (bits > (n.v4 ? 32 : 128)) return std::nullopt;
    n.prefix = bits;
    if (n.v4) {
      auto b = addr->to_v4().to_bytes();
      std::copy(b.begin(), b.end(), n.bytes.begin());
    } else {
      n.bytes = addr->to_v6().to_bytes();
    }
    return n;
  }

  bool contains(const ip::address& a) const {
    std::array<std::uint8_t, 16> b{};
    // An IPv4 network also matches IPv4-mapped addresses, by their inner four bytes. The reverse
    // does not hold: a 4-byte address is not widened to be tried against an IPv6 network.
    if (v4) {
      auto four = as_v4(a);
      if (!four) return false;
      auto x = four->to_bytes();
      std::copy(x.begin(), x.end(), b.begin());
    } else {
      if (!a.is_v6()) return false;
      b = a.to_v6().to_bytes();
    }
    // Whole bytes are compared first, then the leftover bits. For /20 that is 2 bytes and 4 bits
    // with mask 0xF0. For /0 nothing is compared and any address of the right family matches.
    int full = prefix / 8, rest = prefix % 8;
    if (std::memcmp(b.data(), bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
    // Also needed for /128, where full is 16 and the index below would lie past the array.
    if (rest == 0) return true;
    std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (b[static_cast<std::size_t>(full)] & mask) == (bytes[static_cast<std::size_t>(full)] & mask);
  }
};

// Result of one pass of decide. lookup_host is filled only when action is empty.
struct Router::Step {
  std::optional<Action> action;  // none: a look-up of `lookup_host` is needed first
  std::string lookup_host;
};

// The returned function blocks its thread in getaddrinfo, so route hands it to run_blocking. It
// reports only the first address of the answer, as numeric text that parse_ip can read back.
Resolver system_resolver() {
  return [](const std::string& host) -> std::optional<std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    std::optional<std::string> out;
    // NI_NUMERICHOST formats the address without a reverse look-up. This must run before the list
    // is freed, because ai_addr points into it.
    if (::getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0)
      out = buf;
    ::freeaddrinfo(res);
    return out;
  };
}

bool is_chinese_ip(std::string_view address) {
  auto a = parse_ip(address);
  return a && chinese_ip(*a);
}

std::string_view root_of(std::string_view name) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos) return name;
  // With the dot at position 0, last - 1 would wrap round, so that case searches from 0 and the
  // next line returns the name unchanged.
  auto prev = name.rfind('.', last == 0 ? 0 : last - 1);
  if (last == 0 || prev == std::string_view::npos) return name;
  return name.substr(prev + 1);
}

bool is_chinese_domain(std::string_view root) { return chinese_domains().contains(root); }
bool is_foreign_domain(std::string_view root) { return foreign_domains().contains(root); }

Router::Router(logger::LoggerPtr log, Resolver resolve)
    : log_(std::move(log)), resolve_(std::move(resolve)) {}

// Builds a rule-driven router. Networks are parsed once here, so that decide need not parse them
// again for each target.
std::shared_ptr<Router> Router::new_router(std::vector<config::RouteRule> rules,
                                           logger::LoggerPtr log, Resolver resolve) {
  std::shared_ptr<Router> r(new Router(std::move(log), std::move(resolve)));
  r->rules_ = std::move(rules);
  for (const auto& rule : r->rules_) {
    if (rule.type != "ip") {
      // A rule with no network still takes a slot, because decide reads rule_networks_ with the
      // index of the rule.
      r->rule_networks_.emplace_back(std::nullopt);
      continue;
    }
    auto n = Network::parse(rule.match);
    if (!n) {
      r->log_->warn("无效的IP网络格式: {}", rule.match);
      // A malformed network does not fail the build: the rule keeps its place and matches nothing,
      // so later rules still apply.
      r->rule_networks_.emplace_back(std::nullopt);
      continue;
    }
    r->rule_networks_.emplace_back(std::make_shared<const Network>(*n));
  }
  return r;
}

// Takes both actions from the caller and does not set mode_, which unknown_action and the
// all_proxy shortcut look at.
std::shared_ptr<Router> Router::new_builtin_router(Action chinese_action, Action foreign_action,
                                                   logger::LoggerPtr log, Resolver resolve) {
  std::shared_ptr<Router> r(new Router(std::move(log), std::move(resolve)));
  r->builtin_ = true;
  r->chinese_action_ = chinese_action;
  r->foreign_action_ = foreign_action;
  r->log_->info("内置路由器已启用 - 中国: {}, 国外: {}", action_text(chinese_action),
                action_text(foreign_action));
  return r;
}

// Translates a mode name into the pair of actions. An unrecognised name is no error and behaves as
// foreign_direct.
std::shared_ptr<Router> Router::new_builtin_router_with_mode(std::string_view mode,
                                                             logger::LoggerPtr log,
                                                             Resolver resolve) {
  std::shared_ptr<Router> r(new Router(std::move(log), std::move(resolve)));
  r->builtin_ = true;
  std::string_view description;
  if (mode == "all_proxy") {
    r->mode_ = mode;
    // decide_builtin returns for all_proxy before it reads either action; they are set to agree
    // with the mode.
    r->chinese_action_ = Action::proxy;
    r->foreign_action_ = Action::proxy;
    description = "全部流量代理";
  } else if (mode == "china_proxy") {
    r->mode_ = mode;
    r->chinese_action_ = Action::proxy;
    r->foreign_action_ = Action::direct;
    description = "中国网站代理，国外网站直连";
  } else if (mode == "foreign_direct") {
    // Despite the name, this mode sends Chinese sites direct and foreign ones through the proxy.
    r->mode_ = mode;
    r->chinese_action_ = Action::direct;
    r->foreign_action_ = Action::proxy;
    description = "中国网站直连，国外网站代理";
  } else {
    // Stores the mode in effect, not the text passed in, so the log line below shows what really
    // applies.
    r->mode_ = "foreign_direct";
    r->chinese_action_ = Action::direct;
    r->foreign_action_ = Action::proxy;
    description = "默认模式: 中国直连，国外代理";
  }
  r->log_->info("内置路由模式已启用: {} - {}", r->mode_, description);
  return r;
}

// Used when neither the tables nor an address can class the target. It follows the foreign side of
// the mode: direct under china_proxy, otherwise proxy. foreign_action_ is not consulted.
Action Router::unknown_action() const {
  return mode_ == "china_proxy" ? Action::direct : Action::proxy;
}

Router::Step Router::decide_builtin(const std::string& target, const std::string& h,
                                    const std::optional<std::optional<std::string>>& resolved) const {
  // Comes before any classing, so this mode causes no look-ups.
  if (mode_ == "all_proxy") {
    log_->debug("全部代理模式: {} -> proxy", target);
    return {Action::proxy, {}};
  }
  if (is_name(h)) {
    auto root = root_of(h);
    if (is_chinese_domain(root)) {
      log_->debug("内置路由 [中国域名]: {} -> {}", h, action_text(chinese_action_));
      return {chinese_action_, {}};
    }
    if (is_foreign_domain(root)) {
      log_->debug("内置路由 [国外域名]: {} -> {}", h, action_text(foreign_action_));
      return {foreign_action_, {}};
    }
    // Ends the first pass. The second pass brings a filled outer optional, even after a failed
    // look-up, so this cannot ask twice.
    if (!resolved) return {std::nullopt, h};
    std::optional<ip::address> a;
    if (*resolved) a = parse_ip(**resolved);
    // Covers both a failed look-up and an answer that is not a readable address.
    if (!a) {
      auto action = unknown_action();
      log_->debug("内置路由 [域名解析失败]: {} -> {}", h, action_text(action));
      return {action, {}};
    }
    if (chinese_ip(*a)) {
      log_->debug("内置路由 [域名->中国IP]: {}({}) -> {}", h, **resolved,
                  action_text(chinese_action_));
      return {chinese_action_, {}};
    }
    log_->debug("内置路由 [域名->国外IP]: {}({}) -> {}", h, **resolved,
                action_text(foreign_action_));
    return {foreign_action_, {}};
  }
  if (auto a = parse_ip(h)) {
    if (chinese_ip(*a)) {
      log_->debug("内置路由 [中国IP]: {} -> {}", h, action_text(chinese_action_));
      return {chinese_action_, {}};
    }
    log_->debug("内置路由 [国外IP]: {} -> {}", h, action_text(foreign_action_));
    return {foreign_action_, {}};
  }
  // Reached by text that is no address and has no dot, such as "localhost" or an empty host. It
  // gets the fallback without a look-up.
  auto action = unknown_action();
  log_->debug("内置路由 [无效地址]: {} -> {}", h, action_text(action));
  return {action, {}};
}

// Walks the rules in order and the first match wins. A second pass starts again from the first
// rule; earlier rules give the same result because host and rules have not changed.
Router::Step Router::decide(const std::string& target,
                            const std::optional<std::optional<std::string>>& resolved) const {
  const std::string h = host_of(target);
  if (builtin_) return decide_builtin(target, h, resolved);

  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const auto& rule = rules_[i];
    bool matched = false;
    if (rule.type == "domain") {
      // "*.S" covers S and names ending in ".S", never a name that merely ends in S.
      if (h == rule.match) {
        matched = true;
      } else if (rule.match.starts_with("*.")) {
        std::string_view suffix = std::string_view(rule.match).substr(2);
        // For "*.qq.com" the suffix is "qq.com". "a.qq.com" has a dot at index 8 - 6 - 1 = 1 and
        // matches; "aqq.com" has "a" at index 0 and does not. The length test comes first so that
        // the index cannot wrap.
        matched = h == suffix || (h.size() > suffix.size() && h.ends_with(suffix) &&
                                  h[h.size() - suffix.size() - 1] == '.');
      }
    } else if (rule.type == "ip") {
      // Only a literal address can match here; a name is not resolved for an "ip" rule.
      auto a = parse_ip(h);
      matched = a && rule_networks_[i] && (*rule_networks_[i])->contains(*a);
    } else if (rule.type == "geoip" && (rule.match == "cn" || rule.match == "!cn")) {
      bool cn = rule.match == "cn";
      std::optional<ip::address> a;
      bool decided = false;
      if (is_name(h)) {
        auto root = root_of(h);
        bool in_cn = is_chinese_domain(root), in_foreign = is_foreign_domain(root);
        if (in_cn || in_foreign) {
          // A table hit settles the rule even when the result is no match: "baidu.com" under "!cn"
          // moves on to the next rule without a look-up.
          decided = true;
          matched = cn ? (in_cn && !in_foreign) : (in_foreign && !in_cn);
        }
      }
      if (!decided) {
        a = parse_ip(h);
        if (!a) {
          // Asks for a look-up only once a geoip rule is reached, so a match earlier in the list
          // costs none. Unlike the built-in path, a single label such as "localhost" is looked up
          // too.
          if (!resolved) return {std::nullopt, h};
          if (*resolved) a = parse_ip(**resolved);
          if (a) {
            log_->debug("域名 {} 解析为IP: {}", h, **resolved);
          } else {
            log_->debug("无法解析域名: {}", h);
          }
        }
        // Without an address, matched stays false for "cn" and "!cn" alike, so an unresolvable
        // host falls through to the later rules.
        if (a) matched = cn ? chinese_ip(*a) : !chinese_ip(*a);
      }
    }
    if (matched) {
      // Logs the action text as the rule wrote it; text that names no action is still returned as
      // proxy.
      log_->debug("路由匹配: {} -> {} (规则: {})", target, rule.action, rule.match);
      return {rule_action(rule.action), {}};
    }
  }
  log_->debug("路由默认: {} -> proxy", target);
  return {Action::proxy, {}};
}

// The target is taken by value so that the coroutine owns it across the wait. The router itself
// must outlive the call, since decide runs on it again afterwards.
boost::asio::awaitable<Action> Router::route(std::string target) const {
  auto step = decide(target, std::nullopt);
  if (step.action) co_return *step.action;
  // The job gets its own copies of the resolver and the host, so it does not depend on the router
  // or on this frame while it runs.
  auto resolve = resolve_;
  auto lookup = [resolve, host = step.lookup_host] { return resolve(host); };
  auto op = async::run_blocking(std::move(lookup));
  auto answer = co_await std::move(op);
  // The action can be read unchecked: decide leaves it empty only when the outer optional is
  // empty, and here it is filled.
  co_return *decide(target, std::optional<std::optional<std::string>>(answer)).action;
}

// Same two passes as route, but the look-up runs on the calling thread and holds it until the
// resolver returns.
Action Router::route_blocking(const std::string& target) const {
  auto step = decide(target, std::nullopt);
  if (step.action) return *step.action;
  auto answer = resolve_(step.lookup_host);
  // Wrapping the answer fills the outer optional even when the look-up found nothing, which tells
  // decide that it failed rather than that it is still to be done.
  return *decide(target, std::optional<std::optional<std::string>>(answer)).action;
}

}  // namespace zarvex::routing
