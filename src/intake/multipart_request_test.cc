/*
 * Builds multipart bodies by hand, runs them through parseMultipartRequest and checks the returned
 * record and the files left in a temporary report directory. formBody joins parts under the
 * boundary BND, and the fixture's parse wraps the result in a request whose Content-Type names
 * that boundary. The tests keep two kinds of failure apart: a part that cannot be stored becomes
 * an error text while later parts are still read, whereas a body that cannot be read fails the
 * request.
 */
#include "intake/multipart_request.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "intake/store.h"
#include "testing/gunzip.h"
#include "testing/temp_dir.h"

namespace bugdrop::intake {
namespace {

namespace fs = std::filesystem;

// One part of a form, written out without escaping. Each line in extra_headers must bring its own
// CRLF, since formBody adds just the blank line after them, and content must not hold a line
// starting with --BND, which would end the part early.
struct formPart {
  std::string disposition;
  std::string content;
  std::string extra_headers = {};
};

std::string formBody(const std::vector<formPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    // With no extra headers the two CRLFs meet and form the blank line that ends the header block;
    // the CRLF after content belongs to the next boundary and is not part of the value.
    body += "--BND\r\nContent-Disposition: " + p.disposition + "\r\n" + p.extra_headers + "\r\n" +
            p.content + "\r\n";
  }
  return body + "--BND--\r\n";
}

std::string gzipped(std::string_view data) {
  z_stream strm{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  deflateInit2(&strm, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&strm, data.size()) + 32, '\0');
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  strm.avail_in = static_cast<uInt>(data.size());
  strm.next_out = reinterpret_cast<Bytef*>(out.data());
  strm.avail_out = static_cast<uInt>(out.size());
  deflate(&strm, Z_FINISH);
  // Cuts off the unused tail, whose zero bytes would otherwise follow the gzip trailer as stray
  // input.
  out.resize(strm.total_out);
  deflateEnd(&strm);
  return out;
}

class multipartRequestTest : public testing::Test {
 protected:
  void SetUp() override { initNamePatterns(); }

  // Runs one body through the parser. Body points to a reader held by the fixture, so it stays
  // alive for the whole call, and a fresh request each time keeps a second parse from carrying two
  // Content-Type headers.
  Result<payload> parse(const std::string& body, const std::string& report_dir,
                        int64_t decompressed_cap = kMaxDecompressedLogBytes) {
    body_ = body;
    in_.emplace(body_);
    request_ = http::request{};
    request_.Header.add("Content-Type", "multipart/form-data; boundary=BND");
    request_.Body = &*in_;
    return parseMultipartRequest(request_, report_dir, decompressed_cap);
  }

  fixture::tempDir tmp_{"multipart_request_test"};
  fs::path dir_ = tmp_.path();
  std::string body_;
  std::optional<io::stringReader> in_;
  http::request request_;
};

// A second text replaces the first with its spaces and newline kept, while label adds to a list.
// Version and version share one Data key, so 1.2 replaces client's, but Text is not taken for text
// and stays an ordinary key. The attachment disposition gives no field name, hence the empty key.
TEST_F(multipartRequestTest, FieldsFillTheRecord) {
  auto record = parse(formBody({
                          {"form-data; name=\"text\"", "first"},
                          {"form-data; name=\"text\"", "  second\n"},
                          {"form-data; name=\"app\"", "kivo"},
                          {"form-data; name=\"Version\"", "client's"},
                          {"form-data; name=\"version\"", "1.2"},
                          {"form-data; name=\"user_agent\"", "curl"},
                          {"form-data; name=\"label\"", "a"},
                          {"Form-Data; NAME=\"label\"", "b"},
                          {"form-data; name=\"Text\"", "not the user text"},
                          {"attachment; name=\"text\"", "nameless"},
                          {"form-data; name=\"note\"", "caf=C3=A9=\r\n!",
                           "Content-Transfer-Encoding: Quoted-Printable\r\n"},
                      }),
                      dir_);
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->UserText, "  second\n");
  EXPECT_EQ(record->AppName, "kivo");
  EXPECT_EQ(record->Labels, (std::vector<std::string>{"a", "b"}));
  // The quoted-printable value is decoded on the way: =C3=A9 becomes two bytes, and the = before
  // the line end is a soft break that disappears with it.
  EXPECT_EQ(record->Data, (std::map<std::string, std::string>{{"Version", "1.2"},
                                                              {"User-Agent", "curl"},
                                                              {"Text", "not the user text"},
                                                              {"", "nameless"},
                                                              {"note", "caf\xC3\xA9!"}}));
  // A list that nothing was added to stays unset, which is not the same as an empty list.
  EXPECT_FALSE(record->Logs || record->LogErrors || record->Files || record->FileErrors);
}

