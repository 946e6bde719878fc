// A tmpfs of the test's own, for what only a full file system shows (a write that
// fails with ENOSPC). Mounting needs root and a kernel that allows it here; where it
// cannot be had, reason() says why and the test skips with it.
#pragma once

#include <string>

namespace bugdrop::fixture {

class smallTmpfs {
 public:
  // A file system of size (mount's "size=" syntax, e.g. "1m").
  explicit smallTmpfs(const std::string& size = "1m");
  ~smallTmpfs();
  smallTmpfs(const smallTmpfs&) = delete;
  smallTmpfs& operator=(const smallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }

  // Takes every free byte with the file "filler"; afterwards any write that needs a
  // new block fails with ENOSPC. Fails the calling test when that is not so.
  void fill();

 private:
  std::string path_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace bugdrop::fixture
