// Start-up, serving and shutdown of the control API.
#pragma once

namespace zarvex::app {

// Serves the control API on 127.0.0.1:port until SIGINT or SIGTERM; returns the exit code.
int run(int port);

}  // namespace zarvex::app
