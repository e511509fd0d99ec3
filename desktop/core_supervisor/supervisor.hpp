// The proxy-core supervisor: the core as our child process and the client of its control API,
// on which the tunnel and speed-test commands are built. Every operation here blocks (HTTP
// requests, child processes, pauses): run it on the blocking pool, never on an I/O thread or
// the GTK thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <unistd.h>

#include "desktop/core_supervisor/core_process.hpp"
#include "desktop/platform/process.hpp"
#include "desktop/platform/resources.hpp"
#include "desktop/records/records.hpp"
#include "desktop/settings.hpp"

namespace quorvane::core_supervisor {

using records::Json;
template <typename T>
using Result = records::Result<T>;  // the error is an error value (see error_json)

inline constexpr std::uint16_t CORE_API_PORT = settings::kCoreApiPort;

// The compact JSON text {"code":..,"message":..} that every tunnel operation fails with.
std::string error_json(std::string_view code, std::string_view message);

// Where the core program may sit among the application's resources.
using platform::AppHandle;

// Where the supervisor finds and how it runs the core. Tests give their own port and program,
// so their restarts never touch another run's core.
struct CoreOptions {
  std::uint16_t api_port = CORE_API_PORT;
  // The core's program, an absolute path. Empty: the one among the application's resources,
  // else "zarvex-client" beside our own executable, else the build's (QV_CORE_PROGRAM).
  // Never looked for in the working directory.
  std::string program;
  // The pauses of a restart: port waits, after kills, between health polls.
  std::chrono::milliseconds port_wait{500};
  std::chrono::milliseconds kill_pause{1000};
  std::chrono::milliseconds health_poll{200};
  // The user the core must run as: a request with a body (a start configuration, speed tests)
  // carries the user's tokens and goes only to a core of this user. Tests name another.
  uid_t core_user = ::geteuid();
  // Where the core this supervisor starts is recorded (its id and start time) for the next
  // restart, of this run or a later one of this user: a stale core is only the one recorded
  // here, never another process that runs the same program. Empty: nothing is recorded, and no
  // stale core is ended (the held child still is). The process's supervisor uses
  // $XDG_STATE_HOME/quorvane/core-process.
  std::string core_record;
};

enum class HttpMethod { get, post };

class Supervisor {
 public:
  explicit Supervisor(CoreOptions options = {});

  const CoreOptions& options() const { return options_; }
  // "http://127.0.0.1:<port>".
  const std::string& core_api_base() const { return core_api_base_; }

  std::optional<std::string> current_connection_id() const;
  void set_connection_id(std::optional<std::string> id);

  // One control-API request: the reply body as JSON whatever its HTTP status, or the error
  // value with `code` ("request failed: ..", "response parse failed: .."). The whole exchange
  // within `timeout` (zero: none). A body is sent only once the listening end of the
  // connection is seen to belong to `core_user`.
  Result<Json> request_core_api(HttpMethod method, std::string_view path, std::string_view code,
                                std::chrono::seconds timeout,
                                const std::optional<Json>& body = std::nullopt);
  Result<void> check_core_health();
  // True only when the core reports a running tunnel client; every failure is false.
  bool get_core_status();
  // Stops the core's tunnel client; a core that does not answer counts as stopped.
  Result<void> stop_core_client();
  // Ends every older core, frees the API port, starts a new core and waits for its health.
  Result<void> start_core_api(const AppHandle* app);
  // Starts the core only when its health check fails, and never while a tunnel of ours runs on
  // it (a connection id is held): a slow answer must not end the user's tunnel.
  Result<void> ensure_core_api(const AppHandle* app);
  // The core's program path (absolute), or a plain error text.
  records::Result<std::string> find_core_executable(const AppHandle* app) const;
  // Ends the stale core: the one core_record names, if that very process (same id and start
  // time) still runs as our user one of the programs find_core_executable may give.
  void kill_leftover_cores(const AppHandle* app = nullptr);

  // The core child this supervisor started and holds, as a watchdog watches it: its number
  // (new for every start), its id and a handle of its own.
  struct HeldCore {
    std::uint64_t serial = 0;
    pid_t pid = -1;
    platform::UniqueFd handle;
  };
  std::optional<HeldCore> held_core() const;
  // Ends and reaps the held child if it is still the one numbered `serial` (a later start
  // replaces it, and that one is left alone).
  void end_core_process(std::uint64_t serial);

 private:
  Result<void> start_core_locked(const AppHandle* app);

  CoreOptions options_;
  std::string core_api_base_;
  // Restarts one at a time, whoever asks (a connect, a speed test's ensure).
  std::mutex restart_mutex_;
  mutable std::mutex core_process_mutex_;
  std::optional<CoreChild> core_process_;
  std::uint64_t core_serial_ = 0;
  mutable std::mutex connection_id_mutex_;
  std::optional<std::string> connection_id_;
};

// The one supervisor of the process, made on first use.
Supervisor& supervisor_global();
// Test builds: the options supervisor_global() is made with; only before its first use.
void set_supervisor_global_options(CoreOptions options);

// True when 127.0.0.1:port cannot be bound.
bool is_port_in_use(std::uint16_t port);

// A URL from a base and a path with exactly one "/" between them.
std::string join_url(std::string_view base, std::string_view path);

}  // namespace quorvane::core_supervisor
