/*
 * Sends requests for real files in a temporary directory through openPath and then serveContent,
 * or errorReply when opening fails, and checks the status, headers and body that the recorder
 * kept. File times are pinned to kT so that date headers can be compared exactly. Most tests go
 * through serve, which sets a Content-Type beforehand; the index file test calls serveOpened
 * directly to see the type the server picks itself.
 */
#include "platform/fileserver/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/http/http_date.h"
#include "testing/response_recorder.h"

namespace bugdrop::fileserver {
namespace {

namespace fs = std::filesystem;
using fixture::responseRecorder;
using fixture::testRequest;
using http::formatHTTPDate;

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::time_t kT = 784111777;

// Sets access and modification time alike. With AT_SYMLINK_NOFOLLOW a link would get the time
// itself, not its target. A failed ASSERT leaves only this helper, so the calling test still runs
// on.
void setMtime(const fs::path& p, std::time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class serveContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory; the
    // removal below clears what an earlier process with the same id left.
    dir_ = fs::temp_directory_path() / ("fileserver_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the ten bytes are written
    // before setMtime runs. A later flush would move the modification time again.
    std::ofstream(dir_ / "a.txt") << "0123456789";
    // Half a second past kT: comparisons must drop the fraction.
    setMtime(dir_ / "a.txt", kT, 500000000);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening and serving are separate steps, and a path that cannot be looked up never reaches
  // serveContent.
  static void serveOpened(responseRecorder& w, const http::request& r, const fs::path& p) {
    if (auto f = openPath(p.string()))
      serveContent(w, r, p.string(), *f);
    else
      errorReply(w, f.error());
  }
  responseRecorder serve(const http::request& r, const fs::path& p) {
    responseRecorder w;
    // serveRegular keeps a type that is already set, so file answers carry this one, and the 304
    // rows can check that it is removed.
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    serveOpened(w, r, p);
    return w;
  }

  fs::path dir_;
};

TEST_F(serveContentTest, ConditionalRequests) {
  // The file's time is kT plus half a second, so "at" matches it only once the fraction is
  // dropped; "before" is one second older.
  const std::string at = formatHTTPDate(kT), before = formatHTTPDate(kT - 1);
  struct row {
    std::string method;
    std::initializer_list<std::pair<std::string, std::string>> fields;
    int status;
  };
  // Rows with two conditions show which one wins: If-Match over If-Unmodified-Since, and
  // If-None-Match over If-Modified-Since. A date that does not parse is ignored, and an If-Range
  // that does not match drops the Range, which gives the whole file with 200.
  const row rows[] = {
      {"GET", {}, 200},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"x\", *"}}, 200},
      {"GET", {{"If-Match", "\"x\""}}, 412},
      {"GET", {{"If-Match", "garbage"}}, 412},
      {"GET", {{"If-Unmodified-Since", at}}, 200},
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", "yesterday"}}, 200},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"HEAD", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}}, 200},
      {"GET", {{"If-Modified-Since", at}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"POST", {{"If-Modified-Since", at}}, 200},
      {"GET", {{"Range", "bytes=0-1"}}, 206},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", at}}, 206},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}, 200},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"x\""}}, 200},
  };
  for (const auto& row : rows) {
    std::string label = row.method;
    for (const auto& [k, v] : row.fields) label += " " + k + ": " + v;
    auto w = serve(testRequest(row.method, "/a.txt", row.fields), dir_ / "a.txt");
    EXPECT_EQ(w.status(), row.status) << label;
    // Last-Modified is set before the preconditions are checked, so even the 304 and 412 answers
    // carry it.
    EXPECT_EQ(w.sentHeader("Last-Modified"), at) << label;
    if (row.status == 304) {
      EXPECT_FALSE(w.sent().has("Content-Type")) << label;
      EXPECT_EQ(w.body, "") << label;
    }
    if (row.status == 412) {
      EXPECT_EQ(w.body, "") << label;
    }
    if (row.status == 200) {
      EXPECT_EQ(w.body, "0123456789") << label;
      EXPECT_EQ(w.sentHeader("Content-Length"), "10") << label;
      EXPECT_EQ(w.sentHeader("Accept-Ranges"), "bytes") << label;
    }
  }
}

