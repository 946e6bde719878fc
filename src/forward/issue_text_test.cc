/*
 * Pins the exact text of titles and bodies, byte for byte, since both trackers and the mail are
 * built from them. Small payloads go in with only the fields a case needs, and whole strings are
 * compared, so a changed blank or line break fails a test.
 */
#include "forward/issue_text.h"

#include <gtest/gtest.h>

namespace bugdrop::forward {
namespace {

payload withText(std::string text) {
  payload p;
  p.UserText = std::move(text);
  return p;
}

TEST(buildReportTitle, TrimsUnicodeSpaceAndKeepsTheFirstLine) {
  // Trimming comes before the cut: in the first row the leading line breaks would otherwise leave
  // an empty first line. In the second row the blanks before "\n" are inside the text, so they
  // stay. A lone "\r" ends the line as well.
  const std::pair<std::string, std::string> rows[] = {
      {"\n\n  Crash on start\r\nsecond line", "Crash on start"},
      {"Crash   \nmore text", "Crash   "},
      {"one line", "one line"},
      {"a\rb\nc", "a"},
      {"", "Untitled report"},
      {" \t\r\n\v\f", "Untitled report"},
      // U+00A0, U+3000, U+2028, U+0085 are white space; U+200B (zero width) is not.
      {"\xc2\xa0\xe3\x80\x80Title\xe2\x80\xa8\xc2\x85", "Title"},
      {"\xe2\x80\x8bTitle", "\xe2\x80\x8bTitle"},
      {"\xc2\xa0\xe2\x80\x89", "Untitled report"},
      // A lone continuation byte is not white space, even next to one.
      {"\x85 x \xa0", "\x85 x \xa0"},
  };
  for (const auto& [text, want] : rows) {
    EXPECT_EQ(buildReportTitle(withText(text)), want) << testing::PrintToString(text);
  }
}

TEST(buildReportBody, BothFlavoursSortKeysBytewiseAndCopyValuesUnchanged) {
  payload p = withText("  it broke  ");
  // Capitals sort before small letters bytewise, hence "Version" before "device". The quote marks
  // and line break inside a value are not escaped.
  p.Data = {{"device", "pixel"}, {"Version", "1.2"}, {"User-Agent", "x`y\"z\nw"}, {"empty", ""}};
  EXPECT_EQ(buildReportBody(p, "  \n", "`"),
            "User message:\n\n  it broke  \n\n"
            "User-Agent: `x`y\"z\nw`  \n"
            "Version: `1.2`  \n"
            "device: `pixel`  \n"
            "empty: ``  \n");
  EXPECT_EQ(buildReportBody(p, "\n", "\""),
            "User message:\n\n  it broke  \n\n"
            "User-Agent: \"x`y\"z\nw\"\n"
            "Version: \"1.2\"\n"
            "device: \"pixel\"\n"
            "empty: \"\"\n");
  // Two line breaks follow the heading and two follow the empty text, which makes four.
  EXPECT_EQ(buildReportBody(withText(""), "\n", "\""), "User message:\n\n\n\n");
}

TEST(buildGenericIssueRequest, LinksTheListingAndEachAttachmentOnOneLine) {
  const std::string listing = "http://127.0.0.1:9110/api/listing/2024-03-05/142301-ABCDEFGH";
  payload p = withText("Crash\ndetails");
  auto bare = buildGenericIssueRequest(p, listing);
  EXPECT_EQ(bare.title, "Crash");
  // Of the three line breaks before the link, two close the user's text and one belongs to the
  // link.
  EXPECT_EQ(bare.body, "User message:\n\nCrash\ndetails\n\n\n[Logs](" + listing + ")");

  p.Data = {{"Version", "1.2"}};
  // The log file must not show up in the expected body: only Files get links of their own.
  p.Logs = {{"logs-0000.log.gz"}};
  p.Files = {{"a.png", "b.json"}};
  auto full = buildGenericIssueRequest(p, listing);
  EXPECT_EQ(full.body, "User message:\n\nCrash\ndetails\n\nVersion: `1.2`  \n\n[Logs](" + listing +
                           ") / [a.png](" + listing + "/a.png) / [b.json](" + listing + "/b.json)");

  // The title falls back because trimming leaves nothing, while the body keeps the blanks as sent.
  auto untitled = buildGenericIssueRequest(withText(" \n "), listing);
  EXPECT_EQ(untitled.title, "Untitled report");
  EXPECT_EQ(untitled.body, "User message:\n\n \n \n\n\n[Logs](" + listing + ")");
}

}  // namespace
}  // namespace bugdrop::forward
