#include "platform/core/thread_lent.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop {
namespace {

struct testUse;
using lent = threadLent<std::string, testUse, 64>;

TEST(threadLent, LendsItsRoomEmptyAndNeverTwiceAtOnce) {
  const char* room = nullptr;
  {
    lent first;
    first.value.assign(40, 'a');
    room = first.value.data();
  }
  {
    lent again;
    EXPECT_TRUE(again.value.empty());
    EXPECT_EQ(again.value.data(), room);  // the same room, not a new one
    lent nested;                          // while the kept one is out
    EXPECT_NE(nested.value.data(), room);
    nested.value.assign(40, 'n');
    again.value.assign(500, 'b');  // grows past what is kept
  }
  lent after;
  // The nested one went back; the one grown past the limit did not.
  EXPECT_TRUE(after.value.empty());
  EXPECT_LE(after.value.capacity(), 64u);
  EXPECT_GE(after.value.capacity(), 40u);
}

}  // namespace
}  // namespace bugdrop
