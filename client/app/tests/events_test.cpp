#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace merxel
