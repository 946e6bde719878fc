/*
 * Checks that a summary and lists survive a round trip and that excerpts end between characters;
 * the payload itself writes the summary, so parseSummary is held to the real format.
 */
#include "index/record.h"

#include <gtest/gtest.h>

#include "platform/core/io.h"

namespace bugdrop::index {
namespace {

// The summary the intake writes reads back into the same fields.
TEST(parseSummary, ReadsBackWhatTheIntakeWrites) {
  report::payload p;
  // The user text imitates the whole header, so the match must be the last one in the summary.
  p.UserText = "Crash on save\n\nNumber of logs: 3\nApplication: decoy\nmore text";
  p.AppName = "my-app";
  p.Data = {{"Version", "1.4.2"},
            {"User-Agent", "Agent/1"},
            {"Multi", "line one\nline two"},
            {"colon", "a: b"}};
  report::append(p.Labels, "ui");
  report::append(p.Labels, "crash");
  report::append(p.LogErrors, "log one failed");
  report::append(p.FileErrors, "file one failed");
  report::append(p.FileErrors, "file two failed");
  io::stringWriter summary;
  p.WriteTo(summary);

  record r;
  parseSummary(summary.out, r);
  EXPECT_EQ(r.UserText, p.UserText);
  EXPECT_EQ(r.AppName, "my-app");
  EXPECT_EQ(r.Labels, (std::vector<std::string>{"ui", "crash"}));
  EXPECT_EQ(r.Data, p.Data);
  EXPECT_EQ(r.Version, "1.4.2");
  EXPECT_EQ(r.UserAgent, "Agent/1");
  EXPECT_EQ(r.LogErrors, *p.LogErrors);
  EXPECT_EQ(r.FileErrors, *p.FileErrors);
}

TEST(joinList, SplitsBackExactly) {
  // No entries and one empty entry must stay distinct, and a backslash before an n must not turn
  // into a line feed.
  std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"a", "b"}, {"line\nfeed", "back\\slash", "\\n", "end\\"}};
  for (const auto& list : cases) EXPECT_EQ(splitList(joinList(list)), list);
}

TEST(textExcerpt, FirstLineCutOnACharacter) {
  EXPECT_EQ(textExcerpt("first\nsecond"), "first");
  // Byte 2 is the middle of the two-byte letter, so the whole letter goes.
  EXPECT_EQ(textExcerpt("h\xc3\xa9llo", 2), "h");
  EXPECT_EQ(textExcerpt("h\xc3\xa9llo", 3), "h\xc3\xa9");
}

}  // namespace
}  // namespace bugdrop::index