TEST_F(serveContentTest, RangeAnswers) {
  struct row {
    std::string method, range;
    int status;
    std::string content_range, body, length;
  };
  // "-2" asks for the last two bytes, 10 - 2 = 8 up to 9. "0-8,1-9" adds up to 9 + 9 = 18 bytes,
  // more than the file's 10, so the ranges are dropped. Only a range past the end names the file
  // size in its 416; a malformed one has no Content-Range.
  const row rows[] = {
      {"GET", "bytes=2-4", 206, "bytes 2-4/10", "234", "3"},
      {"GET", "bytes=-2", 206, "bytes 8-9/10", "89", "2"},
      {"HEAD", "bytes=2-4", 206, "bytes 2-4/10", "", "3"},
      {"GET", "bytes=0-8,1-9", 200, "", "0123456789", "10"},
      {"GET", "bytes=20-", 416, "bytes */10", "invalid range: failed to overlap\n", "33"},
      {"GET", "bytes=4-2", 416, "", "invalid range\n", "14"},
  };
  for (const auto& row : rows) {
    auto w = serve(testRequest(row.method, "/a.txt", {{"Range", row.range}}), dir_ / "a.txt");
    EXPECT_EQ(w.status(), row.status) << row.range;
    EXPECT_EQ(w.sentHeader("Content-Range"), row.content_range) << row.range;
    EXPECT_EQ(w.body, row.body) << row.range;
    EXPECT_EQ(w.sentHeader("Content-Length"), row.length) << row.range;
    if (row.status == 416) {
      EXPECT_EQ(w.sentHeader("Content-Type"), "text/plain; charset=utf-8") << row.range;
    }
  }
}

TEST_F(serveContentTest, EmptyFileIgnoresUnsatisfiableRange) {
  std::ofstream(dir_ / "empty.txt");
  // An empty file has no byte 0, so the range cannot overlap it, yet the answer is the empty file
  // and not a 416.
  auto w = serve(testRequest("GET", "/empty.txt", {{"Range", "bytes=0-"}}), dir_ / "empty.txt");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeader("Content-Length"), "0");
}

