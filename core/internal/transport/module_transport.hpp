// A transport whose code lives in a module the core opens on the transport's first dial, so an
// idle core maps none of the libraries it needs (for "quic": ngtcp2, GnuTLS and what GnuTLS
// pulls in, about 2.4 MiB resident). The module finds the core's own code in the program,
// which exports what the module uses (core/cmd/CMakeLists.txt).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/internal/transport/transport.hpp"

namespace zarvex::transport {

class ModuleTransport : public Transport {
 public:
  // `file`: an absolute path, or one relative to the program's own folder. `entry`: a function
  // void(const char* path, TransportPtr* out) in it, given `path`.
  ModuleTransport(Protocol protocol, std::string file, std::string entry, std::string path);

  // Errors: "<protocol> transport unavailable: ..." when the module cannot be loaded, on this
  // and every later dial; else the loaded transport's own.
  asio::awaitable<Result<ConnectionPtr>> dial(std::string address, TimePoint deadline) override;
  Protocol protocol() const override { return protocol_; }

  // Loads the module on the first call; the module stays for the life of the process.
  Result<TransportPtr> load();

 private:
  const Protocol protocol_;
  const std::string file_, entry_, path_;
  std::once_flag once_;
  Result<TransportPtr> loaded_;
};

// The "quic" transport from the module this build installs.
TransportPtr make_quic_module_transport(std::string path);

}  // namespace zarvex::transport
