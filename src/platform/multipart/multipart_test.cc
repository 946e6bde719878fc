/*
 * Runs the multipart reader over bodies held in memory and compares parts, contents and error
 * texts. Most tests go through parseAll, which drains each part before asking for the next and
 * copies what it finds; chunkReader controls how the bytes arrive, so that tokens get cut at
 * chosen places. The same form is parsed under many splits, then truncated at each offset before
 * its end. The remaining tests cover line ends, malformed input, the header limit, skipped content
 * and the errors passed on from below.
 */
#include "platform/multipart/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace bugdrop::multipart {
namespace {

// Hands out the body in reads of at most step bytes, optionally split once at
// split_at, and fails any read after the first limit bytes (to show what was not read).
class chunkReader final : public io::reader {
 public:
  // Keeps only a view, so the bytes must outlive the reader. The default step is larger than any
  // read the multipart reader makes here, which leaves the size to its buffer.
  explicit chunkReader(std::string_view bytes, std::size_t step = 1 << 20,
                       std::size_t split_at = std::string_view::npos)
      : bytes_(bytes), step_(step), split_at_(split_at) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    // Without the flag, a read at the end yields 0, which the multipart reader takes as the end of
    // the body.
    if (pos_ == bytes_.size() && fail_at_end_) return fail("read beyond the closing boundary");
    std::size_t n = std::min({buffer.size(), bytes_.size() - pos_, step_});
    // Shortens just the read that would cross split_at_. At least one byte is still delivered, so
    // the split is not mistaken for the end; a split at 0 changes nothing.
    if (pos_ < split_at_) n = std::min(n, split_at_ - pos_);
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  bool fail_at_end_ = false;

