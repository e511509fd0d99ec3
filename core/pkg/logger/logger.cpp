/*
 * Formats each message as a time-stamped line and hands it to a sink, standard output by default.
 * write() adds level and time, then goes through printf(), which ends the line and calls the sink.
 */
#include "core/pkg/logger/logger.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <ctime>

namespace zarvex::logger {

namespace {

// Indexed by the numeric value of Level, so the order must match the enum.
constexpr std::array<std::string_view, 5> kNames = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// One write(2) per line keeps lines whole when several threads log at once.
void write_stdout(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    // On an error the rest of the line is dropped; logging never reports failure.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::tm local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Fills the caller's own tm, so threads share no buffer.
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string_view level_name(Level l) { return kNames[static_cast<int>(l)]; }

// Ignores case but not spaces: "warn" matches, unknown text gives info.
Level parse_level(std::string_view text) {
  std::string upper(text);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (upper == kNames[i]) return static_cast<Level>(i);
  return Level::info;
}

Logger::Logger(std::string_view level_text) : Logger(level_text, write_stdout) {}

Logger::Logger(std::string_view level_text, Sink sink)
    : level_(parse_level(level_text)), sink_(std::move(sink)) {}

void Logger::printf(std::string_view message) {
  auto tm = local_now();
  auto line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  sink_(line);
}

// Does no level check itself. The line carries two stamps, as printf() adds its own in front.
void Logger::write(Level l, std::string_view message) {
  auto tm = local_now();
  printf(fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}] [{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     level_name(l), message));
}

}  // namespace zarvex::logger
