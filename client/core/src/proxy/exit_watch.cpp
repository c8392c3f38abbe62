/*
 * Watches the exits of the accounts that have a proxy and turns repeated checks into news for the
 * user. round() reads the proxied accounts from the store, drops what it held for the others, and
 * for each one awaits look(), then hands the result to judge(). judge() feeds the account's
 * ExitTally, stores an ExitRecord for the page, and passes any news to the notify callback. The
 * watches belong to the rounds alone, so two rounds must not overlap; the records are shared with
 * record() and guarded by their own mutex.
 */
#include "proxy/exit_watch.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "common/blocking_pool.hpp"
#include "proxy/account_proxies.hpp"
#include "proxy/egress_check.hpp"
#include "store/sqlite_store.hpp"
#include "store/user_settings.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// What tells one proxy from another; the password is left out, as changing it alone does not
// move the exit.
std::string proxy_key(const StoredProxy& p) {
  return std::string(name_of(p.scheme)) + "://" + p.username.value_or("") + "@" + p.host + ":" +
         std::to_string(p.port);
}

// The accounts that have a proxy, with the proxy each has.
std::map<std::int64_t, std::string> proxied_accounts(Poisonable<SqliteStore>& store) {
  std::map<std::int64_t, std::string> out;
  // The store stays locked only until this function returns, so it is free while round() awaits
  // the checks.
  auto s = store.lock();
  if (!s) return out;
  auto accounts = (*s)->list_accounts(std::nullopt);
  if (!accounts) return out;
  for (const Account& a : *accounts) {
    if (a.proxy) out.emplace(a.id, proxy_key(*a.proxy));
  }
  return out;
}

// The check's settings, read afresh each time: the user may change the check address.
std::optional<EgressCheckOptions> check_options(Poisonable<SqliteStore>& store,
                                                const ExitWatchOptions& watch) {
  auto s = store.lock();
  if (!s) return std::nullopt;
  auto url = read_text_setting(**s, kEgressCheckUrlKey);
  if (!url) return std::nullopt;
  return EgressCheckOptions{.check_url = std::move(*url),
                            .connect_timeout = watch.connect_timeout,
                            .total_timeout = watch.total_timeout};
}

std::optional<ExitLook> look_of(const Result<EgressReport>& report) {
  if (report) return ExitLook{.up = true, .address = report->exit_address, .cause = {}};
  return ExitLook{.up = false, .address = {}, .cause = report.error().message()};
}

}  // namespace

// Two failures count as the same state whatever their causes, so a proxy that first times out and
// then refuses still makes a streak of two. Addresses are compared only when both looks are up.
bool ExitTally::same(const ExitLook& a, const ExitLook& b) {
  return a.up == b.up && (!a.up || a.address == b.address);
}

// For example, Up A twice settles on A without news. A single Down starts a new streak and raises
// nothing; a second one gives Down. Up B twice then gives Back and also Changed, with A as the
// previous address.
std::vector<ExitNews> ExitTally::add(const ExitLook& look) {
  if (last_ && same(*last_, look)) {
    ++streak_;
  } else {
    streak_ = 1;
  }
  last_ = look;
  // A streak that only confirms the agreed state is silent, so an exit that stays down is reported
  // once and not on each round.
  if (streak_ < 2 || (agreed_ && same(*agreed_, look))) return {};
  const std::optional<ExitLook> before = std::exchange(agreed_, look);
  if (!look.up) return {ExitNews{.kind = ExitNewsKind::Down, .cause = look.cause}};
  std::vector<ExitNews> news;
  if (before && !before->up) news.push_back({.kind = ExitNewsKind::Back, .address = look.address});
  // known_address_ outlives a Down, which is how an exit that returns with another address is
  // noticed. It is empty until the first agreed Up, so that one is learnt without news.
  if (!known_address_.empty() && known_address_ != look.address) {
    news.push_back({.kind = ExitNewsKind::Changed,
                    .address = look.address,
                    .previous_address = known_address_});
  }
  known_address_ = look.address;
  return news;
}

Json to_json(const ExitRecord& r) {
  Json j = Json::object();
  j["address"] = r.address.empty() ? Json(nullptr) : Json(r.address);
  j["state"] = name_of(r.state);
  j["checked_at"] = now(r.checked_at);
  return j;
}

ExitWatch::ExitWatch(Poisonable<SqliteStore>& store, AccountProxies& proxies,
                     ExitWatchOptions options)
    : store_(store), proxies_(proxies), options_(std::move(options)) {}

std::optional<ExitRecord> ExitWatch::record(std::int64_t account_id) const {
  MutexLock lock(records_mutex_);
  auto it = records_.find(account_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::optional<ExitLook>> ExitWatch::look(std::int64_t account_id) {
  // The password may come from the keychain: off the runtime's threads.
  auto proxy = co_await run_blocking(
      [this, account_id] { return proxies_.resolve(account_id, Asker::Round); });
  // None is not a failed look: judge() leaves the tally and the record as they were, so a password
  // that cannot be read does not count as the exit being down.
  if (!proxy || !*proxy) co_return std::nullopt;
  auto options = check_options(store_, options_);
  if (!options) co_return std::nullopt;
  ProxySettings settings = std::move(**proxy);
  const auto report = co_await check_egress(std::move(settings), std::move(*options));
  co_return look_of(report);
}

void ExitWatch::judge(std::int64_t account_id, Watch& watch, const std::optional<ExitLook>& seen) {
  if (!seen) return;
  const auto news = watch.tally.add(*seen);
  // Until two checks agree the page is shown the latest one; from then on what they agreed on.
  const ExitLook& shown = watch.tally.agreed() ? *watch.tally.agreed() : *seen;
  ExitRecord record{.address = shown.up ? shown.address : watch.tally.known_address(),
                    .state = shown.up ? ExitState::Up : ExitState::Down,
                    .checked_at = options_.clock()};
  {
    // The lock ends with this block, before notify runs, so a callback that calls record() does
    // not wait on a mutex its own thread holds.
    MutexLock lock(records_mutex_);
    records_[account_id] = std::move(record);
  }
  if (!options_.notify) return;
  for (const ExitNews& n : news) options_.notify(account_id, n);
}

asio::awaitable<void> ExitWatch::round() {
  const auto accounts = proxied_accounts(store_);
  // An account whose proxy was removed (or that is gone) is no longer watched.
  std::erase_if(watches_, [&](const auto& w) { return !accounts.contains(w.first); });
  {
    MutexLock lock(records_mutex_);
    std::erase_if(records_, [&](const auto& r) { return !accounts.contains(r.first); });
  }
  for (const auto& entry : accounts) {
    const std::int64_t id = entry.first;
    // The reference stays good across the await below: inserting into a std::map moves no entries,
    // and only a round erases them.
    Watch& watch = watches_[id];
    // True for a new entry too, as its key is still empty. The old record goes with the old tally,
    // so record() gives none until the new proxy has been looked at.
    if (watch.proxy != entry.second) {
      watch = Watch{.proxy = entry.second, .tally = {}};
      MutexLock lock(records_mutex_);
      records_.erase(id);
    }
    const auto seen = co_await look(id);
    judge(id, watch, seen);
  }
}

}  // namespace merxel
