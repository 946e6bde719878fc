/*
 * Mounts a size-limited tmpfs on a fresh directory under /tmp and can fill it completely. A
 * constructor step that fails puts its cause in reason_ and leaves mounted_ false, so a test
 * checks mounted() before calling fill().
 */
#include "testing/small_tmpfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/core/error.h"
#include "platform/core/fd.h"

namespace bugdrop::fixture {

smallTmpfs::smallTmpfs(const std::string& size) {
  if (::geteuid() != 0) {
    reason_ = "mounting a tmpfs needs root";
    return;
  }
  std::string tmpl = "/tmp/small_tmpfs.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    reason_ = "cannot make a mount point: " + errnoText(errno);
    return;
  }
  // Set before mounting, so the destructor removes the directory even if the mount fails.
  path_ = tmpl;
  const std::string options = "size=" + size;
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    reason_ = "cannot mount a tmpfs: " + errnoText(errno);
    return;
  }
  mounted_ = true;
}

smallTmpfs::~smallTmpfs() {
  // Must precede remove_all, as a directory that is still a mount point cannot be removed;
  // MNT_DETACH works even with files open there.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

void smallTmpfs::fill() {
  auto fd = openFile(path_ + "/filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_TRUE(fd) << fd.error().text;
  const std::string block(64 * 1024, 'f');
  // Each size is written until a write falls short, then halved: 65,536, 32,768 and so on down to
  // 1, which takes the last free bytes too.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd->get(), block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ASSERT_EQ(::write(fd->get(), "f", 1), -1) << "the file system still has room";
  ASSERT_EQ(errno, ENOSPC);
}

}  // namespace bugdrop::fixture
