#include "retention/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/logger.h"

namespace bugdrop::retention {
namespace {

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::chrono::year_month_day ymdOf(std::string_view name) {
  return std::chrono::year_month_day(
      std::chrono::year(number(name.substr(0, 4))),
      std::chrono::month(static_cast<unsigned>(number(name.substr(5, 2)))),
      std::chrono::day(static_cast<unsigned>(number(name.substr(8, 2)))));
}

std::chrono::sys_days dayOf(std::string_view name) { return ymdOf(name); }

// An open directory descriptor, closed on every way out.
struct dirFd {
  int fd = -1;
  ~dirFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens name in the directory parent as a directory, refusing a symbolic link.
int openDir(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names in the open directory fd (which stays open), without "." and "..".
std::vector<std::string> entries(int fd) {
  std::vector<std::string> out;
  int copy = ::dup(fd);
  if (copy < 0) return out;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// Deletes the directory name in parent and everything in it. Links inside are
// removed as links; a name that is no directory (or a link to one) is left alone.
// Yields 0, or the errno that stopped it; ENOENT counts as done.
int removeTree(int parent, const std::string& name) {
  dirFd dir{openDir(parent, name.c_str())};
  if (dir.fd < 0) return errno == ENOENT ? 0 : errno;
  for (const std::string& entry : entries(dir.fd)) {
    struct stat st;
    if (::fstatat(dir.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    int err = 0;
    if (S_ISDIR(st.st_mode)) {
      err = removeTree(dir.fd, entry);
    } else if (::unlinkat(dir.fd, entry.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
    }
    if (err != 0) return err;
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace

bool isDayName(std::string_view name) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  if (!digits(name.substr(0, 4)) || !digits(name.substr(5, 2)) || !digits(name.substr(8, 2))) {
    return false;
  }
  return ymdOf(name).ok();
}

bool isReportName(std::string_view name) {
  if (name.size() != 15 || name[6] != '-' || !digits(name.substr(0, 6))) return false;
  return std::all_of(name.begin() + 7, name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

int sweep(const std::string& root, int64_t days, std::chrono::sys_days today,
          const removedReport& removed) {
  dirFd store{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (store.fd < 0) {
    if (errno != ENOENT) log::println("Retention: unable to read", root + ":", errnoText(errno));
    return 0;
  }
  std::vector<std::string> old_days;
  for (std::string& name : entries(store.fd)) {
    if (isDayName(name) && (today - dayOf(name)).count() > days)
      old_days.push_back(std::move(name));
  }
  std::sort(old_days.begin(), old_days.end());

  int deleted = 0;
  for (const std::string& day : old_days) {
    dirFd dir{openDir(store.fd, day.c_str())};
    if (dir.fd < 0) continue;  // gone, or not a directory: nothing of ours
    std::vector<std::string> reports = entries(dir.fd);
    std::erase_if(reports, [](const std::string& n) { return !isReportName(n); });
    std::sort(reports.begin(), reports.end());
    for (const std::string& report : reports) {
      const std::string id = day + "/" + report;
      struct stat st;
      if (::fstatat(dir.fd, report.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode)) {
        continue;
      }
      if (int err = removeTree(dir.fd, report); err != 0) {
        log::println("Retention: unable to delete report", id + ":", errnoText(err));
        continue;
      }
      log::println("Retention: deleted report", id);
      ++deleted;
      if (removed) removed(id);
    }
    // Only an empty day directory goes; anything else in it keeps it.
    (void)::unlinkat(store.fd, day.c_str(), AT_REMOVEDIR);
  }
  if (deleted > 0) {
    log::println("Retention:", deleted, "reports older than", days, "days deleted");
  }
  return deleted;
}

void startSweeping(std::string root, int64_t days, removedReport removed) {
  std::thread([root = std::move(root), days, removed = std::move(removed)] {
    for (;;) {
      auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
      (void)sweep(root, days, today, removed);
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }).detach();
}

}  // namespace bugdrop::retention
