#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/file_token_store.hpp"
#include "auth/hybrid_token_store.hpp"
#include "auth/instant.hpp"
#include "auth/settings.hpp"
#include "os/machine_id.hpp"
#include "support/auth_fake_keychain.hpp"
#include "support/auth_log_capture.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;

Tokens sample(std::string access = "access-token-1") {
  return Tokens{.access = std::move(access),
                .refresh = "refresh-token-1",
                .access_expires_at = parse_rfc3339("2030-01-01T00:00:00.25Z").value(),
                .refresh_expires_at = parse_rfc3339("2030-02-01T00:00:00Z").value(),
                .client_id = "va-zudi",
                .user = {.id = "u1", .tenant_id = "t1", .email = "a@b.cn"}};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Decrypts a token file with nothing but the documented layout and key derivation.
std::optional<std::string> decrypt_independently(const std::string& file, const std::string& id) {
  std::string material = std::string(auth_settings::kKeyLabel) + id;
  unsigned char key[32];
  unsigned int key_len = 0;
  EVP_Digest(material.data(), material.size(), key, &key_len, EVP_sha256(), nullptr);
  auto* in = reinterpret_cast<const unsigned char*>(file.data());
  std::size_t n = file.size() - 28;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::string tag = file.substr(12 + n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, in) == 1 &&
            EVP_DecryptUpdate(ctx, out, &len, in + 12, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? std::optional(plain) : std::nullopt;
}

class FileStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string machine = "machine-a";
  std::atomic<int> id_reads = 0;  // the torn-file test reads from two threads
  MachineIdSource source = [this]() -> Result<std::string> {
    ++id_reads;
    return machine;
  };
  fs::path path = dir / "identity-token.bin";
  FileTokenStore store{path, source};
};

TEST_F(FileStoreTest, FileIsNonceCiphertextTagUnderTheMachineKeyAndPrivate) {
  FileTokenStore nested(dir / "missing" / "parent" / "identity-token.bin", source);
  ASSERT_TRUE(nested.save(sample()));
  std::string file = read_file(nested.path());
  std::string json = write_tokens(sample()).value();
  EXPECT_EQ(file.size(), json.size() + 28);
  EXPECT_EQ(decrypt_independently(file, "machine-a"), json);
  struct stat st {};
  ASSERT_EQ(::stat(nested.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(nested.load().value(), sample());
  // Nothing but the token file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.path().parent_path()), {}), 1);
}

TEST_F(FileStoreTest, EverySaveDrawsAFreshNonce) {
  ASSERT_TRUE(store.save(sample()));
  std::string first = read_file(path);
  ASSERT_TRUE(store.save(sample()));
  std::string second = read_file(path);
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first.substr(12), second.substr(12));
}

TEST_F(FileStoreTest, UnreadableFiles) {
  ASSERT_TRUE(store.save(sample()));
  const std::string good = read_file(path);
  std::string altered = good;
  altered.back() ^= 0x01;

  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no file
    std::string machine;
    const char* error;  // nullptr: loads nothing
  };
  const Case cases[] = {
      {"no file", std::nullopt, "machine-a", nullptr},
      {"12 bytes", good.substr(0, 12), "machine-a", nullptr},
      {"too short for a tag", good.substr(0, 20), "machine-a", "令牌解密失败，需要重新登录"},
      {"another machine", good, "machine-b", "令牌解密失败，需要重新登录"},
      {"last byte altered", altered, "machine-a", "令牌解密失败，需要重新登录"},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.content) write_file(path, *c.content);
    machine = c.machine;
    id_reads = 0;
    auto loaded = store.load();
    if (!c.error) {
      ASSERT_TRUE(loaded) << c.what;
      EXPECT_FALSE(*loaded) << c.what;
      EXPECT_EQ(id_reads.load(), 0) << c.what << ": the machine id is not needed";
    } else {
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error(), AppError::platform_auth(c.error)) << c.what;
    }
  }

  fs::remove(path);
  fs::create_directory(path);
  auto unreadable = store.load();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("读取令牌文件失败: ", 0), 0u);
  auto not_removable = store.clear();
  ASSERT_FALSE(not_removable);
  EXPECT_EQ(not_removable.error().message().rfind("清除令牌文件失败: ", 0), 0u);
}

TEST_F(FileStoreTest, MachineIdentifier) {
  machine = " \t machine-a\n";
  ASSERT_TRUE(store.save(sample()));
  EXPECT_TRUE(decrypt_independently(read_file(path), "machine-a")) << "blanks are trimmed";

  machine = " \n";
  auto blank = store.save(sample());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), AppError::platform_auth("这台机器取不到 IOPlatformUUID"));

  FileTokenStore broken(path, []() -> Result<std::string> {
    return fail(AppError::plain(error_code::kAuthMachineId, "No such file or directory"));
  });
  auto failed = broken.load();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::platform_auth("取设备标识失败: No such file or directory"));
}

