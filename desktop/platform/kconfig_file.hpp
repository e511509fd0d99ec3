// KDE's configuration files (KConfig's INI dialect: "[Group]" headers, "key=value" lines,
// backslash escapes in values), read and edited as text. Pure functions: the KDE proxy setting
// reads kioslaverc through them and the kwriteconfig stand-in edits it with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

struct KConfigEntry {
  std::string key;    // as written, options such as "[$e]" included
  std::string value;  // unescaped
  bool operator==(const KConfigEntry&) const = default;
};

// The entries of `group` (the text between the brackets of its header), in file order; a key
// that appears twice keeps its last value, at its first place.
std::vector<KConfigEntry> kconfig_group_entries(std::string_view text, std::string_view group);

// `text` with `key` of `group` set to `value` (escaped), or removed when `value` is none. Other
// lines stay as they are; a missing group is added at the end.
std::string kconfig_set(std::string_view text, std::string_view group, std::string_view key,
                        std::optional<std::string_view> value);

// KConfig's value escapes: "\\", "\n", "\t", "\r", "\s" for a blank at either end, "\xHH" for
// other control bytes. Unescaping keeps "\;" and "\," (list separators) as they are.
std::string kconfig_escape(std::string_view value);
std::string kconfig_unescape(std::string_view value);

}  // namespace quorvane::platform
