/*
 * Checks who owns a descriptor, and how opening and reading fail, on real files in a temporary
 * directory and on /dev/null. Ownership is judged from outside, by asking the kernel whether the
 * bare number is still open, so nothing else in the process may open a descriptor between a close
 * and its check.
 */
#include "platform/core/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testing/temp_dir.h"

namespace bugdrop {
namespace {

class fdTest : public testing::Test {
 protected:
  fixture::tempDir tmp_{"fd_test"};
  std::string dir_ = tmp_.path();
};

// F_GETFD changes nothing and fails on a number that is not open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(fdTest, OwnerClosesOnDestructionResetAndMoveButNotAfterRelease) {
  auto a = openRead("/dev/null");
  ASSERT_TRUE(a) << a.error().text;
  const int fd = a->get();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  uniqueFd moved = std::move(*a);
  // The result still holds a uniqueFd after the move, but an empty one, so only moved may close
  // fd.
  EXPECT_FALSE(*a);
  EXPECT_EQ(moved.get(), fd);
  {
    uniqueFd last = std::move(moved);
    EXPECT_TRUE(isOpen(fd));
  }
  EXPECT_FALSE(isOpen(fd));

  auto b = openRead("/dev/null");
  ASSERT_TRUE(b);
  // After release() the number belongs to the test, so reset() has nothing to close; again takes
  // it over below and closes it.
  const int kept = b->release();
  b->reset();
  EXPECT_TRUE(isOpen(kept));
  uniqueFd again(kept);
  again.reset();
  EXPECT_FALSE(isOpen(kept));
}

TEST_F(fdTest, CloseReportsOnceAndOpenNamesPathAndReason) {
  auto w = openFile(dir_ + "/written", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(w) << w.error().text;
  EXPECT_TRUE(w->close("written"));
  EXPECT_FALSE(*w);
  EXPECT_TRUE(w->close("written"));  // nothing left to close

  auto exists = openFile(dir_ + "/written", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text, "open " + dir_ + "/written: file exists");
  EXPECT_EQ(exists.error().code, std::errc::file_exists);

  auto missing = readFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir_ + "/none: no such file or directory");
  // A directory can be opened for reading, so the failure comes from the read and the message
  // starts with "read", not "open".
  auto dir = readFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, "read " + dir_ + ": is a directory");
}

TEST_F(fdTest, ReadFileReadsPastOneBlock) {
  std::string content;
  // Counting numbers make each block differ, so a lost, repeated or swapped block would show.
  for (int i = 0; content.size() < 200 * 1024; ++i) content += std::to_string(i) + '\n';
  auto w = openFile(dir_ + "/big", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(w);
  ASSERT_EQ(::write(w->get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  ASSERT_TRUE(w->close("big"));
  auto got = readFile(dir_ + "/big");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, content);
  auto empty = readFile("/dev/null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace bugdrop
