/*
 * Checks the report summary against whole expected strings, so a changed space, order or line feed
 * fails. The tests write through an in-memory writer and cover an empty record, a full one, and
 * one with a single failure list.
 */
#include "report/payload.h"

#include <gtest/gtest.h>

namespace bugdrop::report {
namespace {

std::string summaryOf(const payload& p) {
  io::stringWriter out;
  p.WriteTo(out);
  return out.out;
}

TEST(WriteTo, EmptyRecordGivesFiveLines) {
  EXPECT_EQ(summaryOf(payload{}), "\n\nNumber of logs: 0\nApplication: \nLabels: \n");
}

TEST(WriteTo, FullRecordByteForByte) {
  payload p;
  p.ID = "2024-03-05/142301-ABCDEFGH";  // not part of the summary
  p.UserText = "It crashed\ntwice";
  p.AppName = "kivo";
  // The initializer order differs from the expected output: the map sorts by byte value, so
  // uppercase U and V come before lowercase d and m. The line feed inside a value is printed as it
  // is.
  p.Data = {{"device", "pixel"}, {"Version", "1.2"}, {"User-Agent", "ua"}, {"multi", "a\nb"}};
  p.Labels = std::vector<std::string>{"crash", "android"};
  p.Logs = std::vector<std::string>{"console.log.gz", "logs-0001.log.gz"};
  p.LogErrors = std::vector<std::string>{"Error saving log x: boom"};
  p.Files = std::vector<std::string>{"a.png"};
  p.FileErrors = std::vector<std::string>{"Invalid upload filename", "second"};
  EXPECT_EQ(summaryOf(p),
            "It crashed\ntwice\n\n"
            "Number of logs: 2\n"
            "Application: kivo\n"
            "Labels: crash, android\n"
            "User-Agent: ua\n"
            "Version: 1.2\n"
            "device: pixel\n"
            "multi: a\nb\n"
            "Log upload failures:\n"
            "    Error saving log x: boom\n"
            "Attachment upload failures:\n"
            "    Invalid upload filename\n"
            "    second\n");
}

TEST(WriteTo, OnlyTheFailureSectionsThatHaveEntries) {
  payload p;
  // Present but empty, which prints the same bare label line as an absent list.
  p.Labels = std::vector<std::string>{};
  p.LogErrors = std::vector<std::string>{"Error saving log a.log: disk full"};
  EXPECT_EQ(summaryOf(p),
            "\n\nNumber of logs: 0\nApplication: \nLabels: \n"
            "Log upload failures:\n    Error saving log a.log: disk full\n");
}

}  // namespace
}  // namespace bugdrop::report
