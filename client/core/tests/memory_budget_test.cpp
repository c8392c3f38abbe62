/*
 * Checks which running environments are picked for stopping when their summed memory is above a
 * budget, using made-up readings and no real process. Each table row goes through one helper,
 * which turns ages in seconds into time points and MiB into bytes before calling the chooser, and
 * the returned ids are compared with the row's list. A second test looks at the figures that come
 * with each stop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "browser/environment_cost.hpp"

namespace merxel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// One running environment of a case: its id, whether it is headless, its PSS in MiB and how
// many seconds ago its picture was asked for (none: never).
struct Running {
  std::int64_t id;
  bool headless;
  std::uint64_t mib;
  std::optional<int> viewed_seconds_ago;
};

struct Case {
  const char* what;
  std::vector<Running> running;
  // Zero means no limit: the first row runs 1800 MiB against it and expects no stop.
  std::uint64_t budget_mib;
  // Compared as a vector, so the order of the stops counts as well as the ids.
  std::vector<std::int64_t> stopped;
  // Ids that count as being looked at whatever the age of their last picture.
  std::set<std::int64_t> watched = {};
  std::set<std::int64_t> spared = {};
  // With this default, pictures asked for 5 or 9 seconds ago protect their environment and one
  // from 11 seconds ago does not.
  std::chrono::milliseconds window = 10s;
};

std::vector<BudgetStop> choose(const Case& c, std::chrono::steady_clock::time_point now) {
  std::vector<BudgetEntry> entries;
  BudgetViews views{.now = now, .watch_window = c.window, .watched = c.watched};
  for (const auto& one : c.running) {
    entries.push_back(
        {.account_id = one.id, .headless = one.headless, .pss_bytes = one.mib * kMiB});
    // An environment that was never viewed gets no entry at all, which ranks it before those with
    // a known time.
    if (one.viewed_seconds_ago) {
      views.viewed_at[one.id] = now - std::chrono::seconds(*one.viewed_seconds_ago);
    }
  }
  return choose_budget_stops(entries, views, c.budget_mib * kMiB, c.spared);
}

TEST(MemoryBudget, StopsTheHeadlessViewedLongestAgoUntilWithinAndSparesWhoeverIsLooking) {
  const bool H = true, W = false;  // headless, headed window
  // In the row with four environments 1200 MiB run against 700: stopping 2 leaves 900, stopping 3
  // leaves 600, so 1 and 4 stay. A headed window still adds to the total: its 800 MiB keep that
  // row above 500 even after 2 has gone.
  const Case cases[] = {
      {"no budget stops nothing", {{1, H, 900, {}}, {2, H, 900, {}}}, 0, {}},
      {"within the budget stops nothing", {{1, H, 300, {}}, {2, H, 300, 60}}, 600, {}},
      {"the one viewed longest ago goes first",
       {{1, H, 300, 30}, {2, H, 300, 90}, {3, H, 300, 5}},
       700,
       {2}},
      {"never viewed counts as longest ago",
       {{1, H, 300, 90}, {2, H, 300, {}}, {3, H, 300, 20}},
       700,
       {2}},
      {"as many go as it takes, oldest first",
       {{1, H, 300, 40}, {2, H, 300, 90}, {3, H, 300, 60}, {4, H, 300, 20}},
       700,
       {2, 3}},
      {"equals go in the listed order",
       {{5, H, 300, {}}, {3, H, 300, {}}, {9, H, 300, 1}},
       400,
       {5, 3}},
      {"a headed window never goes", {{1, W, 800, {}}, {2, H, 100, 30}, {3, H, 100, 20}}, 500, {2}},
      {"the one viewed last stays, however long ago",
       {{1, H, 300, 600}, {2, H, 300, 900}},
       100,
       {2}},
      {"a picture within the watch window counts as watched",
       {{1, H, 300, 5}, {2, H, 300, 9}, {3, H, 300, 11}},
       100,
       {3}},
      {"with no watch window only the one viewed last stays",
       {{1, H, 300, 5}, {2, H, 300, 9}, {3, H, 300, 11}},
       100,
       {3, 2},
       {},
       {},
       0ms},
      {"a streamed environment is watched however long ago",
       {{1, H, 300, 120}, {2, H, 300, 60}, {3, H, 300, 1}},
       100,
       {2},
       {1}},
      {"those already tried are spared",
       {{1, H, 300, 120}, {2, H, 300, 60}, {3, H, 300, 1}},
       100,
       {2},
       {},
       {1}},
      {"everyone watched or headed: nothing goes, however far above",
       {{1, W, 900, {}}, {2, H, 900, 3}, {3, H, 900, 2}},
       100,
       {}},
  };
  // Every row shares this one instant for both the ages and the chooser, so time spent running the
  // test cannot move an age across the watch window.
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    std::vector<std::int64_t> ids;
    for (const auto& stop : choose(c, now)) ids.push_back(stop.account_id);
    EXPECT_EQ(ids, c.stopped) << c.what;
  }
}

TEST(MemoryBudget, EachStopTellsWhatItAndWhatIsLeftCost) {
  const Case c{
      "", {{1, true, 200, 40}, {2, true, 300, 90}, {3, true, 400, 60}, {4, true, 100, 1}}, 350, {}};
  const auto stops = choose(c, std::chrono::steady_clock::now());
  // 1000 MiB running: 2 leaves 700, 3 leaves 300, which is within; 1 stays.
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].account_id, 2);
  EXPECT_EQ(stops[0].pss_bytes, 300 * kMiB);
  // The total is the one before this stop, so the next stop reports 1000 - 300 = 700.
  EXPECT_EQ(stops[0].total_pss_bytes, 1000 * kMiB);
  EXPECT_EQ(stops[1].account_id, 3);
  EXPECT_EQ(stops[1].total_pss_bytes, 700 * kMiB);
  for (const auto& stop : stops) EXPECT_EQ(stop.budget_bytes, 350 * kMiB);
}

}  // namespace
}  // namespace merxel
