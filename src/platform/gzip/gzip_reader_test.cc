#include "platform/gzip/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/gzip/zlib_reference_reader.h"

namespace bugdrop::gzip {
namespace {

// One gzip member of data, written with zlib directly so these tests do not depend on
// our own writer, with the optional header fields asked for.
std::string memberWith(std::string_view data, bool extra, const char* name, const char* comment,
                       bool header_crc, int level = 6) {
  z_stream strm{};
  EXPECT_EQ(deflateInit2(&strm, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  static unsigned char extra_field[] = {'B', 'd', 3, 0, 'a', 'b', 'c'};
  if (extra) {
    header.extra = extra_field;
    header.extra_len = sizeof extra_field;
  }
  header.name = reinterpret_cast<Bytef*>(const_cast<char*>(name));
  header.comment = reinterpret_cast<Bytef*>(const_cast<char*>(comment));
  header.hcrc = header_crc;
  deflateSetHeader(&strm, &header);
  std::string out(deflateBound(&strm, data.size()) + 128, '\0');
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  strm.avail_in = static_cast<uInt>(data.size());
  strm.next_out = reinterpret_cast<Bytef*>(out.data());
  strm.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
  out.resize(strm.total_out);
  deflateEnd(&strm);
  return out;
}

// name, when given, goes into the header's FNAME field.
std::string gzipMember(std::string_view data, const char* name = nullptr) {
  return memberWith(data, false, name, nullptr, false);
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

// What reading a whole stream yields: the bytes handed out, then how it ended.
struct outcome {
  std::string bytes;
  std::string end;  // "" for a sound end, else the kind of error

  bool operator==(const outcome&) const = default;
};

std::string errorKind(std::string_view text) {
  if (text.starts_with("gzip: corrupt input")) return "corrupt";
  return std::string(text);
}

template <typename Reader>
outcome readThrough(std::string_view stream, std::size_t step, std::size_t block) {
  io::stringReader in(stream, step);
  auto r = Reader::open(in, 4096);
  if (!r) return {"", "open: " + errorKind(r.error().text)};
  outcome out;
  std::string buffer(block, '\0');
  for (;;) {
    auto n = (*r)->read(buffer);
    if (!n) {
      out.end = errorKind(n.error().text);
      return out;
    }
    if (*n == 0) return out;
    out.bytes.append(buffer, 0, *n);
  }
}

// sound, when known, is what the stream holds before it was cut or damaged.
void expectSameAsZlib(const std::string& stream, const std::string& label,
                      std::initializer_list<std::size_t> steps = {1, 7, 1 << 20},
                      std::initializer_list<std::size_t> blocks = {1, 5, 70000},
                      std::string_view sound = {}) {
  for (std::size_t step : steps) {
    for (std::size_t block : blocks) {
      outcome want = readThrough<zlibReader>(stream, step, block);
      outcome got = readThrough<gzipReader>(stream, step, block);
      const std::string where =
          label + " step " + std::to_string(step) + " block " + std::to_string(block);
      EXPECT_EQ(got.end, want.end) << where;
      // A sound stream reads the same to the byte. Before an error the two decoders may
      // stop at different points: each decodes as far as the input it has lets it, and
      // a damaged Huffman table is refused by one before and by the other after some
      // symbols. What each hands out is still the same stream, and of a cut stream
      // never more than it held.
      const std::size_t common = std::min(got.bytes.size(), want.bytes.size());
      if (want.end.empty() || got.end.empty()) {
        EXPECT_TRUE(got.bytes == want.bytes) << where;
      } else {
        EXPECT_EQ(got.bytes.compare(0, common, want.bytes, 0, common), 0) << where;
        if (!sound.empty()) {
          EXPECT_TRUE(sound.starts_with(got.bytes)) << where;
        }
      }
    }
  }
}

TEST(gzipReader, ReadsEveryStreamAsZlibDoes) {
  const std::string log = sampleLog();
  const std::string full = memberWith("small member\n", true, "a.log", "from the app", true);
  struct testCase {
    std::string label;
    std::string stream;
  };
  std::vector<testCase> cases = {
      {"plain", memberWith(log, false, nullptr, nullptr, false)},
      {"stored blocks", memberWith(log, false, nullptr, nullptr, false, 0)},
      {"every header field", full},
      {"extra only", memberWith("x", true, nullptr, nullptr, false)},
      {"comment and header crc", memberWith("y", false, nullptr, "c", true)},
      {"members", memberWith(log, false, "one", nullptr, false) + full +
                      memberWith(log, true, nullptr, nullptr, true, 1)},
      {"empty members", memberWith("", false, nullptr, nullptr, false) + full +
                            memberWith("", true, "e", "e", true)},
      {"zero padding", full + std::string(512, '\0')},
      {"trailing garbage", full + "garbage after the member"},
      {"short trailing bytes", full + "\x1f\x8b"},
      {"a second header cut short", full + full.substr(0, 15)},
  };
  std::string bad_header_crc = full;
  bad_header_crc[bad_header_crc.find("from the app") + 2] ^= 0x20;
  cases.push_back({"header crc mismatch", bad_header_crc});
  for (const auto& entry : std::filesystem::directory_iterator(BUGDROP_GZIP_CORPUS_DIR)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::string seed{std::istreambuf_iterator<char>(file), {}};
    // A fuzz input's first byte picks the read size; the stream is the rest.
    if (!seed.empty()) cases.push_back({entry.path().filename(), seed.substr(1)});
  }
  for (const auto& c : cases) expectSameAsZlib(c.stream, c.label);

  // Every cut of a two-member stream, and every byte flipped in the small one.
  const std::string two = full + memberWith("second\n", false, "b", nullptr, false);
  for (std::size_t cut = 0; cut < two.size(); ++cut) {
    expectSameAsZlib(two.substr(0, cut), "cut at " + std::to_string(cut), {1, 1 << 20}, {3},
                     "small member\nsecond\n");
  }
  for (std::size_t at = 0; at < full.size(); ++at) {
    for (unsigned char mask : {0x01, 0x80}) {
      std::string flipped = full;
      flipped[at] = static_cast<char>(flipped[at] ^ mask);
      expectSameAsZlib(flipped, "flipped at " + std::to_string(at), {1, 1 << 20}, {3});
    }
  }
  // Flipped bytes in a large member's data and trailer.
  const std::string big = memberWith(log, false, nullptr, nullptr, false);
  for (std::size_t at : {std::size_t{10}, std::size_t{11}, std::size_t{40}, big.size() / 2,
                         big.size() - 9, big.size() - 8, big.size() - 5, big.size() - 1}) {
    std::string flipped = big;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    expectSameAsZlib(flipped, "large, flipped at " + std::to_string(at), {4096}, {4096});
  }
}

}  // namespace
}  // namespace bugdrop::gzip
