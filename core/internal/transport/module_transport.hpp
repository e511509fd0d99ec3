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

// A module file and what it must export. The module runs on this program's own objects, so it
// must come from the same build: its tag is checked before anything else of it is used.
struct ModuleFile {
  std::string file;        // an absolute path, or one relative to the program's own folder
  std::string tag_symbol;  // a text that must equal `tag`
  std::string tag;
  std::string entry;  // a function void(const char* path, TransportPtr* out)
};

class ModuleTransport : public Transport {
 public:
  // The module's entry is given `path`.
  ModuleTransport(Protocol protocol, ModuleFile module, std::string path);

  // Errors: "<protocol> transport unavailable: ..." when the module cannot be loaded or is
  // refused (another build's: "module from another build"), on this and every later dial; else
  // the loaded transport's own.
  asio::awaitable<Result<ConnectionPtr>> dial(std::string address, TimePoint deadline) override;
  Protocol protocol() const override { return protocol_; }

  // Loads the module on the first call; the module stays for the life of the process.
  Result<TransportPtr> load();

 private:
  const Protocol protocol_;
  const ModuleFile module_;
  const std::string path_;
  std::once_flag once_;
  Result<TransportPtr> loaded_;
};

// The "quic" transport from the module this build installs, or from `file` (tests).
TransportPtr make_quic_module_transport(std::string path);
TransportPtr make_quic_module_transport(std::string path, std::string file);

}  // namespace zarvex::transport
