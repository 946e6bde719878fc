// What the listing sends for a path inside the report store: the HTML listing or the
// tarball of a directory, a compressed log as stored or decompressed, an attachment
// with its content type. Every answer for an existing path carries
// "Content-Security-Policy: default-src 'none'", so nothing served can run or load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fileserver/file_server.h"
#include "platform/http/http.h"

namespace bugdrop::listing {

// Answers r with what exists at the absolute file-system path fs_path (following
// symbolic links), opened once for the whole answer: a missing or unreachable path
// gets the error reply of toHTTPError and no other header; a directory goes to
// serveDirectory, a name ending ".gz" to serveGzippedFile, anything else to the
// static sender with the content type of extensionToMimeType.
void serveFile(http::responseWriter& w, http::request& r, const std::string& fs_path);

// Yields the content type for a path by its ending (case-sensitive): ".txt" text,
// ".png", ".jpg", ".json", else "application/octet-stream".
std::string_view extensionToMimeType(std::string_view path);

// Answers with the tarball when the query holds "format" exactly once with the value
// "tar.gz", else with the directory listing (or its trailing-slash redirect).
void serveDirectory(http::responseWriter& w, http::request& r, const std::string& dir_path,
                    const fileserver::openedPath& dir);

// Labels the answer as plain text and sends the regular file f, opened from path, as
// stored (serveGzip) when the client accepts gzip, decompressed (serveUngzipped)
// otherwise.
void serveGzippedFile(http::responseWriter& w, http::request& r, const std::string& path,
                      const fileserver::openedPath& f);

// Sends the first size stored bytes of f with "Content-Encoding: gzip" and
// "Content-Length: size", status 200; a failed open is answered with the error reply
// of toHTTPError, a failure after the status only cuts the body short.
void serveGzip(http::responseWriter& w, http::request& r, const fileserver::openedPath& f,
               int64_t size);

// Sends the decompressed bytes of f (opened from path), status 200, no length. A file
// that could not be opened or does not start with a gzip header gets the error reply
// of toHTTPError (500 for a bad header); corrupt data further on abandons the answer,
// so the client sees an incomplete transfer.
void serveUngzipped(http::responseWriter& w, http::request& r, const std::string& path,
                    const fileserver::openedPath& f);

// True when one of the "Accept-Encoding" lines, split at blanks, tabs, line feeds and
// commas, holds the token "gzip" exactly (case-sensitive, no parameters).
bool acceptsGzip(const http::request& r);

}  // namespace bugdrop::listing
