/*
 * Checks the embedded tables against the directories they were built from, then the lookup rules
 * on top of them. The round trip compares both ways: each file on disk must decode to its own
 * bytes, and the set of table paths must equal the set of disk paths. The remaining tests cover
 * shared streams, content types, paths that must miss and a stream that cannot be decoded.
 */
#include "desktop/app/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/settings.hpp"

namespace quorvane::app {
// Declared outside the unnamed namespace so that it links to a definition in another translation
// unit.
std::span<const EmbeddedAsset> test_assets();
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file below dir comes back from the table byte for byte, and the table holds no other.
void expect_round_trip(std::span<const EmbeddedAsset> table, const fs::path& dir) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Table keys start with a slash and use forward slashes, so "assets/site.css" below dir
    // becomes "/assets/site.css".
    const std::string key = "/" + fs::relative(entry.path(), dir).generic_string();
    on_disk.insert(key);
    const auto asset = find_asset(table, key);
    // A failed ASSERT leaves just this helper; the calling test goes on with its next statement.
    ASSERT_TRUE(asset) << key;
    EXPECT_EQ(asset->bytes, read_file(entry.path())) << key;
  }
  std::set<std::string> in_table;
  for (const auto& asset : table) in_table.insert(std::string(asset.path));
  EXPECT_EQ(in_table, on_disk);
}

TEST(AssetTable, EveryFileRoundTrips) {
  expect_round_trip(test_assets(), QV_SHELL_TESTDATA);
}

TEST(AssetTable, ThePagesBuildOutputRoundTripsOrIsThePlaceholder) {
  // Without a built web directory, the table must hold a single entry, the index page, and the
  // checks after this branch apply to it as well.
  if (fs::is_directory(QV_WEB_DIST)) {
    expect_round_trip(embedded_assets(), QV_WEB_DIST);
  } else {
    ASSERT_EQ(embedded_assets().size(), 1u);
    EXPECT_EQ(embedded_assets()[0].path, "/index.html");
  }
  const auto index = find_asset(embedded_assets(), "/index.html");
  ASSERT_TRUE(index);
  // The document's title and the window's come from one setting of both builds.
  EXPECT_EQ(std::string_view(settings::kProductDisplayName), "Ximora加速器");
  EXPECT_NE(index->bytes.find("<title>" + std::string(settings::kProductDisplayName) + "</title>"),
            std::string::npos);
}

TEST(AssetTable, IdenticalFilesShareOneStream) {
  const auto table = test_assets();
  const auto stream_of = [&](std::string_view key) {
    for (const auto& asset : table) {
      if (asset.path == key) return asset.brotli.data();
    }
    return static_cast<const std::uint8_t*>(nullptr);
  };
  // Two missing keys would both give nullptr and compare equal, so the first one is required to
  // exist.
  ASSERT_NE(stream_of("/logo.png"), nullptr);
  EXPECT_EQ(stream_of("/logo.png"), stream_of("/assets/logo-copy.png"));
}

TEST(AssetTable, ContentTypes) {
  const struct {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/", "text/html"},  // the entry document
      {"/assets/site.css", "text/css"},
      {"/assets/app.js", "text/javascript"},
      {"/logo.png", "image/png"},
      {"/favicon.ico", "image/x-icon"},
      {"/assets/nested/data.json", "application/json"},
      {"/assets/nested/empty.txt", "text/plain"},
      {"/assets/nested/blob", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const auto asset = find_asset(test_assets(), c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->mime_type, c.type) << c.path;
  }
  // Called directly, because these paths need no table entry: the first shows that case is
  // ignored, the second that a dot in a directory name is no extension.
  EXPECT_EQ(mime_type_for("/A/LOGO.PNG"), "image/png");
  EXPECT_EQ(mime_type_for("/dir.v2/file"), "application/octet-stream");
}

TEST(AssetTable, UnknownPathsAreNotFound) {
  // Keys match exactly: no missing slash is added, no case folded, no trailing slash removed and
  // no ".." resolved.
  for (const std::string_view path :
       {"/missing.html", "index.html", "/INDEX.HTML", "/assets", "/assets/", "/index.html/",
        "/assets/nested/../site.css"}) {
    EXPECT_FALSE(find_asset(test_assets(), path)) << path;
  }
}

TEST(AssetTable, ACorruptStreamIsNotServed) {
  static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
  // The path is in the table, so the empty result can come only from decoding, not from the
  // lookup.
  const EmbeddedAsset table[] = {{"/x.js", garbage, 10}};
  EXPECT_FALSE(find_asset(table, "/x.js"));
}

}  // namespace
}  // namespace quorvane::app
