#include "platform/fileserver/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "platform/core/logger.h"

namespace bugdrop::fileserver {

namespace {

// The bytes a listing link keeps as they are: unreserved ones and the sub-delimiters
// and separators a relative path may hold.
constexpr auto kHrefPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (char c : std::string_view("-_.~$&+,/:;=@")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

void appendListingHref(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto first_segment = name.substr(0, name.find('/'));
  if (first_segment.find(':') != std::string_view::npos) out.append("./");
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (kHrefPlain[c]) continue;
    out.append(name.substr(plain, i - plain));
    plain = i + 1;
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  out.append(name.substr(plain));
}

}  // namespace

Result<std::vector<dirEntry>> readDirectory(int fd, const std::string& fs_path) {
  std::vector<dirEntry> entries;
  entries.reserve(16);
  // getdents64 straight on the open descriptor: opendir would reopen or duplicate it
  // and allocate a 32 KiB buffer for every listing.
  alignas(struct dirent64) char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("readdirent", fs_path, errno));
    if (n == 0) return entries;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buffer + off);
      off += d->d_reclen;
      std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        // Some file systems leave the type out; the entry's own type still decides,
        // so a symbolic link to a directory stays a plain entry.
        struct stat st;
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
      }
      entries.push_back({std::string(name), type});
    }
  }
}

bool mayHaveIndexFile(const std::vector<dirEntry>& entries) {
  return std::ranges::any_of(entries, [](const dirEntry& e) {
    return e.name == "index.html" && (e.type == DT_REG || e.type == DT_LNK || e.type == DT_UNKNOWN);
  });
}

void writeListing(http::responseWriter& w, std::vector<dirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });

  std::size_t names = 0;
  for (const auto& e : entries) names += e.name.size() + 1;
  std::string body;
  // Room for each name twice, as link and text, and the markup around it; names to
  // escape may grow it once more.
  body.reserve(16 + 2 * names + 16 * entries.size());
  body += "<pre>\n";
  for (auto& e : entries) {
    if (e.type == DT_DIR) e.name.push_back('/');
    body += "<a href=\"";
    appendListingHref(body, e.name);
    body += "\">";
    http::appendHtmlEscaped(body, e.name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  (void)w.write(body);
}

void listingError(http::responseWriter& w, const Error& e) {
  log::println("http: error reading directory:", e);
  http::error(w, "Error reading directory", 500);
}

std::string listingHref(std::string_view name) {
  std::string out;
  appendListingHref(out, name);
  return out;
}

}  // namespace bugdrop::fileserver
