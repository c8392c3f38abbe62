#include "auth/hybrid_token_store.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "auth/keychain_token_store.hpp"
#include "common/fs.hpp"

namespace merxel {

namespace fs = std::filesystem;

HybridTokenStore::HybridTokenStore(fs::path path)
    : file_(std::move(path)), keychain_(std::make_shared<KeychainTokenStore>()) {}

fs::path HybridTokenStore::signed_out_marker() const {
  return file_.path().parent_path() / "signed-out";
}

Result<std::optional<Tokens>> HybridTokenStore::load() {
  auto from_file = file_.load();
  if (from_file && *from_file) return from_file;
  std::error_code ec;
  if (fs::exists(signed_out_marker(), ec)) return from_file;
  return keychain_->load();
}

Status HybridTokenStore::save(const Tokens& tokens) {
  if (file_.machine_id_missing()) return save_to_keychain_alone(tokens);
  if (auto saved = file_.save(tokens); !saved) return saved;
  // The keychain copy is a convenience; a refusal there does not fail the save. Only once it
  // holds this session may an older sign-out stop hiding it.
  if (keychain_->save(tokens)) {
    std::error_code ec;
    fs::remove(signed_out_marker(), ec);
  }
  return {};
}

Status HybridTokenStore::save_to_keychain_alone(const Tokens& tokens) {
  if (!warned_no_machine_id_.exchange(true)) {
    spdlog::default_logger()
        ->clone("merxel_core::auth")
        ->warn("这台机器没有设备标识，会话只保存在钥匙串中");
  }
  if (auto kept = keychain_->save(tokens); !kept) return kept;
  std::error_code ec;
  fs::remove(signed_out_marker(), ec);
  // A file from when the machine had an identifier holds an older session, which would win
  // over this one once the identifier is back.
  (void)file_.clear();
  return {};
}

Status HybridTokenStore::clear() {
  if (auto removed = keychain_->clear(); !removed) {
    spdlog::default_logger()
        ->clone("merxel_core::auth")
        ->warn("钥匙串拒绝删除令牌，留下退出标记: " + removed.error().message());
    fs::path marker = signed_out_marker();
    (void)create_private_dirs(marker.parent_path());
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return fail(AppError::platform_auth("写入退出标记失败: " + std::string(std::strerror(errno)) +
                                          " (" + path_text(marker) + ")"));
    }
    ::close(fd);
  }
  return file_.clear();
}

}  // namespace merxel
