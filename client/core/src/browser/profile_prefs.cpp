#include "browser/profile_prefs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"

namespace merxel {

namespace {

constexpr const char* kPolicy = "disable_non_proxied_udp";

AppError write_failed(const std::filesystem::path& path, int err) {
  return AppError::browser("写入浏览器配置失败: " + path_text(path) + ": " + std::strerror(err));
}

}  // namespace

Status set_webrtc_policy(const std::string& profile_dir, bool proxied) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(profile_dir) / "Default";
  const fs::path path = dir / "Preferences";
  nlohmann::json prefs = nlohmann::json::object();
  if (std::ifstream in(path, std::ios::binary); in) {
    // A file the browser could not read either is replaced, as the browser itself would.
    auto read = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
    if (read.is_object()) prefs = std::move(read);
  }
  auto& webrtc = prefs["webrtc"];
  if (!webrtc.is_object()) webrtc = nlohmann::json::object();
  const bool set = webrtc.value("ip_handling_policy", "") == kPolicy;
  if (set == proxied) return {};
  if (proxied) {
    webrtc["ip_handling_policy"] = kPolicy;
  } else {
    webrtc.erase("ip_handling_policy");
  }
  if (auto made = create_private_dirs(dir); !made)
    return fail(AppError::browser(made.error().message()));
  // Written beside and renamed over, so the browser never reads half a file.
  const fs::path temporary = dir / "Preferences.merxel-new";
  const std::string text = prefs.dump();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(write_failed(temporary, errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int failed = written ? errno : err;
    ::unlink(temporary.c_str());
    return fail(write_failed(path, failed));
  }
  return {};
}

}  // namespace merxel
