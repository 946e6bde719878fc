// Reading back what the service compressed, with zlib itself rather than the
// service's own reader, so a test of a writer does not lean on the code it checks.
#pragma once

#include <string>
#include <string_view>

namespace bugdrop::fixture {

struct gunzipped {
  std::string data;           // everything the member decoded to, as far as it goes
  bool ended = false;         // the member's end and trailer were reached and matched
  std::size_t left_over = 0;  // bytes after the member's end
};

// Decodes as much of the gzip member at the start of compressed as is there.
gunzipped gunzipPrefix(std::string_view compressed);

// Decodes compressed, which must be exactly one whole gzip member; anything else
// fails the calling test.
std::string gunzip(std::string_view compressed);

// gunzip() of the file at path.
std::string gunzipFile(const std::string& path);

}  // namespace bugdrop::fixture
