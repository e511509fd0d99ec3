/*
 * Runs the core as a child process and talks to its HTTP control API on 127.0.0.1. A restart ends
 * the core an earlier run recorded and the child held here, waits for the port, spawns the
 * program, records it and polls its health until it answers or the polls run out. Requests pass
 * through call_api, whose reply text is then parsed, and most failures come back as the JSON text
 * of error_json. Restarts hold restart_mutex_ throughout but core_process_mutex_ only briefly, so
 * held_core and end_core_process still work while a new core is being polled.
 */
#include "desktop/core_supervisor/supervisor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "core/pkg/net/peer_owner.hpp"
#include "desktop/http/client.hpp"
#include "desktop/platform/atomic_file.hpp"
#include "desktop/platform/process.hpp"
#include "desktop/platform/xdg.hpp"

namespace quorvane::core_supervisor {
namespace {

using records::fail;

constexpr std::string_view kResourceProgram = "resources/bin/zarvex-client-windows.exe";
// The core as this build installs it: beside our own executable.
constexpr std::string_view kBesideProgram = "zarvex-client";
constexpr std::string_view kNotFound =
    "找不到Windows (zarvex-client-windows.exe)平台的zarvex客户端程序";
// The limits add up within one call: get_core_status asks for health first, so it can block for
// about 2 + 2 seconds, and stop_core_client for about 2 + 5.
constexpr std::chrono::seconds kHealthTimeout{2};
constexpr std::chrono::seconds kStatusTimeout{2};
constexpr std::chrono::seconds kStopTimeout{5};
constexpr int kPortWaits = 10;
// With the default 200 ms pause, a core that accepts connections but never replies can hold a
// start for about 30 × (2 + 0.2) = 66 seconds.
constexpr int kHealthPolls = 30;

void log_line(std::string_view line) {
  std::cout << line << '\n' << std::flush;
}

// Takes address literals only: inet_pton gives 1 for a well-formed address, so a host name or an
// empty string ends as nullopt. The port is cut to 16 bits and must already be in range.
std::optional<zarvex::net::TcpEndpoint> endpoint_of(const std::string& ip, int port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &v4.sin_addr) == 1) {
    return zarvex::net::TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) == 1) {
    return zarvex::net::TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  }
  return std::nullopt;
}

// Whoever holds the port when the request is made is asked of the kernel for this very
// connection: the owner of its listening end (the socket whose ends are ours reversed).
std::optional<std::string> refuse_unless_owned_by(uid_t user, const http::ConnectionEnds& ends) {
  const auto server = endpoint_of(ends.remote_ip, ends.remote_port);
  const auto ours = endpoint_of(ends.local_ip, ends.local_port);
  if (!server || !ours) return "the connection's ends cannot be read; nothing was sent";
  // The server's end goes first and ours second. Swapped, the question would be about our own
  // client socket, which by default belongs to the very user expected here.
  const auto owner = zarvex::net::tcp_socket_owner(*server, *ours);
  // An unknown owner refuses the request too: it goes out only on a positive match.
  if (!owner) return server->text() + " has no owner the system can name; nothing was sent";
  if (*owner != user) {
    return server->text() + " belongs to another user's program (uid " + std::to_string(*owner) +
           "); nothing was sent to it";
  }
  return std::nullopt;
}

