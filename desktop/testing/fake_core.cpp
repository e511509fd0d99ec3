// A stand-in for zarvex-client in the desktop client's tests: "-port N" and the control-API
// routes the supervisor uses (health, client start, stop and status), one request per
// connection, with a tunnel client that is only a flag. Tests end it, or stop it (SIGSTOP) to
// make it hang, as they would the real core.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string envelope(bool success, const std::string& message, const std::string& data = "") {
  std::string body = std::string(R"({"success":)") + (success ? "true" : "false") +
                     R"(,"message":")" + message + '"';
  if (!data.empty()) body += R"(,"data":)" + data;
  return body + "}";
}

// The request line's method and path, once the head and its body have arrived.
bool read_request(int c, std::string& method, std::string& path) {
  std::string in;
  char buf[4096];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || in.size() < need) {
    const auto n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    const auto head_end = in.find("\r\n\r\n");
    if (need == std::string::npos && head_end != std::string::npos) {
      std::size_t length = 0;
      const auto cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) length = std::strtoul(&in[cl + 16], nullptr, 10);
      need = head_end + 4 + length;
    }
  }
  const auto space = in.find(' ');
  method = in.substr(0, space);
  path = in.substr(space + 1, in.find(' ', space + 1) - space - 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-port") == 0) port = std::atoi(argv[i + 1]);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    return 1;
  }
  bool running = false;
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string method, path, body;
    if (read_request(c, method, path)) {
      if (path == "/api/v1/health") {
        body = envelope(true, "OK", R"({"status":"healthy"})");
      } else if (path == "/api/v1/client/status") {
        body = envelope(true, "OK", std::string(R"({"running":)") + (running ? "true" : "false") + "}");
      } else if (path == "/api/v1/client/start" && method == "POST") {
        body = running ? envelope(false, "Zarvex client is already running")
                       : envelope(true, "Zarvex client started successfully");
        running = true;
      } else if (path == "/api/v1/client/stop" && method == "POST") {
        body = running ? envelope(true, "Zarvex client stopped successfully")
                       : envelope(false, "No Zarvex client is running");
        running = false;
      } else {
        body = envelope(false, "Not found");
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
    }
    ::close(c);
  }
}
