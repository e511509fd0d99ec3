// The user's own folders by the XDG base directory rules, and keeping the files this process
// makes private to its user.
#pragma once

#include <sys/types.h>

#include <string>

#include "desktop/records/result.hpp"

namespace quorvane::platform {

// $XDG_DATA_HOME, else ~/.local/share; $XDG_CACHE_HOME, else ~/.cache. A relative setting is
// ignored, as the rules ask.
std::string xdg_data_home();
std::string xdg_cache_home();

// `base`/quorvane, made with its missing parents, mode 0700 (and put back to 0700 when it was
// opened up); the error is the system's text.
records::Result<std::string> private_directory(const std::string& base);

// From now on every file and folder this process (and the helper processes it starts, such as
// the web view's) makes is its user's alone: the umask becomes 077. Programs started for the
// user (a browser) get back the mask the process had before.
void keep_new_files_private();
// The mask the process had before keep_new_files_private (the current one if never called).
mode_t user_file_mask();

}  // namespace quorvane::platform
