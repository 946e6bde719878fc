// The static-content sender behind the listing: files with conditional requests
// (RFC 7232) and byte ranges (RFC 7233), directories as an HTML listing with the
// trailing-slash redirect, and the pieces of both that are worth testing alone.
#pragma once

#include <string>
#include <utility>

#include "platform/core/error.h"
#include "platform/http/http.h"

namespace bugdrop::fileserver {

// Answers r with the file or directory at fs_path. r.Path is the path the client
// asked for (it decides the redirects); a Content-Type already set on w is kept for
// files. A failure to open or read is answered with the error reply of errorStatus;
// a directory that cannot be read is logged with "http: error reading directory:".
void serveContent(http::responseWriter& w, const http::request& r, const std::string& fs_path);

// Maps a file-system error to an answer by its OS cause: 404 "404 page not found"
// for a missing entry, 403 "403 Forbidden" for a permission refusal, else 500
// "500 Internal Server Error" (errors without an OS cause included).
std::pair<std::string, int> errorStatus(const Error& e);

// Answers with the error reply of errorStatus(e).
void errorReply(http::responseWriter& w, const Error& e);

}  // namespace bugdrop::fileserver
