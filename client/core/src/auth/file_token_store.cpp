#include "auth/file_token_store.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "auth/charset.hpp"
#include "auth/settings.hpp"
#include "common/fs.hpp"
#include "common/secure_random.hpp"
#include "os/machine_id.hpp"

namespace merxel {

namespace fs = std::filesystem;

namespace {

// Far longer than any save takes (a write and two flushes).
constexpr std::chrono::seconds kStaleTemporaryAge{60};
// Tokens take a few hundred bytes; anything near this is not our file.
constexpr std::size_t kMaxTokenFile = 64 * 1024;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Takes the error number as an argument because later calls may overwrite errno; callers pass it
// at once or save it first.
std::string os_error(int err, const fs::path& p) {
  return std::string(std::strerror(err)) + " (" + path_text(p) + ")";
}

std::unexpected<AppError> file_error(std::string message) {
  return fail(AppError::plain(error_code::kAuthTokenFile, std::move(message)));
}

// Closes its descriptor on every return path. release() hands the number over and leaves -1
// behind, so the destructor does not close it a second time.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes `data` as the whole new content of `path`: a private temporary file in the same
// directory, flushed, renamed over the old file, and the directory flushed, so the old
// content stays whole until the new one is complete on disk.
Status replace_file(const fs::path& path, std::string_view data) {
  // The temporary file has to share the directory, as rename replaces a file atomically only
  // within one file system. For "tokens.bin" the pattern is ".tokens.bin.XXXXXX"; mkostemp
  // overwrites the six X in place, so afterwards `tmp` holds the real name.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file with mode 0600 before a byte is written.
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return file_error(os_error(errno, tmp));
  auto fail_with = [&](int err) {
    ::unlink(tmp.c_str());
    return file_error(os_error(err, tmp));
  };
  // The umask can take bits away from the mode at creation; fchmod sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail_with(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted call
    // is repeated.
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Without this flush before the rename, a crash could leave the new name pointing to incomplete
  // content.
  if (::fsync(fd.get()) != 0) return fail_with(errno);
  // Closing can still report a write error, so it is done by hand and checked before the old file
  // is replaced.
  if (::close(fd.release()) != 0) return fail_with(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, so the reason for the failed rename is saved first.
    int err = errno;
    ::unlink(tmp.c_str());
    return file_error(os_error(err, path));
  }
  // The rename itself is durable only once the directory is flushed.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure is ignored here: the new content is already in place, and reporting an error would
  // claim otherwise.
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

// A save killed between creating its temporary file and the rename leaves that file behind,
// holding tokens. Signing out removes such leftovers too, but only those older than any save
// could still be writing, so a save running alongside is never cut off.
void remove_stale_temporaries(const fs::path& path) {
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = "." + path.filename().string() + ".";
  const auto cutoff = fs::file_time_type::clock::now() - kStaleTemporaryAge;
  std::error_code ec;
  // The error_code overloads end the loop instead of throwing, so a missing directory simply means
  // there is nothing to remove.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Matches only names mkostemp could have made from this path. For "tokens.bin" the prefix
    // ".tokens.bin." has 12 characters, so a match has exactly 18.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code stat_ec;
    // When the time cannot be read, last_write_time returns the minimum value, which would look
    // very old; checking `stat_ec` afterwards keeps such a file.
    if (!it->is_regular_file(stat_ec) || it->last_write_time(stat_ec) > cutoff || stat_ec) continue;
    ::unlink(it->path().c_str());
  }
}

// The whole file; nothing when it does not exist. A link is refused rather than followed
// (another file could be planted in the token file's place) and the size is capped.
Result<std::optional<std::string>> read_whole(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging if the path is a named pipe; the file type check below
  // then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return file_error(os_error(errno, path));
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one that is read.
  if (::fstat(fd.get(), &st) != 0) return file_error(os_error(errno, path));
  if (!S_ISREG(st.st_mode)) return file_error("not a regular file (" + path_text(path) + ")");
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return file_error(os_error(errno, path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // The limit is applied while reading, so it also stops a file that grows meanwhile. Exactly
    // 65536 bytes still pass.
    if (data.size() > kMaxTokenFile) {
      return file_error("larger than " + std::to_string(kMaxTokenFile) + " bytes (" +
                        path_text(path) + ")");
    }
  }
  return std::optional<std::string>(std::move(data));
}

}  // namespace

// The key is the SHA-256 digest of a fixed label followed by the identifier: 32 bytes, the length
// AES-256 takes. The same identifier always gives the same key, which lets a later run open the
// file.
TokenCipher TokenCipher::for_machine(std::string_view machine_id) {
  TokenCipher c;
  std::string material(auth_settings::kKeyLabel);
  material.append(machine_id);
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), c.key_.data(), &len, EVP_sha256(), nullptr);
  // The joined text is enough to derive the key again, so it is wiped as well. OPENSSL_cleanse is
  // used because a plain memset before destruction may be optimized away.
  OPENSSL_cleanse(material.data(), material.size());
  return c;
}

TokenCipher::~TokenCipher() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

