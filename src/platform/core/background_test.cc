/*
 * Follows the count through a move, a scope's end and a thread's end.
 */
#include "platform/core/background.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>

namespace bugdrop::background {
namespace {

TEST(background, TicketsCountUntilTheirWorkEnds) {
  using clock = std::chrono::steady_clock;
  // The count is shared by the whole process, so the checks are relative to its starting value.
  const std::size_t before = inFlight();
  {
    ticket a;
    ticket moved(std::move(a));  // the moved-from ticket no longer counts
    EXPECT_EQ(inFlight(), before + 1);
    EXPECT_EQ(waitIdle(clock::now()), before + 1) << "a past deadline waits for nothing";
  }
  EXPECT_EQ(inFlight(), before);

  ticket work;
  // The thread's closure owns the ticket, which goes when the thread finishes.
  std::thread t([w = std::move(work)] {});
  EXPECT_EQ(waitIdle(clock::now() + std::chrono::seconds(10)), 0u);
  t.join();
}

}  // namespace
}  // namespace bugdrop::background
