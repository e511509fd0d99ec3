/*
 * Reads and edits INI-style text as plain strings: text goes in, entries or a new text come out,
 * and nothing is kept between calls. Reading and editing share one walk: a line is first tried as
 * a header, which switches `inside` on or off, and only lines inside the wanted group count as its
 * entries. kconfig_group_entries unescapes the raw values it finds and kconfig_set escapes the one
 * it writes, so a value set through one reads back through the other. Lines that are neither
 * header nor entry are skipped on reading and copied through on editing.
 */
#include "desktop/platform/kconfig_file.hpp"

#include <cstdio>

#include "desktop/text/utf8.hpp"

namespace quorvane::platform {
namespace {

// KConfig trims only blanks and tabs around keys, values and headers.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The group a header line opens, or none when the line is not a header.
std::optional<std::string_view> header_of(std::string_view line) {
  line = trim_blanks(line);
  // The size is tested first because front() and back() need a non-empty view.
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  // Only the outer brackets go, so "[Proxy Settings][Sub]" gives "Proxy Settings][Sub".
  return line.substr(1, line.size() - 2);
}

// Both views point into the text being parsed, so an EntryLine must not outlive it. The value is
// still escaped.
struct EntryLine {
  std::string_view key, raw_value;
};

std::optional<EntryLine> entry_of(std::string_view line) {
  const std::string_view trimmed = trim_blanks(line);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == '[') return std::nullopt;
  // The first '=' divides the line, so a value may hold more of them: "a=b=c" is key "a" with
  // value "b=c".
  const auto eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = trim_blanks(trimmed.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return EntryLine{key, trim_blanks(trimmed.substr(eq + 1))};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<KConfigEntry> kconfig_group_entries(std::string_view text, std::string_view group) {
  std::vector<KConfigEntry> entries;
  bool inside = false;
  for (const auto line : text::split_lines(text)) {
    if (const auto header = header_of(line)) {
      // Any other header ends the group, and a second header of the same name opens it again, so
      // split groups are read as one.
      inside = *header == group;
      continue;
    }
    if (!inside) continue;
    const auto entry = entry_of(line);
    if (!entry) continue;
    std::string value = kconfig_unescape(entry->raw_value);
    bool replaced = false;
    // A linear search rather than a map keeps the entries in file order while a repeated key
    // overwrites its earlier value.
    for (auto& e : entries) {
      if (e.key == entry->key) {
        e.value = value;
        replaced = true;
      }
    }
    if (!replaced) entries.push_back({std::string(entry->key), std::move(value)});
  }
  return entries;
}

std::string kconfig_set(std::string_view text, std::string_view group, std::string_view key,
                        std::optional<std::string_view> value) {
  // Stays empty for a deletion; the places that add it check `value` first.
  const std::string line_for =
      value ? std::string(key) + "=" + kconfig_escape(*value) : std::string();
  std::vector<std::string> out;
  bool inside = false, group_seen = false, done = false;
  std::size_t insert_at = 0;  // after the group's last entry line
  for (const auto line : text::split_lines(text)) {
    if (const auto header = header_of(line)) {
      inside = *header == group;
      if (inside) {
        group_seen = true;
        // The header itself is pushed just below, so the +1 points past it. This is where the
        // entry goes when the group has none.
        insert_at = out.size() + 1;
      }
      out.emplace_back(line);
      continue;
    }
    if (inside) {
      if (const auto entry = entry_of(line); entry && entry->key == key) {
        if (value && !done) out.push_back(line_for);
        done = true;  // every copy of the key goes; the first is replaced in place
        // Points behind the replacement, or at the gap a deleted line left.
        insert_at = out.size();
        continue;
      }
      // Moves only for real entries, so blank lines and comments at the end of the group stay
      // below an added key.
      if (entry_of(line)) insert_at = out.size() + 1;
    }
    out.emplace_back(line);
  }
  if (value && !done) {
    if (group_seen) {
      // In the text "[G]", "a=1", "", "[H]", the entry a=1 leaves insert_at at 2, so a new key of
      // G goes in before the blank line.
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(insert_at), line_for);
    } else {
      // Parts the new group from earlier text, unless there is none or it already ends in a blank
      // line.
      if (!out.empty() && !out.back().empty()) out.emplace_back();
      out.push_back("[" + std::string(group) + "]");
      out.push_back(line_for);
    }
  }
  std::string result;
  for (const auto& l : out) {
    result += l;
    result += '\n';
  }
  return result;
}

std::string kconfig_escape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative and fall
    // under the control-byte test below.
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && (i == 0 || i + 1 == value.size())) {
      // Trimming on reading would eat a bare blank at either end. One escape per end is enough,
      // since it shields the blanks next to it: two leading blanks become "\s" and a blank.
      out += "\\s";
    } else if (c < 0x20 || c == 0x7f) {
      // Room for the backslash, the x, two digits and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string kconfig_unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char n = value[++i];
    switch (n) {
      case 's': out += ' '; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case 'x':
        // i stands on the x here, and the length is tested before the two digits are looked at.
        if (i + 2 < value.size() && hex_digit(value[i + 1]) >= 0 && hex_digit(value[i + 2]) >= 0) {
          out += static_cast<char>(hex_digit(value[i + 1]) * 16 + hex_digit(value[i + 2]));
          i += 2;
        } else {
          // Only the backslash and the x are written; whatever follows is handled by the next
          // rounds as ordinary text.
          out += "\\x";
        }
        break;
      default:  // "\;", "\," and anything unknown stay as written
        out += '\\';
        out += n;
    }
  }
  return out;
}

}  // namespace quorvane::platform
