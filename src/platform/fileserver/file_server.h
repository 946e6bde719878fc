// The static-content sender behind the listing: files with conditional requests
// (RFC 7232) and byte ranges (RFC 7233), directories as an HTML listing with the
// trailing-slash redirect, and the pieces of both that are worth testing alone.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include "platform/core/error.h"
#include "platform/core/fd.h"
#include "platform/http/http.h"

namespace bugdrop::fileserver {

// A path opened once for a request, so that nothing looks it up again: the
// descriptor and what fstat says of it. When the path exists but cannot be opened
// (no read permission, no descriptor left), fd is empty, st is what stat says and
// open_error is the failed open, answered wherever the file would have been read.
struct openedPath {
  uniqueFd fd;
  struct stat st {};
  Error open_error;
};

// Opens fs_path for reading, following symbolic links, without waiting on a FIFO.
// Fails with the error of stat when the path cannot be looked up at all.
[[nodiscard]] Result<openedPath> openPath(const std::string& fs_path);

// Answers r with the file or directory f, opened from fs_path (which names it in
// errors). r.Path is the path the client asked for (it decides the redirects); a
// Content-Type already set on w is kept for files. A failure to open or read is
// answered with the error reply of errorStatus; a directory that cannot be read is
// logged with "http: error reading directory:".
void serveContent(http::responseWriter& w, const http::request& r, const std::string& fs_path,
                  const openedPath& f);

// Maps a file-system error to an answer by its OS cause: 404 "404 page not found"
// for a missing entry, 403 "403 Forbidden" for a permission refusal, else 500
// "500 Internal Server Error" (errors without an OS cause included).
std::pair<std::string, int> errorStatus(const Error& e);

// Answers with the error reply of errorStatus(e).
void errorReply(http::responseWriter& w, const Error& e);

}  // namespace bugdrop::fileserver
