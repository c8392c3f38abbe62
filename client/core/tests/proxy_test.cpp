// The exit-proxy model and its keeper: bad input refused with nothing stored, the password kept
// in the keychain or sealed, never as text in the database.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "proxy/account_proxies.hpp"
#include "store/sqlite_store.hpp"
#include "support/proxy_fake_vault.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

using test::FakeVault;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Distinctive enough that finding it in a JSON dump or in raw database bytes can only mean the
// password leaked there.
constexpr const char* kPassword = "pw-Zq8!unmistakable";

// A file that cannot be opened gives an empty string, so searching a WAL file that does not exist
// finds nothing instead of failing the test.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Proxies : public ::testing::Test {
 protected:
  Proxies() {
    auto s = SqliteStore::open(db_file().string());
    EXPECT_TRUE(s && s->migrate() && s->seed());
    auto account = s->create_account(1, "shop", (tmp / "profile").string());
    EXPECT_TRUE(account);
    account_id = account->id;
    store.emplace(std::move(*s));
    proxies.emplace(*store, passwords(), [this] { return steady_now; });
  }

  // The machine id is handed over as a callback that returns the member's present value, so
  // assigning machine_id in a test takes effect without building the proxies again.
  ProxyPasswords passwords() {
    return ProxyPasswords(vault.backend(), [this]() -> Result<std::string> { return machine_id; });
  }
  fs::path db_file() const { return tmp / "merxel.db"; }
  // Goes to the account row directly instead of through the proxies, so it shows what was really
  // saved. The account must exist, as the result is dereferenced unchecked.
  std::optional<StoredProxy> stored() {
    auto s = store->lock();
    return (*s)->get_account(account_id)->proxy;
  }
  // A change for one fixed HTTP proxy in which the password and what to do with it vary. Keep and
  // Remove are passed with std::nullopt, Replace with the new text.
  static ProxyChange http(std::optional<std::string> password,
                          PasswordChange change = PasswordChange::Replace) {
    return {.fields = {.scheme = "http",
                       .host = "proxy.example",
                       .port = 3128,
                       .username = "alice",
                       .password = std::move(password)},
            .password = change};
  }

  test::TempDir tmp;
  FakeVault vault;
  std::string machine_id = "machine-a";
  std::chrono::steady_clock::time_point steady_now{};
  std::optional<Poisonable<SqliteStore>> store;
  std::optional<AccountProxies> proxies;
  std::int64_t account_id = 0;
};

// Every field that is wrong is named by its code, and neither the store nor the keychain is
// touched: the proxy set before stays as it was.
TEST_F(Proxies, BadInputIsRefusedWithItsCodeAndNothingIsStored) {
  ASSERT_TRUE(proxies->set(account_id, http("kept")));
  // Taken after a good change, so the loop can tell "left as it was" from "cleared". No case below
  // uses the host proxy.example, which makes an overwritten host show.
  const auto before = stored();
  const auto items_before = vault.items;
  const std::string long_text(256, 'x');
  struct Case {
    const char* what;
    ProxyInput in;
    std::string_view code;
    const char* message;  // the whole display text, where it is fixed
  };
  const Case cases[] = {
      {"unknown scheme", {"ftp", "h", 80, {}, {}}, error_code::kProxyBadScheme, nullptr},
      {"upper-case scheme", {"HTTP", "h", 80, {}, {}}, error_code::kProxyBadScheme, nullptr},
      {"empty host", {"http", "", 80, {}, {}}, error_code::kProxyBadHost, nullptr},
      {"label starting with -", {"http", "a.-b.c", 80, {}, {}}, error_code::kProxyBadHost, nullptr},
      {"empty label", {"http", "a..c", 80, {}, {}}, error_code::kProxyBadHost, nullptr},
      {"underscore", {"http", "a_b.c", 80, {}, {}}, error_code::kProxyBadHost, nullptr},
      {"non-ASCII name", {"http", "代理.cn", 80, {}, {}}, error_code::kProxyBadHost, nullptr},
      {"user info in host", {"http", "u:p@h", 80, {}, {}}, error_code::kProxyBadHost, nullptr},
      {"bare IPv6", {"http", "::1", 80, {}, {}}, error_code::kProxyBadHost, nullptr},
      {"bad bracketed IPv6", {"http", "[::g]", 80, {}, {}}, error_code::kProxyBadHost, nullptr},
      {"port 0", {"http", "h", 0, {}, {}}, error_code::kProxyBadPort, nullptr},
      {"port 65536", {"http", "h", 65536, {}, {}}, error_code::kProxyBadPort, nullptr},
      {"negative port", {"http", "h", -1, {}, {}}, error_code::kProxyBadPort, nullptr},
      {"long user name",
       {"http", "h", 80, long_text, {}},
       error_code::kProxyBadCredentials,
       nullptr},
      {"long password",
       {"https", "h", 80, "u", long_text},
       error_code::kProxyBadCredentials,
       nullptr},
      {"newline in user name",
       {"http", "h", 80, "a\r\nX: y", {}},
       error_code::kProxyBadCredentials,
       nullptr},
      {"DEL in password",
       {"http", "h", 80, "u", "p\x7f"},
       error_code::kProxyBadCredentials,
       nullptr},
      {"socks5 with a user",
       {"socks5", "h", 1080, "u", {}},
       error_code::kProxySocks5Credentials,
       "代理或出口错误: SOCKS5 代理不支持用户名和密码"},
      {"socks5 with a password",
       {"socks5", "h", 1080, {}, "p"},
       error_code::kProxySocks5Credentials,
       "代理或出口错误: SOCKS5 代理不支持用户名和密码"},
  };
  for (const Case& c : cases) {
    // Nothing but the fields is given; what to do with the password stays at the default of
    // ProxyChange.
    auto made = proxies->set(account_id, ProxyChange{.fields = c.in});
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(made.error().kind(), AppError::Kind::Proxy) << c.what;
    EXPECT_EQ(made.error().code(), c.code) << c.what << ": " << made.error().display();
    EXPECT_TRUE(made.error().display().starts_with("代理或出口错误: ")) << c.what;
    // With nullptr only the code and the common prefix are checked, so the rest of those messages
    // can be reworded freely.
    if (c.message) {
      EXPECT_EQ(made.error().display(), c.message) << c.what;
    }
    EXPECT_EQ(stored()->host, before->host) << c.what;
    EXPECT_EQ(stored()->password, before->password) << c.what;
    // Comparing the whole map catches a password written to the keychain before the other checks
    // had passed, as well as a lost "kept".
    EXPECT_EQ(vault.items, items_before) << c.what;
  }
}

