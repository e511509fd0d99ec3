// QuorvaneVPN: the desktop client's process entry.
#include <exception>
#include <iostream>

#include "desktop/app/shell.hpp"

int main() {
  try {
    return quorvane::app::run();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 101;
  }
}
