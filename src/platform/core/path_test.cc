#include "platform/core/path.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop {
namespace {

TEST(cleanPath, ResolvesDotsAndSlashesLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"./", "."},
      {"abc/def/", "abc/def"},
      {"//abc//def//", "/abc/def"},
      {"/a//b///c", "/a/b/c"},
      {"/./abc/.", "/abc"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"/../../x", "/x"},
      {"abc/def/../../..", ".."},
      {"abc/../../././../def", "../../def"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/a/..b/c..", "/a/..b/c.."},
      {"/a..b/...", "/a..b/..."},
      {"a\\..\\b", "a\\..\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace bugdrop
