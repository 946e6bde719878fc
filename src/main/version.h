// What this binary is: the release version (CMake's project version, the one the
// package and the User-Agent carry) and the `git describe` of the tree it was built
// from. Both are generated at build time (cmake/revision.cmake).
#pragma once

#include <string_view>

namespace bugdrop::start {

std::string_view version();
std::string_view revision();

}  // namespace bugdrop::start