 private:
  std::string_view bytes_;
  std::size_t step_;
  std::size_t split_at_;
  std::size_t pos_ = 0;
};

// An owned copy of one part, needed because the reader reuses its part object. Equality compares
// header names with their case, unlike part::header(), and needs the same fields in the same
// order.
struct parsedPart {
  std::vector<partHeader> headers;
  std::string content;
  bool operator==(const parsedPart& o) const {
    return content == o.content &&
           std::equal(headers.begin(), headers.end(), o.headers.begin(), o.headers.end(),
                      [](const partHeader& a, const partHeader& b) {
                        return a.name == b.name && a.value == b.value;
                      });
  }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print mismatches.
void PrintTo(const parsedPart& p, std::ostream* os) {
  *os << "{";
  for (const auto& h : p.headers) *os << h.name << ": " << h.value << "; ";
  *os << testing::PrintToString(p.content) << "}";
}

// Reads every part of body, reading content in blocks of read_size.
Result<std::vector<parsedPart>> parseAll(io::reader& body, std::string boundary,
                                         std::size_t read_size = 4096) {
  reader r(body, std::move(boundary));
  std::vector<parsedPart> parts;
  // read_size must not be 0: a read into an empty buffer yields 0, which the loop below would take
  // for the end of the part.
  std::string block(read_size, '\0');
  for (;;) {
    auto p = r.nextPart();
    if (!p) return std::unexpected(p.error());
    if (!*p) return parts;
    // Copied now because the next nextPart() clears the headers.
    parsedPart got{(*p)->headers(), {}};
    for (;;) {
      auto n = (*p)->read(block);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      got.content.append(block.data(), *n);
    }
    parts.push_back(std::move(got));
  }
}

Result<std::vector<parsedPart>> parseString(std::string_view body, std::string boundary = "XyZ") {
  chunkReader in(body);
  return parseAll(in, std::move(boundary));
}

// Near misses surround the real boundaries. The second line starts like a boundary line but goes
// on with text, so it stays preamble; "--XyZ \t" has only padding and counts. In the second part,
// "--XyZX" and "--XyZ-x" fail on the byte or two after the boundary, and "--Xy" is merely a
// prefix. The last part has neither headers nor content: one line end closes its header block, the
// next belongs to the delimiter.
const std::string kForm =
    "preamble line\r\n"
    "--XyZ is not a boundary line here\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"text\"\r\n"
    "\r\n"
    "it broke\r\n"
    "--XyZ \t\r\n"
    "Content-Disposition: form-data; name=\"log\"; filename=\"a.log\"\r\n"
    "content-type: text/plain\r\n"
    "\r\n"
    "line 1\r\n--XyZX not yet\r\n--XyZ-x nor this\r\n--Xy\r\n--XyZ\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue\r\n";

const std::vector<parsedPart> kFormParts = {
    {{{"Content-Disposition", "form-data; name=\"text\""}}, "it broke"},
    {{{"Content-Disposition", "form-data; name=\"log\"; filename=\"a.log\""},
      {"content-type", "text/plain"}},
     "line 1\r\n--XyZX not yet\r\n--XyZ-x nor this\r\n--Xy"},
    {{}, ""},
};

TEST(multipartReader, ReadsPartsWhereverTheBodyIsSplit) {
  // Covers each offset, so delimiters, header lines and the closing dashes all get cut between two
  // reads.
  for (std::size_t split = 0; split <= kForm.size(); ++split) {
    chunkReader in(kForm, 1 << 20, split);
    auto got = parseAll(in, "XyZ");
    ASSERT_TRUE(got) << "split at " << split << ": " << got.error().text;
    EXPECT_EQ(*got, kFormParts) << "split at " << split;
  }
  // Steps below 7 bytes cannot deliver "\r\n--XyZ" in one read, so it has to be pieced together.
  // Small read sizes hand out content already found in several calls.
  for (std::size_t step : {1, 2, 3, 5, 8, 13}) {
    for (std::size_t read_size : {1, 3, 64}) {
      chunkReader in(kForm, step);
      auto got = parseAll(in, "XyZ", read_size);
      ASSERT_TRUE(got) << "step " << step << ": " << got.error().text;
      EXPECT_EQ(*got, kFormParts) << "step " << step << ", read size " << read_size;
    }
  }
}

TEST(multipartReader, LineEndVariants) {
  struct testCase {
    const char* label;
    std::string body;
    std::vector<parsedPart> want;
  };
  // In the first case the LF after the first boundary fixes the delimiter as "\n--XyZ", so the
  // CRLF inside the part is content. In the third, one line end closes the empty header block and
  // three follow; the last belongs to the delimiter, which leaves two. In the fourth, the line of
  // two blanks is a continuation that adds nothing, not the end of the headers.
  const testCase cases[] = {
      {"bare LF line ends",
       "--XyZ\nA: 1\n\nx\r\ny\n--XyZ\n\n\n--XyZ--",
       {{{{"A", "1"}}, "x\r\ny"}, {{}, ""}}},
      {"empty part whose delimiter lacks its line end",
       "--XyZ\r\nA: 1\r\n\r\n--XyZ\r\nB: 2\r\n\r\nb\r\n--XyZ--",
       {{{{"A", "1"}}, ""}, {{{"B", "2"}}, "b"}}},
      {"content that is only line ends",
       "--XyZ\r\n\r\n\r\n\r\n\r\n--XyZ--\r\n",
       {{{}, "\r\n\r\n"}}},
      {"folded header lines",
       "--XyZ\r\nContent-Disposition: form-data;\r\n\tname=\"a\"\r\n  \r\n"
       "X:\r\n\r\nv\r\n--XyZ--",
       {{{{"Content-Disposition", "form-data; name=\"a\""}, {"X", ""}}, "v"}}},
      {"closing boundary right away", "--XyZ--", {}},
      {"closing boundary after preamble", "junk\n--XyZ--junk", {}},
  };
  for (const auto& c : cases) {
    auto got = parseString(c.body);
    ASSERT_TRUE(got) << c.label << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

TEST(multipartReader, TruncatedBodyFailsAtEveryOffset) {
  // The offset just past the 7 bytes of "--XyZ--". Each cut below it loses at least the final
  // dash, so no prefix may pass as complete.
  std::size_t closing = kForm.find("--XyZ--") + 7;
  for (std::size_t cut = 0; cut < closing; ++cut) {
    auto got = parseString(std::string_view(kForm).substr(0, cut));
    ASSERT_FALSE(got) << "body cut at " << cut << " accepted";
    // Compares the start only, since a cut before the first boundary gives a longer message.
    EXPECT_TRUE(got.error().text.starts_with("multipart: unexpected EOF"))
        << "cut at " << cut << ": " << got.error().text;
  }
}

TEST(multipartReader, ReadsNothingAfterTheClosingBoundary) {
  std::string body = "--b\r\n\r\nx\r\n--b--";
  for (std::size_t step = 1; step <= body.size(); ++step) {
    chunkReader in(body, step);
    // The body stops right at its closing boundary, so a single read too many turns into an error.
    // Step 1 is the strictest: the final dash arrives alone, and the reader must be content with
    // it.
    in.fail_at_end_ = true;
    auto got = parseAll(in, "b");
    ASSERT_TRUE(got) << "step " << step << ": " << got.error().text;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].content, "x");
  }
}

TEST(multipartReader, MalformedBodies) {
  struct testCase {
    const char* label;
    std::string body;
    std::string want;
  };
  // "--XyZ junk" ends the content, because a blank after the boundary is enough for that; the rest
  // of the line is then rejected, whereas in the preamble it would be skipped. A body cut right
  // after "--XyZ" has nothing to confirm the delimiter, so those bytes become content and the part
  // is cut off.
  const testCase cases[] = {
      {"empty body", "", "multipart: unexpected EOF before the first boundary"},
      {"no boundary line", "just some text\r\n",
       "multipart: unexpected EOF before the first boundary"},
      {"junk after a boundary", "--XyZ\r\n\r\na\r\n--XyZ junk\r\n",
       "multipart: malformed boundary line"},
      {"header without colon", "--XyZ\r\nnot a header\r\n\r\n",
       "multipart: malformed part header line"},
      {"header name with a blank", "--XyZ\r\nBad Name: x\r\n\r\n",
       "multipart: malformed part header line"},
      {"folded first header", "--XyZ\r\n cont\r\n\r\n", "multipart: malformed part header line"},
      {"cut inside a part", "--XyZ\r\n\r\nabc", "multipart: unexpected EOF"},
      {"cut after the delimiter", "--XyZ\r\n\r\nabc\r\n--XyZ", "multipart: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = parseString(c.body);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().text, c.want) << c.label;
  }
}

TEST(multipartReader, LimitsPartHeaders) {
  auto body = [](std::size_t value_size) {
    return "--XyZ\r\nX: " + std::string(value_size, 'v') + "\r\n\r\nok\r\n--XyZ--";
  };
  // "X: " + value + CRLF + CRLF is the whole header block.
  std::size_t fits = reader::kMaxHeaderBytes - 7;
  // 3 + 65529 + 2 + 2 bytes use up the budget of 65536 exactly.
  auto at_limit = parseString(body(fits));
  ASSERT_TRUE(at_limit) << at_limit.error().text;
  EXPECT_EQ((*at_limit)[0].content, "ok");
  // Now the header line leaves 1 byte, too little for the blank line's 2.
  auto over = parseString(body(fits + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "multipart: part headers too large");
  // Many short lines count together.
  std::string many = "--XyZ\r\n";
  // 8192 lines of 9 bytes are 73728, over the limit although each is short.
  for (std::size_t i = 0; i < reader::kMaxHeaderBytes / 8; ++i) many += "A: 1234\r\n";
  EXPECT_FALSE(parseString(many + "\r\n--XyZ--"));
}

TEST(multipartReader, NextPartDiscardsUnreadContentAndErrorsStick) {
  // Larger than the reader's buffer of little more than 64 KiB, so discarding it takes several
  // refills.
  std::string big(300 * 1024, 'z');
  std::string body = "--XyZ\r\n\r\n" + big + "\r\n--XyZ\r\nN: 2\r\n\r\nsecond\r\n--XyZ--";
  chunkReader in(body, 10000);
  reader r(in, "XyZ");
  auto first = r.nextPart();
  ASSERT_TRUE(first && *first);
  char few[10];
  // Takes at most 10 bytes and leaves the rest for nextPart() to discard.
  ASSERT_TRUE((*first)->read(few));
  auto second = r.nextPart();
  // first and second point to the same part object, so first must not be used as the earlier part
  // from here on.
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->header("n"), "2");
  auto content = io::readAll(**second);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "second");
  auto end = r.nextPart();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);

