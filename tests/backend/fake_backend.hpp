// Runs the Go fake backend for one test: a test CA and a certificate for localhost,
// backend.test and *.backend.test (trusted through SSL_CERT_FILE), the behaviour file, the
// request log.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop/records/schema.hpp"

namespace quorvane::testing {

// The key the fake backend and the global clients (QUORVANE_BACKEND_KEY) share.
inline constexpr const char* kTestKeyHex =
    "7f3a9c2e5b8d1f4a6c0e2b7d9f1a3c5e8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a";

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Replaces the behaviour file (read again on every request).
  void configure(const records::Json& config);
  // One entry per request seen, oldest first.
  std::vector<records::Json> requests() const;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::string http_url() const;                        // http://127.0.0.1:<port>
  std::string https_url(const std::string& host) const;  // https://<host>:<port>

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

}  // namespace quorvane::testing