TEST_F(serveContentTest, SeveralRangesAsMultipartByteranges) {
  // The ranges cover 2 + 3 = 5 of 10 bytes, few enough to be kept as two parts.
  auto w = serve(testRequest("GET", "/a.txt", {{"Range", "bytes=0-1,7-"}}), dir_ / "a.txt");
  ASSERT_EQ(w.status(), 206);
  std::string ctype(w.sentHeader("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  // The boundary is random for each answer, so the expected body has to be built from the one
  // announced in the header.
  std::string b = ctype.substr(prefix.size());
  EXPECT_GE(b.size(), 16u);
  std::string want = "--" + b +
                     "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n01\r\n--" +
                     b +
                     "\r\nContent-Range: bytes 7-9/10\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\n789\r\n--" +
                     b + "--\r\n";
  EXPECT_EQ(w.body, want);
  // The length counts delimiters and part headers as well as the file's bytes.
  EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(want.size()));
}

TEST_F(serveContentTest, DirectoryListingRedirectAndNotModified) {
  fs::path d = dir_ / "d";
  fs::create_directories(d / "sub");
  std::ofstream(d / "b.txt") << "b";
  std::ofstream(d / "a b&.png") << "a";
  std::ofstream(d / ".hidden") << "h";
  fs::create_directory_symlink("sub", d / "link");
  // This has to follow the creation of the entries, since adding an entry updates the directory's
  // own modification time.
  setMtime(d, kT, 0);

  auto w = serve(testRequest("GET", "/d/"), d);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.sentHeader("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.sentHeader("Last-Modified"), formatHTTPDate(kT));
  // Names come in byte order, hidden ones included. The space is percent-encoded in the link only,
  // '&' is escaped in the text only, and a link to a directory gets no slash.
  EXPECT_EQ(w.body,
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"a%20b&.png\">a b&amp;.png</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");

  // The target is built from the last element of the requested path, "d", and not from the file
  // system path; the query follows unchanged.
  w = serve(testRequest("GET", "/x/d", {}, "format=zip&y"), d);
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.sentHeader("Location"), "d/?format=zip&y");
  EXPECT_EQ(w.body, "");

  w = serve(testRequest("GET", "/d/", {{"If-Modified-Since", formatHTTPDate(kT)}}), d);
  EXPECT_EQ(w.status(), 304);
  w = serve(testRequest("GET", "/d/", {{"If-Modified-Since", formatHTTPDate(kT - 1)}}), d);
  EXPECT_EQ(w.status(), 200);
  // Directories look at no other condition.
  w = serve(testRequest("GET", "/d/", {{"If-Match", "\"x\""}}), d);
  EXPECT_EQ(w.status(), 200);
}

TEST_F(serveContentTest, IndexFileRules) {
  // What "index.html" is decides between it and the listing.
  struct row {
    std::string what;
    std::function<void(const fs::path&)> make;
    bool served;
  };
  // Links are followed and the result must be a regular file, so a link to a page counts and one
  // to a directory does not. The FIFO has no writer: a blocking open would hang the test here.
  const row rows[] = {
      {"file", [](const fs::path& p) { std::ofstream(p) << "<p>hi</p>"; }, true},
      {"link to a file",
       [](const fs::path& p) {
         std::ofstream(p.parent_path() / "page") << "<p>hi</p>";
         fs::create_symlink("page", p);
       },
       true},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"link to a directory",
       [](const fs::path& p) {
         fs::create_directory(p.parent_path() / "sub");
         fs::create_directory_symlink("sub", p);
       },
       false},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, false},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"absent", [](const fs::path&) {}, false},
  };
  for (const auto& row : rows) {
    fs::path e = dir_ / "e";
    // Each row starts from an empty directory, so nothing made for the row before can decide the
    // outcome.
    fs::remove_all(e);
    fs::create_directories(e);
    row.make(e / "index.html");
    // No Content-Type is set here, because one set beforehand would be kept for the index file and
    // hide the server's own choice.
    responseRecorder w;
    serveOpened(w, testRequest("GET", "/e/"), e);
    EXPECT_EQ(w.status(), 200) << row.what;
    EXPECT_EQ(w.sentHeader("Content-Type"), "text/html; charset=utf-8") << row.what;
    if (row.served) {
      EXPECT_EQ(w.body, "<p>hi</p>") << row.what;
    } else {
      // An unusable index file falls back to the listing, not to an error.
      EXPECT_TRUE(w.body.starts_with("<pre>\n")) << row.what << ": " << w.body;
    }
  }

  std::ofstream(dir_ / "e" / "index.html") << "<p>hi</p>";
  // The redirect depends on the requested path alone and comes before any content is read, so the
  // page is not sent.
  auto w = serve(testRequest("GET", "/e/index.html", {}, "q=1"), dir_ / "e" / "index.html");
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.sentHeader("Location"), "./?q=1");
}

TEST_F(serveContentTest, VanishedPathGetsErrorReply) {
  auto w = serve(testRequest("GET", "/gone.txt"), dir_ / "gone.txt");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  // A regular file used as a directory fails with ENOTDIR, which is neither a missing entry nor a
  // refusal, and so ends as 500.
  w = serve(testRequest("GET", "/a.txt/x"), dir_ / "a.txt" / "x");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body, "500 Internal Server Error\n");
}

}  // namespace
}  // namespace bugdrop::fileserver
