// QuorvaneVPN: the desktop client's process entry.
#include <exception>
#include <iostream>

#include "desktop/app/shell.hpp"
#include "desktop/platform/process.hpp"

int main() {
  quorvane::platform::raise_open_file_limit();
  try {
    return quorvane::app::run();
  } catch (const std::exception& e) {
    // An exception that leaves run ends with 101, the code run itself returns when it cannot
    // start.
    std::cerr << e.what() << std::endl;
    return 101;
  }
}
