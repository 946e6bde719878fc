# bugdrop_version: version() from project(VERSION) and revision() from `git describe`,
# regenerated at every build so that `bugdrop -version` names the commit it was built
# from, not the one CMake was configured at.
set(revision_cc ${CMAKE_BINARY_DIR}/generated/revision.cc)
add_custom_target(bugdrop_revision
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
          -DOUT=${revision_cc} -P ${CMAKE_SOURCE_DIR}/cmake/revision.cmake
  BYPRODUCTS ${revision_cc}
  COMMENT "" VERBATIM)
add_library(bugdrop_version STATIC ${revision_cc})
add_dependencies(bugdrop_version bugdrop_revision)
target_include_directories(bugdrop_version PUBLIC ${CMAKE_SOURCE_DIR}/src)
