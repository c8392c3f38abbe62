#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/health_monitor.hpp"
#include "browser/pages.hpp"

namespace merxel {
namespace {

// Looks written as letters: h healthy, d dropped, s silent, u unknown; the verdicts as the
// letters of the looks that were reported, '.' where nothing was.
std::string verdicts(std::string_view looks) {
  HealthTally tally;
  std::string out;
  for (char c : looks) {
    Look look = c == 'h'   ? Look::Healthy
                : c == 'd' ? Look::Dropped
                : c == 's' ? Look::Silent
                           : Look::Unknown;
    auto v = tally.add(look);
    if (!v) {
      out += '.';
    } else {
      out += *v == Look::Healthy ? 'h' : *v == Look::Dropped ? 'd' : 's';
    }
  }
  return out;
}

TEST(HealthTally, TwoAgreeingLooksInARowMakeAChangeAndItIsReportedOnce) {
  struct Case {
    const char* looks;
    const char* told;
  };
  const Case cases[] = {
      {"hhhh", "...."},      // healthy from the start is no news
      {"hdhdh", "....."},    // single looks mid-navigation
      {"hddd", "..d."},      // once, not every round
      {"dudh", "..d."},      // a failed look neither counts nor breaks the run
      {"ddhhdd", ".d.h.d"},  // recovery, then a second drop
      {"ssdd", ".s.d"},      // silent, then dropped once it answers on the sign-in page
      {"uuuu", "...."},
  };
  for (const Case& c : cases) EXPECT_EQ(verdicts(c.looks), c.told) << c.looks;
}

// Exit checks written as letters: a, b, c the exit seen on that address, x the exit down; the
// news as D down, B back, C changed (with the two addresses), '.' where there was none.
std::string exit_news(std::string_view checks) {
  ExitTally tally;
  std::string out;
  for (char c : checks) {
    ExitLook look = c == 'x' ? ExitLook{.up = false, .address = {}, .cause = "refused"}
                             : ExitLook{.up = true, .address = std::string(1, c), .cause = {}};
    auto news = tally.add(look);
    if (news.empty()) out += '.';
    for (const ExitNews& n : news) {
      switch (n.kind) {
        case ExitNewsKind::Down:
          out += "D";
          break;
        case ExitNewsKind::Back:
          out += "B";
          break;
        case ExitNewsKind::Changed:
          out += "C" + n.previous_address + n.address;
          break;
      }
    }
  }
  return out;
}

TEST(ExitTally, AnExitChangeIsToldOnceWhenTwoChecksAgree) {
  struct Case {
    const char* checks;
    const char* told;
  };
  const Case cases[] = {
      {"aaaa", "...."},          // the first address is learnt, not news
      {"aabbbb", "...Cab.."},    // a new address, told once
      {"aaba", "...."},          // one odd answer is no change
      {"aaxaa", "....."},        // one failed check is no outage
      {"aaxxxaa", "...D..B"},    // down once, back once
      {"aaxxbb", "...D.BCab"},   // back on another address: both
      {"xxaa", ".D.B"},          // down from the first check; the address then is not a change
      {"aabbaa", "...Cab.Cba"},  // and back again is a change too
  };
  for (const Case& c : cases) EXPECT_EQ(exit_news(c.checks), c.told) << c.checks;
}

// Where the page's own request for the home address ended.
TEST(HealthTally, RequestsEndingOnTheSignInAreDropped) {
  EXPECT_TRUE(is_sign_in_address("https://shop.test/login/index?from=home"));
  EXPECT_TRUE(is_sign_in_address("https://sso.shop.test/qr", "sso.shop.test"));
  EXPECT_FALSE(is_sign_in_address("https://sso.shop.test.evil/qr", "sso.shop.test"));
  EXPECT_FALSE(is_sign_in_address("https://work.shop.test/portal", "sso.shop.test"));
  EXPECT_FALSE(is_sign_in_address("https://work.shop.test/portal"));
}

}  // namespace
}  // namespace merxel
