/*
 * Runs answerWriter against a wire kept in memory and compares the exact bytes, the ending and the
 * stop source with what each handler should bring about. A test sets header fields, writes, then
 * calls finish(), which completes the answer, so the wire is compared only after it. The table
 * covers framing; the later tests cover the Date line, the gathering of sends, file regions, a
 * failing wire and a pending "100 Continue". Expected bytes leave out the Date line, which depends
 * on the clock.
 */
#include "platform/http/answer_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>

namespace bugdrop::http {
namespace {

// A wire into memory. It can fail after a number of bytes, and it sends file regions
// by reading them, as the kernel would.
class memoryWire final : public wire {
 public:
  // A wire that has failed keeps answering with its first failure, and such calls do not raise the
  // count of sends.
  [[nodiscard]] Status send(std::initializer_list<std::string_view> parts, bool) override {
    if (failed()) return fail(failure());
    ++sends;
    for (std::string_view p : parts) {
      // The part that crosses the capacity is cut, as a connection breaking mid-send would leave
      // it: with 90 bytes stored and a capacity of 100, a part of 20 adds 10 and then fails.
      // Stored bytes never exceed the capacity, so the subtraction cannot wrap.
      if (out.size() + p.size() > capacity) {
        out.append(p.substr(0, capacity - out.size()));
        return failWith(Error{"write: broken pipe", {}});
      }
      out.append(p);
    }
    return {};
  }
  // Yields the bytes read, which are fewer than count when the file ends first; the writer must
  // notice the shortfall from that number. The bytes pass through send(), so a region counts as a
  // send too and obeys the same capacity.
  [[nodiscard]] Result<int64_t> sendFileRegion(int fd, int64_t offset, int64_t count) override {
    ++file_regions;
    std::string block(static_cast<std::size_t>(count), '\0');
    ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0) return fail("read failed");
    // Without this cut, the zeros the block was filled with would follow a short read onto the
    // wire.
    block.resize(static_cast<std::size_t>(n));
    if (auto s = send({block}, false); !s) return fail(s.error());
    return n;
  }

