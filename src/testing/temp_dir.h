// A directory of the test's own under /tmp, removed with everything in it when the
// object goes.
#pragma once

#include <string>

namespace bugdrop::fixture {

class tempDir {
 public:
  // prefix names the test in the directory's name ("/tmp/PREFIX.XXXXXX").
  explicit tempDir(const std::string& prefix);
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace bugdrop::fixture
