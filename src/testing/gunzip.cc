/*
 * Decompresses gzip data for tests. gunzipPrefix inflates and reports how far it got, gunzip adds
 * the demand for one whole member, and gunzipFile loads a file and hands it to gunzip. The checks
 * are EXPECTs, so a failure is recorded while the caller still gets whatever was decoded.
 */
#include "testing/gunzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

namespace bugdrop::fixture {

gunzipped gunzipPrefix(std::string_view compressed) {
  gunzipped out;
  z_stream z{};
  // 15 window bits, plus 16 for the gzip wrapper instead of zlib's own.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char block[64 * 1024];
  int rc;
  // A full block may mean more output is pending, so the loop goes on even with no input left.
  // Truncated input leaves it without Z_STREAM_END, and ended stays false.
  do {
    z.next_out = reinterpret_cast<Bytef*>(block);
    z.avail_out = sizeof block;
    rc = inflate(&z, Z_NO_FLUSH);
    // If avail_out is 65,000 after the call, 65,536 - 65,000 = 536 bytes are new.
    out.data.append(block, sizeof block - z.avail_out);
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  out.ended = rc == Z_STREAM_END;
  out.left_over = z.avail_in;
  inflateEnd(&z);
  return out;
}

std::string gunzip(std::string_view compressed) {
  gunzipped got = gunzipPrefix(compressed);
  EXPECT_TRUE(got.ended) << "not a complete gzip member";
  EXPECT_EQ(got.left_over, 0u) << "bytes after the gzip member";
  return std::move(got.data);
}

std::string gunzipFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::stringstream content;
  content << in.rdbuf();
  return gunzip(content.str());
}

}  // namespace bugdrop::fixture
