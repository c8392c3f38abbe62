#include "common/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace merxel {

namespace fs = std::filesystem;

namespace {

std::string os_error(const fs::path& p, int err) {
  return std::string(std::strerror(err)) + " (" + p.string() + ")";
}

bool is_dir(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST && is_dir(partial)) continue;
    return std::unexpected(os_error(partial, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

std::expected<fs::path, std::string> create_unique_dir(const fs::path& base) {
  if (auto parents = create_private_dirs(base.parent_path()); !parents) {
    return std::unexpected(parents.error());
  }
  for (int n = 1; n < 10000; ++n) {
    fs::path candidate = base;
    if (n > 1) candidate += "-" + std::to_string(n);
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return std::unexpected(os_error(candidate, errno));
  }
  return std::unexpected(os_error(base, EEXIST));
}

std::string path_text(const fs::path& p) {
  const std::string& raw = p.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      // Reject overlong forms and surrogates, as a strict decoder would.
      unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (raw[i + k] & 0x3F);
      ok = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
           (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace merxel
