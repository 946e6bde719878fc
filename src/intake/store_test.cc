/*
 * Exercises the report directory's storing functions against real files and reads the results
 * back, unpacking the gzip ones. storeTest works in a temporary directory with the umask cleared.
 * fullDiskTest works on a small file system of its own and is skipped where that cannot be
 * mounted. Two readers defined here bring about failures at chosen moments: one fails after its
 * text, the other fills the disk once its text has been read.
 */
#include "intake/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/core/fd.h"
#include "platform/core/logger.h"
#include "testing/gunzip.h"
#include "testing/small_tmpfs.h"
#include "testing/temp_dir.h"

namespace bugdrop::intake {
namespace {

namespace fs = std::filesystem;

// Yields an empty string for a file that cannot be opened, so a missing file shows up as wrong
// content rather than as an error here.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned permissions(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// A reader that yields its text, then an error.
struct failingReader final : io::reader {
  std::string_view text;
  Result<std::size_t> read(std::span<char> buffer) override {
    // The error comes only after the whole text was handed out, so the copy has data to keep
    // before it fails.
    if (text.empty()) return fail("unexpected EOF");
    std::size_t n = std::min(buffer.size(), text.size());
    std::copy_n(text.data(), n, buffer.data());
    text.remove_prefix(n);
    return n;
  }
};

class storeTest : public testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(0);  // so the permission bits are seen as requested
  }
  // The umask belongs to the whole process, so it must be put back for the tests that follow.
  void TearDown() override { ::umask(old_umask_); }
  fixture::tempDir tmp_{"store_test"};
  std::string dir_ = tmp_.path();
  mode_t old_umask_ = 0;
};

TEST(namePatterns, AnchoredAndCaseSensitive) {
  initNamePatterns();
  const std::pair<const char*, bool> filenames[] = {
      {"screen_1.png", true}, {"a-b.jpg", true}, {"x.txt", true},       {"data.json", true},
      {"a.b.png", false},     {".png", false},   {"photo.jpeg", false}, {"shot.PNG", false},
      {"img.png.gz", false},  {"", false},       {"../a.png", false},   {"a.png\n", false},
  };
  for (auto [name, want] : filenames) EXPECT_EQ(matchesFilenamePattern(name), want) << name;
  const std::pair<const char*, bool> logs[] = {
      {"console.log", true}, {"console.2017-01-01.log.gz", true},
      {"a..txt", true},      {"-.log", true},
      {"x.txt.gz", true},    {".log", false},
      {"x.log.1", false},    {"x.LOG", false},
      {"dir/x.log", false},  {"x.gz", false},
      {"", false},           {"x.log\n", false},
  };
  for (auto [name, want] : logs) EXPECT_EQ(matchesLogPattern(name), want) << name;
  // The explicit length keeps the zero byte inside the view; without it the name would end after
  // a.
  EXPECT_FALSE(matchesLogPattern(std::string_view("a\0.log", 6)));
}

TEST(logStoredName, KeepsAcceptableNamesAndNumbersTheRest) {
  // The four digits are a minimum, so 12345 is printed in full, and details.txt is free because it
  // becomes details.txt.gz, not the summary's name.
  const std::tuple<int, const char*, const char*> cases[] = {
      {0, "console.log", "console.log.gz"},
      {0, "console.log.gz", "console.log.gz"},
      {1, "x.txt", "x.txt.gz"},
      {3, "../x.log", "logs-0003.log.gz"},
      {3, "", "logs-0003.log.gz"},
      {12345, "nope", "logs-12345.log.gz"},
      // The summary owns "details.log.gz"; a log may not take it.
      {2, "details.log", "logs-0002.log.gz"},
      {2, "details.log.gz", "logs-0002.log.gz"},
      {2, "details.txt", "details.txt.gz"},
  };
  for (auto [num, name, want] : cases) EXPECT_EQ(logStoredName(num, name), want) << name;
}

TEST_F(storeTest, SaveLogPartCompressesUnderTheStoredName) {
  std::string content(300000, 'x');
  // The distinct tail would be missing if the stream were cut short after the long run of x.
  content += "end of log\n";
  io::stringReader in(content);
  auto name = saveLogPart(0, "console.log", in, dir_);
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, "console.log.gz");
  EXPECT_EQ(fixture::gunzip(readFile(dir_ + "/console.log.gz")), content);
  EXPECT_EQ(permissions(dir_ + "/console.log.gz"), 0666u);

  // Same name again: the file is replaced, not appended to.
  io::stringReader again("second");
  ASSERT_TRUE(saveLogPart(1, "console.log.gz", again, dir_));
  EXPECT_EQ(fixture::gunzip(readFile(dir_ + "/console.log.gz")), "second");
}

TEST_F(storeTest, SaveLogPartCopyErrorLeavesACompleteStreamOfWhatArrived) {
  failingReader in;
  in.text = "partial line\n";
  auto name = saveLogPart(4, "", in, dir_);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text, "unexpected EOF");
  EXPECT_EQ(fixture::gunzip(readFile(dir_ + "/logs-0004.log.gz")), "partial line\n");
}

