// Directory listings: the HTML page of a directory's entries, sorted by name.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace bugdrop::fileserver {

// Answers with the listing of the open directory fd (fs_path names it in errors):
// 200 with "<pre>" and one link per entry, a directory's with a trailing slash. A
// directory that cannot be read logs "http: error reading directory:" and answers
// 500 "Error reading directory".
void listDirectory(http::responseWriter& w, int fd, const std::string& fs_path);

// The text of a listing line's link for an entry name: the name percent-escaped as a
// relative URL path, with "./" in front when its first segment holds a ':'.
std::string listingHref(std::string_view name);

}  // namespace bugdrop::fileserver
