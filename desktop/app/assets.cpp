/*
 * Looks up a request path in a table of Brotli-compressed files and returns the decompressed bytes
 * with a content type chosen from the extension. The lookup rewrites the root path first, so both
 * the table search and the content type see "/index.html". An unknown path and a stream that fails
 * to decode give the same empty result.
 */
#include "desktop/app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "desktop/text/utf8.hpp"

namespace quorvane::app {

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: in "/dir.v2/file" the dot is at 4 and the
  // slash at 7, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string extension = text::ascii_lower(path.substr(dot));
  for (const auto& [ext, type] : types) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

std::optional<Asset> find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const EmbeddedAsset& a) { return a.path == path; });
  if (it == table.end()) return std::nullopt;
  Asset asset{std::string(it->size, '\0'), mime_type_for(path)};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, so a stream
  // shorter than the recorded size is refused too.
  std::size_t decoded = asset.bytes.size();
  const auto status = BrotliDecoderDecompress(
      it->brotli.size(), it->brotli.data(), &decoded,
      reinterpret_cast<std::uint8_t*>(asset.bytes.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size) return std::nullopt;
  return asset;
}

}  // namespace quorvane::app
