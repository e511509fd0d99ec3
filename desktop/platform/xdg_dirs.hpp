// The user's base directories as the XDG Base Directory rules name them: the variable when it
// holds an absolute path, else its default below HOME.
#pragma once

#include <string>

namespace quorvane::platform {

std::string xdg_config_home();  // $XDG_CONFIG_HOME, else ~/.config
std::string xdg_state_home();   // $XDG_STATE_HOME, else ~/.local/state

}  // namespace quorvane::platform
