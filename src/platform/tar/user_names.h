// User and group names by numeric ID, from the system's databases (getpwuid_r and
// getgrgid_r), remembered for the life of the process. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

namespace bugdrop::tar {

// Yields the name of user uid, or "" when the look-up fails. A found name is cached;
// a failed look-up is tried again next time.
std::string userName(int64_t uid);

// Yields the name of group gid, or "" when the look-up fails; cached like userName.
std::string groupName(int64_t gid);

}  // namespace bugdrop::tar
