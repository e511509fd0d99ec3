/*
 * Starts a separate backend process for a test and talks to it through files in a temporary
 * directory. The constructor makes the certificates, points SSL_CERT_FILE at the CA, writes an
 * empty configuration, spawns the process and waits for the line that reports its ports. After
 * that, configure rewrites the behaviour file and requests reads the log the process appends to.
 * The destructor kills the process before removing the directory.
 */
#include "tests/backend/fake_backend.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "desktop/records/json_text.hpp"

extern char** environ;

namespace quorvane::testing {
namespace {

// The openssl output is discarded by the callers, so the exception carries the command to show
// which step failed.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The key must be in place before the first global client is made.
class KeyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { setenv("QUORVANE_BACKEND_KEY", kTestKeyHex, 1); }
};
// Registered during static initialization, so SetUp runs before the first test. GoogleTest takes
// ownership of the object and deletes it.
[[maybe_unused]] auto* const key_environment =
    ::testing::AddGlobalTestEnvironment(new KeyEnvironment);

}  // namespace

FakeBackend::FakeBackend() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/qv-fake-backend-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  const std::string d = dir_;
  run("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj /CN=qv-test-ca >/dev/null 2>&1");
  run("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout server.key -out server.csr -subj /CN=backend.test >/dev/null 2>&1");
  {
    // The inner block closes the file, and so flushes it, before openssl reads it. The wildcard
    // covers fast.backend.test but not backend.test, which is why both are listed.
    std::ofstream ext(d + "/ext.cnf");
    ext << "subjectAltName=DNS:localhost,DNS:backend.test,DNS:*.backend.test\n";
  }
  run("cd " + d + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1");
  setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  // The file has to exist before the process starts, since its path is passed on the command line.
  configure(records::Json::object());

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // Port 0 lets the system choose a free port. argv below points into these strings, so args must
  // stay alive and unchanged until the spawn.
  std::vector<std::string> args = {QV_FAKE_BACKEND,       "-key",     kTestKeyHex,
                                   "-https",              "127.0.0.1:0",
                                   "-cert",               d + "/server.pem",
                                   "-certkey",            d + "/server.key",
                                   "-config",             d + "/config.json",
                                   "-log",                d + "/requests.jsonl"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its copy of the write end; otherwise fgets would wait forever if the child
  // exited without printing.
  close(fds[1]);
  if (rc != 0) throw std::runtime_error("cannot start the fake backend");
  FILE* out = fdopen(fds[0], "r");
  char line[128] = {0};
  if (!std::fgets(line, sizeof line, out) ||
      std::sscanf(line, "http=%d https=%d", &http_port_, &https_port_) != 2)
    throw std::runtime_error("the fake backend did not report its ports");
  std::fclose(out);
}

FakeBackend::~FakeBackend() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Waiting collects the killed child, so no zombie is left and nothing still writes to the
    // directory.
    waitpid(pid_, nullptr, 0);
  }
  std::system(("rm -rf " + dir_).c_str());
}

void FakeBackend::configure(const records::Json& config) {
  const std::string path = dir_ + "/config.json";
  {
    std::ofstream f(path + ".tmp");
    f << records::to_text(config);
  }
  // The rename swaps in a complete file, so the backend reads either the old configuration or the
  // new one, never half of one.
  std::rename((path + ".tmp").c_str(), path.c_str());
}

std::vector<records::Json> FakeBackend::requests() const {
  std::vector<records::Json> out;
  std::ifstream f(dir_ + "/requests.jsonl");
  for (std::string line; std::getline(f, line);) {
    auto v = records::parse(line);
    // Lines that do not parse, such as an entry still being written, are skipped.
    if (v) out.push_back(*v);
  }
  return out;
}

std::string FakeBackend::http_url() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string FakeBackend::https_url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(https_port_);
}

}  // namespace quorvane::testing
