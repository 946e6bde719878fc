/*
 * Runs gzipWriter in front of an in-memory sink and decodes what arrives, so the checks rest on
 * the decompressed content and not on exact compressed bytes. Block sizes, fixed header bytes and
 * error texts are checked where they are part of the contract. Each test feeds generated or
 * literal text through write, sometimes flushes, and closes before a full decode, since the
 * trailer exists only after close().
 */
#include "platform/gzip/gzip_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/gunzip.h"

namespace bugdrop::gzip {
namespace {

// Records each write it receives, so tests can see the block sizes.
struct recordingWriter final : io::writer {
  std::string out;
  std::vector<std::size_t> writes;
  int fail_after = -1;  // fail from this write on
  Status write(std::string_view bytes) override {
    // A refused write is not recorded, so the count stays at fail_after and later writes are
    // refused too; 0 refuses even the first.
    if (fail_after >= 0 && static_cast<int>(writes.size()) >= fail_after) {
      return fail("write bugs/x: no space left on device");
    }
    writes.push_back(bytes.size());
    out.append(bytes);
    return {};
  }
};

std::string sample(std::size_t n) {
  // The fixed seed makes the text the same in each run.
  std::mt19937 rng(7);
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += "line " + std::to_string(rng() % 100000) + " of a log\n";
  // The loop overshoots by part of a line; the cut makes the length exactly n.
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
  EXPECT_EQ(fixture::gunzip(sink.out), data);
  ASSERT_GE(sink.out.size(), 10u);
  // ID1 ID2 CM, then FLG 0 (no name, no comment) and MTIME 0 (RFC 1952 §2.3).
  EXPECT_EQ(sink.out.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  // The last write is left out: close() sends whatever remains, which may be short.
  for (std::size_t i = 0; i + 1 < sink.writes.size(); ++i)
    EXPECT_GE(sink.writes[i], 64u * 1024) << i;
}

TEST(gzipWriter, SizeHintNeverChangesTheContent) {
  const std::string data = sample(100000);
  // 511 and 513 straddle the smallest window: as hints they give 9 and 10 window bits. 40000 and
  // 100000 lie past 32 KiB, where an exact hint leaves the default shape.
  for (std::size_t len : {0, 1, 200, 511, 513, 40000, 100000}) {
    // Hint 1 is far too small for most lengths: it gives a block of 1 + 0 + 64 = 65 bytes, so the
    // output passes through many refills.
    for (std::size_t hint : {len, std::size_t{1}, std::size_t{300}, len * 4}) {
      recordingWriter sink;
      gzipWriter gz(sink, {.size_hint = hint});
      ASSERT_TRUE(gz.write(std::string_view(data).substr(0, len)));
      ASSERT_TRUE(gz.flush());
      ASSERT_TRUE(gz.close());
      EXPECT_EQ(fixture::gunzip(sink.out), data.substr(0, len)) << len << " hint " << hint;
    }
  }
}

TEST(gzipWriter, EmptyInputIsAValidStream) {
  recordingWriter sink;
  gzipWriter gz(sink);
  ASSERT_TRUE(gz.close());
  EXPECT_EQ(fixture::gunzip(sink.out), "");
}

TEST(gzipWriter, FlushMakesEverythingSoFarDecodable) {
  recordingWriter sink;
  gzipWriter gz(sink);
  ASSERT_TRUE(gz.write("first part\n"));
  ASSERT_TRUE(gz.flush());
  // The member has no final block or trailer yet, so only a prefix can be decoded.
  auto so_far = fixture::gunzipPrefix(sink.out);
  EXPECT_EQ(so_far.data, "first part\n");
  EXPECT_FALSE(so_far.ended);
  ASSERT_TRUE(gz.write("second\n"));
  ASSERT_TRUE(gz.close());
  EXPECT_EQ(fixture::gunzip(sink.out), "first part\nsecond\n");
  EXPECT_FALSE(gz.write("late"));
}

TEST(gzipWriter, OptionsChangeTheHeaderAndTheEncodingButNeverTheContent) {
  const std::string data = sample(200000);
  struct Case {
    gzipOptions options;
    unsigned char os;  // RFC 1952 section 2.3: 3 is Unix, 255 unknown
  } cases[] = {
      {{}, 3},
      {{.mem_level = 9, .unknown_os = true}, 255},
      {{.level = 1}, 3},
      {{.size_hint = 100, .mem_level = 9}, 3},
  };
  std::string first;
  for (const auto& c : cases) {
    for (const std::string& input : {std::string(), data}) {
      recordingWriter sink;
      gzipWriter gz(sink, c.options);
      // With empty input both writes return without calling deflate, and close() produces the
      // whole stream.
      ASSERT_TRUE(gz.write(std::string_view(input).substr(0, input.size() / 3)));
      ASSERT_TRUE(gz.write(std::string_view(input).substr(input.size() / 3)));
      ASSERT_TRUE(gz.close());
      // The fixed header takes 10 bytes and the trailer 8. XFL, at index 8, is not compared
      // because zlib sets it by level.
      ASSERT_GE(sink.out.size(), 18u);
      // ID1 ID2 CM FLG, MTIME (4), XFL, OS.
      EXPECT_EQ(sink.out.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
      EXPECT_EQ(static_cast<unsigned char>(sink.out[9]), c.os);
      EXPECT_EQ(fixture::gunzip(sink.out), input);
    }
  }
  // The same input and options give the same bytes.
  auto compress = [&](gzipOptions o) {
    recordingWriter sink;
    gzipWriter gz(sink, o);
    EXPECT_TRUE(gz.write(data));
    EXPECT_TRUE(gz.close());
    return sink.out;
  };
  EXPECT_EQ(compress({.unknown_os = true}), compress({.unknown_os = true}));
  EXPECT_NE(compress({.level = 1}), compress({}));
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
  // close() returns the stored failure before it reaches deflate, so the sink's own text comes
  // back unchanged.
  auto c = gz.close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "write bugs/x: no space left on device");
}

}  // namespace
}  // namespace bugdrop::gzip