TEST_F(Proxies, GoodHostsAreTakenAndTheServerArgumentNeverHoldsCredentials) {
  struct Case {
    ProxyInput in;
    const char* arg;
  };
  const Case cases[] = {
      {{"http", "10.0.0.7", 3128, "alice", kPassword}, "http://10.0.0.7:3128"},
      {{"https", "[2001:db8::1]", 443, "alice", kPassword}, "https://[2001:db8::1]:443"},
      {{"socks5", "exit-1.proxy.example", 1080, {}, {}}, "socks5://exit-1.proxy.example:1080"},
      // Empty credentials are none, so a SOCKS5 proxy may carry them.
      {{"socks5", "a-b.c", 65535, "", ""}, "socks5://a-b.c:65535"},
  };
  for (const Case& c : cases) {
    auto settings = make_proxy(c.in);
    ASSERT_TRUE(settings) << c.arg << ": " << settings.error().display();
    EXPECT_EQ(proxy_server_arg(*settings), c.arg);
  }
}

// Whichever keeps it, the password comes back for a check or a start, and its bytes are in
// neither the database file nor its WAL; with neither keeper the change fails and nothing lands.
TEST_F(Proxies, ThePasswordIsKeptOutsideTheDatabaseOrNotAtAll) {
  struct Case {
    const char* what;
    bool keychain_refuses;
    std::string machine_id;
    std::optional<PasswordPlace> place;  // none: the change fails
  };
  const Case cases[] = {
      {"keychain", false, "machine-a", PasswordPlace::Keychain},
      {"keychain refuses: sealed", true, "machine-a", PasswordPlace::Sealed},
      {"neither", true, "  ", std::nullopt},
  };
  for (const Case& c : cases) {
    vault.refuse = false;
    ASSERT_TRUE(proxies->set(account_id, std::nullopt)) << c.what;
    vault.refuse = c.keychain_refuses;
    machine_id = c.machine_id;
    auto set = proxies->set(account_id, http(kPassword));
    if (!c.place) {
      ASSERT_FALSE(set) << c.what;
      EXPECT_EQ(set.error().code(), error_code::kProxyNoSecretStore);
      EXPECT_EQ(stored(), std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(set) << c.what << ": " << set.error().display();
    EXPECT_EQ(set->proxy->password, *c.place) << c.what;
    EXPECT_EQ(to_json(*set)["proxy"]["has_password"], true) << c.what;
    EXPECT_EQ(to_json(*set)["proxy"]["password_place"], name_of(*c.place)) << c.what;
    EXPECT_EQ(to_json(*set).dump().find(kPassword), std::string::npos) << c.what;
    auto resolved = proxies->resolve(account_id);
    ASSERT_TRUE(resolved && *resolved) << c.what;
    EXPECT_EQ((*resolved)->password, kPassword) << c.what;
    for (const char* suffix : {"", "-wal"}) {
      const std::string bytes = bytes_of(db_file().string() + suffix);
      EXPECT_EQ(bytes.find(kPassword), std::string::npos) << c.what << " in merxel.db" << suffix;
    }
  }
}

// A password left out is kept, one given replaces it, null removes it, and a SOCKS5 proxy drops
// it; whatever removes it takes the keychain item with it, as removing the proxy does.
TEST_F(Proxies, PasswordChangesFollowTheRequestAndLeaveNoItemBehind) {
  const std::string item = "app.merxel.desktop/proxy-" + std::to_string(account_id);
  ASSERT_TRUE(proxies->set(account_id, http(kPassword)));
  ASSERT_TRUE(proxies->set(account_id, http(std::nullopt, PasswordChange::Keep)));
  EXPECT_EQ(*(*proxies->resolve(account_id))->password, kPassword);

  // Read back once: every health round and start resolves it, and a locked keychain asks the
  // person each time it is read.
  const int reads = vault.reads;
  EXPECT_EQ(*(*proxies->resolve(account_id))->password, kPassword);
  EXPECT_EQ(vault.reads, reads);

  ASSERT_TRUE(proxies->set(account_id, http("second")));
  EXPECT_EQ(vault.items.at(item), "second");
  EXPECT_EQ(*(*proxies->resolve(account_id))->password, "second");

  ASSERT_TRUE(proxies->set(account_id, http(std::nullopt, PasswordChange::Remove)));
  EXPECT_FALSE(vault.items.contains(item));
  EXPECT_EQ(stored()->password, PasswordPlace::None);
  EXPECT_EQ((*proxies->resolve(account_id))->password, std::nullopt);

  ASSERT_TRUE(proxies->set(account_id, http(kPassword)));
  ProxyChange socks{.fields = {.scheme = "socks5", .host = "127.0.0.1", .port = 1080}};
  auto now_socks = proxies->set(account_id, socks);
  ASSERT_TRUE(now_socks) << now_socks.error().display();
  EXPECT_FALSE(vault.items.contains(item));
  EXPECT_EQ(to_json(*now_socks)["proxy"], Json({{"scheme", "socks5"},
                                                {"host", "127.0.0.1"},
                                                {"port", 1080},
                                                {"username", nullptr},
                                                {"has_password", false},
                                                {"password_place", nullptr}}));

  ASSERT_TRUE(proxies->set(account_id, http(kPassword)));
  ASSERT_TRUE(proxies->set(account_id, std::nullopt));
  EXPECT_FALSE(vault.items.contains(item));
  EXPECT_EQ(stored(), std::nullopt);
}

// A failed keychain read is told once: the health rounds take the same answer for a minute
// without asking again, while the person acting on the account (a start, a check, a change of
// the proxy) always has it asked afresh.
TEST_F(Proxies, AFailedKeychainReadIsNotAskedAgainByTheRoundsForAMinute) {
  ASSERT_TRUE(proxies->set(account_id, http(kPassword)));
  vault.refuse = true;
  const auto fails = [&](Asker asker) {
    auto r = proxies->resolve(account_id, asker);
    return !r && r.error().code() == error_code::kProxyNoSecretStore;
  };
  struct Step {
    const char* what;
    Asker asker;
    std::chrono::seconds later;
    int new_reads;
  };
  const Step steps[] = {
      {"a start", Asker::Person, 0s, 1},
      {"a round right after", Asker::Round, 0s, 0},
      {"a round within the minute", Asker::Round, 59s, 0},
      {"a round after it", Asker::Round, 2s, 1},
      {"another start", Asker::Person, 0s, 1},
      {"a round after that start", Asker::Round, 30s, 0},
  };
  for (const Step& step : steps) {
    steady_now += step.later;
    const int reads = vault.reads;
    EXPECT_TRUE(fails(step.asker)) << step.what;
    EXPECT_EQ(vault.reads - reads, step.new_reads) << step.what;
  }
  // A change of the proxy is the person acting too: the next round asks, and finds it.
  vault.refuse = false;
  ASSERT_TRUE(proxies->set(account_id, http(std::nullopt, PasswordChange::Keep)));
  auto resolved = proxies->resolve(account_id, Asker::Round);
  ASSERT_TRUE(resolved && *resolved);
  EXPECT_EQ((*resolved)->password, kPassword);
}

// A session bus that takes connections and never says a word: the keychain behind it hangs
// every call for the secret store's whole bound.
class StalledBus {
 public:
  explicit StalledBus(const fs::path& socket) : path_(socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on " + socket.string());
    }
    acceptor_ = std::thread([this] {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      while (!stop_ && ::poll(&p, 1, 50) >= 0) {
        if (!(p.revents & POLLIN)) continue;
        if (int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
          std::lock_guard lock(mutex_);
          callers_.push_back(c);
          arrived_.notify_all();
        }
      }
    });
  }
  ~StalledBus() {
    stop_ = true;
    acceptor_.join();
    for (int c : callers_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "unix:path=" + path_.string(); }
  int callers() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(callers_.size());
  }
  bool called(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return !callers_.empty(); });
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<int> callers_;
};

