#include "platform/gzip/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

namespace bugdrop::gzip {
namespace {

// One gzip member of data, written with zlib directly so these tests do not depend on
// our own writer. name, when given, goes into the header's FNAME field.
std::string gzipMember(std::string_view data, const char* name = nullptr) {
  z_stream strm{};
  EXPECT_EQ(deflateInit2(&strm, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  if (name) {
    header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
    deflateSetHeader(&strm, &header);
  }
  std::string out(deflateBound(&strm, data.size()) + 64, '\0');
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  strm.avail_in = static_cast<uInt>(data.size());
  strm.next_out = reinterpret_cast<Bytef*>(out.data());
  strm.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
  out.resize(strm.total_out);
  deflateEnd(&strm);
  return out;
}

Result<std::string> gunzip(std::string_view compressed, std::size_t step = 1 << 20) {
  io::stringReader in(compressed, step);
  auto r = gzipReader::open(in);
  if (!r) return std::unexpected(r.error());
  return io::readAll(**r);
}

std::string sampleLog() {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += "2024/03/05 14:23:01 [worker-" + std::to_string(i % 7) + "] request " +
            std::to_string(i * 7919 % 100003) + " done\n";
  }
  return text;
}

TEST(gzipReader, OpenRefusesWhatIsNotGzip) {
  struct testCase {
    std::string input;
    std::string want;
  };
  std::string good = gzipMember("hello");
  std::string bad_flags = good;
  bad_flags[3] = static_cast<char>(0xe0);  // reserved FLG bits
  const testCase cases[] = {
      {"", "EOF"},
      {"\x1f", "unexpected EOF"},
      {good.substr(0, 9), "unexpected EOF"},
      {"plain text, not gzip at all", "gzip: invalid header"},
      {"\x1f\x8b\x07" + std::string(20, '\0'), "gzip: invalid header"},  // not deflate
      {bad_flags, "gzip: invalid header"},
      // The name field runs to the end: the header is cut short.
      {gzipMember("x", "console.log").substr(0, 14), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1, 4096}) {
      io::stringReader slow(c.input, step);
      auto r = gzipReader::open(slow);
      ASSERT_FALSE(r) << "opened " << testing::PrintToString(c.input);
      EXPECT_EQ(r.error().text, c.want) << testing::PrintToString(c.input) << " step " << step;
    }
  }
}

TEST(gzipReader, DecodesMembersInAnyReadSize) {
  std::string log = sampleLog();
  std::string two = gzipMember(log, "console.log") + gzipMember("second member\n");
  for (std::size_t step : {1, 7, 10, 4096, 1 << 20}) {
    auto one = gunzip(gzipMember(log), step);
    ASSERT_TRUE(one) << one.error().text;
    EXPECT_EQ(*one, log) << "step " << step;
    auto both = gunzip(two, step);
    ASSERT_TRUE(both) << both.error().text;
    EXPECT_EQ(*both, log + "second member\n") << "step " << step;
  }
  auto empty = gunzip(gzipMember(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(gzipReader, ReadErrors) {
  std::string good = gzipMember(sampleLog());
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 0x01;
  std::string bad_data = good;
  bad_data[12] = static_cast<char>(0xff);
  struct testCase {
    const char* label;
    std::string input;
    std::string want;
  };
  const testCase cases[] = {
      {"crc", bad_crc, "gzip: invalid checksum"},
      {"length", bad_length, "gzip: invalid checksum"},
      {"cut in the data", good.substr(0, good.size() / 2), "unexpected EOF"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "unexpected EOF"},
      {"trailing garbage", good + "this is not another member", "gzip: invalid header"},
      {"short trailing bytes", good + "abc", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = gunzip(c.input, 4096);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().text, c.want) << c.label;
  }
  auto corrupt = gunzip(bad_data);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().text.starts_with("gzip: ")) << corrupt.error().text;
}

TEST(gzipReader, EveryReadFillsTheBufferUntilTheEnd) {
  // Two members, fed in steps smaller and larger than the decoder's input block.
  const std::string text = sampleLog();
  const std::string both = gzipMember(text) + gzipMember(text);
  const std::string want = text + text;
  for (std::size_t step : {std::size_t{1000}, std::size_t{1} << 20}) {
    for (std::size_t block : {std::size_t{4096}, std::size_t{100000}, want.size() + 1}) {
      io::stringReader in(both, step);
      auto r = gzipReader::open(in, 8 * 1024);
      ASSERT_TRUE(r);
      std::string got, buffer(block, '\0');
      for (;;) {
        auto n = (*r)->read(buffer);
        ASSERT_TRUE(n) << n.error().text;
        if (*n == 0) break;
        // Only the last read may come up short.
        EXPECT_EQ(*n, std::min(block, want.size() - got.size())) << step << " " << block;
        got.append(buffer, 0, *n);
      }
      EXPECT_EQ(got, want) << step << " " << block;
    }
  }
}

TEST(gzipReader, DataBeforeAFaultComesFirstThenTheError) {
  const std::string text = sampleLog();
  std::string cut = gzipMember(text);
  cut.resize(cut.size() - 4);  // the length check is missing
  io::stringReader in(cut);
  auto r = gzipReader::open(in);
  ASSERT_TRUE(r);
  std::string buffer(text.size() + 100, '\0');
  auto first = (*r)->read(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(buffer.substr(0, *first), text);
  auto second = (*r)->read(buffer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "unexpected EOF");
}

TEST(gzipReader, ErrorsAreSticky) {
  std::string cut = gzipMember(sampleLog());
  cut.resize(cut.size() / 2);
  io::stringReader in(cut);
  auto r = gzipReader::open(in);
  ASSERT_TRUE(r);
  auto all = io::readAll(**r);
  ASSERT_FALSE(all);
  char buffer[16];
  auto again = (*r)->read(buffer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "unexpected EOF");
}

}  // namespace
}  // namespace bugdrop::gzip