TEST(MachineId, ABlankOrMissingSourceGivesWayToTheNext) {
  test::TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "blank", " \n");
  write_file(dir / "good", "0123abcd\n");
  const fs::path missing = dir / "missing";
  struct Case {
    std::vector<fs::path> sources;
    std::string expect;  // "" : no identifier
  };
  const Case cases[] = {
      {{dir / "empty", dir / "good"}, "0123abcd\n"},
      {{missing, dir / "good"}, "0123abcd\n"},
      {{dir / "blank", missing}, ""},
      {{missing, missing}, ""},
      {{dir / "good", missing}, "0123abcd\n"},
  };
  for (const auto& c : cases) {
    auto id = read_machine_id_from(c.sources);
    ASSERT_TRUE(id) << c.sources[0] << ": " << id.error();
    EXPECT_EQ(*id, c.expect) << c.sources[0];
  }
}

TEST_F(FileStoreTest, LinksLargeFilesAndForeignDirectoriesAreRefused) {
  ASSERT_TRUE(store.save(sample()));
  const fs::path real = dir / "elsewhere.bin";
  fs::rename(path, real);
  fs::create_symlink(real, path);
  auto linked = store.load();
  ASSERT_FALSE(linked) << "a link is not followed";
  EXPECT_EQ(linked.error().message().rfind("读取令牌文件失败: ", 0), 0u);

  fs::remove(path);
  write_file(path, std::string(64 * 1024 + 1, 'x'));
  auto huge = store.load();
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message().find("larger than 65536 bytes"), std::string::npos);

  // A directory of ours that others could read is tightened.
  const fs::path loose = dir / "loose";
  fs::create_directory(loose);
  fs::permissions(loose, fs::perms(0755));
  FileTokenStore in_loose(loose / "identity-token.bin", source);
  ASSERT_TRUE(in_loose.save(sample()));
  EXPECT_EQ(fs::status(loose).permissions() & fs::perms::all, fs::perms::owner_all);

  if (::geteuid() != 0) GTEST_SKIP() << "handing a directory to another user needs root";
  const fs::path foreign = dir / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  FileTokenStore in_foreign(foreign / "identity-token.bin", source);
  auto refused = in_foreign.save(sample());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("owned by another user"), std::string::npos);
  EXPECT_FALSE(in_foreign.load());
}

TEST_F(FileStoreTest, WriteAndClearFailures) {
  write_file(dir / "not-a-dir", "x");
  FileTokenStore blocked(dir / "not-a-dir" / "identity-token.bin", source);
  auto saved = blocked.save(sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message().rfind("写入令牌文件失败: ", 0), 0u) << saved.error().message();

  EXPECT_TRUE(store.clear()) << "nothing there";
  ASSERT_TRUE(store.save(sample()));
  EXPECT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(path));
}

// A save killed before its rename leaves its temporary file, tokens inside; signing out takes
// it away too, but never the temporary file of a save that may still be running.
TEST_F(FileStoreTest, ClearRemovesTemporariesLeftByAKilledSave) {
  ASSERT_TRUE(store.save(sample()));
  const fs::path left = dir / ".identity-token.bin.Ab12Cd";
  const fs::path running = dir / ".identity-token.bin.Ef34Gh";
  const fs::path other = dir / ".identity-token.bin.bak";
  for (const auto& p : {left, running, other}) write_file(p, "sealed tokens");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(left, old);
  fs::last_write_time(other, old);

  ASSERT_TRUE(store.clear());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other)) << "not a name a save makes";
}

TEST_F(FileStoreTest, AReaderNeverSeesATornFile) {
  // Tokens of different lengths, so a file rewritten in place would show mixed or cut content.
  ASSERT_TRUE(store.save(sample("short")));
  std::atomic<bool> writing = true;
  std::atomic<int> torn = 0, reads = 0;
  std::thread reader([&] {
    FileTokenStore other(path, source);
    while (writing) {
      auto loaded = other.load();
      ++reads;
      if (!loaded || !*loaded) ++torn;
    }
  });
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(store.save(sample(std::string(i % 2 ? 3000 : 10, 'x'))));
  }
  writing = false;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

class HybridStoreTest : public FileStoreTest {
 protected:
  std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
  HybridTokenStore hybrid{FileTokenStore(path, source), keychain};
};

