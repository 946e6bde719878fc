/*
 * Checks the tarball download from request to archive bytes: each test fills a scratch directory
 * with real files, lets serveTarball stream into a response recorder, and has libarchive, a reader
 * independent of the project's own tar and gzip writers, unpack the recorded body. Entries come in
 * the file system's own order, so expectations are built from a listing of the same directory,
 * taken once its files are in place. Log output is checked by redirecting the logger's descriptor
 * while the request runs.
 */
#include "listing/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/core/logger.h"
#include "testing/response_recorder.h"

namespace bugdrop::listing {
namespace {

namespace fs = std::filesystem;

// One unpacked entry, cut down to what the tests compare. The mode holds the permission bits with
// set-ID and sticky but no file type; mtime is in whole seconds.
struct entry {
  std::string name;
  unsigned mode;
  int64_t mtime;
  std::string content;
};

// Unpacks a .tar.gz with libarchive; complete says whether it ended with the
// end-of-archive marker and nothing was damaged.
std::vector<entry> unpack(const std::string& targz, bool& complete) {
  std::vector<entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, targz.data(), targz.size()), ARCHIVE_OK);
  struct archive_entry* e;
  int rc;
  complete = false;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    entry x{archive_entry_pathname(e), static_cast<unsigned>(archive_entry_perm(e)),
            archive_entry_mtime(e), ""};
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) x.content.append(buf, n);
    // A data error leaves the loop with rc still ARCHIVE_OK from the header call, so complete
    // becomes false, and the damaged entry is not added to the result.
    if (n < 0) break;
    out.push_back(x);
  }
  complete = rc == ARCHIVE_EOF;
  archive_read_free(a);
  return out;
}

// Captures the log lines written while it lives.
class logCapture {
 public:
  logCapture() : file_(std::tmpfile()) { previous_ = log::setOutputFd(fileno(file_)); }
  ~logCapture() {
    // The logger gets its old descriptor back before the file closes, so it never holds a closed
    // one.
    log::setOutputFd(previous_);
    std::fclose(file_);
  }
  // Reads from the start each time, so it can be called repeatedly and yields everything logged so
  // far.
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  int previous_;
};

class serveTarballTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("tarball_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The order matters: the temporary stream is closed at the end of its statement, the mode is
  // then set by chmod so that the umask has no say, and the times come last because writing would
  // change them.
  void put(const std::string& name, const std::string& content, mode_t mode = 0644,
           timespec mtime = {1700000000, 0}) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    ASSERT_EQ(chmod((dir_ / name).c_str(), mode), 0);
    timespec times[2] = {mtime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0), 0);
  }

  // The directory's own order, as readdir gives it.
  std::vector<std::string> order() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  // Expects success even for archives that end early, because serveTarball yields no error once
  // status 200 is out; such failures show in the log, the body and the abandoned flag.
  fixture::responseRecorder serve(const std::string& request_path) {
    fixture::responseRecorder w;
    http::request r;
    r.Path = request_path;
    Status st = serveTarball(w, r, dir_.string());
    EXPECT_TRUE(st) << (st ? "" : st.error().text);
    return w;
  }

  fs::path dir_;
};

