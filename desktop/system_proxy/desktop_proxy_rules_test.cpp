// The Linux branch's rules: what points the desktop at us, whether it still does, what is saved
// and put back, and the saved file's format.
#include "desktop/system_proxy/desktop_proxy_rules.hpp"

#include <gtest/gtest.h>

namespace quorvane::system_proxy {
namespace {

// Checks the rules as plain functions from values to values, with no desktop, file or process
// involved. The data goes round in a circle: switch_on_values gives what is written, points_at and
// proxy_state judge a reading, settings_to_save captures the state before the switch, and
// restore_values turns that capture and the present reading into the writes that undo it. The
// saved-file tests send the capture through its JSON text and back. The tests share nothing but
// constants, so their order does not matter.
const ProxyAddress kOurs{"127.0.0.1", 8581};
// Owning copies of the string_view constants, because child scopes are built by appending, as in
// kRoot + ".http".
const std::string kRoot(kGnomeProxySchema);
const std::string kGroup(kKdeProxyGroup);

// The values as a setting reads them: the user's own where given, `current` the same.
SettingValues reading(std::vector<std::tuple<std::string, std::string, std::string>> entries) {
  SettingValues values;
  // One text fills both value and current, so a case gives the same answer whichever of the two
  // fields a rule looks at.
  for (auto& [scope, key, value] : entries) values.push_back({scope, key, value, value});
  return values;
}

TEST(DesktopProxyRules, BypassHostsFollowTheWindowsList) {
  std::vector<std::string> expected{"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8"};
  for (int i = 16; i <= 31; ++i) expected.push_back("172." + std::to_string(i) + ".0.0/16");
  expected.emplace_back("192.168.0.0/16");
  EXPECT_EQ(bypass_hosts(), expected);
}

TEST(DesktopProxyRules, SwitchOnValues) {
  const auto gnome = switch_on_values(DesktopKind::gnome, kOurs);
  ASSERT_EQ(gnome.back().key, "mode");  // the switch itself comes last
  EXPECT_EQ(gnome.back().value, "'manual'");
  // The values to write carry their text in current as well, so they can be passed straight to
  // points_at as if the desktop had been read after the switch.
  EXPECT_TRUE(points_at(DesktopKind::gnome, gnome, kOurs));
  EXPECT_FALSE(points_at(DesktopKind::gnome, gnome, {"127.0.0.1", 8582}));
  const auto ignore = std::find_if(gnome.begin(), gnome.end(),
                                   [](const SettingValue& v) { return v.key == "ignore-hosts"; });
  // Ends the test here if the key is missing, since the next line dereferences the iterator.
  ASSERT_NE(ignore, gnome.end());
  // The list is one GVariant array in text form, each host in single quotes. The start is enough
  // here, as the full list has its own test.
  EXPECT_TRUE(ignore->value->starts_with("['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', "));

  const auto kde = switch_on_values(DesktopKind::kde, kOurs);
  EXPECT_EQ(kde.front(), (SettingValue{kGroup, "httpProxy", "http://127.0.0.1 8581",
                                       "http://127.0.0.1 8581"}));
  EXPECT_EQ(kde.back().key, "ProxyType");
  EXPECT_TRUE(points_at(DesktopKind::kde, kde, kOurs));
  // Switching off writes one key and leaves hosts and ports where they are, which is why points_at
  // has to look at the switch and not at the addresses alone.
  EXPECT_EQ(switch_off_values(DesktopKind::kde),
            (SettingValues{{kGroup, "ProxyType", "0", "0"}}));
  EXPECT_EQ(switch_off_values(DesktopKind::gnome),
            (SettingValues{{kRoot, "mode", "'none'", "'none'"}}));
}

TEST(DesktopProxyRules, PointsAt) {
  const std::string http = kRoot + ".http", https = kRoot + ".https";
  struct Case {
    std::string title;
    DesktopKind kind;
    SettingValues current;
    bool ours;
  };
  const std::vector<Case> cases{
      {"gnome manual at ours", DesktopKind::gnome,
       reading({{kRoot, "mode", "'manual'"}, {http, "host", "'127.0.0.1'"}, {http, "port", "8581"}}),
       true},
      {"gnome https alone at ours", DesktopKind::gnome,
       reading({{kRoot, "mode", "'manual'"}, {http, "host", "'corp'"}, {http, "port", "8581"},
                {https, "host", "'127.0.0.1'"}, {https, "port", "8581"}}),
       true},
      {"gnome switched off", DesktopKind::gnome,
       reading({{kRoot, "mode", "'none'"}, {http, "host", "'127.0.0.1'"}, {http, "port", "8581"}}),
       false},
      {"gnome automatic", DesktopKind::gnome,
       reading({{kRoot, "mode", "'auto'"}, {http, "host", "'127.0.0.1'"}, {http, "port", "8581"}}),
       false},
      {"gnome another port", DesktopKind::gnome,
       reading({{kRoot, "mode", "'manual'"}, {http, "host", "'127.0.0.1'"}, {http, "port", "3128"}}),
       false},
      {"gnome the user's proxy", DesktopKind::gnome,
       reading({{kRoot, "mode", "'manual'"}, {http, "host", "'proxy.corp'"}, {http, "port", "8581"}}),
       false},
      {"gnome nothing read", DesktopKind::gnome, {}, false},
      {"kde manual at ours", DesktopKind::kde,
       reading({{kGroup, "ProxyType", "1"}, {kGroup, "httpProxy", "http://127.0.0.1 8581"}}), true},
      {"kde host:port form", DesktopKind::kde,
       reading({{kGroup, "ProxyType", "1"}, {kGroup, "httpsProxy", "127.0.0.1:8581"}}), true},
      {"kde off", DesktopKind::kde,
       reading({{kGroup, "ProxyType", "0"}, {kGroup, "httpProxy", "http://127.0.0.1 8581"}}), false},
      {"kde the user's proxy", DesktopKind::kde,
       reading({{kGroup, "ProxyType", "1"}, {kGroup, "httpProxy", "http://127.0.0.10 8581"}}),
       false},
      {"kde a broken value", DesktopKind::kde,
       reading({{kGroup, "ProxyType", "1"}, {kGroup, "httpProxy", "http://127.0.0.1 85x1"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(points_at(c.kind, c.current, kOurs), c.ours) << c.title;
}

TEST(DesktopProxyRules, StateForTheStatusText) {
  const std::string http = kRoot + ".http";
  auto gnome = proxy_state(DesktopKind::gnome, reading({{kRoot, "mode", "'manual'"},
                                                       {http, "host", "'proxy.corp'"},
                                                       {http, "port", "3128"}}));
  EXPECT_TRUE(gnome.enabled);
  // The GVariant quotes are taken off the host and the port is joined with a colon: 'proxy.corp'
  // and 3128 give proxy.corp:3128.
  EXPECT_EQ(gnome.server, "proxy.corp:3128");
  auto off = proxy_state(DesktopKind::gnome, reading({{kRoot, "mode", "'none'"},
                                                     {http, "host", "''"}}));
  EXPECT_FALSE(off.enabled);
  // An empty host names no proxy, so the server is none and not an empty string or a lone colon.
  EXPECT_EQ(off.server, std::nullopt);
  auto kde = proxy_state(DesktopKind::kde, reading({{kGroup, "ProxyType", "1"},
                                                   {kGroup, "httpProxy", "http://h 1"}}));
  EXPECT_TRUE(kde.enabled);
  EXPECT_EQ(kde.server, "h:1");
}

TEST(DesktopProxyRules, WhatIsSavedAndPutBack) {
  const std::string http = kRoot + ".http";
  // Four kinds of key: the switch, a key at its default that the switch-on does not write, a key
  // it will overwrite, and a secret.
  SettingValues current{
      {kRoot, "mode", "'manual'", "'manual'"},
      {kRoot, "autoconfig-url", std::nullopt, "''"},
      {http, "host", "'proxy.corp'", "'proxy.corp'"},
      {http, "authentication-password", "'secret'", "'secret'"},
  };
  const auto saved = settings_to_save(DesktopKind::gnome, kOurs, current);
  EXPECT_EQ(saved.kind, DesktopKind::gnome);
  EXPECT_EQ(saved.proxy, kOurs);
  for (const auto& v : saved.values) {
    EXPECT_NE(v.key, "authentication-password");
    // The current text is dropped on saving, since a restore needs only the user's own value.
    EXPECT_TRUE(v.current.empty());
  }
  // Keys the switch-on writes that the setting lacks are kept as none, so a restore removes them.
  EXPECT_EQ(saved.values[1], (SettingValue{kRoot, "autoconfig-url", std::nullopt, ""}));
  // Three of the four keys read are kept, the password being left out. Of the keys the switch-on
  // writes, mode and the http host are already among those three, so the rest, its size less 2,
  // are added as none.
  EXPECT_EQ(saved.values.size(), 3 + switch_on_values(DesktopKind::gnome, kOurs).size() - 2);

  // Only keys the switch-on wrote that still hold ours, and only where the saved value differs:
  // autoconfig-url was never ours (the user set it meanwhile), the mode reads as saved already.
  SettingValues now{{kRoot, "autoconfig-url", "'http://pac'", "'http://pac'"}};
  // Builds the reading after a switch-on: each key we write holds our text, next to the
  // autoconfig-url the user has set in the meantime.
  for (const auto& v : switch_on_values(DesktopKind::gnome, kOurs)) {
    now.push_back({v.scope, v.key, v.value, *v.value});
  }
  const auto back = restore_values(saved, now);
  // All the keys we wrote go back except mode, which was 'manual' before and is 'manual' now, so
  // there is nothing to write for it.
  ASSERT_EQ(back.size(), switch_on_values(DesktopKind::gnome, kOurs).size() - 1);
  // The result follows the saved order: mode and autoconfig-url come first there but are skipped,
  // which leaves the http host in front.
  EXPECT_EQ(back[0], (SettingValue{http, "host", "'proxy.corp'", ""}));
  for (const auto& v : back) {
    EXPECT_NE(v.key, "autoconfig-url");
    EXPECT_NE(v.key, "mode");
  }

  // KDE: the user's own http proxy keeps the switch on; the bypass list we wrote goes back.
  const SavedDesktopSettings kde_saved{DesktopKind::kde,
                                       kOurs,
                                       {{kGroup, "httpProxy", std::nullopt, ""},
                                        {kGroup, "NoProxyFor", "*.corp", ""},
                                        {kGroup, "ProxyType", "0", ""}}};
  SettingValues kde_now;
  for (const auto& v : switch_on_values(DesktopKind::kde, kOurs)) {
    kde_now.push_back({v.scope, v.key, v.value, *v.value});
  }
  // Nothing has changed since the switch-on, so all three saved keys go back, httpProxy as none,
  // which removes the entry.
  EXPECT_EQ(restore_values(kde_saved, kde_now),
            (SettingValues{{kGroup, "httpProxy", std::nullopt, ""},
                           {kGroup, "NoProxyFor", "*.corp", ""},
                           {kGroup, "ProxyType", "0", ""}}));
  // Index 0 is httpProxy, the first value of KDE's switch-on. It now names a proxy of the user's
  // own.
  kde_now[0].value = kde_now[0].current = "http://mine.example 3128";
  // httpProxy no longer holds our text and stays. ProxyType still does, but putting back 0 would
  // turn the user's new proxy off, so it stays as well, and only the bypass list is restored.
  EXPECT_EQ(restore_values(kde_saved, kde_now),
            (SettingValues{{kGroup, "NoProxyFor", "*.corp", ""}}));
}

TEST(DesktopProxyRules, SavedFileRoundTrip) {
  // The text mixes a backslash, quotes and a non-ASCII character, and the second key has no value,
  // to cover what JSON has to escape or tell apart.
  SavedDesktopSettings saved{DesktopKind::kde, kOurs,
                             {{kGroup, "NoProxyFor", "a,\\;b \"q\" 中", ""},
                              {kGroup, "ftpProxy", std::nullopt, ""}}};
  const std::string text = encode_saved_settings(saved);
  // Pins the exact bytes: keys in alphabetical order, UTF-8 left unescaped, a missing value as
  // null and a line feed at the end.
  EXPECT_EQ(text,
            "{\"desktop\":\"kde\",\"format\":1,\"proxy\":\"127.0.0.1:8581\",\"values\":["
            "{\"key\":\"NoProxyFor\",\"scope\":\"Proxy Settings\",\"value\":\"a,\\\\;b \\\"q\\\" 中\"},"
            "{\"key\":\"ftpProxy\",\"scope\":\"Proxy Settings\",\"value\":null}]}\n");
  EXPECT_EQ(decode_saved_settings(text).value(), saved);
  // Only one key is read, so the capture consists mostly of keys saved as none, and these must
  // come back as none and not as empty strings.
  auto gnome = settings_to_save(DesktopKind::gnome, kOurs,
                                reading({{kRoot, "ignore-hosts", "['localhost', '*.corp']"}}));
  EXPECT_EQ(decode_saved_settings(encode_saved_settings(gnome)).value(), gnome);
}

TEST(DesktopProxyRules, DamagedSavedFilesAreRefused) {
  const std::string good = encode_saved_settings(
      {DesktopKind::gnome, kOurs, {{kRoot, "mode", "'none'", ""}, {kRoot, "x", std::nullopt, ""}}});
  // Every half-written file (each cut short of its end, the final line feed aside) is refused.
  for (std::size_t length = 0; length + 1 < good.size(); ++length) {
    EXPECT_FALSE(decode_saved_settings(good.substr(0, length))) << length;
  }
  // The JSON objects keep the same shape and break one rule each, so that no second error can be
  // the cause of the refusal. Port 0 is no usable port, and an empty values list is refused
  // although it is well-formed.
  const std::vector<std::pair<std::string, std::string>> altered{
      {"not JSON", "\x00\x01garbage"},
      {"an array", "[]"},
      {"another format", R"({"desktop":"gnome","format":2,"proxy":"127.0.0.1:8581","values":[{"key":"mode","scope":"s","value":null}]})"},
      {"unknown desktop", R"({"desktop":"xfce","format":1,"proxy":"127.0.0.1:8581","values":[{"key":"mode","scope":"s","value":null}]})"},
      {"bad proxy port", R"({"desktop":"gnome","format":1,"proxy":"127.0.0.1:0","values":[{"key":"mode","scope":"s","value":null}]})"},
      {"no values", R"({"desktop":"gnome","format":1,"proxy":"127.0.0.1:8581","values":[]})"},
      {"a value of the wrong kind", R"({"desktop":"gnome","format":1,"proxy":"127.0.0.1:8581","values":[{"key":"mode","scope":"s","value":1}]})"},
      {"a value without its key", R"({"desktop":"gnome","format":1,"proxy":"127.0.0.1:8581","values":[{"scope":"s","value":"x"}]})"},
      {"an empty scope", R"({"desktop":"gnome","format":1,"proxy":"127.0.0.1:8581","values":[{"key":"k","scope":"","value":"x"}]})"},
  };
  for (const auto& [title, text] : altered) EXPECT_FALSE(decode_saved_settings(text)) << title;
}

TEST(DesktopProxyRules, GVariantStrings) {
  // Both the quote and the backslash get a backslash in front: it's a\b becomes 'it\'s a\\b'. The
  // next line takes the same text back.
  EXPECT_EQ(gvariant_string("it's a\\b"), "'it\\'s a\\\\b'");
  EXPECT_EQ(gvariant_string_value("'it\\'s a\\\\b'"), "it's a\\b");
  // GVariant text may also use double quotes, which GLib prints when the string contains a single
  // quote, so the reader takes both.
  EXPECT_EQ(gvariant_string_value("\"dq\""), "dq");
  EXPECT_EQ(gvariant_string_value("''"), "");
  // A number is a valid GVariant but not a string, and a lone quote is never closed; both give
  // none, while '' above gives an empty string.
  EXPECT_EQ(gvariant_string_value("8581"), std::nullopt);
  EXPECT_EQ(gvariant_string_value("'"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::system_proxy