TEST_F(storeTest, SaveLogPartOpenErrorNamesThePath) {
  io::stringReader in("x");
  auto name = saveLogPart(0, "a.log", in, dir_ + "/missing");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text, "open " + dir_ + "/missing/a.log.gz: no such file or directory");
  EXPECT_EQ(name.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(storeTest, SaveFormPartStoresAsUploadedAndLogs) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int old = log::setOutputFd(pipefd[1]);
  // The 16 bytes include a zero in the middle and the literal's own terminator, so a copy that
  // stopped at a zero would be noticed.
  std::string png("\x89PNG\r\n\x1a\n\0binary", 16);
  io::stringReader in(png);
  auto name = saveFormPart("a.png", in, dir_);
  // The old output comes back before the pipe is closed, so nothing is logged to a closed
  // descriptor.
  log::setOutputFd(old);
  close(pipefd[1]);
  char buf[512];
  ssize_t n = read(pipefd[0], buf, sizeof buf);
  close(pipefd[0]);
  ASSERT_TRUE(name) << name.error().text;
  EXPECT_EQ(*name, "a.png");
  EXPECT_EQ(readFile(dir_ + "/a.png"), png);
  EXPECT_EQ(permissions(dir_ + "/a.png"), 0666u);
  ASSERT_GT(n, 20);
  // The first 20 bytes are the logger's prefix, which is skipped; the check above keeps n - 20
  // from going negative.
  EXPECT_EQ(std::string(buf + 20, n - 20), "Saving uploaded file a.png to " + dir_ + "/a.png\n");
}

TEST_F(storeTest, SaveFormPartRefusesBadNamesWithoutCreating) {
  for (const char* bad : {"photo.jpeg", "a.b.png", "", "../a.png"}) {
    io::stringReader in("x");
    auto name = saveFormPart(bad, in, dir_);
    ASSERT_FALSE(name) << bad;
    EXPECT_EQ(name.error().text, "Invalid upload filename");
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(storeTest, GzipAndSaveWritesOnceAndRefusesAnExistingName) {
  ASSERT_TRUE(gzipAndSave("summary\n", dir_, "details.log.gz"));
  EXPECT_EQ(fixture::gunzip(readFile(dir_ + "/details.log.gz")), "summary\n");
  EXPECT_EQ(permissions(dir_ + "/details.log.gz"), 0644u);

  auto again = gzipAndSave("other\n", dir_, "details.log.gz");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "file already exists");
  EXPECT_EQ(fixture::gunzip(readFile(dir_ + "/details.log.gz")), "summary\n");

  // A link in the summary's place counts as existing even when it leads nowhere: the
  // summary is never written through it.
  fs::create_directory(dir_ + "/linked");
  fs::create_symlink(dir_ + "/elsewhere.gz", dir_ + "/linked/details.log.gz");
  auto linked = gzipAndSave("x", dir_ + "/linked", "details.log.gz");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text, "file already exists");
  EXPECT_FALSE(fs::exists(dir_ + "/elsewhere.gz"));

  // Errors other than an existing file pass through with the path.
  auto missing = gzipAndSave("x", dir_ + "/nope", "details.log.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "open " + dir_ + "/nope/details.log.gz: no such file or directory");
}

class fullDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once, and the test body does not run.
    if (!disk_.mounted()) GTEST_SKIP() << disk_.reason();
    initNamePatterns();
  }
  fixture::smallTmpfs disk_;
  std::string dir_ = disk_.path();
};

// Yields text and fills the file system once the copy has read all of it, so that
// only what the gzip writer still holds, written at its close, meets a full disk.
class fillAtEnd final : public io::reader {
 public:
  fillAtEnd(std::string_view text, std::function<void()> fill)
      : text_(text), fill_(std::move(fill)) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    auto n = text_.read(buffer);
    // A read of 0 bytes marks the end of the text. The flag makes the fill happen once even if the
    // reader is asked again, and a failed read does not count as the end.
    if (n && *n == 0 && !filled) {
      filled = true;
      fill_();
    }
    return n;
  }
  bool filled = false;

 private:
  io::stringReader text_;
  std::function<void()> fill_;
};

TEST_F(fullDiskTest, ALogWhoseCloseFindsTheDiskFullIsAFailure) {
  std::string log;
  // Multiplying by 7919 scatters the line numbers, so the log compresses less well than a plain
  // repetition.
  for (int i = 0; log.size() < 200000; ++i)
    log += "line " + std::to_string(i * 7919 % 10007) + "\n";
  fillAtEnd in(log, [this] { disk_.fill(); });
  auto name = saveLogPart(0, "console.log", in, dir_);
  // Shows that the copy reached the end of the log, so the error below comes from a later step.
  ASSERT_TRUE(in.filled) << "the copy read the whole log";
  ASSERT_FALSE(name) << "stored as " << *name;
  // The error of the failed write passes through the gzip writer's close, so saveLogPart returns
  // it with path and code intact.
  EXPECT_EQ(name.error().text, "write " + dir_ + "/console.log.gz: no space left on device");
  EXPECT_EQ(name.error().code, std::errc::no_space_on_device);
}

}  // namespace
}  // namespace bugdrop::intake
