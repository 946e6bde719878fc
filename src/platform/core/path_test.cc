/*
 * Checks path cleaning with a table of chosen cases, then uses cleanPath() as the measure for
 * isCleanPath() over a complete set of short paths.
 */
#include "platform/core/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// Every path of up to seven bytes from '/', '.' and 'a': isCleanPath says exactly
// whether cleaning leaves the path as it is.
TEST(isCleanPath, AgreesWithCleanPathOnEveryShortPath) {
  std::vector<std::string> paths = {""};
  // Each round extends just the paths the previous round added, those in [from, to), by one byte;
  // seven rounds give 1 + 3 + 9 + ... + 2187 = 3280 paths, each once.
  for (std::size_t from = 0, length = 0; length < 7; ++length) {
    std::size_t to = paths.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[i] + c);
    }
    from = to;
  }
  int clean = 0;
  for (const std::string& p : paths) {
    bool want = cleanPath(p) == p;
    clean += want;
    EXPECT_EQ(isCleanPath(p), want) << p;
  }
  // Guards against a hollow pass: were hardly any path clean, an isCleanPath() that always said
  // false would nearly agree.
  EXPECT_GT(clean, 100);
}

}  // namespace
}  // namespace bugdrop
