/*
 * Checks the loader against the real system libraries: the shared table works without any network
 * traffic, and both ways of failing give a readable error.
 */
#include "core/pkg/curl/library.hpp"

#include <gtest/gtest.h>

namespace zarvex::curl {
namespace {

TEST(CurlLibrary, LoadsTheSystemLibraryOnce) {
  const auto& lib = library();
  ASSERT_TRUE(lib) << lib.error().text();
  // Compares pointers: both calls must give the same table.
  EXPECT_EQ(*lib, *library());
  CURL* h = (*lib)->easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ((*lib)->easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  (*lib)->easy_cleanup(h);
  EXPECT_STREQ((*lib)->easy_strerror(CURLE_OK), "No error");
}

TEST(CurlLibrary, MissingOrWrongLibraryIsAnError) {
  auto missing = load_library("libcurl-missing.so.4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("HTTP client unavailable: libcurl-missing.so.4", 0), 0u)
      << missing.error().text();
  // A library that loads but is not libcurl.
  auto wrong = load_library("libz.so.1");
  // libz opens, so the failure comes from symbol look-up, whose first name is curl_global_init.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "HTTP client unavailable: libz.so.1 has no curl_global_init");
}

}  // namespace
}  // namespace zarvex::curl
