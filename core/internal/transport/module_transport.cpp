/*
 * Turns a module file into a working transport on first use and forwards dials to it. A dial calls
 * load(), which opens the module once, checks its tag, calls its entry and keeps the outcome,
 * transport or error, for later dials. The factories at the end only store names and the path, so
 * a bad module shows up at the first dial, not at construction.
 */
#include "core/internal/transport/module_transport.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "core/internal/transport/quic/module_tag.hpp"

namespace zarvex::transport {

namespace {

using Entry = void (*)(const char* path, TransportPtr* out);

std::string beside_program(const std::string& file) {
  if (file.starts_with('/')) return file;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return file;
  std::string dir(exe, static_cast<std::size_t>(n));
  // Keeps the last slash: "/opt/z/core" becomes "/opt/z/", ready for the file name.
  dir.resize(dir.rfind('/') + 1);
  return dir + file;
}

// A foreign module's tag for a message: bounded, printable.
std::string shown(const char* tag) {
  // The bound also covers a tag with no terminator within 80 bytes.
  std::string s(tag, ::strnlen(tag, 80));
  for (char& c : s)
    if (c < 0x20 || c > 0x7e) c = '?';
  return s;
}

// Opens the module, checks its tag, and takes its transport; the error says why not.
Result<TransportPtr> open_module(const ModuleFile& m, const std::string& path) {
  const std::string file = beside_program(m.file);
  void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return fail(why ? why : file);
  }
  // Before its entry runs: another build's code would misread this program's objects.
  const auto* tag = static_cast<const char*>(::dlsym(lib, m.tag_symbol.c_str()));
  // The extra byte compares the terminator too, so a tag that merely begins with ours, or is only
  // the beginning of it, is refused.
  if (!tag || std::strncmp(tag, m.tag.c_str(), m.tag.size() + 1) != 0) {
    // Built before dlclose, since tag points into the module's mapping.
    auto why = fmt::format("{}: module from another build ({}, this program's {})", file,
                           tag ? "its tag " + shown(tag) : std::string("no build tag"), m.tag);
    ::dlclose(lib);
    return fail(std::move(why));
  }
  auto entry = reinterpret_cast<Entry>(::dlsym(lib, m.entry.c_str()));
  if (!entry) return fail(fmt::format("{} has no {}", file, m.entry));
  TransportPtr t;
  entry(path.c_str(), &t);
  if (!t) return fail(fmt::format("{} made no transport", file));
  // The library stays open because the transport's code lives in it.
  return t;
}

}  // namespace

ModuleTransport::ModuleTransport(Protocol protocol, ModuleFile module, std::string path)
    : protocol_(std::move(protocol)), module_(std::move(module)), path_(std::move(path)) {}

Result<TransportPtr> ModuleTransport::load() {
  // Concurrent first dials wait here for one load; a stored failure is not retried.
  std::call_once(once_, [this] {
    loaded_ = open_module(module_, path_);
    if (!loaded_)
      loaded_ =
          fail(fmt::format("{} transport unavailable: {}", protocol_, loaded_.error().text()));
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
  return make_quic_module_transport(std::move(path), ZARVEX_QUIC_MODULE);
}

TransportPtr make_quic_module_transport(std::string path, std::string file) {
  return std::make_shared<ModuleTransport>(
      "quic",
      ModuleFile{std::move(file), "zarvex_quic_module_tag", zarvex_quic_module_tag,
                 "zarvex_quic_transport"},
      std::move(path));
}

}  // namespace zarvex::transport
