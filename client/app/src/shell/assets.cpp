#include "shell/assets.hpp"

#include <zlib.h>

#include <array>
#include <string>

namespace merxel {

namespace {
// Generated at build time from the page's build output (see cmake/embed_assets.cmake):
// defines `kAssets`, an array of Asset.
#include "ui_assets.inc"
}  // namespace

const Asset* find_asset(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const Asset& a : kAssets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string gunzip(std::string_view gz) {
  z_stream zs{};
  // 16 + MAX_WBITS: expect a gzip header.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  std::array<char, 64 * 1024> chunk{};
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace merxel