// One request straight to the loopback API (never through a proxy), the whole exchange within
// the time-out (none for zero): the body text, or the HTTP client's error text. With a body,
// only to a core of `owner`.
records::Result<std::string> call_api(HttpMethod method, const std::string& url,
                                      std::chrono::seconds timeout,
                                      const std::optional<std::string>& body,
                                      std::optional<uid_t> owner = std::nullopt) {
  http::Client client;
  client.use_proxy_environment = false;
  // A time-out past what libcurl takes (milliseconds in an int) is as good as none.
  constexpr std::chrono::seconds kLongest{INT_MAX / 1000};
  // Zero or less leaves the client's time-out untouched. The cap of 2147483 seconds is 2147483000
  // ms, just under INT_MAX (2147483647).
  if (timeout > std::chrono::seconds::zero()) client.timeout = std::min(timeout, kLongest);
  http::Request request;
  request.url = url;
  if (method == HttpMethod::post) {
    request.method = "POST";
    request.body = body.value_or("");
    // A POST without a body, such as the stop request, is sent empty and claims no content type.
    if (body) request.headers.emplace_back("Content-Type", "application/json");
  }
  if (owner) {
    request.check_connection = [user = *owner](const http::ConnectionEnds& ends) {
      return refuse_unless_owned_by(user, ends);
    };
  }
  auto reply = http::perform(client, request);
  // Only a failed exchange is an error at this level. A 409 or 500 still returns its body, and the
  // callers judge that by its content.
  if (reply.failure != http::Failure::none) return fail(std::move(reply.description));
  return std::move(reply.body);
}

// Indent -1 keeps the text on one line, and non-ASCII characters stay as they are. Invalid UTF-8
// is replaced instead of throwing, so a stray byte in an error text cannot turn a reported failure
// into an exception.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Only an absolute path names a program: nothing is looked up in the working directory.
bool is_program(const std::string& path) {
  // With an error code passed in, a missing or unreachable path is simply false and does not
  // throw. The execute bit is not part of the test.
  std::error_code ec;
  return !path.empty() && path.front() == '/' && std::filesystem::is_regular_file(path, ec);
}

// Where the core may be, first choice first (see CoreOptions::program).
std::vector<std::string> core_candidates(const CoreOptions& options, const AppHandle* app) {
  std::vector<std::string> candidates;
  if (!options.program.empty()) candidates.push_back(options.program);
  if (app && *app) {
    if (auto resolved = (*app)(kResourceProgram)) candidates.push_back(std::move(*resolved));
  }
  if (options.program.empty()) {
    if (auto beside = platform::resource_path(kBesideProgram)) {
      candidates.push_back(std::move(*beside));
    }
    candidates.emplace_back(settings::kCoreProgram);
  }
  return candidates;
}

// The record of the core we started: "<pid> <start time>\n".
struct CoreRecord {
  // The kernel reuses process ids, so an id alone can come to name a different process; the start
  // time tells them apart. Zero in either field is refused on reading.
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};

// Reads the start time back from the running process, so a child that is already gone leaves no
// record. A failed write is only logged, because the core itself is up; a later run then cannot
// recognise it as stale.
void write_core_record(const std::string& file, pid_t pid) {
  if (file.empty()) return;
  auto info = platform::read_process(pid);
  if (!info || info->start_time == 0) return;
  if (auto written = platform::write_file_atomically(
          file, std::to_string(pid) + " " + std::to_string(info->start_time) + "\n");
      !written) {
    std::cerr << "记录 zarvex 进程失败: " << written.error() << std::endl;
  }
}

std::optional<CoreRecord> read_core_record(const std::string& file) {
  if (file.empty()) return std::nullopt;
  auto text = platform::read_whole_file(file);
  if (!text || !*text) return std::nullopt;
  std::string_view rest = **text;
  CoreRecord record;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), record.pid);
  // from_chars stops at the first character that is not part of the number, so the end of the text
  // is tested before that character is read. The id is signed and "-1" would parse, hence the test
  // for a positive value.
  if (ec != std::errc() || end == rest.data() + rest.size() || *end != ' ' || record.pid <= 0) {
    return std::nullopt;
  }
  const char* last = rest.data() + rest.size();
  // One newline is taken off and the number must fill what remains: "4242 987\n" is accepted,
  // while "4242 98x\n" and "4242 987\n\n" are refused.
  if (rest.ends_with('\n')) --last;
  auto [tail, ec2] = std::from_chars(end + 1, last, record.start_time);
  if (ec2 != std::errc() || tail != last || record.start_time == 0) return std::nullopt;
  return record;
}

}  // namespace

