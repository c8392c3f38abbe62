#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/health_monitor.hpp"
#include "event_catalogue.hpp"
#include "events.hpp"

namespace merxel {
namespace {

std::vector<std::string> drain(EventQueue& q) {
  std::vector<std::string> out;
  while (auto t = q.pop()) out.push_back(*t);
  return out;
}

TEST(EventQueue, AFrameReplacesTheUndeliveredOneOtherEventsAllStayInOrder) {
  EventQueue q(1 << 20);
  EXPECT_TRUE(q.push("mx-frame-1", "a1")) << "the first push wakes the receiver";
  EXPECT_FALSE(q.push("mx-stream-error-1", "e1"));
  EXPECT_FALSE(q.push("mx-frame-1", "a2"));
  EXPECT_FALSE(q.push("mx-frame-2", "b1"));
  EXPECT_FALSE(q.push("mx-stream-error-1", "e2"));
  EXPECT_FALSE(q.push("mx-frame-1", "a3"));
  EXPECT_EQ(q.bytes(), 8u);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"e1", "b1", "e2", "a3"}));
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.push("mx-frame-1", "a4")) << "empty again";
  EXPECT_EQ(drain(q), std::vector<std::string>{"a4"});
}

TEST(EventQueue, OverTheBoundItOverflowsWholeAndSaysSoOnce) {
  EventQueue q(10);
  EXPECT_TRUE(q.push("mx-done", "12345"));
  EXPECT_FALSE(q.push("mx-done", "67890"));
  EXPECT_TRUE(q.push("mx-done", "x")) << "the overflow wakes the receiver to close";
  EXPECT_TRUE(q.overflowed());
  EXPECT_FALSE(q.pop()) << "nothing after a gap";
  EXPECT_FALSE(q.push("mx-done", "y"));
  EXPECT_EQ(q.bytes(), 0u);
  q.restart();
  EXPECT_TRUE(q.push("mx-done", "z"));
  EXPECT_EQ(drain(q), std::vector<std::string>{"z"});
}

// The kind, not the note, tells what happened: every kind is named in the payload and read
// back as itself, and only the recoveries end what an earlier change reported.
TEST(EventCatalogue, HealthPayloadCarriesAKindThatReadsBack) {
  struct Case {
    HealthKind kind;
    const char* name;
    bool recovery;
  };
  const Case cases[] = {
      {HealthKind::Dropped, "dropped", false},
      {HealthKind::Silent, "silent", false},
      {HealthKind::Back, "back", true},
      {HealthKind::AnswersAgain, "answers_again", true},
      {HealthKind::ExitDown, "exit_down", false},
      {HealthKind::ExitBack, "exit_back", true},
      {HealthKind::ExitChanged, "exit_changed", false},
  };
  for (const auto& c : cases) {
    const Json payload = health_payload(HealthChange{.account_id = 7,
                                                     .kind = c.kind,
                                                     .state = AccountState::Normal,
                                                     .note = health_note(c.kind),
                                                     .at = SystemTime{}});
    EXPECT_EQ(payload["kind"], c.name);
    EXPECT_EQ(payload["note"], health_note(c.kind)) << c.name;
    EXPECT_EQ(payload["accountId"], 7);
    EXPECT_EQ(health_kind_from_name(payload["kind"].get<std::string>()), c.kind);
    EXPECT_EQ(is_recovery(c.kind), c.recovery) << c.name;
  }
  EXPECT_EQ(health_kind_from_name("已恢复登录"), std::nullopt);
}

// An exit's news names its addresses; news of a session carries none.
TEST(EventCatalogue, ExitNewsNamesTheOldAndTheNewAddress) {
  const Json changed = health_payload(HealthChange{.account_id = 3,
                                                   .kind = HealthKind::ExitChanged,
                                                   .note = "moved",
                                                   .exit_address = "203.0.113.9",
                                                   .previous_exit_address = "198.51.100.4"});
  EXPECT_EQ(changed["exitAddress"], "203.0.113.9");
  EXPECT_EQ(changed["previousExitAddress"], "198.51.100.4");
  const Json dropped = health_payload(HealthChange{.account_id = 3, .kind = HealthKind::Dropped});
  EXPECT_FALSE(dropped.contains("exitAddress"));
  EXPECT_FALSE(dropped.contains("previousExitAddress"));
}

TEST(EventCatalogue, PerAccountNamesFollowTheirPatterns) {
  EXPECT_EQ(frame_event(12), "mx-frame-12");
  EXPECT_EQ(stream_error_event(12), "mx-stream-error-12");
  EXPECT_TRUE(is_frame_event(frame_event(3)));
  EXPECT_FALSE(is_frame_event(stream_error_event(3)));
}

}  // namespace
}  // namespace merxel
