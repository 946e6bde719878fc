/*
 * Checks the log throttle against the real clock and the connection cap against this process's own
 * descriptor limit.
 */
#include "platform/http/listener.h"

#include <gtest/gtest.h>

#include <thread>

namespace bugdrop::http {
namespace {

TEST(logThrottle, OneLineASecondCountingWhatWasHeld) {
  logThrottle t;
  // Starts at 99 so that the first allow() has to write the 0 itself.
  uint64_t held = 99;
  ASSERT_TRUE(t.allow(held));
  EXPECT_EQ(held, 0u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.allow(held));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(t.allow(held));
  EXPECT_EQ(held, 5u) << "the next line tells how many were held back";
  EXPECT_FALSE(t.allow(held));
}

TEST(connectionCap, KeepsWhatTheFileLimitHolds) {
  EXPECT_EQ(connectionCap(0), 0u) << "no cap stays no cap";
  EXPECT_EQ(connectionCap(16), 16u);
  const long files = raiseFileLimit();
  if (files > 0) {
    // Twice the limit can never fit, so the cap must come down.
    std::size_t huge = static_cast<std::size_t>(files) * 2;
    std::size_t cap = connectionCap(huge);
    EXPECT_LT(cap, static_cast<std::size_t>(files));
    EXPECT_GE(cap, 1u);
  }
}

}  // namespace
}  // namespace bugdrop::http
