// The keychain store against a real gnome-keyring. The DISABLED_ tests run only inside a child
// of this binary started by the first test, in a private D-Bus session with a fresh HOME and a
// throw-away keyring, so the keyring of the person running the tests is never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/hybrid_token_store.hpp"
#include "auth/instant.hpp"
#include "auth/keychain_token_store.hpp"
#include "auth/settings.hpp"
#include "os/secret_store.hpp"
#include "support/auth_identity_dev.hpp"
#include "support/auth_process.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInsideMarker = "MERXEL_TEST_PRIVATE_KEYRING";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string self_path() {
  return fs::read_symlink("/proc/self/exe").string();
}

Tokens sample(std::string access) {
  return Tokens{.access = std::move(access),
                .refresh = "refresh",
                .access_expires_at = parse_rfc3339("2030-01-01T00:00:00Z").value(),
                .refresh_expires_at = parse_rfc3339("2030-02-01T00:00:00.5Z").value(),
                .client_id = "va-zudi",
                .user = {.id = "u1", .email = "a@b.cn"}};
}

// Runs the DISABLED_ tests of `suite` in a child of this binary with a fresh HOME and the
// given session bus (dbus-run-session starts a private one).
std::string run_inside(const std::string& suite, bool private_bus, int& rc) {
  test::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> argv = {self_path(), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=" + suite + ".*"};
  if (private_bus) argv.insert(argv.begin(), {"dbus-run-session", "--"});
  test::RunOptions options{.env = {{"HOME", home.path().string()},
                                   {"XDG_RUNTIME_DIR", (home / "run").string()},
                                   {"XDG_DATA_HOME", (home / "data").string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"DISPLAY", std::nullopt},
                                   {kInsideMarker, "1"}}};
  if (!private_bus) {
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
  }
  rc = test::run_and_wait(argv, home / "output.txt", 120s, options);
  return read_file(home / "output.txt");
}

TEST(KeychainTokenStore, RealGnomeKeyringInAPrivateSession) {
  int rc = 0;
  std::string out = run_inside("PrivateKeyring", true, rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 3 tests"), std::string::npos) << out;
}

TEST(KeychainTokenStore, ExistenceIsToldByALockedKeyringInAPrivateSession) {
  int rc = 0;
  std::string out = run_inside("LockedKeyring", true, rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(KeychainTokenStore, NoSecretServiceFailsWithItsDescription) {
  int rc = 0;
  std::string out = run_inside("NoSecretService", false, rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

class PrivateKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_STREQ(std::getenv(kInsideMarker), "1") << "only inside a private session";
    // An empty password would make the keyring ask for one; a throw-away one unlocks it.
    test::TempDir dir;
    int rc = test::run_and_wait({"gnome-keyring-daemon", "--unlock", "--components=secrets"},
                                dir / "keyring.txt", 20s, {.input = "merxel-test"});
    ASSERT_EQ(rc, 0) << read_file(dir / "keyring.txt");
  }
  void SetUp() override { ASSERT_STREQ(std::getenv(kInsideMarker), "1"); }
};

TEST_F(PrivateKeyring, DISABLED_ItemHoldsTheCompactJson) {
  KeychainTokenStore keychain;
  EXPECT_TRUE(keychain.clear()) << "nothing there yet";
  EXPECT_EQ(keychain.load().value(), std::nullopt);

  ASSERT_TRUE(keychain.save(sample("first")));
  ASSERT_TRUE(keychain.save(sample("second")));
  EXPECT_EQ(keychain.load().value(), sample("second"));

  // Seen from outside, through the secret service's own tool.
  test::TempDir dir;
  int rc = test::run_and_wait(
      {"secret-tool", "lookup", "service", std::string(auth_settings::kKeychainService), "account",
       std::string(auth_settings::kKeychainAccount)},
      dir / "secret.txt", 20s);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(dir / "secret.txt"), write_tokens(sample("second")).value());

  ASSERT_TRUE(keychain.clear());
  EXPECT_EQ(keychain.load().value(), std::nullopt);
  EXPECT_TRUE(keychain.clear());
}

TEST_F(PrivateKeyring, DISABLED_SecretThatIsNotTokens) {
  KeychainTokenStore keychain;
  ASSERT_TRUE(secret_write(
      {std::string(auth_settings::kKeychainService), std::string(auth_settings::kKeychainAccount)},
      "not json"));
  auto loaded = keychain.load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("钥匙串令牌格式不对: ", 0), 0u)
      << loaded.error().message();
  ASSERT_TRUE(keychain.clear());
}

TEST_F(PrivateKeyring, DISABLED_HybridStoreKeepsACopyInTheKeychain) {
  test::TempDir dir;
  HybridTokenStore hybrid(dir / "identity-token.bin");
  ASSERT_TRUE(hybrid.save(sample("kept")));
  EXPECT_EQ(KeychainTokenStore().load().value(), sample("kept"));

  fs::remove(dir / "identity-token.bin");
  EXPECT_EQ(hybrid.load().value(), sample("kept")) << "the keychain copy stands in for the file";

  ASSERT_TRUE(hybrid.save(sample("again")));
  ASSERT_TRUE(hybrid.clear());
  EXPECT_FALSE(fs::exists(dir / "identity-token.bin"));
  EXPECT_EQ(KeychainTokenStore().load().value(), std::nullopt);
  EXPECT_EQ(hybrid.load().value(), std::nullopt);
}

// The default collection's Locked property, through the secret service's own interface.
std::string collection_locked(const fs::path& dir) {
  test::run_and_wait(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
       "/org/freedesktop/secrets/aliases/default", "--method",
       "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"},
      dir / "locked.txt", 20s);
  return read_file(dir / "locked.txt");
}

// Asking whether the item is there never unlocks the keychain, which would ask the person for
// its password: a locked keychain answers as it is. A session of its own, as the keyring stays
// locked.
class LockedKeyring : public PrivateKeyring {};

TEST_F(LockedKeyring, DISABLED_ExistenceIsToldWithoutUnlocking) {
  test::TempDir dir;
  const SecretItem item{"merxel-test-exists", "someone"};
  ASSERT_TRUE(secret_write(item, "secret"));
  ASSERT_EQ(test::run_and_wait(
                {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                 "['/org/freedesktop/secrets/aliases/default']"},
                dir / "lock.txt", 20s),
            0)
      << read_file(dir / "lock.txt");
  ASSERT_EQ(collection_locked(dir.path()), "(<true>,)\n");

  EXPECT_EQ(secret_exists(item), true);
  EXPECT_EQ(secret_exists({"merxel-test-exists", "nobody"}), false);
  EXPECT_EQ(collection_locked(dir.path()), "(<true>,)\n") << "the look unlocked the keychain";
}

TEST(NoSecretService, DISABLED_EntryFailsWithTheDescription) {
  ASSERT_STREQ(std::getenv(kInsideMarker), "1");
  KeychainTokenStore keychain;
  auto entry = keychain.entry();
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind(), AppError::Kind::PlatformAuth);
  EXPECT_FALSE(entry.error().message().empty());
  // The description stands alone: no message of the store's own in front of it.
  EXPECT_EQ(entry.error().message().find("钥匙串"), std::string::npos);
  EXPECT_EQ(keychain.load().error(), entry.error());
  EXPECT_EQ(keychain.save(sample("x")).error(), entry.error());
  EXPECT_EQ(keychain.clear().error(), entry.error());
}

}  // namespace
}  // namespace merxel
