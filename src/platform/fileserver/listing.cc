#include "platform/fileserver/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/core/logger.h"

namespace bugdrop::fileserver {
namespace {

struct listEntry {
  std::string name;
  bool dir = false;
};

}  // namespace

void listDirectory(http::responseWriter& w, int fd, const std::string& fs_path) {
  std::vector<listEntry> entries;
  // getdents64 straight on the open descriptor: opendir would reopen or duplicate it
  // and allocate a 32 KiB buffer for every listing.
  alignas(struct dirent64) char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = osError("readdirent", fs_path, errno);
      log::println("http: error reading directory:", e);
      http::error(w, "Error reading directory", 500);
      return;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        // Some file systems leave the type out; the entry's own type still decides,
        // so a symbolic link to a directory stays a plain entry.
        struct stat st;
        is_dir = ::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.push_back({std::string(name), is_dir});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const listEntry& a, const listEntry& b) { return a.name < b.name; });

  std::string body = "<pre>\n";
  for (auto& e : entries) {
    if (e.dir) e.name.push_back('/');
    body += "<a href=\"";
    body += listingHref(e.name);
    body += "\">";
    body += http::htmlEscape(e.name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  (void)w.write(body);
}

std::string listingHref(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto first_segment = name.substr(0, name.find('/'));
  if (first_segment.find(':') != std::string_view::npos) out = "./";
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace bugdrop::fileserver
