/*
 * Tests how log lines are joined, stamped, redacted and written. The line tests point the
 * process-wide logger at a pipe, log, restore the old descriptor and then compare what came
 * through, so they cannot run side by side in one process. The concurrent test adds a reader
 * thread, because its output is far larger than a pipe holds.
 */
#include "platform/core/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/io.h"

namespace bugdrop {
namespace {

TEST(logJoin, JoinsOperandsWithOneBlankEach) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {log::join("Content-length", int64_t{57671681}, "too large"),
       "Content-length 57671681 too large"},
      // A blank is added even after an operand that already ends in one.
      {log::join("Will forward metadata of all requests to ", std::vector<std::string>{"a", "b"}),
       "Will forward metadata of all requests to  [a b]"},
      {log::join("Error:", Error{"boom", {}}), "Error: boom"},
      {log::join(std::vector<std::string>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(logLine, PrefixesLocalTimeAndEndsWithOneLineFeed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The old descriptor is put back before the pipe closes, or later lines of the process would go
  // to a closed number.
  int old = log::setOutputFd(fds[1]);
  log::line("hello");
  log::line("already ended\n");
  // The line break must come out as the four characters \r\n, which keeps the forged time stamp
  // inside its line.
  log::line("forged\r\n2024/03/05 14:23:01 line");
  log::setOutputFd(old);
  close(fds[1]);
  char buf[256];
  // One read is enough: the three short lines are already in the pipe when it runs.
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  std::regex want(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d already ended\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d forged\\r\\n2024/03/05 14:23:01 line\n)");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

// println reuses its thread's room from line to line: a line after a longer one
// (past the room kept, and within it) carries nothing of it.
TEST(logLine, PrintlnLinesFollowingLongerOnesAreExact) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int old = log::setOutputFd(fds[1]);
  // 6000 bytes exceed the 4096 the logger keeps, so that buffer is given back; 300 stay within it,
  // so "third" is joined in a reused buffer.
  const std::string long_text(6000, 'L'), medium_text(300, 'M');
  log::println("first", long_text, 1);
  log::println("second", medium_text);
  log::println("third");
  log::println("Serving", "/api/listing/");
  log::setOutputFd(old);
  close(fds[1]);
  std::string got;
  char buf[4096];
  // The loop ends because the only write end is closed. Nothing reads while the lines are logged,
  // so all of them, about 6400 bytes, must fit in the pipe.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string lines = std::regex_replace(got, stamp, "");
  EXPECT_EQ(lines, "first " + long_text + " 1\nsecond " + medium_text +
                       "\nthird\nServing /api/listing/\n");
}

// Lines logged at once from many threads share writes: each arrives whole, once, and
// after the lines its thread logged before it. The pipe is small and read slowly at
// first, so writers block with lines queued behind them.
TEST(logLine, ConcurrentLinesArriveWholeOnceAndInOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int old = log::setOutputFd(fds[1]);
  std::string got;
  // Has to run before the loggers start: they write about 2 MB, and with nobody reading they would
  // block for good.
  std::thread reader([&] {
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
      if (got.size() < 64 * 1024) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  constexpr int kThreads = 8, kLines = 3000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      // The tail of i % 97 characters gives neighbouring lines different lengths, so a cut or
      // mixed line fails the length check. At i = 0 the tail is empty, yet the blank before it is
      // still written, as the pattern expects.
      for (int i = 0; i < kLines; ++i)
        log::println("thread", t, "line", i, std::string(i % 97, 'x'));
    });
  }
  for (auto& l : loggers) l.join();
  // The order matters: setOutputFd() waits for queued lines, closing the write end lets the reader
  // see the end, and joining the reader makes got usable here without a lock.
  log::setOutputFd(old);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread (\d+) line (\d+) (x*))");
  // next[t] is the line number due from thread t; a lost, repeated or reordered line breaks the
  // match.
  std::vector<int> next(kThreads, 0);
  std::size_t at = 0, count = 0;
  while (at < got.size()) {
    std::size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a line without its end";
    std::string one = got.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, want)) << one;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ASSERT_EQ(m[3].length(), i % 97) << one;
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, std::size_t{kThreads} * kLines);
}

TEST(logRedact, HidesSecretsAndEscapesControlCharacters) {
  // The list is process-wide and has no removal, so these texts stay hidden in tests that run
  // later. The shorter secret goes in first, so the longer one is replaced whole only if
  // addSecret() sorts by length.
  log::addSecret("tok-SECRET-1");
  log::addSecret("tok-SECRET-1-longer");  // holds the other: replaced whole
  log::addSecret("abc");                  // too short to replace everywhere
  // The row with a NUL gives its length, 17, since the literal would otherwise end at that byte.
  // The secret split by a line feed stays visible because secrets are matched before escaping. The
  // last two rows probe the eight-byte scan: control bytes at the end of a word and in the short
  // tail, then bytes from 0x7e up that must pass unchanged.
  const std::pair<std::string, std::string> rows[] = {
      {"Listening on :9110", "Listening on :9110"},
      {"Bearer tok-SECRET-1 and tok-SECRET-1", "Bearer xxxxx and xxxxx"},
      {"echo tok-SECRET-1-longer!", "echo xxxxx!"},
      {"abc stays", "abc stays"},
      {"app\r\n2024/03/05 14:23:01 forged", "app\\r\\n2024/03/05 14:23:01 forged"},
      {std::string("nul\0tab\tesc\x1b del\x7f", 17), "nul\\x00tab\\x09esc\\x1b del\\x7f"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"ends in a line feed\n", "ends in a line feed\n"},
      {"two\n\n", "two\\n\n"},
      {"tok-SECRET-\n1", "tok-SECRET-\\n1"},
      {"abcdefg\x7fhijklmnopqrstuvw\x1fxyz", "abcdefg\\x7fhijklmnopqrstuvw\\x1fxyz"},
      {"0123456789abcdef\x80\xff~ 0123456789", "0123456789abcdef\x80\xff~ 0123456789"},
  };
  for (const auto& [in, want] : rows) {
    EXPECT_EQ(log::redact(in), want) << testing::PrintToString(in);
  }
}

// The system's reason starts with a capital, so the expected text also pins the change to lower
// case.
TEST(osError, NamesOperationPathAndLowerCaseReason) {
  Error e = osError("open", "bugs/x/a.log.gz", EACCES);
  EXPECT_EQ(e.text, "open bugs/x/a.log.gz: permission denied");
  EXPECT_EQ(e.code, std::errc::permission_denied);
}

}  // namespace
}  // namespace bugdrop
