/*
 * Checks how a session survives restarts, refreshes, sign-outs and overlapping calls. The fixture
 * gives each test one token store, and runtime_at builds runtimes over it, each with an empty
 * cache; a second runtime therefore stands for a restart or another instance. Tests then compare
 * the store, the cache seen through current(), and what reached the service or the log. The clock
 * is a fixed value, so expiry limits can be hit exactly. The main order being protected is that
 * tokens are saved before they are cached, and that a late refresh does not undo a sign-out or
 * another instance's tokens.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <tuple>

#include "auth/auth_runtime.hpp"
#include "auth/file_token_store.hpp"
#include "auth/hybrid_token_store.hpp"
#include "auth/instant.hpp"
#include "support/auth_fake_keychain.hpp"
#include "support/auth_identity_dev.hpp"
#include "support/auth_log_capture.hpp"
#include "support/auth_loopback_server.hpp"
#include "support/cdp_run.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::LoopbackServer;
using test::run_co;

const std::string kEmail = "shop.owner@example.cn";

// Binds to port 0 so the kernel picks a free port, reads the number back and closes the socket.
// Nothing ever listened there, so a connection is refused at once instead of waiting for a
// timeout.
std::string closed_port_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Members are initialised in declaration order, and store is built from dir and keychain, so those
// two must stay above it. The lambdas capture this, so a runtime must not be used after its
// fixture is gone.
class RuntimeTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // The file store asks for this through the lambda when it needs it, so a test can change it
  // after the store is built.
  std::string machine = "machine-a";
  std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
  std::shared_ptr<TokenStore> store = std::make_shared<HybridTokenStore>(
      FileTokenStore(dir / "identity-token.bin", [this] { return Result<std::string>(machine); }),
      keychain);
  // Read once and then frozen. Runtimes look at this member through their clock, so "expires
  // exactly now" stays true however long the test takes.
  SystemTime now = system_now();

  // Runtimes made here share the fixture's store but not their caches. A rejected base URL is
  // thrown, since an ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<AuthRuntime> runtime_at(const std::string& base,
                                          IdentityClientOptions options = {}) {
    auto client = IdentityClient::from_setting(base.c_str(), std::move(options));
    if (!client) throw std::runtime_error(client.error().display());
    return std::make_unique<AuthRuntime>(std::move(*client), store, [this] { return now; });
  }

  // Writes straight to the store, past the cache of any runtime, as if an earlier run had left the
  // tokens there. The default refresh token is made up, so it suits tests in which no service has
  // to accept it.
  Tokens stored_tokens(SystemTime access_at, SystemTime refresh_at, std::string refresh = "rt") {
    Tokens t{.access = "at",
             .refresh = std::move(refresh),
             .access_expires_at = access_at,
             .refresh_expires_at = refresh_at,
             .client_id = "va-zudi",
             .user = {.id = "u1", .tenant_id = "t1", .email = kEmail}};
    EXPECT_TRUE(store->save(t));
    return t;
  }

  // A real sign-in against the local service.
  Tokens sign_in(AuthRuntime& runtime, test::IdentityDev& dev) {
    // The code has to be requested before latest_code can read it. Signing in through the runtime,
    // not the bare client, is what fills both the store and the cache.
    EXPECT_TRUE(run_co(runtime.client().send_code(kEmail)));
    auto tokens = run_co(runtime.login(kEmail, dev.latest_code(kEmail)));
    if (!tokens) throw std::runtime_error(tokens.error().display());
    return *tokens;
  }
};

TEST_F(RuntimeTest, RestoreWithoutARequest) {
  // Answers nothing but records what it receives, so a request made by mistake would show up in
  // the last check.
  LoopbackServer silent(LoopbackServer::Mode::Stall);
  auto runtime = runtime_at(silent.url());

  // The result has two levels: a failed Result is an error, while a successful one holding an
  // empty optional means signed out.
  auto nothing = run_co(runtime->restore());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing) << "nothing stored";

  stored_tokens(now - 1h, now);
  auto expired = run_co(runtime->restore());
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired) << "refresh token expires exactly now";
  EXPECT_FALSE(store->load().value()) << "the store is cleared";

  // Two minutes of life are enough to use the access token as it is. The next test refreshes one
  // with 59 s left, so the limit lies between the two.
  Tokens fresh = stored_tokens(now + 2min, now + 1h);
  auto kept = run_co(runtime->restore());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, fresh);
  EXPECT_EQ(runtime->current(), fresh);
  EXPECT_EQ(auth_session_dto(**kept).access_expires_at,
            format_rfc3339(now + 2min, UtcSuffix::Offset));

  EXPECT_TRUE(silent.requests().empty());
}

TEST_F(RuntimeTest, RestoreRefreshesAnAccessTokenAboutToExpire) {
  test::IdentityDev dev;
  auto runtime = runtime_at(dev.url());
  Tokens signed_in = sign_in(*runtime, dev);

  // A new start: nothing cached, the stored access token expires in 59 s.
  auto restarted = runtime_at(dev.url());
  // Only the access expiry is changed. The refresh token stays the one the service issued, so the
  // refresh is accepted.
  Tokens stale = signed_in;
  stale.access_expires_at = now + 59s;
  ASSERT_TRUE(store->save(stale));

  auto restored = run_co(restarted->restore());
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_TRUE(*restored);
  EXPECT_NE((*restored)->access, signed_in.access);
  EXPECT_NE((*restored)->refresh, signed_in.refresh);
  // The refresh token was replaced too, so the new pair has to be saved, or the next start would
  // present the spent one.
  EXPECT_EQ(store->load().value(), *restored);
  EXPECT_EQ(restarted->current(), *restored);
}

TEST_F(RuntimeTest, RestoreWhenTheServiceRejectsTheRefresh) {
  test::IdentityDev dev;
  LoopbackServer not_tokens(LoopbackServer::Mode::Respond,
                            LoopbackServer::response("200 OK", "application/json", "{}"));
  struct Case {
    std::string base;
    std::string warning;
  };
  // Two refusals with the same outcome: the service does not know the token, or it answers 200
  // without tokens in the body. Both count as signed out, not as an error, and leave a warning
  // with the reason.
  const Case cases[] = {
      {dev.url(),
       "merxel_core::auth|warning|刷新令牌被平台拒绝，转重新登录: 登录已失效，请重新登录"},
      {not_tokens.url(),
       "merxel_core::auth|warning|刷新令牌被平台拒绝，转重新登录: 刷新响应解析失败: missing field "
       "`access`"},
  };
  for (const auto& c : cases) {
    // Ten seconds left forces a refresh. The tokens are stored again for each case because the
    // case before cleared them.
    stored_tokens(now + 10s, now + 1h, "unknown-refresh-token");
    test::LogCapture log;
    auto restored = run_co(runtime_at(c.base)->restore());
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_FALSE(*restored);
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    EXPECT_FALSE(store->load().value());
  }
}

TEST_F(RuntimeTest, RestoreWithoutAnAnswerKeepsTheStore) {
  LoopbackServer stall(LoopbackServer::Mode::Stall);
  // Without an answer nobody knows whether the refresh token is still good. The error is passed on
  // and the store is kept, so a later restore can try again; this is the opposite of the refusals
  // above.
  auto runtime = runtime_at(stall.url(), {.total_timeout = 300ms});
  Tokens stored = stored_tokens(now + 10s, now + 1h);
  auto restored = run_co(runtime->restore());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().display().rfind("网络错误: ", 0), 0u);
  EXPECT_EQ(store->load().value(), stored);
  EXPECT_FALSE(runtime->current());
}

TEST_F(RuntimeTest, LoginStoresAndCachesAndReplacesAnEarlierSession) {
  test::IdentityDev dev;
  auto runtime = runtime_at(dev.url());
  Tokens first = sign_in(*runtime, dev);
  EXPECT_EQ(store->load().value(), first);
  // The hybrid store also puts the session in the keychain, so a sign-out has to clear it there as
  // well.
  EXPECT_EQ(keychain->item, first);
  EXPECT_EQ(runtime->current(), first);

  // The service allows one code a minute; a second local service stands in for the next one.
  test::IdentityDev other;
  auto second_runtime = runtime_at(other.url());
  Tokens second = sign_in(*second_runtime, other);
  EXPECT_EQ(store->load().value(), second);
  // The earlier session was not revoked.
  EXPECT_TRUE(run_co(runtime->client().refresh(first.refresh)));

  AuthSessionDto dto = auth_session_dto(second);
  EXPECT_EQ(dto.email, kEmail);
  EXPECT_EQ(dto.client_id, "va-zudi");
  // The last six characters are the offset, which must be written as "+00:00" and not as "Z".
  EXPECT_EQ(dto.access_expires_at.substr(dto.access_expires_at.size() - 6), "+00:00");
  // Comparing the whole dump pins the exact set of fields: the expiry times are included, the
  // access and refresh tokens are not.
  EXPECT_EQ(dto.to_json().dump(), Json({{"user_id", second.user.id},
                                        {"tenant_id", second.user.tenant_id},
                                        {"email", kEmail},
                                        {"client_id", "va-zudi"},
                                        {"access_expires_at", dto.access_expires_at},
                                        {"refresh_expires_at", dto.refresh_expires_at}})
                                      .dump());
}

TEST_F(RuntimeTest, LoginThatCannotBeStoredChangesNothing) {
  test::IdentityDev dev;
  auto runtime = runtime_at(dev.url());
  // No machine id to key the file, and a keychain that refuses: nowhere to keep the session.
  machine = "";
  keychain->save_error = AppError::platform_auth("写入钥匙串失败: refused");
  EXPECT_TRUE(run_co(runtime->client().send_code(kEmail)));
  auto tokens = run_co(runtime->login(kEmail, dev.latest_code(kEmail)));
  ASSERT_FALSE(tokens);
  // The caller gets the store's own error. The service had accepted the code, but saving comes
  // before caching, so the cache stays empty.
  EXPECT_EQ(tokens.error(), *keychain->save_error);
  EXPECT_FALSE(runtime->current());
}

TEST_F(RuntimeTest, UnusableCacheLock) {
  test::IdentityDev dev;
  auto runtime = runtime_at(dev.url());
  // The exception destroys the guard while unwinding, and that makes the lock unusable from then
  // on. Later calls must report this and not work on a cache that may be half changed; current()
  // simply reads as signed out.
  try {
    auto guard = runtime->cache_mut();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto locked = runtime->cache_mut();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), AppError::platform_auth("登录态锁失效"));
  EXPECT_FALSE(runtime->current());

  EXPECT_TRUE(run_co(runtime->client().send_code(kEmail)));
  auto login = run_co(runtime->login(kEmail, dev.latest_code(kEmail)));
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().display(), "平台认证失败: 登录态锁失效");
  EXPECT_TRUE(store->load().value()) << "the tokens were saved before the cache was touched";

  // Logout meets the broken lock before it gets to clearing the store, so the tokens saved by the
  // login above remain.
  auto logout = run_co(runtime->logout());
  ASSERT_FALSE(logout);
  EXPECT_TRUE(store->load().value()) << "the store is not cleared";
}

TEST_F(RuntimeTest, LogoutEndsTheLocalSessionEvenWithoutTheService) {
  stored_tokens(now + 1h, now + 2h);
  test::LogCapture log;
  auto runtime = runtime_at(closed_port_url());
  // Revoking is best effort: the refused connection becomes a warning, and logout still succeeds
  // and clears the store, the keychain and the cache.
  ASSERT_TRUE(run_co(runtime->logout()));
  EXPECT_NE(log.text().find("merxel_core::auth|warning|吊销平台会话失败，仅清本地: 网络错误: "),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(store->load().value());
  EXPECT_FALSE(keychain->item);
  EXPECT_FALSE(runtime->current());
}

TEST_F(RuntimeTest, LogoutRightAfterStartRevokesTheStoredSession) {
  test::IdentityDev dev;
  Tokens stored = sign_in(*runtime_at(dev.url()), dev);
  // The new runtime has an empty cache, so logout has to load the refresh token from the store to
  // be able to revoke it.
  auto restarted = runtime_at(dev.url());
  ASSERT_FALSE(restarted->current());
  ASSERT_TRUE(run_co(restarted->logout()));
  EXPECT_FALSE(store->load().value());
  // Offering the old token to the service shows that it was revoked there and not merely forgotten
  // here.
  auto revoked = run_co(restarted->client().refresh(stored.refresh));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind(), AppError::Kind::PlatformAuth);
}

TEST_F(RuntimeTest, LogoutWithNothingSendsNothing) {
  LoopbackServer silent(LoopbackServer::Mode::Stall);
  auto runtime = runtime_at(silent.url());
  // With neither cached nor stored tokens there is nothing to revoke, and logout succeeds without
  // a request.
  ASSERT_TRUE(run_co(runtime->logout()));
  EXPECT_TRUE(silent.requests().empty());
}

// Two tabs restoring at once, and a sign-out racing a restore, while the service rotates the
// refresh token: neither may sign the user out, nor back in.
TEST_F(RuntimeTest, OverlappingSessionCallsDoNotUndoEachOther) {
  test::IdentityDev dev;
  Tokens signed_in = sign_in(*runtime_at(dev.url()), dev);
  Tokens stale = signed_in;
  stale.access_expires_at = now + 10s;

  ASSERT_TRUE(store->save(stale));
  auto restarted = runtime_at(dev.url());
  // The lambda is called at once, and its closure lives until the end of this statement. run_co
  // finishes the coroutine within it, so the captured references stay valid.
  auto both =
      run_co([&]() -> boost::asio::awaitable<
                       std::tuple<Result<std::optional<Tokens>>, Result<std::optional<Tokens>>>> {
        // The && operator runs both calls together and waits for both results. If each sent the
        // same stored refresh token, the service would refuse the later one, so the second call
        // has to wait and use what the first obtained.
        co_return co_await (restarted->restore() && restarted->restore());
      }());
  const auto& [first, second] = both;
  ASSERT_TRUE(first && *first) << (first ? "signed out" : first.error().display());
  ASSERT_TRUE(second && *second) << (second ? "signed out" : second.error().display());
  EXPECT_EQ(**first, **second) << "the second tab found the first one's fresh tokens";
  EXPECT_EQ(store->load().value(), **first);
  auto next_start = run_co(runtime_at(dev.url())->restore());
  ASSERT_TRUE(next_start && *next_start) << "still signed in at the next start";

  stale = **first;
  stale.access_expires_at = now + 10s;
  ASSERT_TRUE(store->save(stale));
  auto racing = runtime_at(dev.url());
  auto ended =
      run_co([&]() -> boost::asio::awaitable<std::tuple<Result<std::optional<Tokens>>, Status>> {
        // Here the danger is a refresh that finishes after the sign-out and saves its new tokens
        // again. Only the logout's result, element 1, is checked; what the restore itself returns
        // is left open.
        co_return co_await (racing->restore() && racing->logout());
      }());
  EXPECT_TRUE(std::get<1>(ended));
  EXPECT_FALSE(store->load().value()) << "signed back in after the sign-out";
  EXPECT_FALSE(racing->current());
  EXPECT_FALSE(keychain->item);
}

// Another instance may rotate the refresh token between this one's load and its refresh; the
// refusal that follows must leave the other instance's fresh tokens alone.
TEST_F(RuntimeTest, ARefusedRefreshClearsOnlyTheTokenItRefused) {
  test::IdentityDev dev;
  Tokens signed_in = sign_in(*runtime_at(dev.url()), dev);
  Tokens stale = signed_in;
  stale.access_expires_at = now + 10s;

  // This instance loaded `stale` at its start; the other one then refreshed and stored.
  struct LoadedEarlier : TokenStore {
    std::shared_ptr<TokenStore> real;
    // The tokens this instance is to see on its first load, although the store has moved on since.
    std::optional<Tokens> first;
    Result<std::optional<Tokens>> load() override {
      // exchange hands out the old tokens once and leaves nullopt, so later loads reach the real
      // store. Saves and clears go there from the start, which lets the test see whether the
      // refused refresh wiped anything.
      if (first) return std::exchange(first, std::nullopt);
      return real->load();
    }
    Status save(const Tokens& t) override { return real->save(t); }
    Status clear() override { return real->clear(); }
  };
  ASSERT_TRUE(store->save(stale));
  // This restore spends the refresh token in stale and stores the new pair, so the same token is
  // refused when the late runtime offers it.
  auto other = run_co(runtime_at(dev.url())->restore());
  ASSERT_TRUE(other && *other);
  auto view = std::make_shared<LoadedEarlier>();
  view->real = store;
  view->first = stale;
  // Built by hand because runtime_at would use the fixture's store and not the view.
  auto client = IdentityClient::from_setting(dev.url().c_str());
  ASSERT_TRUE(client);
  AuthRuntime late(std::move(*client), view, [this] { return now; });

  auto restored = run_co(late.restore());
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored) << "its own refresh was refused";
  EXPECT_EQ(store->load().value(), **other) << "the other instance's session is kept";
}

TEST_F(RuntimeTest, NoTokenOrCodeReachesTheLog) {
  test::IdentityDev dev;
  // Capturing starts before the sign-in, so the lines from the login onwards are searched too.
  test::LogCapture log;
  auto runtime = runtime_at(dev.url());
  Tokens tokens = sign_in(*runtime, dev);
  std::string code = dev.latest_code(kEmail);
  Tokens stale = tokens;
  // An access token that expires now forces a refresh, which brings a second pair of tokens into
  // the search below.
  stale.access_expires_at = now;
  ASSERT_TRUE(store->save(stale));
  auto restored = run_co(runtime->restore());
  ASSERT_TRUE(restored && *restored);
  ASSERT_TRUE(run_co(runtime->logout()));
  ASSERT_TRUE(run_co(runtime->restore()));  // nothing stored now

  std::string text = log.text();
  for (const std::string& secret :
       {tokens.access, tokens.refresh, (*restored)->access, (*restored)->refresh, code}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(DeviceLabel, HostNameThenOperatingSystem) {
  struct Case {
    std::optional<std::string> host;
    std::string label;
  };
  // The host name is trimmed; a missing, blank or non-UTF-8 one is replaced by "Mac", whatever the
  // system. The second half is the operating system, so these expectations hold for a Linux build.
  const Case cases[] = {
      {"shop-pc\n", "shop-pc · linux"},
      {"  店铺电脑 ", "店铺电脑 · linux"},
      {"", "Mac · linux"},
      {" \n", "Mac · linux"},
      {"\xff\xfe", "Mac · linux"},
      {std::nullopt, "Mac · linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_label_from(c.host), c.label);
  // The real host name differs between machines, so only the ending is checked.
  EXPECT_NE(device_label().find(" · linux"), std::string::npos);
}

}  // namespace
}  // namespace merxel
