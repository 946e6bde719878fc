/*
 * Runs both directions over the published vectors and all 256 byte values, then feeds the decoder
 * malformed text.
 */
#include "platform/base64/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop::base64 {
namespace {

TEST(base64, EncodesTheRfcVectorsAndDecodesThemBack) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(encode(plain), encoded) << plain;
    EXPECT_EQ(decode(encoded), plain) << encoded;
  }
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  // The indexes here are 62, 63 and 60, which covers both alphabet characters that are not letters
  // or digits.
  EXPECT_EQ(encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(decode(encode(every_byte)), every_byte);
}

TEST(base64, DecodeRefusesAnythingButPaddedAlphabetText) {
  // Covers wrong lengths, misplaced or excess padding, line breaks, blanks, and the "-" and "_" of
  // the URL-safe alphabet.
  for (const char* bad : {"Zg", "Zg=", "Zm9vY", "Z===", "Zg=A", "Zg==Zm8=", "Zm9v\r\n", "Zm 9",
                          "Zm9*", "Zm8-", "Zm8_"}) {
    EXPECT_EQ(decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace bugdrop::base64