  io::stringReader cut("--XyZ\r\n\r\nabc");
  reader broken(cut, "XyZ");
  auto p = broken.nextPart();
  ASSERT_TRUE(p && *p);
  // This read meets the end of the body, and the reader stores the error that nextPart() repeats
  // below.
  EXPECT_FALSE(io::readAll(**p));
  auto after = broken.nextPart();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "multipart: unexpected EOF");
}

TEST(multipartReader, PassesOnBodyErrors) {
  struct failing final : io::reader {
    Result<std::size_t> read(std::span<char>) override { return fail("connection reset"); }
  } in;
  // Construction reads nothing; the failure first shows in nextPart().
  reader r(in, "XyZ");
  auto got = r.nextPart();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "connection reset");
}

TEST(newReader, NeedsABoundary) {
  io::stringReader body("");
  struct testCase {
    std::string_view content_type;
    std::string want;
  };
  // The last message comes from the media type parser and is passed on unchanged.
  const testCase cases[] = {
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "multipart: empty boundary"},
      {"", "media type: empty"},
  };
  for (const auto& c : cases) {
    auto r = newReader(body, c.content_type);
    ASSERT_FALSE(r) << c.content_type;
    EXPECT_EQ(r.error().text, c.want) << c.content_type;
  }
  // The blank inside this boundary is matched as part of it and not taken for padding.
  io::stringReader form("--a b\r\n\r\nx\r\n--a b--");
  auto r = newReader(form, "Multipart/Form-Data; Boundary=\"a b\"");
  ASSERT_TRUE(r);
  auto p = (*r)->nextPart();
  ASSERT_TRUE(p && *p);
  // value_or turns a failed read into a plain mismatch.
  EXPECT_EQ(io::readAll(**p).value_or("?"), "x");
}

}  // namespace
}  // namespace bugdrop::multipart
