/*
 * Checks the encoder against published vectors for each length of last group, then against full
 * groups at both ends of the alphabet.
 */
#include "platform/base32/base32.h"

#include <gtest/gtest.h>

namespace bugdrop::base32 {
namespace {

TEST(encode, Rfc4648TestVectors) {
  // RFC 4648 §10.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(encode(in), want) << "input " << in;
}

TEST(encode, FiveBytesGiveEightCharactersOfTheAlphabet) {
  EXPECT_EQ(encode(std::string("\x00\x00\x00\x00\x00", 5)), "AAAAAAAA");
  EXPECT_EQ(encode("\xff\xff\xff\xff\xff"), "77777777");
  // These bytes hold the 5-bit values 0 to 7 in order, so a swapped shift changes the letters.
  EXPECT_EQ(encode(std::string("\x00\x44\x32\x14\xc7", 5)), "ABCDEFGH");
}

}  // namespace
}  // namespace bugdrop::base32
