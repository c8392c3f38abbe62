#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "browser/kept_pages.hpp"
#include "common/guarded.hpp"
#include "common/poison.hpp"
#include "common/task_group.hpp"

namespace merxel {

// Whom a page is served to. A viewer (a screencast, input, the workspace) is someone working
// with it now: the environment is noted as viewed, and a parked page is shown again first, so
// that what they get is a page that draws. A card (the wall's small picture) is someone looking
// at it: it counts as watched for the memory budget, but a parked page stays parked, since its
// picture shows the page as it stands without drawing it for nobody between pictures. A check
// (health, probes, sign-in status) changes neither.
enum class PageFor { Viewer, Card, Check };

// How often environments nobody watches are looked for.
inline constexpr std::chrono::seconds kParkingPeriod{5};

// Who looks at each account's environment: when its page was last served to a viewer, which
// are streamed, which are parked (headless and minimised while nobody watches), and the page
// connections kept for their pictures. Thread-safe; it starts and stops nothing itself.
class Viewing {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // The account's page is worked with now (a viewer): it is watched for parking and for the
  // budget.
  void note_viewed(std::int64_t account_id);
  // The account's card is looked at now: watched for the budget alone.
  void note_card(std::int64_t account_id);
  // When the account was last viewed or its card looked at: what the budget goes by.
  std::optional<Instant> last_viewed(std::int64_t account_id) const;
  std::map<std::int64_t, Instant> viewed_at() const;
  // When the account was last viewed: what parking goes by.
  std::optional<Instant> last_shown(std::int64_t account_id) const;

  // Views within this window count as watched.
  void set_watch_window(std::chrono::milliseconds window);
  std::chrono::milliseconds watch_window() const;

  // Screencasts that run now: account id → its streaming task. A streamed page is watched
  // however long ago it was first asked for.
  Poisonable<std::map<std::int64_t, TaskGroup::Id>>& streams() { return streams_; }
  bool streamed(std::int64_t account_id);

  // Neither viewed within the watch window, nor streamed, nor parked already. A card's picture
  // does not count.
  bool unwatched(std::int64_t account_id);

  bool parked(std::int64_t account_id) const;
  void set_parked(std::int64_t account_id, bool parked);

  // The page connections kept for viewers (see KeptPages).
  KeptPages& kept_pages() { return kept_pages_; }
  const KeptPages& kept_pages() const { return kept_pages_; }
  // Lets go of the connections without a picture in the watch window.
  void drop_unwatched_pages();

 private:
  KeptPages kept_pages_;
  Poisonable<std::map<std::int64_t, TaskGroup::Id>> streams_;
  mutable Mutex mutex_;  // never held across a wait
  std::map<std::int64_t, Instant> viewed_at_ MX_GUARDED_BY(mutex_);
  std::map<std::int64_t, Instant> shown_at_ MX_GUARDED_BY(mutex_);
  std::set<std::int64_t> parked_ MX_GUARDED_BY(mutex_);
  std::chrono::milliseconds watch_window_ MX_GUARDED_BY(mutex_){10000};
};

}  // namespace merxel
