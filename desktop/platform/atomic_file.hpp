// Files that must never be seen half-written: written to a temporary file beside the target,
// flushed to the disk, then renamed over it (and the directory flushed), so a crash leaves
// either the old file or the new one.
#pragma once

#include <sys/types.h>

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

}  // namespace quorvane::platform
