#include "platform/tar/user_names.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace bugdrop::tar {

namespace {

class nameCache {
 public:
  template <class LookUp>
  std::string get(int64_t id, LookUp look_up) {
    {
      std::shared_lock lock(mutex_);
      auto it = names_.find(id);
      if (it != names_.end()) return it->second;
    }
    // Looked up outside the lock: an NSS back end (LDAP, sssd) may be slow, and two
    // downloads asking for the same new ID at once merely look it up twice.
    std::optional<std::string> name = look_up(id);
    if (!name) return {};
    std::unique_lock lock(mutex_);
    names_.emplace(id, *name);
    return *name;
  }

 private:
  std::shared_mutex mutex_;
  std::map<int64_t, std::string> names_;
};

nameCache& users() {
  static nameCache cache;
  return cache;
}
nameCache& groups() {
  static nameCache cache;
  return cache;
}

// Calls the reentrant look-up with a buffer that grows while it reports ERANGE.
template <class Record, class Fn>
std::optional<std::string> lookUp(Fn fn, long size_hint) {
  std::size_t size = size_hint > 0 ? static_cast<std::size_t>(size_hint) : 1024;
  for (;;) {
    std::vector<char> buffer(size);
    Record record{};
    Record* found = nullptr;
    int rc = fn(&record, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    if constexpr (std::is_same_v<Record, passwd>)
      return std::string(found->pw_name);
    else
      return std::string(found->gr_name);
  }
}

}  // namespace

std::string userName(int64_t uid) {
  return users().get(uid, [](int64_t id) {
    return lookUp<passwd>(
        [id](passwd* p, char* b, std::size_t n, passwd** out) {
          return getpwuid_r(static_cast<uid_t>(id), p, b, n, out);
        },
        sysconf(_SC_GETPW_R_SIZE_MAX));
  });
}

std::string groupName(int64_t gid) {
  return groups().get(gid, [](int64_t id) {
    return lookUp<group>(
        [id](group* g, char* b, std::size_t n, group** out) {
          return getgrgid_r(static_cast<gid_t>(id), g, b, n, out);
        },
        sysconf(_SC_GETGR_R_SIZE_MAX));
  });
}

}  // namespace bugdrop::tar
