#include "platform/gzip/gzip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace bugdrop::gzip {
namespace {

// Records each write it receives, so tests can see the block sizes.
struct recordingWriter final : io::writer {
  std::string out;
  std::vector<std::size_t> writes;
  int fail_after = -1;  // fail from this write on
  Status write(std::string_view bytes) override {
    if (fail_after >= 0 && static_cast<int>(writes.size()) >= fail_after) {
      return fail("write bugs/x: no space left on device");
    }
    writes.push_back(bytes.size());
    out.append(bytes);
    return {};
  }
};

// Decodes as much of a gzip stream as is there; ended tells whether its end was seen.
std::string gunzip(const std::string& in, bool* ended = nullptr) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  if (ended) *ended = rc == Z_STREAM_END;
  inflateEnd(&z);
  return out;
}

std::string sample(std::size_t n) {
  std::mt19937 rng(7);
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "line " + std::to_string(rng() % 100000) + " of a log\n";
  s.resize(n);
  return s;
}

TEST(gzipWriter, RoundTripsInLargeBlocksWithABareHeader) {
  recordingWriter sink;
  gzipWriter gz(sink);
  const std::string data = sample(3 << 20);
  // Small writes must not turn into small writes downstream.
  for (std::size_t i = 0; i < data.size(); i += 100) {
    ASSERT_TRUE(gz.write(std::string_view(data).substr(i, 100)));
  }
  ASSERT_TRUE(gz.close());
  bool ended = false;
  EXPECT_EQ(gunzip(sink.out, &ended), data);
  EXPECT_TRUE(ended);
  ASSERT_GE(sink.out.size(), 10u);
  // ID1 ID2 CM, then FLG 0 (no name, no comment) and MTIME 0 (RFC 1952 §2.3).
  EXPECT_EQ(sink.out.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  for (std::size_t i = 0; i + 1 < sink.writes.size(); ++i)
    EXPECT_GE(sink.writes[i], 64u * 1024) << i;
}

TEST(gzipWriter, SizeHintNeverChangesTheContent) {
  const std::string data = sample(100000);
  for (std::size_t len : {0, 1, 200, 511, 513, 40000, 100000}) {
    for (std::size_t hint : {len, std::size_t{1}, std::size_t{300}, len * 4}) {
      recordingWriter sink;
      gzipWriter gz(sink, 6, hint);
      ASSERT_TRUE(gz.write(std::string_view(data).substr(0, len)));
      ASSERT_TRUE(gz.flush());
      ASSERT_TRUE(gz.close());
      bool ended = false;
      EXPECT_EQ(gunzip(sink.out, &ended), data.substr(0, len)) << len << " hint " << hint;
      EXPECT_TRUE(ended) << len << " hint " << hint;
    }
  }
}

TEST(gzipWriter, EmptyInputIsAValidStream) {
  recordingWriter sink;
  gzipWriter gz(sink);
  ASSERT_TRUE(gz.close());
  bool ended = false;
  EXPECT_EQ(gunzip(sink.out, &ended), "");
  EXPECT_TRUE(ended);
}

TEST(gzipWriter, FlushMakesEverythingSoFarDecodable) {
  recordingWriter sink;
  gzipWriter gz(sink);
  ASSERT_TRUE(gz.write("first part\n"));
  ASSERT_TRUE(gz.flush());
  bool ended = true;
  EXPECT_EQ(gunzip(sink.out, &ended), "first part\n");
  EXPECT_FALSE(ended);
  ASSERT_TRUE(gz.write("second\n"));
  ASSERT_TRUE(gz.close());
  EXPECT_EQ(gunzip(sink.out, &ended), "first part\nsecond\n");
  EXPECT_TRUE(ended);
  EXPECT_FALSE(gz.write("late"));
}

TEST(gzipWriter, SinkErrorIsReturnedAndSticks) {
  recordingWriter sink;
  sink.fail_after = 0;
  gzipWriter gz(sink);
  const std::string data = sample(1 << 20);
  auto w = gz.write(data);  // 1 MiB of text fills at least one output block
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "write bugs/x: no space left on device");
  EXPECT_FALSE(gz.write("x"));
  auto c = gz.close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "write bugs/x: no space left on device");
}

}  // namespace
}  // namespace bugdrop::gzip
