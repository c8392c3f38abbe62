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
