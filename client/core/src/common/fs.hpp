#pragma once

#include <filesystem>
#include <string>

#include "common/app_error.hpp"

namespace merxel {

// Creates `dir` and its missing parents, each new one with mode 0700: these directories hold
// signed-in browser sessions and tokens. An existing directory is fine. Errors carry the
// operating system's text and the code `fs.private_dir`, as do those of the two below.
Status create_private_dirs(const std::filesystem::path& dir);

// `create_private_dirs`, then makes sure `dir` itself is ours alone: an existing one of ours
// with wider permissions is tightened to 0700; one owned by another user is refused (it could
// read or swap what is written there).
Status ensure_private_dir(const std::filesystem::path& dir);

// Creates a new private directory named `base`, or `base-2`, `base-3`, ... when that name is
// taken, and returns the path it created. Creation is exclusive, so two callers never get
// the same directory.
Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& base);

// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace merxel