// The real keychain calls against a bus that never answers: an account without a proxy password
// never waits behind it, a start of the proxied one is answered within the short wait, and
// neither the rounds nor a second start ask the hanging keychain again.
TEST_F(Proxies, AKeychainThatNeverAnswersHoldsNoOtherAccountAndNoCallerForLong) {
  StalledBus bus(tmp / "bus");
  test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  AccountProxies real(*store, ProxyPasswords(SecretBackend::system(),
                                             [] { return Result<std::string>("machine-a"); }));
  std::int64_t without = 0;
  {
    auto s = store->lock();
    ASSERT_TRUE(s);
    ASSERT_TRUE(
        (*s)->set_account_proxy(account_id, StoredProxy{.host = "proxy.example",
                                                        .port = 3128,
                                                        .username = "alice",
                                                        .password = PasswordPlace::Keychain}));
    auto other = (*s)->create_account(1, "plain", (tmp / "plain").string());
    ASSERT_TRUE(other);
    without = other->id;
  }
  const auto started = std::chrono::steady_clock::now();
  auto start = std::async(std::launch::async, [&] { return real.resolve(account_id); });
  ASSERT_TRUE(bus.called(5s));

  auto plain = std::async(std::launch::async, [&] { return real.resolve(without); });
  ASSERT_EQ(plain.wait_for(1s), std::future_status::ready);
  auto none = plain.get();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_EQ(start.wait_for(AccountProxies::kKeychainWait + 3s), std::future_status::ready);
  auto told = start.get();
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().code(), error_code::kProxyNoSecretStore) << told.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - started, AccountProxies::kKeychainWait + 3s);

  const auto round_started = std::chrono::steady_clock::now();
  EXPECT_FALSE(real.resolve(account_id, Asker::Round));
  EXPECT_LT(std::chrono::steady_clock::now() - round_started, 500ms);
  EXPECT_FALSE(real.resolve(account_id, Asker::Person));
  EXPECT_EQ(bus.callers(), 1);
}

