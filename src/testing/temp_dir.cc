/*
 * Makes a directory whose unique name mkdtemp fills in, and keeps that name for the destructor,
 * which ignores removal errors rather than throwing.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace bugdrop::fixture {

tempDir::tempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr) << "cannot make " << tmpl;
  path_ = tmpl;
}

tempDir::~tempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace bugdrop::fixture
