// libcurl, the core's HTTP client (DNS-over-HTTPS, delay measurements and speed tests), loaded
// and globally set up in this one place on first use: an idle core then maps neither it nor the
// twenty-odd libraries it pulls in, and does not run OpenSSL's start-up (its configuration,
// providers and tables) until a request needs it.
#pragma once

#include <curl/curl.h>

#include "core/pkg/result/result.hpp"

namespace zarvex::curl {

// The entry points in use, named as in curl.h without the "curl_" prefix.
struct Library {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The system's libcurl, loaded and globally initialised once, for the life of the process; or
// why it cannot be used.
const Result<const Library*>& library();

// Loads `file` and initialises it, each call anew (never unloaded): the seam behind
// library(), open to tests that name a missing or wrong file.
Result<const Library*> load_library(const char* file);

}  // namespace zarvex::curl
