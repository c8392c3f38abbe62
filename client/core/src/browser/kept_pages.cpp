#include "browser/kept_pages.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>

#include "browser/ownership.hpp"
#include "browser/pages.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "common/async_mutex.hpp"

namespace merxel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

// One account's connection and what it was opened on. `page` and what describes it are touched
// only by the holder of `lock`.
struct KeptPages::Slot {
  AsyncMutex lock;
  std::optional<Cdp> page;
  std::uint16_t port = 0;
  std::string profile;
  std::string ws;  // the page's DevTools address

  bool opened_on(const KeptPageTarget& target) const {
    return page && !page->ended() && port == target.port && profile == target.profile;
  }
};

namespace {

// Whether a new connection locks the page's viewport. Pictures need the lock; an act does not,
// and a lock it set would hold the page of a viewer at the pictures' size instead of its window's.
enum class Lock { Viewport, None };

// A new connection as a one-off picture opens it: the browser proven the profile's, then its
// page, then (for a picture) the lock.
asio::awaitable<Status> open_on(KeptPages::Slot& slot, const KeptPageTarget& target, Lock lock) {
  slot.page.reset();
  if (!co_await is_our_browser(target.profile, target.port)) co_return fail(no_page());
  MERXEL_CO_TRY(auto ws, co_await page_ws(target.port, target.host));
  MERXEL_CO_TRY(auto page, co_await Cdp::connect(ws));
  if (lock == Lock::Viewport) MERXEL_CO_CHECK(co_await lock_viewport(page));
  slot.page.emplace(std::move(page));
  slot.port = target.port;
  slot.profile = target.profile;
  slot.ws = std::move(ws);
  co_return Status{};
}

// A picture taken on the kept connection, or nothing when it failed because the browser ended
// the connection: a picture changes nothing on the page, so it may be taken again.
std::optional<Result<std::string>> unless_ended(const KeptPages::Slot& slot,
                                                Result<std::string> shot) {
  if (!shot && slot.page->ended()) {
    spdlog::debug("kept page connection ended: {}", shot.error().display());
    return std::nullopt;
  }
  return shot;
}

// The picture on the kept connection, when the page list still picks its page; nothing when a
// new connection is needed. The list is read while the page reports its viewport: on a busy
// machine each round trip to the browser waits its turn there.
asio::awaitable<std::optional<Result<std::string>>> on_kept(KeptPages::Slot& slot,
                                                            const KeptPageTarget& target,
                                                            PictureOptions options) {
  if (!slot.opened_on(target)) co_return std::nullopt;
  auto [ws, clip] = co_await (page_ws(target.port, target.host) &&
                              picture_clip(*slot.page, PageLock::Kept, options.scale));
  if (!ws) co_return fail(ws.error());
  if (*ws != slot.ws) co_return std::nullopt;
  if (!clip) co_return unless_ended(slot, fail(clip.error()));
  auto shot = co_await capture(*slot.page, options.quality, *clip);
  co_return unless_ended(slot, std::move(shot));
}

}  // namespace

KeptPages::KeptPages() = default;

KeptPages::~KeptPages() = default;

std::shared_ptr<KeptPages::Slot> KeptPages::slot_for(std::int64_t account_id) {
  MutexLock lock(mutex_);
  auto& entry = entries_[account_id];
  if (!entry.slot) entry.slot = std::make_shared<Slot>();
  entry.last_used = SteadyClock::now();
  return entry.slot;
}

asio::awaitable<Result<std::string>> KeptPages::picture(std::int64_t account_id,
                                                        KeptPageTarget target,
                                                        PictureOptions options) {
  auto slot = slot_for(account_id);
  auto guard = co_await slot->lock.lock();
  auto shot = co_await on_kept(*slot, target, options);
  if (!shot) {
    if (auto opened = co_await open_on(*slot, target, Lock::Viewport); !opened) {
      shot = fail(opened.error());
    } else {
      shot = co_await snapshot(*slot->page, PageLock::JustSet, options);
    }
  }
  if (!*shot) {
    let_go(account_id, slot);
  } else {
    MutexLock lock(mutex_);
    last_pictures_[account_id] = **shot;
  }
  co_return std::move(*shot);
}

asio::awaitable<Status> KeptPages::act(std::int64_t account_id, KeptPageTarget target, Act act) {
  auto slot = slot_for(account_id);
  auto guard = co_await slot->lock.lock();
  Status done;
  if (auto ws = co_await page_ws(target.port, target.host); !ws) {
    done = fail(ws.error());
  } else if (slot->opened_on(target) && *ws == slot->ws) {
    done = co_await act(*slot->page);
  } else if (auto opened = co_await open_on(*slot, target, Lock::None); !opened) {
    done = fail(opened.error());
  } else {
    done = co_await act(*slot->page);
  }
  if (!done) let_go(account_id, slot);
  co_return done;
}

void KeptPages::let_go(std::int64_t account_id, const std::shared_ptr<Slot>& slot) {
  slot->page.reset();
  MutexLock lock(mutex_);
  if (auto it = entries_.find(account_id); it != entries_.end() && it->second.slot == slot) {
    entries_.erase(it);
  }
}

std::optional<std::string> KeptPages::last_picture(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  auto found = last_pictures_.find(account_id);
  if (found == last_pictures_.end()) return std::nullopt;
  return found->second;
}

void KeptPages::drop(std::int64_t account_id) {
  MutexLock lock(mutex_);
  entries_.erase(account_id);
  last_pictures_.erase(account_id);
}

void KeptPages::drop_unused_since(SteadyClock::time_point cutoff) {
  MutexLock lock(mutex_);
  std::erase_if(entries_, [cutoff](const auto& entry) { return entry.second.last_used < cutoff; });
}

void KeptPages::drop_all() {
  MutexLock lock(mutex_);
  entries_.clear();
  last_pictures_.clear();
}

std::size_t KeptPages::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace merxel
