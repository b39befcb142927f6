/*
 * Checks a byte counter with a fixed limit that several holders share. Take adds bytes only if the
 * sum stays within the limit, Charge adds them regardless, and Give subtracts them and wakes a
 * waiter. HeldBytes draws on the same counter as it grows and gives its bytes back when destroyed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "stdio/sys/budget.h"

namespace stdio::sys {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(MemoryBudget, TakesWhatFitsAndRefusesWhatDoesNot) {
  MemoryBudget budget(10 * MiB);
  EXPECT_TRUE(budget.Take(6 * MiB));
  EXPECT_FALSE(budget.Take(5 * MiB)) << "over the limit";
  EXPECT_EQ(budget.Held(), 6 * MiB) << "a refusal takes nothing";
  EXPECT_TRUE(budget.Take(4 * MiB)) << "up to the limit exactly";
  budget.Charge(3 * MiB);  // already held: counted though over
  EXPECT_EQ(budget.Held(), 13 * MiB);
  EXPECT_FALSE(budget.Take(1));
  EXPECT_EQ(budget.RefusalText(2 * MiB),
            "the server's memory budget of 10 MiB has no room for 2 MiB more: other calls and "
            "replies not yet read by the host hold 13 MiB");
  budget.Give(13 * MiB);
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(MemoryBudget, HeldBytesGrowInGrainsAndGoBackWhenDropped) {
  MemoryBudget budget(3 * MiB + 10);
  {
    HeldBytes held(budget);
    ASSERT_TRUE(held.GrowTo(100));
    EXPECT_EQ(budget.Held(), 100u) << "a small start takes what it needs";
    ASSERT_TRUE(held.GrowTo(150));
    EXPECT_EQ(budget.Held(), 200u) << "and grows by what it holds";
    ASSERT_TRUE(held.GrowTo(MiB));
    // One byte past 1 MiB takes a whole further MiB, so the budget counts 2 MiB.
    ASSERT_TRUE(held.GrowTo(MiB + 1));
    EXPECT_EQ(budget.Held(), 2 * MiB) << "a grain at most";
    ASSERT_TRUE(held.GrowTo(3 * MiB + 10)) << "the last bytes fit where a grain does not";
    EXPECT_FALSE(held.GrowTo(3 * MiB + 11));
    EXPECT_EQ(held.Size(), 3 * MiB + 10);
    HeldBytes moved = std::move(held);
    EXPECT_EQ(moved.Size(), 3 * MiB + 10);
    EXPECT_EQ(budget.Held(), 3 * MiB + 10) << "moved, not given back twice";
  }
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(MemoryBudget, AWaiterWakesWhenBytesAreGiven) {
  MemoryBudget budget(10 * MiB);
  budget.Charge(8 * MiB);
  // Give may run before or after the wait begins; either way 8 - 6 = 2 MiB meets the bound. The
  // wait is given no timeout, so a lost wake-up hangs the test.
  std::thread giver([&] { budget.Give(6 * MiB); });
  budget.WaitUntilAtMost(2 * MiB);
  giver.join();
  EXPECT_EQ(budget.Held(), 2 * MiB);
}

}  // namespace
}  // namespace stdio::sys
