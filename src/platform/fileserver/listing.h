// Directory listings: the HTML page of a directory's entries, sorted by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/http.h"

namespace bugdrop::fileserver {

// One entry of a directory as read, "." and ".." left out.
struct dirEntry {
  std::string name;
  // The entry's own type (a symbolic link stays DT_LNK), looked up when the file
  // system leaves it out; DT_UNKNOWN when even that failed.
  unsigned char type;
};

// Reads every entry of the open directory fd; fs_path names it in the error.
[[nodiscard]] Result<std::vector<dirEntry>> readDirectory(int fd, const std::string& fs_path);

// True when entries hold a "index.html" that may be a file to serve in place of the
// listing (a regular file, or a link or unknown type that may lead to one).
bool mayHaveIndexFile(const std::vector<dirEntry>& entries);

// Answers 200 with the listing of entries: "<pre>" and one link per entry, sorted
// by name, a directory's with a trailing slash.
void writeListing(http::responseWriter& w, std::vector<dirEntry> entries);

// Logs a directory that could not be read as "http: error reading directory:" and
// answers 500 "Error reading directory".
void listingError(http::responseWriter& w, const Error& e);

// The text of a listing line's link for an entry name: the name percent-escaped as a
// relative URL path, with "./" in front when its first segment holds a ':'.
std::string listingHref(std::string_view name);

}  // namespace bugdrop::fileserver
