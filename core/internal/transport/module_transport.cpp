#include "core/internal/transport/module_transport.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace zarvex::transport {

namespace {

using Entry = void (*)(const char* path, TransportPtr* out);

std::string beside_program(const std::string& file) {
  if (file.starts_with('/')) return file;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return file;
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.resize(dir.rfind('/') + 1);
  return dir + file;
}

}  // namespace

ModuleTransport::ModuleTransport(Protocol protocol, std::string file, std::string entry,
                                 std::string path)
    : protocol_(std::move(protocol)),
      file_(std::move(file)),
      entry_(std::move(entry)),
      path_(std::move(path)) {}

Result<TransportPtr> ModuleTransport::load() {
  std::call_once(once_, [this] {
    const std::string file = beside_program(file_);
    const std::string what = fmt::format("{} transport unavailable", protocol_);
    void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      loaded_ = fail(fmt::format("{}: {}", what, why ? why : file));
      return;
    }
    auto entry = reinterpret_cast<Entry>(::dlsym(lib, entry_.c_str()));
    if (!entry) {
      loaded_ = fail(fmt::format("{}: {} has no {}", what, file, entry_));
      return;
    }
    TransportPtr t;
    entry(path_.c_str(), &t);
    if (!t) {
      loaded_ = fail(fmt::format("{}: {} made no transport", what, file));
      return;
    }
    loaded_ = std::move(t);
  });
  return loaded_;
}

asio::awaitable<Result<ConnectionPtr>> ModuleTransport::dial(std::string address,
                                                             TimePoint deadline) {
  auto t = load();
  if (!t) co_return fail(t.error());
  co_return co_await (*t)->dial(std::move(address), deadline);
}

TransportPtr make_quic_module_transport(std::string path) {
  return std::make_shared<ModuleTransport>("quic", ZARVEX_QUIC_MODULE, "zarvex_quic_transport",
                                           std::move(path));
}

}  // namespace zarvex::transport