// A sealed copy opens in its own account's row only; one sealed before copies were bound to
// their account opens once the old way, is sealed again at once, and from then on is bound too.
TEST_F(Proxies, ASealedPasswordOpensOnlyForItsOwnAccount) {
  std::int64_t other = 0;
  {
    auto s = store->lock();
    auto made = (*s)->create_account(1, "other", (tmp / "other").string());
    ASSERT_TRUE(made);
    other = made->id;
  }
  vault.refuse = true;
  ASSERT_TRUE(proxies->set(account_id, http(kPassword)));
  ASSERT_EQ(stored()->password, PasswordPlace::Sealed);
  const auto move_to_other = [&](const StoredProxy& copy) {
    auto s = store->lock();
    return (*s)->set_account_proxy(other, copy).has_value();
  };
  ASSERT_TRUE(move_to_other(*stored()));
  auto moved = proxies->resolve(other);
  ASSERT_FALSE(moved) << (*moved)->password.value_or("none");
  EXPECT_EQ(moved.error().code(), error_code::kProxyNoSecretStore);
  EXPECT_EQ(*(*proxies->resolve(account_id))->password, kPassword);

  // The old way: the machine key with nothing bound.
  StoredProxy old = *stored();
  old.sealed_password = *TokenCipher::for_machine(machine_id)
                             .seal(std::string(TokenCipher::kNonceSize, 'n'), "older");
  {
    auto s = store->lock();
    ASSERT_TRUE((*s)->set_account_proxy(account_id, old));
  }
  auto opened = proxies->resolve(account_id);
  ASSERT_TRUE(opened && *opened) << opened.error().display();
  EXPECT_EQ((*opened)->password, "older");
  const StoredProxy resealed = *stored();
  EXPECT_NE(resealed.sealed_password, old.sealed_password);
  EXPECT_EQ(TokenCipher::for_machine(machine_id).open(resealed.sealed_password), std::nullopt);
  EXPECT_EQ(*(*proxies->resolve(account_id))->password, "older");
  ASSERT_TRUE(move_to_other(resealed));
  EXPECT_FALSE(proxies->resolve(other));
}

}  // namespace
}  // namespace merxel
