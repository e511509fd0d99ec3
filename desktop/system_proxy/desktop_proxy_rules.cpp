/*
 * Works out which GNOME or KDE settings turn the system proxy on or off, and how to put the user's
 * own back afterwards. It only computes lists of scope, key and text. settings_to_save takes a
 * snapshot before the switch, the encoder and decoder carry it through a JSON file, and
 * restore_values compares it with the present settings. switch_on_values is the common reference:
 * saving uses it to find keys that were unset, and restoring uses it to recognise what is still
 * ours, so a change there affects both.
 */
#include "desktop/system_proxy/desktop_proxy_rules.hpp"

#include <algorithm>
#include <charconv>

#include "desktop/records/json_text.hpp"
#include "desktop/system_proxy/tool_commands.hpp"

namespace quorvane::system_proxy {
namespace {

using records::fail;
using records::Json;

// Written to the file and compared on reading; raising it makes files saved earlier unreadable.
constexpr int kSavedFormat = 1;
constexpr std::size_t kMostSavedValues = 1000;

const std::string kHttpScope = std::string(kGnomeProxySchema) + ".http";
const std::string kHttpsScope = std::string(kGnomeProxySchema) + ".https";

// Returns the first match or null. The pointer leads into values and holds only while that list is
// alive and unchanged.
const SettingValue* find(const SettingValues& values, std::string_view scope, std::string_view key) {
  for (const auto& v : values) {
    if (v.scope == scope && v.key == key) return &v;
  }
  return nullptr;
}

// An absent setting reads as empty text, so it equals an expected empty value and differs from any
// other.
std::string current_of(const SettingValues& values, std::string_view scope, std::string_view key) {
  const SettingValue* v = find(values, scope, key);
  return v ? v->current : std::string();
}

// Fills value and current with the same text, since these are settings as they should stand once
// written.
SettingValue value(std::string_view scope, std::string_view key, std::string text) {
  return {std::string(scope), std::string(key), text, text};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text has to be a number from 1 to 65535. "80a" stops before the end, "65536" is out
  // of range and "0" is refused, each giving none.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

// KDE writes a manual proxy as "http://host port"; "host:port" is read too.
std::optional<ProxyAddress> kde_proxy_address(std::string_view text) {
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    text.remove_prefix(scheme + 3);
  }
  std::string_view host, port;
  if (const auto blank = text.find(' '); blank != std::string_view::npos) {
    host = text.substr(0, blank);
    port = text.substr(blank + 1);
    while (!port.empty() && port.front() == ' ') port.remove_prefix(1);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else {
    return std::nullopt;
  }
  while (!port.empty() && port.back() == '/') port.remove_suffix(1);
  const auto number = parse_port(port);
  if (host.empty() || !number) return std::nullopt;
  return ProxyAddress{std::string(host), *number};
}

// Must stay readable by kde_proxy_address, through which kde_names recognises our own proxy.
std::string kde_proxy_text(const ProxyAddress& proxy) {
  return "http://" + proxy.host + " " + std::to_string(proxy.port);
}

// Compares the GVariant text itself, quotes included, so the host must be in the single-quoted
// form that gvariant_string writes.
bool gnome_names(const SettingValues& current, std::string_view scope, const ProxyAddress& proxy) {
  return current_of(current, scope, "host") == gvariant_string(proxy.host) &&
         current_of(current, scope, "port") == std::to_string(proxy.port);
}

// Compares parsed addresses and not text, so either KDE spelling of the same proxy counts.
bool kde_names(const SettingValues& current, std::string_view key, const ProxyAddress& proxy) {
  const auto named = kde_proxy_address(current_of(current, kKdeProxyGroup, key));
  return named && *named == proxy;
}

std::optional<ProxyAddress> parse_proxy_address(std::string_view text) {
  // Uses the last colon, so colons within the host survive. A colon at 0 means an empty host and
  // is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return ProxyAddress{std::string(text.substr(0, colon)), *port};
}

}  // namespace

// These names go into the saved file and desktop_kind_from_name reads them back, so the two
// functions have to change together.
std::string_view desktop_kind_name(DesktopKind kind) {
  return kind == DesktopKind::kde ? "kde" : "gnome";
}

std::optional<DesktopKind> desktop_kind_from_name(std::string_view name) {
  if (name == "gnome") return DesktopKind::gnome;
  if (name == "kde") return DesktopKind::kde;
  return std::nullopt;
}

// Turns the semicolon-separated bypass list into entries for the desktops: plain names are copied
// and "a.b.*" patterns become networks with a prefix length.
std::vector<std::string> bypass_hosts() {
  std::vector<std::string> hosts;
  std::string_view list = PROXY_BYPASS_LIST;
  while (!list.empty()) {
    const auto semicolon = list.find(';');
    const std::string_view entry = list.substr(0, semicolon);
    list = semicolon == std::string_view::npos ? "" : list.substr(semicolon + 1);
    if (entry == "<local>") continue;  // dotless names: the desktops have no such entry
    if (!entry.ends_with(".*")) {
      hosts.emplace_back(entry);
      continue;
    }
    // "a.b.*": the network of the octets given.
    const std::string_view octets = entry.substr(0, entry.size() - 2);
    std::string network(octets);
    int given = 1;
    for (const char c : octets) given += c == '.';
    for (int i = given; i < 4; ++i) network += ".0";
    hosts.push_back(network + "/" + std::to_string(given * 8));
    if (octets == "127") hosts.emplace_back("::1");
  }
  return hosts;
}

// Lists what we write for this proxy, with the on switch (ProxyType or mode) last, so a caller
// writing in order has the addresses in place before the proxy takes effect. Restoring treats any
// key not listed here as untouched.
SettingValues switch_on_values(DesktopKind kind, const ProxyAddress& proxy) {
  const auto hosts = bypass_hosts();
  if (kind == DesktopKind::kde) {
    std::string no_proxy;
    for (const auto& h : hosts) no_proxy += (no_proxy.empty() ? "" : ",") + h;
    const std::string group(kKdeProxyGroup);
    return {value(group, "httpProxy", kde_proxy_text(proxy)),
            value(group, "httpsProxy", kde_proxy_text(proxy)),
            value(group, "ftpProxy", ""),
            value(group, "socksProxy", ""),
            value(group, "NoProxyFor", no_proxy),
            value(group, "ReversedException", "false"),
            value(group, "ProxyType", "1")};
  }
  std::string ignore = "[";
  // Builds GVariant array text such as ['localhost', '::1']. A size above 1 means an entry already
  // follows the bracket, so a separator is due.
  for (const auto& h : hosts) ignore += (ignore.size() > 1 ? ", " : "") + gvariant_string(h);
  ignore += "]";
  const std::string root(kGnomeProxySchema);
  const std::string host = gvariant_string(proxy.host);
  const std::string port = std::to_string(proxy.port);
  // A user's own FTP or SOCKS proxy would carry traffic past the tunnel; their credentials are
  // not for our proxy.
  return {value(kHttpScope, "host", host),
          value(kHttpScope, "port", port),
          value(kHttpScope, "use-authentication", "false"),
          value(kHttpsScope, "host", host),
          value(kHttpsScope, "port", port),
          value(root + ".ftp", "host", "''"),
          value(root + ".socks", "host", "''"),
          value(root, "ignore-hosts", ignore),
          value(root, "use-same-proxy", "true"),
          value(root, "mode", "'manual'")};
}

SettingValues switch_off_values(DesktopKind kind) {
  // Only the switch changes; the addresses stay in the settings but are not used while it is off.
  if (kind == DesktopKind::kde) return {value(kKdeProxyGroup, "ProxyType", "0")};
  return {value(kGnomeProxySchema, "mode", "'none'")};
}

// The switch must be on and at least one of the HTTP and HTTPS entries must name this proxy, so a
// user changing just one of them does not hide that we are still in use.
bool points_at(DesktopKind kind, const SettingValues& current, const ProxyAddress& proxy) {
  if (kind == DesktopKind::kde) {
    return current_of(current, kKdeProxyGroup, "ProxyType") == "1" &&
           (kde_names(current, "httpProxy", proxy) || kde_names(current, "httpsProxy", proxy));
  }
  return current_of(current, kGnomeProxySchema, "mode") == "'manual'" &&
         (gnome_names(current, kHttpScope, proxy) || gnome_names(current, kHttpsScope, proxy));
}

// Reports the HTTP entry only. server is filled independently of enabled, so an address can be
// shown for a proxy that is switched off.
ProxyState proxy_state(DesktopKind kind, const SettingValues& current) {
  ProxyState state;
  if (kind == DesktopKind::kde) {
    state.enabled = current_of(current, kKdeProxyGroup, "ProxyType") == "1";
    if (auto named = kde_proxy_address(current_of(current, kKdeProxyGroup, "httpProxy"))) {
      state.server = named->text();
    }
    return state;
  }
  state.enabled = current_of(current, kGnomeProxySchema, "mode") == "'manual'";
  const auto host = gvariant_string_value(current_of(current, kHttpScope, "host"));
  if (host && !host->empty()) state.server = *host + ":" + current_of(current, kHttpScope, "port");
  return state;
}

// Checked both when saving and when restoring, so the password is neither written to the file nor
// put back from one.
bool is_secret_key(std::string_view key) {
  return key == "authentication-password";
}

namespace {

bool is_switch_key(DesktopKind kind, const SettingValue& v) {
  return kind == DesktopKind::kde ? v.key == "ProxyType"
                                  : v.scope == kGnomeProxySchema && v.key == "mode";
}

// The keys that name one protocol's proxy: they stand or fall together, so a restore never pairs
// the user's host with our port.
std::vector<SettingValue> unit_of(DesktopKind kind, const SettingValue& v) {
  if (kind == DesktopKind::gnome && (v.scope == kHttpScope || v.scope == kHttpsScope) &&
      (v.key == "host" || v.key == "port")) {
    // Only scope and key of these entries are used by the caller, which looks up the texts itself.
    return {value(v.scope, "host", ""), value(v.scope, "port", "")};
  }
  return {v};
}

// Whether the setting names a proxy (any but ours) for the protocol `unit` stands for.
bool names_a_proxy(DesktopKind kind, const SettingValues& current, const SettingValue& unit) {
  // In KDE one key holds host and port, while in GNOME the host alone decides, since an empty host
  // there names no proxy.
  const std::string text =
      current_of(current, unit.scope, kind == DesktopKind::kde ? unit.key : "host");
  if (kind == DesktopKind::kde) return kde_proxy_address(text).has_value();
  const auto host = gvariant_string_value(text);
  return host && !host->empty();
}

}  // namespace

// Returns the saved settings to write back. A key qualifies only if we wrote it, it still holds
// our text and its saved value differs from the present one, so changes the user made while the
// proxy was on are kept.
SettingValues restore_values(const SavedDesktopSettings& saved, const SettingValues& current) {
  const DesktopKind kind = saved.kind;
  // Rebuilt from the proxy stored in the snapshot, as that is the address that was written then.
  const SettingValues written = switch_on_values(kind, saved.proxy);
  const auto holds_ours = [&](const SettingValue& key) {
    const SettingValue* ours = find(written, key.scope, key.key);
    return ours && current_of(current, key.scope, key.key) == ours->value;
  };
  const auto still_ours = [&](const SettingValue& w) {
    const auto unit = unit_of(kind, w);
    // If the user changed only the GNOME port from 7890 to 8080, the host still matches but the
    // pair does not, so neither is restored.
    return std::all_of(unit.begin(), unit.end(), holds_ours);
  };
  // A proxy the user named meanwhile keeps the switch on.
  bool users_proxy = false;
  for (const auto& w : written) {
    const bool names_protocol =
        kind == DesktopKind::kde
            ? w.key == "httpProxy" || w.key == "httpsProxy"
            : w.key == "host" && (w.scope == kHttpScope || w.scope == kHttpsScope);
    // A protocol entry that was merely emptied is no longer ours but names no proxy either, so it
    // does not keep the switch from being restored.
    if (names_protocol && !still_ours(w) && names_a_proxy(kind, current, w)) users_proxy = true;
  }
  SettingValues changes;
  for (const auto& s : saved.values) {
    if (is_secret_key(s.key)) continue;
    const SettingValue* w = find(written, s.scope, s.key);
    if (!w || !still_ours(*w) || (is_switch_key(kind, *w) && users_proxy)) continue;
    const SettingValue* now = find(current, s.scope, s.key);
    // Skips keys that need no write: the present value equals the saved one, or the key is absent
    // now and had no value then.
    if (now ? now->value == s.value : !s.value) continue;
    changes.push_back(s);
  }
  return changes;
}

// To be called before switching on, while current still holds the user's settings; afterwards the
// snapshot would contain our own values.
SavedDesktopSettings settings_to_save(DesktopKind kind, const ProxyAddress& proxy,
                                      const SettingValues& current) {
  SavedDesktopSettings saved{kind, proxy, {}};
  for (const auto& v : current) {
    if (is_secret_key(v.key)) continue;
    saved.values.push_back({v.scope, v.key, v.value, {}});
  }
  for (const auto& v : switch_on_values(kind, proxy)) {
    // Records with none the keys we are about to write that the user did not have. restore_values
    // walks only the saved list, so without these entries our values would stay behind.
    if (!find(current, v.scope, v.key)) saved.values.push_back({v.scope, v.key, std::nullopt, {}});
  }
  return saved;
}

std::string encode_saved_settings(const SavedDesktopSettings& saved) {
  Json values = Json::array();
  for (const auto& v : saved.values) {
    Json entry = Json::object();
    entry["key"] = v.key;
    entry["scope"] = v.scope;
    // Null stands for a key without a value and is kept apart from empty text, which is a value of
    // its own.
    entry["value"] = v.value ? Json(*v.value) : Json(nullptr);
    values.push_back(std::move(entry));
  }
  Json file = Json::object();
  file["desktop"] = desktop_kind_name(saved.kind);
  file["format"] = kSavedFormat;
  file["proxy"] = saved.proxy.text();
  file["values"] = std::move(values);
  return records::to_text(file) + "\n";
}

// Checks the file step by step and returns the first problem as an error; a partly filled record
// is never returned. Members it does not know are ignored.
records::Result<SavedDesktopSettings> decode_saved_settings(std::string_view text) {
  auto parsed = records::parse(text);
  if (!parsed) return fail("not JSON: " + parsed.error());
  const Json& file = *parsed;
  if (!file.is_object()) return fail("not an object");
  const auto format = file.find("format");
  // The type is tested before the comparison, so 1.0 or "1" is refused as well as another number.
  if (format == file.end() || !format->is_number_integer() || *format != kSavedFormat) {
    return fail("unknown format");
  }
  SavedDesktopSettings saved;
  const auto desktop = file.find("desktop");
  const auto kind = desktop != file.end() && desktop->is_string()
                        ? desktop_kind_from_name(desktop->get<std::string>())
                        : std::nullopt;
  if (!kind) return fail("unknown desktop");
  saved.kind = *kind;
  const auto proxy = file.find("proxy");
  const auto address = proxy != file.end() && proxy->is_string()
                           ? parse_proxy_address(proxy->get<std::string>())
                           : std::nullopt;
  if (!address) return fail("no proxy address");
  saved.proxy = *address;
  const auto values = file.find("values");
  // An empty list is refused too, since settings_to_save records at least the keys that switching
  // on writes.
  if (values == file.end() || !values->is_array() || values->empty() ||
      values->size() > kMostSavedValues) {
    return fail("no values");
  }
  for (const auto& entry : *values) {
    if (!entry.is_object()) return fail("a value is not an object");
    const auto scope = entry.find("scope");
    const auto key = entry.find("key");
    const auto data = entry.find("value");
    // The order matters: end and type are tested before get, which would throw on a value that is
    // not a string.
    if (scope == entry.end() || !scope->is_string() || scope->get<std::string>().empty() ||
        key == entry.end() || !key->is_string() || key->get<std::string>().empty() ||
        data == entry.end() || !(data->is_string() || data->is_null())) {
      return fail("a value lacks its scope, key or value");
    }
    // current is left empty because the file holds only the saved value; restoring takes present
    // texts from its own argument.
    saved.values.push_back({scope->get<std::string>(), key->get<std::string>(),
                            data->is_null() ? std::nullopt
                                            : std::optional<std::string>(data->get<std::string>()),
                            {}});
  }
  return saved;
}

// Quotes a text for GVariant, escaping quote and backslash so that the host cannot end the string
// early: it's becomes 'it\'s'.
std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Reverses gvariant_string and also accepts double quotes. '' gives empty text, while unquoted
// text or a lone quote gives none, so callers test both cases.
std::optional<std::string> gvariant_string_value(std::string_view text) {
  if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') ||
      text.back() != text.front()) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    // Drops the backslash and keeps the character after it, so 'a\'b' gives a'b. The bound keeps
    // the step from landing on the closing quote.
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

}  // namespace quorvane::system_proxy