TEST_F(multipartRequestTest, StoresLogsAndAttachments) {
  std::string log_text = "2024/03/05 14:23:01 started\n";
  auto record = parse(
      formBody({
          {"form-data; name=\"log\"; filename=\"../console.log\"", log_text},
          {"form-data; name=\"log\"", "no name"},
          {"form-data; name=\"compressed-log\"; filename=\"old.log.gz\"", gzipped(log_text)},
          {"form-data; name=\"compressed-log\"; filename=\"plain.log.gz\"", "not gzip at all"},
          {"form-data; name=\"log\"; filename=\"bad name.log\"", "x"},
          {"form-data; name=\"file\"; filename=\"shots/screen_1.png\"", "\x89PNG\r\n"},
          {"form-data; name=\"file\"; filename=\"screen.PNG\"", "png"},
          {"form-data; name=\"file\"", "no name"},
      }),
      dir_);
  ASSERT_TRUE(record) << record.error().text;
  // Directories are cut from the sent names, so ../console.log is stored as console.log. A
  // generated name carries the count of logs stored so far: the nameless log comes after one, and
  // bad name.log after three, because the failed plain.log.gz is not counted.
  EXPECT_EQ(record->Logs, (std::vector<std::string>{"console.log.gz", "logs-0001.log.gz",
                                                    "old.log.gz", "logs-0003.log.gz"}));
  EXPECT_EQ(record->LogErrors,
            (std::vector<std::string>{"Error unzipping plain.log.gz: gzip: invalid header"}));
  EXPECT_EQ(record->Files, (std::vector<std::string>{"screen_1.png"}));
  EXPECT_EQ(record->FileErrors,
            (std::vector<std::string>{"Error saving screen.PNG: Invalid upload filename",
                                      "Error saving : Invalid upload filename"}));
  EXPECT_EQ(fixture::gunzipFile(dir_ / "console.log.gz"), log_text);
  EXPECT_EQ(fixture::gunzipFile(dir_ / "logs-0001.log.gz"), "no name");
  EXPECT_EQ(fixture::gunzipFile(dir_ / "old.log.gz"), log_text);
  // The gzip header is checked before the file is created, so input that is not gzip leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(dir_ / "plain.log.gz"));
  std::ifstream png(dir_ / "screen_1.png", std::ios::binary);
  std::string png_bytes((std::istreambuf_iterator<char>(png)), {});
  EXPECT_EQ(png_bytes, "\x89PNG\r\n");
}

TEST_F(multipartRequestTest, RepeatedNamesKeepTheLaterUploadAndListBoth) {
  // The later uploads are the shorter ones, so a file not truncated would keep the
  // tail of the earlier one.
  auto record = parse(formBody({
                          {"form-data; name=\"file\"; filename=\"a.png\"", "first, longer upload"},
                          {"form-data; name=\"file\"; filename=\"a.png\"", "second"},
                          {"form-data; name=\"log\"; filename=\"x.log\"", "first, longer log"},
                          {"form-data; name=\"log\"; filename=\"x.log.gz\"", "second log"},
                      }),
                      dir_);
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->Files, (std::vector<std::string>{"a.png", "a.png"}));
  // Both x.log and x.log.gz are stored as x.log.gz, so the second log overwrites the first
  // although the sent names differ.
  EXPECT_EQ(record->Logs, (std::vector<std::string>{"x.log.gz", "x.log.gz"}));
  std::ifstream png(dir_ / "a.png", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(png)), {}), "second");
  EXPECT_EQ(fixture::gunzipFile(dir_ / "x.log.gz"), "second log");
}

