/*
 * Opens libcurl at run time and fills a table of function pointers by symbol name, so callers
 * reach it through library() alone. A table is handed out only once every symbol is found and the
 * global set-up has succeeded.
 */
#include "core/pkg/curl/library.hpp"

#include <dlfcn.h>

#include <memory>

namespace zarvex::curl {

namespace {

constexpr const char* kCurlFile = "libcurl.so.4";

template <typename Fn>
bool bind(void* lib, const char* name, Fn*& out, std::string& missing) {
  out = reinterpret_cast<Fn*>(::dlsym(lib, name));
  // Keeps the first absent name only, so the caller can bind everything and test once.
  if (!out && missing.empty()) missing = name;
  return out != nullptr;
}

}  // namespace

Result<const Library*> load_library(const char* file) {
  // RTLD_NOW makes unresolved symbols fail here rather than in a later call; RTLD_LOCAL keeps
  // libcurl's symbols out of global look-up.
  void* lib = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return fail(fmt::format("HTTP client unavailable: {}", why ? why : file));
  }
  auto api = std::make_unique<Library>();
  CURLcode (*global_init)(long) = nullptr;
  std::string missing;
  bind(lib, "curl_global_init", global_init, missing);
  bind(lib, "curl_easy_init", api->easy_init, missing);
  bind(lib, "curl_easy_setopt", api->easy_setopt, missing);
  bind(lib, "curl_easy_perform", api->easy_perform, missing);
  bind(lib, "curl_easy_getinfo", api->easy_getinfo, missing);
  bind(lib, "curl_easy_cleanup", api->easy_cleanup, missing);
  bind(lib, "curl_easy_strerror", api->easy_strerror, missing);
  bind(lib, "curl_slist_append", api->slist_append, missing);
  bind(lib, "curl_slist_free_all", api->slist_free_all, missing);
  if (!missing.empty()) {
    ::dlclose(lib);
    return fail(fmt::format("HTTP client unavailable: {} has no {}", file, missing));
  }
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return fail(fmt::format("HTTP client unavailable: curl_global_init failed ({})",
                            static_cast<int>(rc)));
  // Kept for the life of the process, as the library is.
  return api.release();
}

const Result<const Library*>& library() {
  // The static is initialised once even when threads race here, and a failure is kept too: later
  // calls don't retry.
  static const Result<const Library*> loaded = load_library(kCurlFile);
  return loaded;
}

}  // namespace zarvex::curl
