#pragma once

#include <string_view>

namespace merxel {

// One file of the page, gzip-compressed at build time.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view mime;
  std::string_view gzip;
};

// The page's files carried in the executable; null when `path` is not one of them.
// "/" is answered with "/index.html".
const Asset* find_asset(std::string_view path);

// The bytes of an asset, decompressed (for a client that does not accept gzip, and the window).
std::string gunzip(std::string_view gz);

}  // namespace merxel
