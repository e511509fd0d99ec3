// Files that must never be seen half-written: written to a temporary file beside the target,
// flushed to the disk, then renamed over it (and the directory flushed), so a crash leaves
// either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/records/result.hpp"

namespace quorvane::platform {

// Creates the parent directories as needed (the innermost one mode 0700); the file gets `mode`. The error is the
// system's text.
records::Result<void> write_file_atomically(const std::string& path, std::string_view contents,
                                            mode_t mode = 0600);

// The whole file; none when it does not exist. The error is the system's text.
records::Result<std::optional<std::string>> read_whole_file(const std::string& path);

// A small file of our own under a folder that another program of the user's (or a careless
// hand) may have put something else into: opened without following a link and without waiting
// for a writer, and taken only when it is a regular file of at most `max_bytes`.
struct SmallFile {
  enum class Found { none, taken, refused };
  Found found = Found::none;
  std::string text;  // the contents when taken; why it was refused when refused
};
// The error is the system's text (a file that is there and cannot be read).
records::Result<SmallFile> read_small_regular_file(const std::string& path, std::size_t max_bytes);

}  // namespace quorvane::platform
