// The levelled line logger of a tunnel client. Each line carries the writer's own
// "YYYY/MM/DD HH:MM:SS " prefix, then "[YYYY-MM-DD HH:MM:SS] [LEVEL] message".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarvex::logger {

enum class Level { debug = 0, info = 1, warn = 2, error = 3, fatal = 4 };

std::string_view level_name(Level l);
// Upper-cases and compares exactly; anything else, the empty text included, is INFO.
Level parse_level(std::string_view text);

class Logger {
 public:
  // Receives one whole line, newline included.
  using Sink = std::function<void(std::string_view)>;

  // Writes to standard output.
  explicit Logger(std::string_view level_text);
  Logger(std::string_view level_text, Sink sink);

  Level level() const { return level_; }
  bool enabled(Level l) const { return l >= level_; }

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) {
    log(Level::debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) {
    log(Level::info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> f, Args&&... args) {
    log(Level::warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) {
    log(Level::error, f, std::forward<Args>(args)...);
  }

  template <typename... Args>
  void log(Level l, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(l)) return;
    write(l, fmt::format(f, std::forward<Args>(args)...));
  }

  // The line writer's own print: its date and time prefix and no level.
  void printf(std::string_view message);

 private:
  void write(Level l, std::string_view message);

  Level level_;
  Sink sink_;
};

using LoggerPtr = std::shared_ptr<Logger>;

}  // namespace zarvex::logger
