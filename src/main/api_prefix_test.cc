#include "main/api_prefix.h"

#include <gtest/gtest.h>

namespace bugdrop::start {
namespace {

TEST(apiPrefix, ConfiguredPrefixLosesEveryTrailingSlash) {
  struct Case {
    const char* configured;
    const char* want;
  } cases[] = {
      {"https://bugs.example.com/api", "https://bugs.example.com/api"},
      {"https://bugs.example.com/api///", "https://bugs.example.com/api"},
      {"///", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    // A configured prefix never looks at the listen address, not even a broken one.
    auto got = apiPrefix(c.configured, "9110");
    ASSERT_TRUE(got) << c.configured;
    EXPECT_EQ(*got, c.want) << c.configured;
  }
}

TEST(apiPrefix, DefaultNamesTheLoopbackHostAndTheListenPort) {
  struct Case {
    const char* listen;
    const char* want;
  } cases[] = {
      {":9110", "http://localhost:9110/api"},
      {"0.0.0.0:9110", "http://localhost:9110/api"},
      {"[::1]:8080", "http://localhost:8080/api"},
      {"example.com:http", "http://localhost:http/api"},
  };
  for (const auto& c : cases) {
    auto got = apiPrefix("", c.listen);
    ASSERT_TRUE(got) << c.listen << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.listen;
  }
  for (const char* bad : {"9110", "a:b:c"}) {
    auto got = apiPrefix("", bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_NE(got.error().text.find("address " + std::string(bad)), std::string::npos)
        << got.error().text;
  }
}

}  // namespace
}  // namespace bugdrop::start