TEST_F(HybridStoreTest, LoadPrefersTheFileAndFallsBackToTheKeychain) {
  const Tokens in_file = sample("from-file");
  const Tokens in_keychain = sample("from-keychain");
  struct Case {
    const char* what;
    bool file;            // a good file with `in_file`
    std::string machine;  // "machine-b" makes the file undecryptable
    std::optional<Tokens> keychain;
    std::optional<AppError> keychain_error;
    std::optional<std::string> expect_access;  // nothing: loads nothing
    std::optional<AppError> expect_error;
  };
  const Case cases[] = {
      {"file wins", true, "machine-a", in_keychain, std::nullopt, "from-file", std::nullopt},
      {"no file", false, "machine-a", in_keychain, std::nullopt, "from-keychain", std::nullopt},
      {"file of another machine", true, "machine-b", in_keychain, std::nullopt, "from-keychain",
       std::nullopt},
      {"neither", false, "machine-a", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"keychain fails", false, "machine-a", std::nullopt,
       AppError::platform_auth("读取钥匙串失败: locked"), std::nullopt,
       AppError::platform_auth("读取钥匙串失败: locked")},
  };
  for (const auto& c : cases) {
    fs::remove(path);
    machine = "machine-a";
    if (c.file) {
      ASSERT_TRUE(FileTokenStore(path, source).save(in_file));
    }
    machine = c.machine;
    keychain->item = c.keychain;
    keychain->load_error = c.keychain_error;
    keychain->loads = 0;
    auto loaded = hybrid.load();
    if (c.expect_error) {
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error(), *c.expect_error) << c.what;
      continue;
    }
    ASSERT_TRUE(loaded) << c.what << ": " << loaded.error().display();
    EXPECT_EQ(*loaded ? std::optional((*loaded)->access) : std::nullopt, c.expect_access) << c.what;
    EXPECT_EQ(keychain->loads, std::string(c.what) == "file wins" ? 0 : 1) << c.what;
  }
}

TEST_F(HybridStoreTest, SaveFailsOnlyWithTheFile) {
  keychain->save_error = AppError::platform_auth("写入钥匙串失败: refused");
  ASSERT_TRUE(hybrid.save(sample()));
  EXPECT_EQ(FileTokenStore(path, source).load().value(), sample());

  keychain->save_error.reset();
  machine = "machine-a";
  ASSERT_TRUE(hybrid.save(sample("both")));
  EXPECT_EQ(keychain->item, sample("both"));
}

// Containers and minimal images often have no machine id: the session is then kept in the
// keychain alone, with one warning, and the older file goes so it never wins over it.
TEST_F(HybridStoreTest, WithoutAMachineIdTheKeychainAloneKeepsTheSession) {
  ASSERT_TRUE(hybrid.save(sample("old")));
  test::LogCapture log;
  for (const char* none : {"", " \n"}) {
    SCOPED_TRACE("machine id " + testing::PrintToString(none));
    machine = none;
    const Tokens session = sample("kept-" + std::to_string(std::strlen(none)));
    ASSERT_TRUE(hybrid.save(session));
    EXPECT_EQ(keychain->item, session);
    EXPECT_FALSE(fs::exists(path));
    auto loaded = hybrid.load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, session);
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("|warning|"), std::string::npos) << text;
  EXPECT_EQ(text.find("|warning|"), text.rfind("|warning|")) << "one warning, not one a save";

  keychain->save_error = AppError::platform_auth("写入钥匙串失败: refused");
  EXPECT_EQ(hybrid.save(sample("lost")).error(), *keychain->save_error);
}

TEST_F(HybridStoreTest, ClearIgnoresTheKeychainAndReportsTheFile) {
  ASSERT_TRUE(hybrid.save(sample()));
  keychain->clear_error = AppError::platform_auth("清除钥匙串失败: locked");
  EXPECT_TRUE(hybrid.clear());
  EXPECT_FALSE(fs::exists(path));

  keychain->clear_error.reset();
  EXPECT_TRUE(hybrid.clear()) << "nothing there";

  fs::create_directory(path);
  keychain->clears = 0;
  auto failed = hybrid.clear();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("清除令牌文件失败: ", 0), 0u);
  EXPECT_EQ(keychain->clears, 1);
}

// A sign-out whose keychain delete is refused (a locked keyring) must not come back at the
// next start through the keychain copy.
TEST_F(HybridStoreTest, ASignOutTheKeychainRefusedStaysSignedOut) {
  ASSERT_TRUE(hybrid.save(sample("revoked")));
  keychain->clear_error = AppError::platform_auth("清除钥匙串失败: locked");
  {
    test::LogCapture log;
    EXPECT_TRUE(hybrid.clear());
    EXPECT_NE(log.text().find("merxel_core::auth|warning|"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("清除钥匙串失败: locked"), std::string::npos) << log.text();
  }
  ASSERT_EQ(keychain->item, sample("revoked")) << "the keychain still holds its copy";
  EXPECT_TRUE(fs::exists(hybrid.signed_out_marker()));
  EXPECT_FALSE(hybrid.load().value()) << "a new start finds no session";
  EXPECT_FALSE(HybridTokenStore(FileTokenStore(path, source), keychain).load().value());

  // A sign-in whose copy the keychain refuses keeps the marker: its old copy is still there.
  keychain->save_error = AppError::platform_auth("写入钥匙串失败: locked");
  ASSERT_TRUE(hybrid.save(sample("next")));
  EXPECT_TRUE(fs::exists(hybrid.signed_out_marker()));
  fs::remove(path);
  EXPECT_FALSE(hybrid.load().value());

  // The next sign-in that reaches the keychain ends the marker.
  keychain->save_error.reset();
  ASSERT_TRUE(hybrid.save(sample("again")));
  EXPECT_FALSE(fs::exists(hybrid.signed_out_marker()));
  fs::remove(path);
  EXPECT_EQ(hybrid.load().value(), sample("again")) << "the keychain copy counts again";
}

}  // namespace
}  // namespace merxel