TEST_F(serveTarballTest, ArchivesFilesInDirectoryOrderWithTheirOwnStatus) {
  using namespace std::string_literals;
  // Split after \x00 so that the hex escape does not swallow the "b".
  const std::string stored_log =
      "\x1f\x8b\x08\x00"
      "binary\0data"s;
  put("details.log.gz", stored_log, 0644);
  // 300000 bytes exceed the 262144-byte copy block, so the copy needs more than one read, and they
  // are no multiple of tar's 512-byte block, so the entry also needs padding.
  put("screen.png", std::string(300000, 'p'), 04750, {1700000000, 600'000'000});
  put("notes.txt", "hello\n", 0600, {1700000000, 400'000'000});
  fs::create_directory(dir_ / "sub");
  put("sub/inner.txt", "not archived");
  fs::create_symlink(dir_ / "notes.txt", dir_ / "link.txt");

  fixture::responseRecorder w = serve("/2024-03-05/142301-K7QZ2MBA/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeader("Content-Type"), "application/gzip");
  EXPECT_EQ(w.sentHeader("Content-Disposition"),
            "attachment; filename=2024-03-05_142301-K7QZ2MBA.tar.gz");

  std::vector<std::string> expected_names;
  for (const std::string& n : order()) {
    if (n != "sub") expected_names.push_back("2024-03-05_142301-K7QZ2MBA/" + n);
  }
  bool complete = false;
  std::vector<entry> entries = unpack(w.body, complete);
  EXPECT_TRUE(complete);
  std::vector<std::string> names;
  std::map<std::string, entry> by_name;
  for (auto& e : entries) {
    names.push_back(e.name);
    // The archive name has its inner slashes turned into "_", so the first "/" in an entry name is
    // the one before the base name.
    by_name[e.name.substr(e.name.find('/') + 1)] = e;
  }
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(by_name["details.log.gz"].content, stored_log) << "stored logs are archived as stored";
  EXPECT_EQ(by_name["screen.png"].content.size(), 300000u);
  EXPECT_EQ(by_name["screen.png"].mode, 04750u);
  EXPECT_EQ(by_name["screen.png"].mtime, 1700000001) << ".6 s rounds up";
  EXPECT_EQ(by_name["notes.txt"].mtime, 1700000000) << ".4 s rounds down";
  EXPECT_EQ(by_name["link.txt"].content, "hello\n") << "a symbolic link is followed";
  EXPECT_EQ(by_name["link.txt"].mode, 0600u);
}

// The directory stays empty here, since only the header counts. In the last case CR and LF each
// become "_", which gives the two underscores in a row.
TEST_F(serveTarballTest, ArchiveNameComesFromTheRequestPath) {
  struct {
    std::string path, name;
  } cases[] = {
      {"/", ""},
      {"/2024-03-05", "2024-03-05"},
      {"//2024-03-05/142301-X//", "2024-03-05_142301-X"},
      {"/a/b\r\nSet-Cookie: x", "a_b__Set-Cookie: x"},
  };
  for (auto& c : cases) {
    fixture::responseRecorder w = serve(c.path);
    EXPECT_EQ(w.sentHeader("Content-Disposition"), "attachment; filename=" + c.name + ".tar.gz")
        << c.path;
  }
  EXPECT_EQ(archiveName("/a/b\n"), "a_b\n") << "only the header is made safe";
}

// Calls serveTarball directly because serve() expects success. With no status line written, the
// caller can still send an error reply.
TEST_F(serveTarballTest, MissingDirectoryFailsBeforeWriting) {
  fixture::responseRecorder w;
  http::request r;
  r.Path = "/nope";
  Status st = serveTarball(w, r, (dir_ / "nope").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(st.error().text, "open " + (dir_ / "nope").string() + ": no such file or directory");
  EXPECT_FALSE(w.wroteHeader());
  EXPECT_EQ(w.body, "");
}

// Each case puts one troublesome entry next to an ordinary file and checks what the
// archive holds and whether it still ends properly.
TEST_F(serveTarballTest, TroublesomeFileEndsTheArchiveAndIsLogged) {
  struct testCase {
    std::string label;
    fs::path target;       // what the symbolic link "b.txt" points at
    bool complete;         // ends with the end-of-archive marker
    std::string log_part;  // expected in the "Error streaming tarball" line
  } cases[] = {
      {"vanished file", dir_ / "gone", true,
       "open " + (dir_ / "b.txt").string() + ": no such file or directory"},
      // Write-only even for root.
      {"unreadable file", "/proc/sys/vm/compact_memory", true, ": permission denied"},
      // sysfs announces 4096 bytes and delivers a few: a file that shrank.
      {"file shrinks", "/sys/kernel/mm/transparent_hugepage/enabled", false,
       "tar: entry r/b.txt is short by"},
      // procfs announces 0 bytes and delivers more: a file that grew.
      {"file grows", "/proc/self/status", true,
       "tar: entry r/b.txt is longer than its header says"},
  };
  for (auto& c : cases) {
    // The vanished file is meant to be missing: its dangling link is still listed by the
    // directory, and only the open fails.
    if (!fs::exists(c.target) && c.label != "vanished file") {
      ADD_FAILURE() << c.label << ": " << c.target << " missing on this machine";
      continue;
    }
    // Alone, the entry is also the last one, so its failure must show by itself.
    for (bool alone : {true, false}) {
      std::string label = c.label + (alone ? " (alone)" : " (between files)");
      // SetUp runs once per test, not per round, so each round clears the previous round's files
      // itself.
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      if (!alone) {
        put("a.txt", "first");
        put("c.txt", "third");
      }
      fs::create_symlink(c.target, dir_ / "b.txt");
      std::vector<std::string> names = order();
      std::size_t at = std::find(names.begin(), names.end(), "b.txt") - names.begin();

      // Declared inside the loop and before serve(), so that it holds this round's lines and no
      // earlier ones.
      logCapture log;
      fixture::responseRecorder w = serve("/r");
      bool complete = false;
      std::vector<entry> entries = unpack(w.body, complete);
      // A failed open comes before the entry's header, so the archive can still be closed
      // properly; a shrunken file fails after its header has announced more bytes than follow.
      EXPECT_EQ(complete, c.complete) << label;
      // A cut-off archive must reach the client as an incomplete transfer.
      EXPECT_EQ(w.abandoned, !c.complete) << label;
      EXPECT_NE(log.text().find("Error streaming tarball "), std::string::npos) << label;
      EXPECT_NE(log.text().find(c.log_part), std::string::npos) << label << ": " << log.text();

      // Everything before b.txt is there whole; nothing after it.
      std::size_t whole = c.label == "file grows" ? at + 1 : at;
      // With the order a, b, c, at is 1: a file that grew gives 2 entries, since its own is intact
      // at the announced size, and the other cases give 1.
      EXPECT_EQ(entries.size(), whole) << label;
      // The second bound matters because EXPECT_EQ does not stop the test when the count is wrong.
      for (std::size_t i = 0; i < at && i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, "r/" + names[i]) << label;
      }
      if (c.label == "file grows" && entries.size() > at) {
        EXPECT_EQ(entries[at].content, "") << "the entry keeps its announced size of 0";
      }
    }
  }
}

}  // namespace
}  // namespace bugdrop::listing
