/*
 * Creates directories only their owner can enter, and turns paths into valid UTF-8 text. The two
 * public functions that prepare a directory both start with create_private_dirs, which walks the
 * path one component at a time. Failures stop the work at once and come back through refused under
 * a single error code.
 */
#include "common/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/utf8.hpp"

namespace merxel {

namespace fs = std::filesystem;

namespace {

std::unexpected<AppError> refused(std::string message) {
  return fail(AppError::plain(error_code::kFsPrivateDir, std::move(message)));
}

std::unexpected<AppError> os_error(const fs::path& p, int err) {
  return refused(std::string(std::strerror(err)) + " (" + p.string() + ")");
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved first, because the stat inside is_dir may overwrite errno.
    int err = errno;
    // mkdir also gives EEXIST when a plain file has the name; that case is reported as ENOTDIR.
    if (err == EEXIST && is_dir(partial)) continue;
    return os_error(partial, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

Status ensure_private_dir(const fs::path& dir) {
  MERXEL_CHECK(create_private_dirs(dir));
  fs::path p = dir.empty() ? fs::path(".") : dir;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return os_error(p, errno);
  if (st.st_uid != ::geteuid()) return refused("owned by another user (" + path_text(p) + ")");
  // A mode of 0750 leaves 050 under the mask and is tightened; 0700 leaves 0 and skips the chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(p.c_str(), 0700) != 0) return os_error(p, errno);
  return {};
}

Result<fs::path> create_unique_dir(const fs::path& base) {
  MERXEL_CHECK(create_private_dirs(base.parent_path()));
  for (int n = 1; n < 10000; ++n) {
    fs::path candidate = base;
    if (n > 1) candidate += "-" + std::to_string(n);
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    // Only a taken name moves on to the next suffix; other errors would recur for each candidate.
    if (errno != EEXIST) return os_error(candidate, errno);
  }
  return os_error(base, EEXIST);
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
      // Dropping a single byte lets decoding pick up again at the next valid sequence.
      raw.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace merxel