// Built as a JSON value and not pasted together, so that quotes, backslashes and control
// characters in the message are escaped.
std::string error_json(std::string_view code, std::string_view message) {
  Json value = Json::object();
  value["code"] = code;
  value["message"] = message;
  return compact(value);
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

bool is_port_in_use(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing can be probed; answering "in use" makes a restart wait instead of
  // starting a core blindly.
  if (fd < 0) return true;
  // As the core binds: connections of an earlier core lingering in TIME_WAIT do not count.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With SO_REUSEADDR, Linux lets two sockets bind one port while neither listens, so the probe
  // goes on to listen as a server would. The answer holds only for this moment, since the probe
  // gives the port up again.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 1) == 0;
  ::close(fd);
  return !bound;
}

// Members are initialised in declaration order, options_ before core_api_base_, so the port is
// read from the stored options and not from the moved-from parameter.
Supervisor::Supervisor(CoreOptions options)
    : options_(std::move(options)),
      core_api_base_("http://127.0.0.1:" + std::to_string(options_.api_port)) {}

namespace {

// A function-local static is made on first call, so the options can be set whatever the order in
// which other files' globals are initialised.
std::optional<CoreOptions>& global_options() {
  static std::optional<CoreOptions> options;
  return options;
}

}  // namespace

void set_supervisor_global_options(CoreOptions options) {
  global_options() = std::move(options);
}

Supervisor& supervisor_global() {
  // The language runs this initialiser once even when several threads arrive together, so they all
  // share one supervisor and its locks.
  static Supervisor manager([] {
    CoreOptions options = global_options().value_or(CoreOptions{});
    if (options.core_record.empty()) {
      options.core_record = platform::xdg_state_home() + "/quorvane/core-process";
    }
    return options;
  }());
  return manager;
}

std::optional<std::string> Supervisor::current_connection_id() const {
  std::lock_guard lock(connection_id_mutex_);
  return connection_id_;
}

// The id also marks that a tunnel of ours is up: while it is set, ensure_core_api refuses to
// restart the core, and nullopt allows it again.
void Supervisor::set_connection_id(std::optional<std::string> id) {
  std::lock_guard lock(connection_id_mutex_);
  connection_id_ = std::move(id);
}

Result<Json> Supervisor::request_core_api(HttpMethod method, std::string_view path,
                                          std::string_view code, std::chrono::seconds timeout,
                                          const std::optional<Json>& body) {
  std::optional<std::string> text;
  if (body) text = compact(*body);
  // Having a body is what turns the owner check on; the health, status and stop requests carry
  // none and skip it.
  auto reply = call_api(method, join_url(core_api_base_, path), timeout, text,
                        body ? std::optional<uid_t>(options_.core_user) : std::nullopt);
  if (!reply) return fail(error_json(code, "request failed: " + reply.error()));
  auto value = records::parse(*reply);
  if (!value) return fail(error_json(code, "response parse failed: " + value.error()));
  return std::move(*value);
}

Result<void> Supervisor::check_core_health() {
  constexpr std::string_view kCode = "API_HEALTH_CHECK_FAILED";
  auto reply = call_api(HttpMethod::get, join_url(core_api_base_, "/api/v1/health"), kHealthTimeout,
                        std::nullopt);
  if (!reply) return fail(error_json(kCode, "health request failed: " + reply.error()));
  auto health = records::from_text<records::ZarvexApiResponse>(*reply);
  if (!health) return fail(error_json(kCode, "health response parse failed: " + health.error()));
  // The body's `success` decides, not the HTTP status: a 500 reply with success true would pass.
  if (health->success) return {};
  return fail(error_json(kCode, health->message.value_or("health check failed")));
}

bool Supervisor::get_core_status() {
  if (!check_core_health()) return false;
  auto value = request_core_api(HttpMethod::get, "/api/v1/client/status", "API_REQUEST_FAILED",
                                kStatusTimeout);
  if (!value) return false;
  auto reply = records::from_value<records::ZarvexApiResponse>(*value);
  // `data` is optional in the reply, so it has to be tested before it is read as a status.
  if (!reply || !reply->success || !reply->data) return false;
  auto status = records::from_value<records::ZarvexStatusData>(*reply->data);
  return status && status->running;
}

Result<void> Supervisor::stop_core_client() {
  constexpr std::string_view kCode = "VPN_STOP_FAILED";
  if (check_core_health()) {
    auto value = request_core_api(HttpMethod::post, "/api/v1/client/stop", kCode, kStopTimeout);
    // This error is already error_json text; wrapping it again would nest one JSON text inside
    // another.
    if (!value) return fail(value.error());
    auto reply = records::from_value<records::ZarvexApiResponse>(*value);
    if (!reply) return fail(error_json(kCode, "stop response parse failed: " + reply.error()));
    if (reply->success) {
      log_line("VPN 客户端已停止");
    } else {
      const std::string message = reply->message.value_or("");
      // A core with nothing to stop also answers success false, and this wording is all that tells
      // it from a real failure. It has to match the core's message.
      if (message.find("No Zarvex client is running") == std::string::npos) {
        return fail(error_json(kCode, message));
      }
    }
  }
  // The failures above return before this, so a tunnel that could not be stopped keeps its id and
  // stays protected from a restart.
  set_connection_id(std::nullopt);
  log_line("VPN 连接已断开");
  return {};
}

void Supervisor::kill_leftover_cores(const AppHandle* app) {
  const auto recorded = read_core_record(options_.core_record);
  if (!recorded) return;
  // Our core programs as the kernel names a running one's executable.
  std::set<std::string> ours;
  for (const auto& candidate : core_candidates(options_, app)) {
    std::error_code ec;
    if (!is_program(candidate)) continue;
    // The kernel reports an executable with symbolic links resolved, so a candidate reached
    // through a link would not match without this.
    const auto real = std::filesystem::canonical(candidate, ec);
    if (!ec) ours.insert(real.string());
  }
  const uid_t uid = ::getuid();
  const uid_t euid = ::geteuid();
  // The same test serves twice, before the log line and again inside kill_if, because the process
  // may end and its id be reused between the two.
  const auto is_stale_core = [&](const platform::ProcessInfo& p) {
    return p.uid == uid && p.euid == euid && ours.contains(p.exe) &&
           p.start_time == recorded->start_time;
  };
  int count = 0;
  if (auto process = platform::read_process(recorded->pid); process && is_stale_core(*process)) {
    log_line("发现残留的 zarvex 进程: PID=" + std::to_string(process->pid) +
             ", Name=" + process->name);
    if (auto killed = platform::kill_if(process->pid, is_stale_core); killed && *killed) {
      ++count;
      log_line("已清理 zarvex 进程: PID=" + std::to_string(process->pid));
    }
  }
  std::error_code ignored;
  // The record goes whether or not it matched, as it has been judged; a restart writes a new one
  // after its spawn.
  std::filesystem::remove(options_.core_record, ignored);
  if (count > 0) {
    log_line("清理了 " + std::to_string(count) + " 个残留的 zarvex 进程");
    std::this_thread::sleep_for(options_.kill_pause);
  }
}

records::Result<std::string> Supervisor::find_core_executable(const AppHandle* app) const {
  for (auto& candidate : core_candidates(options_, app)) {
    if (is_program(candidate)) return std::move(candidate);
  }
  return fail(std::string(kNotFound));
}

std::optional<Supervisor::HeldCore> Supervisor::held_core() const {
  std::lock_guard lock(core_process_mutex_);
  if (!core_process_) return std::nullopt;
  // Number, id and handle are read under one lock and so belong to the same start. The duplicate
  // stays usable after the supervisor drops its own handle.
  return HeldCore{core_serial_, core_process_->pid(), core_process_->handle().duplicate()};
}

void Supervisor::end_core_process(std::uint64_t serial) {
  std::lock_guard lock(core_process_mutex_);
  // The lock stays held through kill and wait, so a restart cannot put a new child in place
  // between this comparison and the reset.
  if (!core_process_ || core_serial_ != serial) return;
  (void)core_process_->kill();
  (void)core_process_->wait();
  core_process_.reset();
}

Result<void> Supervisor::start_core_api(const AppHandle* app) {
  std::lock_guard restarting(restart_mutex_);
  return start_core_locked(app);
}

// The caller must hold restart_mutex_. ensure_core_api already does and therefore comes here
// directly; start_core_api would lock the same non-recursive mutex twice.
Result<void> Supervisor::start_core_locked(const AppHandle* app) {
  const std::uint16_t port = options_.api_port;
  log_line("检查并清理旧的 zarvex 进程...");
  kill_leftover_cores(app);
  {
    std::lock_guard lock(core_process_mutex_);
    // The cleanup above may have killed this very child through its record; the wait here still
    // reaps it. Emptying the member first means a failure further down leaves no dead child held.
    if (auto held = std::exchange(core_process_, std::nullopt)) {
      log_line("清理本进程管理的 zarvex 子进程...");
      (void)held->kill();
      (void)held->wait();
    }
  }
  // The port is probed before each pause, so a free one costs no wait. One that stays taken costs
  // 10 × 500 ms = 5 seconds by default.
  for (int n = 0; is_port_in_use(port) && n < kPortWaits;) {
    ++n;
    log_line("等待端口 " + std::to_string(port) + " 释放... (" + std::to_string(n) + "/10)");
    std::this_thread::sleep_for(options_.port_wait);
  }
  if (is_port_in_use(port)) {
    log_line("端口仍被占用，再次尝试清理 zarvex 进程...");
    kill_leftover_cores(app);
    std::this_thread::sleep_for(options_.kill_pause);
    if (is_port_in_use(port)) {
      return fail(error_json("API_PORT_IN_USE", "port " + std::to_string(port) +
                                                    " is in use and cannot be freed"));
    }
  }
  auto program = find_core_executable(app);
  if (!program) return fail(error_json("ZARVEX_NOT_FOUND", program.error()));
  auto child = CoreChild::start(*program, {"-port", std::to_string(port)});
  if (!child) return fail(error_json("API_START_FAILED", "failed to start zarvex api: " +
                                                             child.error()));
  // Recorded before the health polls, so that a core which never becomes healthy is still known to
  // the next restart.
  write_core_record(options_.core_record, child->pid());
  {
    std::lock_guard lock(core_process_mutex_);
    core_process_ = std::move(*child);
    // The number changes under the same lock as the child, so held_core cannot pair an old number
    // with a new process.
    ++core_serial_;
  }
  for (int attempt = 1; attempt <= kHealthPolls; ++attempt) {
    if (check_core_health()) {
      log_line("Zarvex API 服务就绪（尝试 " + std::to_string(attempt) + " 次）");
      log_line("Zarvex API 服务已启动，端口: " + std::to_string(port));
      return {};
    }
    std::this_thread::sleep_for(options_.health_poll);
  }
  // The child stays held and recorded after a time-out; the next start ends it, or a caller does
  // through end_core_process.
  return fail(error_json("API_TIMEOUT", "zarvex api start timeout"));
}

Result<void> Supervisor::ensure_core_api(const AppHandle* app) {
  auto healthy = check_core_health();
  if (healthy) return {};
  // A tunnel of ours runs on this core: the watchdog judges whether it has ended or hangs.
  if (current_connection_id()) return healthy;
  std::lock_guard restarting(restart_mutex_);
  if (check_core_health()) return {};  // another caller's restart came first
  if (auto started = start_core_locked(app); !started) return started;
  return check_core_health();
}

}  // namespace quorvane::core_supervisor
