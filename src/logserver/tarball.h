// A whole report directory as one .tar.gz download, streamed as it is made.
#pragma once

#include <string>

#include "platform/core/error.h"
#include "platform/http/http.h"

namespace bugdrop::logserver {

// Streams the archive of the files directly inside dir_path. Yields an error only
// when it failed before anything was written to w.
[[nodiscard]] Status serveTarball(http::responseWriter& w, const http::request& r,
                                  const std::string& dir_path);

}  // namespace bugdrop::logserver