  std::string out;
  std::size_t capacity = SIZE_MAX;
  int sends = 0;
  int file_regions = 0;
};

// The answer as the wire carries it, without the Date line (which changes).
std::string withoutDate(const std::string& wire) {
  return std::regex_replace(wire, std::regex("Date: [^\r]*\r\n"), "");
}

constexpr requestTraits kHTTP11{};
constexpr requestTraits kHTTP11Close{.head = false, .http11 = true, .client_close = true};
constexpr requestTraits kHEAD{.head = true};
constexpr requestTraits kHTTP10{.head = false, .http11 = false, .client_close = true};
constexpr requestTraits kHTTP10KeepAlive{
    .head = false, .http11 = false, .client_close = false, .http10_keep_alive = true};

// Longer than the roughly 2 KiB a body may reach while its header is held back, so a single write
// of it settles the framing. As a chunk size 3000 is bb8 in hex: 11*256 + 11*16 + 8.
const std::string k3000(3000, 'x');
constexpr auto kKeep = answerWriter::ending::keep;
constexpr auto kClose = answerWriter::ending::close;
constexpr auto kReset = answerWriter::ending::reset;
constexpr std::string_view kTextPlain = "Content-Type: text/plain; charset=utf-8\r\n";

// Each row runs one handler and names the whole answer it must give, so a change in field order or
// spacing fails here as well as a change in framing.
TEST(answerWriter, FramingTable) {
  struct row {
    std::string name;
    requestTraits traits;
    std::function<void(answerWriter&)> handler;
    std::string wire;  // without the Date line
    answerWriter::ending end;
  };
  // The handler's fields come first in the order they were set, then the type the writer adds,
  // then its framing, then Connection. Rows in which the handler declares a length therefore spell
  // out their header with Content-Length ahead of the type.
  const std::string head200 = "HTTP/1.1 200 OK\r\n" + std::string(kTextPlain);
  // clang-format off
  const row rows[] = {
      {"short body gets a length", kHTTP11,
       [](answerWriter& w) { (void)w.write("ok"); },
       head200 + "Content-Length: 2\r\n\r\nok", kKeep},
      {"no body at all gets length 0", kHTTP11,
       [](answerWriter&) {},
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kKeep},
      {"long body goes chunked", kHTTP11,
       [](answerWriter& w) { (void)w.write(k3000); },
       head200 + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + k3000 + "\r\n0\r\n\r\n", kKeep},
      {"body past the buffer in pieces goes chunked", kHTTP11,
       [](answerWriter& w) { (void)w.write(k3000.substr(0, 2000)); (void)w.write(k3000.substr(0, 1000)); },
       head200 + "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" + k3000.substr(0, 2000) + "\r\n3e8\r\n" +
           k3000.substr(0, 1000) + "\r\n0\r\n\r\n", kKeep},
      {"flush fixes chunked framing", kHTTP11,
       [](answerWriter& w) { (void)w.write("a"); w.flush(); (void)w.write("b"); },
       head200 + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n", kKeep},
      {"declared length is kept and not chunked", kHTTP11,
       [](answerWriter& w) { w.header().set("Content-Length", "3000"); (void)w.write(k3000); },
       "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n" + std::string(kTextPlain) + "\r\n" + k3000, kKeep},
      {"declared length not reached closes", kHTTP11,
       [](answerWriter& w) { w.header().set("Content-Length", "5"); (void)w.write("abc"); },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + std::string(kTextPlain) + "\r\nabc", kClose},
      {"writes past the declared length are refused", kHTTP11,
       [](answerWriter& w) {
         w.header().set("Content-Length", "3");
         // Four bytes against a declared three are refused as a whole, with none of them sent or
         // counted. The three that follow then fill the length exactly, and the connection can be
         // kept.
         EXPECT_FALSE(w.write("abcd"));
         (void)w.write("abc");
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + std::string(kTextPlain) + "\r\nabc", kKeep},
      {"invalid declared length is dropped", kHTTP11,
       [](answerWriter& w) { w.header().set("Content-Length", "12x"); (void)w.write("ok"); },
       head200 + "Content-Length: 2\r\n\r\nok", kKeep},
      {"client close", kHTTP11Close,
       [](answerWriter& w) { (void)w.write("ok"); },
       head200 + "Content-Length: 2\r\nConnection: close\r\n\r\nok", kClose},
      {"handler close", kHTTP11,
       [](answerWriter& w) { w.header().set("Connection", "close"); (void)w.write("ok"); },
       head200 + "Content-Length: 2\r\nConnection: close\r\n\r\nok", kClose},
      {"HEAD keeps the length of the body it does not send", kHEAD,
       [](answerWriter& w) { (void)w.write("ok"); },
       head200 + "Content-Length: 2\r\n\r\n", kKeep},
      {"HEAD of a long body names no framing", kHEAD,
       [](answerWriter& w) { (void)w.write(k3000); },
       head200 + "\r\n", kKeep},
      {"HEAD without a body", kHEAD,
       [](answerWriter&) {},
       "HTTP/1.1 200 OK\r\n\r\n", kKeep},
      {"204 sends no body and no length", kHTTP11,
       [](answerWriter& w) { w.writeHeader(204); EXPECT_FALSE(w.write("x")); },
       "HTTP/1.1 204 No Content\r\n\r\n", kKeep},
      {"304 drops length and type", kHTTP11,
       [](answerWriter& w) {
         // A 304 has no body, so both fields must vanish even though the handler set them itself.
         w.header().set("Content-Type", "text/html");
         w.header().set("Content-Length", "10");
         w.writeHeader(304);
       },
       "HTTP/1.1 304 Not Modified\r\n\r\n", kKeep},
      {"HTTP/1.0 short body, no keep-alive", kHTTP10,
       [](answerWriter& w) { (void)w.write("ok"); },
       head200 + "Content-Length: 2\r\n\r\nok", kClose},
      {"HTTP/1.0 long body is close-delimited", kHTTP10KeepAlive,
       [](answerWriter& w) { (void)w.write(k3000); },
       head200 + "\r\n" + k3000, kClose},
      {"HTTP/1.0 keep-alive with a length", kHTTP10KeepAlive,
       [](answerWriter& w) { (void)w.write("ok"); },
       head200 + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nok", kKeep},
      {"unknown status and forged lines", kHTTP11,
       [](answerWriter& w) {
         // CR and LF each turn into one space, which leaves the forged cookie inside the value of
         // X-A. A name holding a space cannot be mended that way, so the next field is dropped
         // whole.
         w.header().set("X-A", "1\r\nSet-Cookie: x");
         w.header().set("Bad Name", "v");
         // statusText() has no words for 599, so the status line carries a made-up phrase with the
         // number.
         w.writeHeader(599);
       },
       "HTTP/1.1 599 status code 599\r\nX-A: 1  Set-Cookie: x\r\nContent-Length: 0\r\n\r\n", kKeep},
      {"fields beyond the room first set aside for them", kHTTP11,
       [](answerWriter& w) {
         // The newline sits after 300 bytes, so its replacement is checked deep inside a long
         // value, and X-After shows that the next field starts in the right place.
         w.header().set("X-Long", std::string(300, 'v') + "\n" + std::string(20, 'w'));
         w.header().set("X-After", "a");
         (void)w.write("ok");
       },
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(300, 'v') + " " + std::string(20, 'w') +
           "\r\nX-After: a\r\n" + std::string(kTextPlain) + "Content-Length: 2\r\n\r\nok",
       kKeep},
      {"a header past the room first set aside for it", kHTTP11,
       [](answerWriter& w) { w.header().set("X-Long", std::string(600, 'v')); },
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(600, 'v') + "\r\nContent-Length: 0\r\n\r\n", kKeep},
      {"a Date of the handler's own stays", kHTTP11,
       [](answerWriter& w) { w.header().set("Date", "then"); },
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kKeep},
      {"abandoned chunked answer has no last chunk", kHTTP11,
       [](answerWriter& w) { (void)w.write(k3000); w.abandon(); },
       head200 + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + k3000 + "\r\n", kClose},
      {"abandoned answer still held names no length", kHTTP11,
       [](answerWriter& w) { (void)w.write("ok"); w.abandon(); },
       head200 + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", kClose},
      {"abandoned close-delimited answer resets", kHTTP10,
       [](answerWriter& w) { (void)w.write("ok"); w.abandon(); },
       head200 + "\r\nok", kReset},
      {"abandoned answer of declared length stays short", kHTTP11,
       [](answerWriter& w) { w.header().set("Content-Length", "5"); (void)w.write("abc"); w.abandon(); },
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + std::string(kTextPlain) + "\r\nabc", kClose},
      {"abandoned HEAD answer is whole", kHEAD,
       [](answerWriter& w) { (void)w.write("ok"); w.abandon(); },
       head200 + "Content-Length: 2\r\n\r\n", kKeep},
  };
  // clang-format on
  // Each row with a writer of its own, then every row, forwards and backwards, in one
  // room kept from answer to answer as the server keeps one per thread.
  answerRoom kept;
  // Running backwards gives each row a different predecessor in the shared room, so a field or
  // byte left over from a longer answer would show in one order or the other.
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const row& row = rows[pass == 2 ? std::size(rows) - 1 - i : i];
      memoryWire out;
      std::stop_source stop;
      // The constructor is picked at run time and a writer cannot be copied, so it is built in
      // place. Being declared last, it is destroyed before the wire and the stop source it refers
      // to.
      std::optional<answerWriter> w;
      if (pass == 0) {
        w.emplace(out, row.traits, stop);
      } else {
        w.emplace(out, row.traits, stop, kept);
      }
      row.handler(*w);
      EXPECT_EQ(w->finish(), row.end) << row.name << ", pass " << pass;
      EXPECT_EQ(withoutDate(out.out), row.wire) << row.name << ", pass " << pass;
      // Abandoned and short answers do not cancel the request; only a failing wire does.
      EXPECT_FALSE(stop.stop_requested()) << row.name;
    }
  }
}

TEST(answerWriter, EveryAnswerCarriesADate) {
  memoryWire out;
  std::stop_source stop;
  answerWriter w(out, kHTTP11, stop);
  (void)w.finish();
  // Only the shape of the date is checked, since its value changes with the clock.
  EXPECT_TRUE(std::regex_search(out.out, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} "
                                                    "\\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n")))
      << out.out;
}

TEST(answerWriter, SmallWritesAreGatheredLargeOnesGoStraight) {
  memoryWire out;
  std::stop_source stop;
  answerWriter w(out, kHTTP11, stop);
  ASSERT_TRUE(w.write(k3000));  // commits; the header and first chunk stay held
  // These add 1000 body bytes to the 3000 already held, and still nothing may reach the wire.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.write("0123456789"));
  EXPECT_EQ(out.sends, 0);
  ASSERT_TRUE(w.write(std::string(64 * 1024, 'L')));
  EXPECT_EQ(out.sends, 1) << "held bytes and the large write in one send";
  EXPECT_EQ(w.finish(), kKeep);
  // The second send carries what finish() adds, the closing chunk.
  EXPECT_EQ(out.sends, 2);
  EXPECT_TRUE(out.out.ends_with("\r\n0\r\n\r\n"));
}

TEST(answerWriter, FileRegionsFollowTheHeaderExactly) {
  char path[] = "/tmp/answer_writer_test.XXXXXX";
  // The name is unlinked at once; the open descriptor keeps the content readable, and a failed
  // assertion leaves no file behind.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  std::string content(100 * 1024, '\0');
  // A period of 251 does not divide the usual block sizes, so a block read from the wrong place
  // shows: byte 65536 is 25, not 0 as at the start.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));

  struct row {
    std::string name;
    requestTraits traits;
    std::string declared;  // "" for none
    int64_t offset, count;
    bool by_region;  // handed to the wire as a file region
    answerWriter::ending end;
  };
  const row rows[] = {
      {"declared, large: sent as a region", kHTTP11, "50000", 1000, 50000, true, kKeep},
      {"declared, small: copied behind the header", kHTTP11, "100", 5, 100, false, kKeep},
      {"undeclared: copied into chunks", kHTTP11, "", 0, 50000, false, kKeep},
      {"file shorter than declared", kHTTP11, "60000", 60 * 1024, 60000, true, kClose},
      {"HEAD reads nothing", kHEAD, "50000", 0, 50000, false, kKeep},
  };
  for (const auto& row : rows) {
    memoryWire out;
    std::stop_source stop;
    answerWriter w(out, row.traits, stop);
    if (!row.declared.empty()) w.header().set("Content-Length", row.declared);
    Status s = w.sendFile(fd, row.offset, row.count);
    // For the short file, 102400 - 61440 leaves 40960 bytes of the 60000 asked for, so sendFile
    // must fail and the connection close.
    const int64_t available = static_cast<int64_t>(content.size()) - row.offset;
    EXPECT_EQ(static_cast<bool>(s), row.count <= available) << row.name;
    EXPECT_EQ(w.finish(), row.end) << row.name;
    // The short file also counts one region: the writer does not ask again after the shortfall.
    EXPECT_EQ(out.file_regions, row.by_region ? 1 : 0) << row.name;
    std::string wire = withoutDate(out.out);
    std::size_t body_at = wire.find("\r\n\r\n") + 4;
    std::string body = wire.substr(body_at);
    std::string want =
        row.traits.head ? ""
                        : content.substr(static_cast<std::size_t>(row.offset),
                                         static_cast<std::size_t>(std::min(row.count, available)));
    // An undeclared body has chunk sizes between its bytes and cannot be compared directly with
    // the file's content.
    if (row.declared.empty()) {
      EXPECT_NE(wire.find("Transfer-Encoding: chunked"), std::string::npos) << row.name;
    } else {
      EXPECT_EQ(body, want) << row.name;
    }
  }
  ::close(fd);
}

TEST(answerWriter, AWireThatFailsCancelsTheRequestAndEveryLaterWrite) {
  memoryWire out;
  // The status line and header alone take more than 100 bytes, so the wire breaks before any of
  // the body is out.
  out.capacity = 100;
  std::stop_source stop;
  answerWriter w(out, kHTTP11, stop);
  Status s = w.write(std::string(64 * 1024, 'x'));
  ASSERT_FALSE(s);
  // The wire's own error reaches the handler unchanged.
  EXPECT_EQ(s.error().text, "write: broken pipe");
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_FALSE(w.write("more"));
  EXPECT_EQ(w.finish(), kClose);
}

TEST(answerWriter, AnswerStartedWhileTheBodyWaitsForContinueCloses) {
  memoryWire out;
  std::stop_source stop;
  answerWriter w(out, kHTTP11, stop);
  // The client may or may not still send its body once it sees a final answer, so the next bytes
  // could not be told apart from a new request. Without this, so short an answer would keep the
  // connection.
  w.onContinuePending([] { return true; });
  (void)w.write("no");
  EXPECT_EQ(w.finish(), kClose);
  EXPECT_NE(out.out.find("Connection: close\r\n"), std::string::npos);
}

}  // namespace
}  // namespace bugdrop::http
