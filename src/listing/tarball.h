// A whole report directory as one .tar.gz download, streamed as it is made: the
// regular files directly inside the directory, in the directory's own order, each
// named "ARCHIVE/BASENAME" where ARCHIVE is the request path with its outer slashes
// cut and the others turned into "_".
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/http.h"
#include "platform/tar/tar_writer.h"

namespace bugdrop::listing {

// Streams the archive of the files directly inside dir_path (sub-directories are
// left out; symbolic links are followed). Yields an error only when it failed before
// anything was written to w: the directory could not be opened or read; the headers
// "Content-Type" and "Content-Disposition" may already be set then. Once streaming
// has begun (status 200) a failing file is logged as "Error streaming tarball" and
// ends the archive early; the gzip stream is always ended properly. A file that shrank
// while copied cuts the archive off, and then the answer is abandoned (see
// responseWriter::abandon).
[[nodiscard]] Status serveTarball(http::responseWriter& w, const http::request& r,
                                  const std::string& dir_path);

// Adds the file at path to tw as one entry named archive_name + "/" + its base name,
// described by the file's own status at the time it is opened. Yields the first
// error: the file cannot be opened or examined or is not a regular file (no header
// is written then), tw fails, or the file shrinks (tw is then cut off) or grows
// (the entry keeps the announced size) while it is copied.
[[nodiscard]] Status addToArchive(tar::tarWriter& tw, std::string_view archive_name,
                                  const std::string& path);

// Yields the archive name of a rooted request path: "/2024-03-05/142301-K7QZ2MBA/"
// gives "2024-03-05_142301-K7QZ2MBA", "/" gives "".
std::string archiveName(std::string_view request_path);

}  // namespace bugdrop::listing
