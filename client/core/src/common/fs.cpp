#include "common/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/utf8.hpp"

namespace merxel {

namespace fs = std::filesystem;

namespace {

std::string os_error(const fs::path& p, int err) {
  return std::string(std::strerror(err)) + " (" + p.string() + ")";
}

bool is_dir(const fs::path& p) {
  struct stat st {};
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

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  if (auto made = create_private_dirs(dir); !made) return made;
  fs::path p = dir.empty() ? fs::path(".") : dir;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error(p, errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected("owned by another user (" + path_text(p) + ")");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0) {
    return std::unexpected(os_error(p, errno));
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
  std::string_view raw = p.native();
  std::string out;
  out.reserve(raw.size());
  while (!raw.empty()) {
    if (auto one = decode_utf8_one(raw)) {
      out.append(raw.substr(0, one->second));
      raw.remove_prefix(one->second);
    } else {
      out += "\xEF\xBF\xBD";
      raw.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace merxel
