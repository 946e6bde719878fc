#include "listing/tarball.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/core/fd.h"
#include "platform/core/logger.h"
#include "platform/gzip/gzip_writer.h"
#include "platform/tar/user_names.h"

namespace bugdrop::listing {

namespace {

constexpr std::size_t kCopyBlock = 256 * 1024;

struct dirEntry {
  std::string name;
  bool is_dir;
};

// Reads every entry of dir in the file system's order, each with its own type (a
// symbolic link as a link). An entry that vanishes before its type is known is left
// out. Closes dir.
Result<std::vector<dirEntry>> readEntries(DIR* dir, const std::string& dir_path) {
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, closedir);
  std::vector<dirEntry> entries;
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) return fail(osError("readdirent", dir_path, errno));
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems do not fill d_type; ask without following a link.
      struct stat st;
      if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return fail(osError("lstat", dir_path + "/" + name, errno));
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    entries.push_back({std::move(name), type == DT_DIR});
  }
  return entries;
}

// Tar stores whole seconds; the fraction is rounded rather than cut off.
int64_t roundedSeconds(const struct timespec& t) {
  constexpr long kHalfSecond = 500'000'000;  // in nanoseconds
  return static_cast<int64_t>(t.tv_sec) + (t.tv_nsec >= kHalfSecond ? 1 : 0);
}

// The archive name goes unquoted into Content-Disposition; a control byte there (a
// request path may carry an encoded CR or LF) would break the header apart.
std::string headerSafe(std::string name) {
  for (char& c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  return name;
}

}  // namespace

std::string archiveName(std::string_view request_path) {
  std::size_t first = request_path.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  std::size_t last = request_path.find_last_not_of('/');
  std::string name(request_path.substr(first, last - first + 1));
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

Status addToArchive(tar::tarWriter& tw, std::string_view archive_name, const std::string& path) {
  // O_NONBLOCK keeps a FIFO from stalling the download at open, and O_NOCTTY a
  // terminal device from becoming the service's own; neither changes anything for a
  // regular file.
  auto file = openRead(path, O_NONBLOCK | O_NOCTTY);
  if (!file) return fail(file.error());
  struct stat st;
  if (fstat(file->get(), &st) != 0) return fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(Error{"tar: " + path + ": not a regular file", {}});
  }

  tar::entryHeader header;
  std::size_t slash = path.rfind('/');
  header.name.assign(archive_name)
      .append("/")
      .append(slash == std::string::npos ? path : path.substr(slash + 1));
  header.mode = st.st_mode & ALLPERMS;  // permissions, set-ID and sticky bits
  header.uid = st.st_uid;
  header.gid = st.st_gid;
  header.uname = tar::userName(st.st_uid);
  header.gname = tar::groupName(st.st_gid);
  header.size = st.st_size;
  header.mtime = roundedSeconds(st.st_mtim);
  Status written = tw.writeHeader(header);
  if (!written) return written;

  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    if (n == 0) break;
    // Fails once the file has grown past the size in its header; the entry keeps
    // the first st_size bytes.
    Status st_data = tw.writeData(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!st_data) return st_data;
  }
  // A file that shrank fails here and cuts the archive off, rather than being padded
  // to its announced size with zeros and passed off as whole.
  return tw.finishEntry();
}

Status serveTarball(http::responseWriter& w, const http::request& r, const std::string& dir_path) {
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return fail(osError("open", dir_path, errno));

  std::string name = archiveName(r.Path);
  w.header().set("Content-Type", "application/gzip");
  w.header().set("Content-Disposition", "attachment; filename=" + headerSafe(name) + ".tar.gz");

  Result<std::vector<dirEntry>> entries = readEntries(dir, dir_path);
  if (!entries) return fail(entries.error());

  w.writeHeader(200);
  // The same files always give the same bytes: OS "unknown" and time 0 in the header.
  // memLevel 9 (zlib's default is 8) doubles the hash table: on a report of already
  // compressed logs and images the level-6 match search ran about 20% faster
  // (bench/tarball_download.sh), for 256 KiB more per download.
  gzip::gzipWriter gz(w, {.mem_level = 9, .unknown_os = true});
  tar::tarWriter tw(gz);
  for (const dirEntry& e : *entries) {
    if (e.is_dir) continue;
    Status added = addToArchive(tw, name, dir_path + "/" + e.name);
    if (!added) {
      log::println("Error streaming tarball", added.error());
      break;
    }
  }
  // Errors here mean the client is gone or the archive was cut off on purpose; the
  // gzip stream is ended either way so that what arrived is a well-formed member.
  // A cut-off archive also abandons the answer, so no client takes it for whole.
  Status closed = tw.close();
  (void)gz.close();
  if (!closed) w.abandon();
  return {};
}

}  // namespace bugdrop::listing
