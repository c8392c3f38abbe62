/*
 * Pins down how events are queued, described and delivered. The queue tests follow the value push
 * returns, the byte count and the order of what comes out, including what happens past the bound.
 * The catalogue tests check the JSON payloads and event names, and the bus test sends typed events
 * to raw and typed listeners side by side.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "browser/health_kind.hpp"
#include "event_catalogue.hpp"
#include "events.hpp"

namespace merxel {
namespace {

// Popping ends at the first empty result, so an overflowed queue would drain to an empty list just
// as an empty one does.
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
  // Payload bytes alone are counted, and a replaced frame gives its bytes back: a1 makes 2, e1 4,
  // a2 in place of a1 still 4, b1 6, e2 8, a3 in place of a2 still 8.
  EXPECT_EQ(q.bytes(), 8u);
  // A replacing frame goes to the back instead of taking the old one's place, so a3 follows e2.
  // Replacement goes by full event name, which is why b1 survives, and the two errors share a name
  // yet both stay.
  EXPECT_EQ(drain(q), (std::vector<std::string>{"e1", "b1", "e2", "a3"}));
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.push("mx-frame-1", "a4")) << "empty again";
  EXPECT_EQ(drain(q), std::vector<std::string>{"a4"});
}

TEST(EventQueue, OverTheBoundItOverflowsWholeAndSaysSoOnce) {
  // The bound is inclusive: 5 + 5 = 10 bytes still fit, and the single byte after them overflows
  // the queue.
  EventQueue q(10);
  EXPECT_TRUE(q.push("mx-done", "12345"));
  EXPECT_FALSE(q.push("mx-done", "67890"));
  EXPECT_TRUE(q.push("mx-done", "x")) << "the overflow wakes the receiver to close";
  EXPECT_TRUE(q.overflowed());
  // The two events that did fit are dropped as well, and later pushes are refused without another
  // wake until restart.
  EXPECT_FALSE(q.pop()) << "nothing after a gap";
  EXPECT_FALSE(q.push("mx-done", "y"));
  EXPECT_EQ(q.bytes(), 0u);
  q.restart();
  EXPECT_TRUE(q.push("mx-done", "z"));
  EXPECT_EQ(drain(q), std::vector<std::string>{"z"});
}

// The kind, not the note, tells what happened: every kind is named in the payload and read
// back as itself, and whether it is a recovery is decided once, on this side.
TEST(EventCatalogue, HealthPayloadCarriesAKindThatReadsBackAndWhetherItRecovers) {
  // One row per kind with its expected wire name. The loop checks just the rows listed, so a new
  // kind needs its own row to be covered.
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
    EXPECT_EQ(is_recovery(c.kind), c.recovery) << c.name;
    const Json payload =
        event::Health::to_json(HealthChange{.account_id = 7,
                                            .kind = c.kind,
                                            .recovery = is_recovery(c.kind),
                                            .state = AccountState::Normal,
                                            .note = std::string(health_note(c.kind)),
                                            .at = SystemTime{}});
    EXPECT_EQ(payload["kind"], c.name);
    EXPECT_EQ(payload["recovery"], c.recovery) << c.name;
    EXPECT_EQ(payload["note"], health_note(c.kind)) << c.name;
    EXPECT_EQ(payload["accountId"], 7);
    // Reading the name back guards against two kinds sharing a name or the writer and the parser
    // drifting apart.
    EXPECT_EQ(parse<HealthKind>(payload["kind"].get<std::string>()), c.kind);
  }
}

// An exit's news names its addresses; news of a session carries none.
TEST(EventCatalogue, ExitNewsNamesTheOldAndTheNewAddress) {
  const Json changed =
      event::Health::to_json(HealthChange{.account_id = 3,
                                          .kind = HealthKind::ExitChanged,
                                          .note = "moved",
                                          .exit_address = "203.0.113.9",
                                          .previous_exit_address = "198.51.100.4"});
  EXPECT_EQ(changed["exitAddress"], "203.0.113.9");
  EXPECT_EQ(changed["previousExitAddress"], "198.51.100.4");
  const Json dropped =
      event::Health::to_json(HealthChange{.account_id = 3, .kind = HealthKind::Dropped});
  // An unset address leaves its key out altogether; a null value under the key would fail here.
  EXPECT_FALSE(dropped.contains("exitAddress"));
  EXPECT_FALSE(dropped.contains("previousExitAddress"));
}

TEST(EventCatalogue, PerAccountNamesFollowTheirPatterns) {
  EXPECT_EQ(event::name_for<event::Frame>({.account_id = 12}), "mx-frame-12");
  EXPECT_EQ(event::name_for<event::StreamError>({12, AppError::browser("x")}),
            "mx-stream-error-12");
  // Health has one name for all accounts, so a listener must take the account from the payload,
  // unlike frames and stream errors, which carry it in the name.
  EXPECT_EQ(event::name_for<event::Health>({.account_id = 12}), "mx-health");
  EXPECT_TRUE(is_frame_event(event::name_for<event::Frame>({.account_id = 3})));
  EXPECT_FALSE(is_frame_event(event::name_for<event::StreamError>({3, AppError::browser("x")})));
}

// The front doors hear every event by name and JSON; a typed listener hears only its own event,
// as its payload; a listener that fails keeps neither the others nor the sender from going on.
TEST(EventBus, EachListenerHearsItsOwnWayAndAFailingOneStopsNothing) {
  EventBus bus;
  std::vector<std::string> names;
  std::vector<HealthChange> changes;
  // Subscribed ahead of the others, so that with delivery in subscription order its exception
  // comes before their turn.
  const int failing = bus.subscribe(
      [](const std::string&, const Json&) { throw std::runtime_error("socket gone"); });
  const int wire = bus.subscribe([&](const std::string& name, const Json& payload) {
    // Name and payload are joined without a separator; a frame's payload is a bare JSON string,
    // hence the quotes right after the name in the expected text.
    names.push_back(name + payload.dump());
  });
  const int typed = bus.subscribe_to<event::Health>(
      [&](const HealthChange& change) { changes.push_back(change); });

  bus.emit<event::Frame>({.account_id = 4, .jpeg_base64 = "pic"});
  bus.emit<event::Health>({.account_id = 4,
                           .kind = HealthKind::Back,
                           .recovery = true,
                           .note = "n",
                           .shop_name = "小店"});
  // Only the account is set, so the "stopped" and "user" expected below are the event's defaults.
  bus.emit<event::Environment>({.account_id = 4});
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], R"(mx-frame-4"pic")");
  // Only the start is compared, which also fixes the order of the first three keys.
  EXPECT_TRUE(names[1].starts_with(R"(mx-health{"accountId":4,"kind":"back","recovery":true)"))
      << names[1];
  EXPECT_EQ(names[2], R"(mx-environment{"accountId":4,"state":"stopped","reason":"user"})");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].shop_name, "小店");
  EXPECT_TRUE(changes[0].recovery);

  bus.unsubscribe(typed);
  bus.unsubscribe(failing);
  bus.emit<event::Health>({.account_id = 5});
  EXPECT_EQ(changes.size(), 1u) << "heard after unsubscribing";
  // The raw listener is still subscribed, so the last health event brings its count from 3 to 4
  // while the typed one stays at 1.
  EXPECT_EQ(names.size(), 4u);
  bus.unsubscribe(wire);
}

}  // namespace
}  // namespace merxel