TEST_F(multipartRequestTest, StoringFailuresDoNotEndTheRequest) {
  // This directory is never created, so each open in it fails while the body itself stays
  // readable.
  std::string missing = (dir_ / "gone").string();
  std::string bad_crc = gzipped("some log text\n");
  // A gzip stream ends with four checksum bytes and four length bytes, so size minus 8 is the
  // first checksum byte. Flipping a bit there leaves the compressed data intact, and the mismatch
  // shows only once the text is unpacked.
  bad_crc[bad_crc.size() - 8] ^= 1;
  auto record = parse(formBody({
                          {"form-data; name=\"log\"; filename=\"a.log\"", "x"},
                          {"form-data; name=\"log\"", "y"},
                          {"form-data; name=\"file\"; filename=\"a.png\"", "z"},
                          {"form-data; name=\"text\"", "still read"},
                      }),
                      missing);
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->UserText, "still read");
  EXPECT_FALSE(record->Logs);
  EXPECT_EQ(
      record->LogErrors,
      (std::vector<std::string>{
          "Error saving a.log: open " + missing + "/a.log.gz: no such file or directory",
          // Failed logs do not count towards generated names.
          "Error saving : open " + missing + "/logs-0000.log.gz: no such file or directory"}));
  EXPECT_EQ(record->FileErrors, (std::vector<std::string>{"Error saving a.png: open " + missing +
                                                          "/a.png: no such file or directory"}));

  auto checksum =
      parse(formBody({{"form-data; name=\"compressed-log\"; filename=\"c.log.gz\"", bad_crc},
                      {"form-data; name=\"app\"", "after"}}),
            dir_);
  ASSERT_TRUE(checksum) << checksum.error().text;
  EXPECT_EQ(checksum->AppName, "after");
  // The mismatch comes up during the copy, so the text says Error saving, not the Error unzipping
  // of a bad header.
  EXPECT_EQ(checksum->LogErrors,
            (std::vector<std::string>{"Error saving c.log.gz: gzip: invalid checksum"}));
}

TEST_F(multipartRequestTest, CompressedLogsShareOneDecompressionCap) {
  // With a cap of 10 bytes: the log that crosses it keeps its first bytes up to the
  // cap and fails; an empty log after it still fits, and plain logs never count.
  auto compressed = [](const char* name, std::string_view text) {
    return formPart{std::string("form-data; name=\"compressed-log\"; filename=\"") + name + "\"",
                    gzipped(text)};
  };
  // The budget is 10, then 4 after a. The 7 bytes of b exceed that, so 6789 is kept and nothing is
  // left; the empty c needs nothing and passes, and the single byte of d fails.
  auto record = parse(formBody({
                          compressed("a.log.gz", "012345"),
                          compressed("b.log.gz", "6789abc"),
                          compressed("c.log.gz", ""),
                          compressed("d.log.gz", "x"),
                          {"form-data; name=\"log\"; filename=\"plain.log\"", "plain text"},
                          {"form-data; name=\"app\"", "after"},
                      }),
                      dir_, 10);
  ASSERT_TRUE(record) << record.error().text;
  EXPECT_EQ(record->AppName, "after");
  EXPECT_EQ(record->Logs, (std::vector<std::string>{"a.log.gz", "c.log.gz", "plain.log.gz"}));
  EXPECT_EQ(record->LogErrors,
            (std::vector<std::string>{"Error saving b.log.gz: decompressed logs exceed 10 bytes",
                                      "Error saving d.log.gz: decompressed logs exceed 10 bytes"}));
  EXPECT_EQ(fixture::gunzipFile(dir_ / "b.log.gz"), "6789");
  EXPECT_EQ(fixture::gunzipFile(dir_ / "d.log.gz"), "");
  EXPECT_EQ(fixture::gunzipFile(dir_ / "plain.log.gz"), "plain text");

  // Reaching the cap exactly is allowed, and the new call starts with a full budget of its own.
  auto exact = parse(formBody({compressed("e.log.gz", "0123456789")}), dir_, 10);
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->Logs, (std::vector<std::string>{"e.log.gz"}));
  EXPECT_FALSE(exact->LogErrors);
}

TEST_F(multipartRequestTest, BodyFailuresEndTheRequest) {
  std::string good = formBody({{"form-data; name=\"log\"; filename=\"a.log\"", "log text"},
                               {"form-data; name=\"text\"", "user text"}});
  struct testCase {
    const char* label;
    std::string body;
  };
  // The cuts fall inside a value or inside the last boundary: --BND-- and its CRLF take 9 bytes,
  // so dropping 6 leaves --B. A cut in a log must fail the request too, although a storing failure
  // alone does not.
  const testCase cases[] = {
      {"empty body", ""},
      {"no boundary", "hello"},
      {"cut in a log", good.substr(0, good.find("log text") + 3)},
      {"cut in a text field", good.substr(0, good.find("user text") + 4)},
      {"cut before the closing boundary", good.substr(0, good.size() - 6)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.body, dir_)) << c.label;
  }
  request_ = http::request{};
  io::stringReader empty("");
  request_.Body = &empty;
  request_.Header.add("Content-Type", "multipart/form-data");
  auto no_boundary = parseMultipartRequest(request_, dir_);
  ASSERT_FALSE(no_boundary);
  EXPECT_EQ(no_boundary.error().text, "no multipart boundary param in Content-Type");
}

}  // namespace
}  // namespace bugdrop::intake
