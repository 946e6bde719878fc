/*
 * Compares the hex output with published vectors, so key handling, digest and digit case are
 * checked together.
 */
#include "platform/crypto/hmac.h"

#include <gtest/gtest.h>

namespace bugdrop::crypto {
namespace {

TEST(hmacSHA256Hex, MatchesTheRFC4231TestVectors) {
  struct testCase {
    std::string key;
    std::string message;
    const char* mac;
  };
  // The keys are 20, 4 and 131 bytes long; only the last exceeds SHA-256's 64-byte block. Its
  // std::string(n, c) form repeats one byte n times.
  const testCase cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmacSHA256Hex(c.key, c.message), c.mac) << c.message;
}

}  // namespace
}  // namespace bugdrop::crypto
