/*
 * Checks the two name tests and the sweep against a real directory tree made under /tmp. The
 * fixture builds a store and, beside it, a directory that links in the store point to, so a
 * followed link would show as a lost file. Each test passes its own date for today, which keeps
 * the results independent of the clock.
 */
#include "retention/retention.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace bugdrop::retention {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(retentionNames, OnlyTheStoresOwnForms) {
  struct testCase {
    const char* name;
    bool day;
    bool report;
  };
  // February 29 passes in 2024 and fails in 2023 because the date itself is validated, not just
  // its digits. The full-width first digit takes three bytes in UTF-8, so that name is 12 bytes
  // long and fails the length check. K7QZ2MB1 has the right length, but 1 lies outside the
  // accepted digits 2 to 7.
  const testCase cases[] = {
      {"2024-03-05", true, false},       {"2024-02-29", true, false},
      {"2023-02-29", false, false},      {"2024-13-01", false, false},
      {"2024-3-05", false, false},       {"2024-03-05x", false, false},
      {"２024-03-05", false, false},     {"142301-K7QZ2MBA", false, true},
      {"142301-K7QZ2MB", false, false},  {"142301-k7qz2mba", false, false},
      {"142301-K7QZ2MB1", false, false}, {"14230a-K7QZ2MBA", false, false},
      {"142301_K7QZ2MBA", false, false}, {"..", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDayName(c.name), c.day) << c.name;
    EXPECT_EQ(isReportName(c.name), c.report) << c.name;
  }
}

class sweepTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/retention_test.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "bugs";
    fs::create_directories(root_);
    fs::create_directories(base_ / "outside" / "keep");
    std::ofstream(base_ / "outside" / "keep" / "precious.txt") << "not ours";
  }
  void TearDown() override { fs::remove_all(base_); }

  void report(const std::string& id) {
    fs::create_directories(root_ / id);
    std::ofstream(root_ / id / "details.log.gz") << "summary";
  }
  // Appends to removed_ without clearing it, so a test that sweeps twice must clear it in between.
  int sweepAt(int64_t days, sys_days today) {
    return sweep(root_.string(), days, today,
                 [this](std::string_view id) { removed_.emplace_back(id); });
  }

  fs::path base_, root_;
  std::vector<std::string> removed_;
};

TEST_F(sweepTest, DeletesOldReportsOldestFirstAndLeavesEverythingElse) {
  const sys_days today = year(2024) / March / 10;
  report("2024-03-07/090000-AAAAAAAA");  // three days old: goes with retention 1
  report("2024-03-08/120000-BBBBBBBB");  // two days old: goes
  // Made after 120000-BBBBBBBB but expected before it, so the result depends on sorting, not on
  // creation order.
  report("2024-03-08/110000-CCCCCCCC");
  // One day old is not more than one day, so the limit itself still keeps a report.
  report("2024-03-09/235959-DDDDDDDD");  // yesterday: stays
  report("2024-03-10/000000-EEEEEEEE");  // today: stays
  report("2024-02-01/100000-FFFFFFFF");  // old, in a day holding other things
  fs::create_directories(root_ / "2024-02-01" / "notes");
  std::ofstream(root_ / "2024-02-01" / "README") << "operator's";
  // Has the form of a report name, but the sweep looks at the link itself, sees no directory and
  // skips it.
  fs::create_directory_symlink(base_ / "outside", root_ / "2024-02-01" / "120000-GGGGGGGG");
  fs::create_directory_symlink(base_ / "outside", root_ / "2024-01-01");
  fs::create_directories(root_ / "archive" / "090000-HHHHHHHH");  // not a day name
  // An old day whose only entry is no report: removing the day directory fails because it is not
  // empty.
  fs::create_directories(root_ / "2024-02-02" / "not-a-report");
  // Links inside an old report are deleted as links, never followed.
  report("2024-02-03/080000-JJJJJJJJ");
  fs::create_directory_symlink(base_ / "outside", root_ / "2024-02-03/080000-JJJJJJJJ/link");
  fs::create_directories(root_ / "2024-02-03/080000-JJJJJJJJ/sub/deeper");
  std::ofstream(root_ / "2024-02-03/080000-JJJJJJJJ/sub/deeper/x") << "x";

  EXPECT_EQ(sweepAt(1, today), 5);
  EXPECT_EQ(removed_,
            (std::vector<std::string>{"2024-02-01/100000-FFFFFFFF", "2024-02-03/080000-JJJJJJJJ",
                                      "2024-03-07/090000-AAAAAAAA", "2024-03-08/110000-CCCCCCCC",
                                      "2024-03-08/120000-BBBBBBBB"}));
  std::set<std::string> left;
  // The iterator does not descend into directory links by default, so each surviving link counts
  // as one entry.
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
       ++it) {
    left.insert(it->path().lexically_relative(root_).string());
  }
  EXPECT_EQ(left, (std::set<std::string>{
                      "2024-01-01", "2024-02-01", "2024-02-01/README", "2024-02-01/notes",
                      "2024-02-01/120000-GGGGGGGG", "2024-02-02", "2024-02-02/not-a-report",
                      "2024-03-09", "2024-03-09/235959-DDDDDDDD",
                      "2024-03-09/235959-DDDDDDDD/details.log.gz", "2024-03-10",
                      "2024-03-10/000000-EEEEEEEE", "2024-03-10/000000-EEEEEEEE/details.log.gz",
                      "archive", "archive/090000-HHHHHHHH"}));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep" / "precious.txt"));

  // A second pass, or a second instance after the first, finds nothing more to do.
  removed_.clear();
  EXPECT_EQ(sweepAt(1, today), 0);
  EXPECT_TRUE(removed_.empty());
}

TEST_F(sweepTest, AStoreThatIsNotThereIsNoError) {
  fs::remove_all(root_);
  EXPECT_EQ(sweepAt(1, year(2024) / March / 10), 0);
}

}  // namespace
}  // namespace bugdrop::retention
