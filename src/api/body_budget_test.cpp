#include "api/body_budget.h"

#include <gtest/gtest.h>

#include <utility>

namespace ingress {
namespace {

TEST(BodyBudget, RoomsGrowWithinTheSharedRoomBeyondTheirOwnPart) {
  BodyBudget budget(100, 10);
  BodyRoom b(budget);
  BodyRoom c(budget);
  {
    BodyRoom a(budget);
    EXPECT_TRUE(a.growTo(60));   // 50 of the shared room
    EXPECT_FALSE(b.growTo(61));  // 51 would be needed
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_TRUE(b.growTo(60));
    // The shared room is spent: a body's own part is still granted, no more.
    EXPECT_TRUE(c.growTo(10));
    EXPECT_FALSE(c.growTo(11));
    EXPECT_EQ(c.bytes(), 10u);
    // A room moved on is given back by its last holder, once: the moved-from one gives
    // nothing when it goes.
    BodyRoom moved = std::move(a);
    EXPECT_EQ(moved.bytes(), 60u);
  }
  EXPECT_TRUE(c.growTo(60));
  EXPECT_FALSE(c.growTo(61));
  b = BodyRoom(budget);  // the room b held goes back
  EXPECT_TRUE(c.growTo(110));
  EXPECT_FALSE(c.growTo(111));
  // Without a budget there is no room.
  BodyRoom none;
  EXPECT_FALSE(none.growTo(1));
}

}  // namespace
}  // namespace ingress
