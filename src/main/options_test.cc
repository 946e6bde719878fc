#include "main/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bugdrop::start {
namespace {

const std::string kUsage =
    "Usage of ./bugdrop:\n"
    "  -config string\n"
    "    \tThe path to the config file. For more information, see the config file in this "
    "repository. (default \"bugdrop.yaml\")\n"
    "  -listen string\n"
    "    \tThe port to listen on. (default \":9110\")\n";

auto parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "./bugdrop");
  return parseOptions(args);
}

TEST(parseOptions, AcceptsOneOrTwoDashesAndJoinedOrSeparateValues) {
  struct Case {
    std::vector<std::string_view> args;
    std::string config, listen;
  } cases[] = {
      {{}, "bugdrop.yaml", ":9110"},
      {{"-config", "a.yaml"}, "a.yaml", ":9110"},
      {{"--config", "a.yaml", "-listen=127.0.0.1:1"}, "a.yaml", "127.0.0.1:1"},
      {{"--listen=:80"}, "bugdrop.yaml", ":80"},
      {{"-config="}, "", ":9110"},
      {{"-config=a=b"}, "a=b", ":9110"},
      // A string option takes the next argument whatever it looks like.
      {{"-config", "-listen"}, "-listen", ":9110"},
      {{"-config", "a", "-config", "b"}, "b", ":9110"},
      // Parsing stops at the first non-option, at "-" and after "--".
      {{"-config", "a", "extra", "-listen", ":1"}, "a", ":9110"},
      {{"-", "-listen", ":1"}, "bugdrop.yaml", ":9110"},
      {{"--", "-listen", ":1"}, "bugdrop.yaml", ":9110"},
      {{"--", "-nosuch"}, "bugdrop.yaml", ":9110"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    std::string label = c.args.empty() ? "(none)" : std::string(c.args[0]);
    ASSERT_TRUE(got) << label << ": " << got.error().output;
    EXPECT_EQ(got->configPath, c.config) << label;
    EXPECT_EQ(got->bindAddr, c.listen) << label;
  }
}

TEST(parseOptions, ErrorsPrintTheirLineThenUsage) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string first_line;  // "" when the output is the usage alone
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=1"}, 0, ""},
      {{"-listen", ":1", "-h"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--nosuch=1"}, 2, "flag provided but not defined: -nosuch"},
      {{"-Config", "a"}, 2, "flag provided but not defined: -Config"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-listen", ":1", "--listen"}, 2, "flag needs an argument: -listen"},
      {{"---config", "a"}, 2, "bad flag syntax: ---config"},
      {{"-=a"}, 2, "bad flag syntax: -=a"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    std::string label = std::string(c.args.back());
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().status, c.status) << label;
    std::string want = c.first_line.empty() ? kUsage : c.first_line + "\n" + kUsage;
    EXPECT_EQ(got.error().output, want) << label;
  }
}

TEST(parseOptions, VersionIsABooleanOptionPrintedOnStdout) {
  struct Case {
    std::vector<std::string_view> args;
    int status;       // -1: the options parse and the service runs
    std::string out;  // "" for the version line
    bool toStdout;
  } cases[] = {
      {{"-version"}, 0, "", true},
      {{"--version=true"}, 0, "", true},
      {{"-version", "-listen", ":1"}, 0, "", true},
      {{"-version=T", "--", "-nosuch"}, 0, "", true},
      {{"-version=false"}, -1, "", false},
      {{"-version", "-version=0"}, -1, "", false},
      // The whole command line is read first, so a bad option still fails.
      {{"-version", "-nosuch"}, 2, "flag provided but not defined: -nosuch\n" + kUsage, false},
      {{"-version=yes"}, 2, "-version takes true or false, not \"yes\"\n" + kUsage, false},
      {{"-version", "-h"}, 0, kUsage, false},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    std::string label = std::string(c.args.front()) + " .. " + std::string(c.args.back());
    if (c.status < 0) {
      EXPECT_TRUE(got) << label;
      continue;
    }
    ASSERT_FALSE(got) << label;
    EXPECT_EQ(got.error().status, c.status) << label;
    EXPECT_EQ(got.error().output, c.out.empty() ? versionLine() : c.out) << label;
    EXPECT_EQ(got.error().toStdout, c.toStdout) << label;
  }
}

TEST(usage, NamesEachOptionItsUsageAndQuotedDefault) { EXPECT_EQ(usage("./bugdrop"), kUsage); }

}  // namespace
}  // namespace bugdrop::start