// The key bytes are held in the object itself, so a move is really a copy; wiping the source
// leaves one key in memory.
TokenCipher::TokenCipher(TokenCipher&& other) noexcept : key_(other.key_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

std::optional<std::string> TokenCipher::seal(std::string_view nonce, std::string_view plaintext,
                                             std::string_view bound_to) const {
  if (nonce.size() != kNonceSize) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(nonce);
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  auto* cipher_out = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int len = 0, tail = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes(nonce)) != 1 ||
      (!bound_to.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(bound_to),
                                              static_cast<int>(bound_to.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), cipher_out, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher_out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          cipher_out + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> TokenCipher::open(std::string_view sealed,
                                             std::string_view bound_to) const {
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(body.size(), '\0');
  auto* plain_out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0, tail = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes(nonce)) != 1 ||
      (!bound_to.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(bound_to),
                                              static_cast<int>(bound_to.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), plain_out, &len, bytes(body), static_cast<int>(body.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain_out + len, &tail) != 1) {
    return std::nullopt;
  }
  return plain;
}

namespace {

Result<std::string> this_machine_id() {
  auto id = read_machine_id();
  if (!id) return fail(AppError::plain(error_code::kAuthMachineId, std::move(id).error()));
  return std::move(*id);
}

// The identifier as the key is derived from it: text, trimmed.
std::string trimmed_machine_id(const std::string& raw) {
  return std::string(trim_unicode(decode_to_utf8(raw, "")));
}

}  // namespace

FileTokenStore::FileTokenStore(fs::path path, MachineIdSource machine_id)
    : path_(std::move(path)),
      machine_id_(machine_id ? std::move(machine_id) : MachineIdSource(this_machine_id)) {}

Result<TokenCipher> FileTokenStore::cipher() const {
  auto raw = machine_id_();
  if (!raw) return fail(AppError::platform_auth("取设备标识失败: " + raw.error().message()));
  const std::string id = trimmed_machine_id(*raw);
  // An empty identifier would leave the label alone to make the key, the same on every such
  // machine, so it is refused.
  if (id.empty()) return fail(AppError::platform_auth("这台机器取不到 IOPlatformUUID"));
  return TokenCipher::for_machine(id);
}

// True only when the lookup worked and gave nothing but white space; a failed lookup answers
// false.
bool FileTokenStore::machine_id_missing() const {
  auto raw = machine_id_();
  return raw && trimmed_machine_id(*raw).empty();
}

// Without `create`, a missing directory is fine: load then finds no file and reports no session. A
// path without a directory part is not checked at all.
Status FileTokenStore::check_dir(bool create) const {
  const fs::path dir = path_.parent_path();
  std::error_code ec;
  if (dir.empty() || (!create && !fs::is_directory(dir, ec))) return {};
  return ensure_private_dir(dir);
}

Result<std::optional<Tokens>> FileTokenStore::load() {
  if (auto dir = check_dir(false); !dir) {
    return fail(AppError::platform_auth("读取令牌文件失败: " + dir.error().message()));
  }
  auto data = read_whole(path_);
  if (!data) return fail(AppError::platform_auth("读取令牌文件失败: " + data.error().message()));
  // A file no longer than the nonce counts as no session. Anything longer must open correctly, or
  // the caller gets an error.
  if (!*data || (*data)->size() <= TokenCipher::kNonceSize) return std::optional<Tokens>();
  MERXEL_TRY(auto c, cipher());
  auto plain = c.open(**data);
  if (!plain) return fail(AppError::platform_auth("令牌解密失败，需要重新登录"));
  auto tokens = read_tokens(*plain);
  // Wiped before the result is looked at, so the plaintext does not stay in memory when parsing
  // fails either.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!tokens) return fail(AppError::platform_auth("令牌格式不对: " + tokens.error().message()));
  return std::optional<Tokens>(std::move(*tokens));
}

Status FileTokenStore::save(const Tokens& tokens) {
  auto json = write_tokens(tokens);
  if (!json) return fail(AppError::platform_auth("令牌序列化失败: " + json.error().message()));
  std::string nonce;
  try {
    // random_bytes reports failure by throwing; it is caught here so that save answers with a
    // Status like its other failures.
    nonce = random_bytes(TokenCipher::kNonceSize);
  } catch (const std::exception& e) {
    return fail(AppError::platform_auth(std::string("取随机数失败: ") + e.what()));
  }
  MERXEL_TRY(auto c, cipher());
  auto sealed = c.seal(nonce, *json);
  OPENSSL_cleanse(json->data(), json->size());
  if (!sealed) return fail(AppError::platform_auth("令牌加密失败"));
  // The disk is touched only once the sealed text is complete, so a failure before this point
  // leaves the stored session as it was.
  if (auto dir = check_dir(true); !dir) {
    return fail(AppError::platform_auth("写入令牌文件失败: " + dir.error().message()));
  }
  if (auto written = replace_file(path_, *sealed); !written) {
    return fail(AppError::platform_auth("写入令牌文件失败: " + written.error().message()));
  }
  return {};
}

Status FileTokenStore::clear() {
  // A file that is already gone counts as cleared, so clearing twice succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return fail(AppError::platform_auth("清除令牌文件失败: " + os_error(errno, path_)));
  }
  remove_stale_temporaries(path_);
  return {};
}

}  // namespace merxel
