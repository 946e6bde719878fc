/*
 * Checks equality and inequality over a table that includes empty inputs, differing case and
 * differing lengths.
 */
#include "platform/crypto/constant_time.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop::crypto {
namespace {

TEST(constantTimeEqual, Table) {
  struct row {
    std::string_view a, b;
    bool equal;
  };
  // The explicit length 3 keeps the byte after the NUL in the view, the only one that differs.
  const row rows[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secret ", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(constantTimeEqual(row.a, row.b), row.equal) << row.a << " / " << row.b;
    // Swapping the arguments must not change the answer.
    EXPECT_EQ(constantTimeEqual(row.b, row.a), row.equal) << row.b << " / " << row.a;
  }
}

}  // namespace
}  // namespace bugdrop::crypto
