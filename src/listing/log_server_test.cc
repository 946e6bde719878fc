/*
 * Checks how listing requests are turned into paths inside the store and what is answered for
 * them. Tables cover the helper functions, and a direct call covers the prefix wrapper. The
 * fixture's tests then serve a real directory tree made under the system's temporary directory.
 * While they run, the log goes into a pipe, which logged() can read back once at the end of a
 * test.
 */
#include "listing/log_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "listing/serve_file.h"
#include "platform/core/logger.h"
#include "testing/response_recorder.h"

namespace bugdrop::listing {
namespace {

namespace fs = std::filesystem;
using fixture::responseRecorder;
using fixture::testRequest;

TEST(containsDotDot, Table) {
  // Only a whole element counts: "/a..b" and "/..." contain two dots but no such element, and
  // "/..a\b.." splits into "..a" and "b..". In "/a/..\" the element sits between two different
  // separators, so both must split.
  const std::pair<std::string, bool> rows[] = {
      {"", false},    {"/a/b", false},  {"/a..b", false},     {"/...", false},
      {"/..", true},  {"..", true},     {"/a/../b", true},    {"/a\\..\\b", true},
      {"\\..", true}, {"/a\\..", true}, {"/..a\\b..", false}, {"/a/..\\", true},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(containsDotDot(in), want) << in;
  EXPECT_TRUE(isPathSeparator('/'));
  EXPECT_TRUE(isPathSeparator('\\'));
  EXPECT_FALSE(isPathSeparator('.'));
}

TEST(acceptsGzip, Table) {
  struct row {
    // Each string becomes a header line of its own, so a row with two strings is a request that
    // repeats Accept-Encoding.
    std::vector<std::string> lines;
    bool want;
  };
  // The coding must appear as exactly "gzip", set off by commas or white space. Any parameter
  // rules it out, even "q=0.5", as do other letter case and the "*" wildcard; a refusal here means
  // the client is not taken to accept gzip.
  const row rows[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"gzip, deflate"}, true},
      {{"deflate,gzip"}, true},
      {{"br\t \ngzip"}, true},
      {{"deflate", "gzip"}, true},
      {{"gzip;q=0.5"}, false},
      {{"gzip;q=0"}, false},
      {{"GZIP"}, false},
      {{"x-gzip"}, false},
      {{"*"}, false},
      {{""}, false},
  };
  for (const auto& row : rows) {
    http::request r;
    std::string label;
    for (const auto& l : row.lines) {
      r.Header.add("Accept-Encoding", l);
      label += "[" + l + "]";
    }
    EXPECT_EQ(acceptsGzip(r), row.want) << label;
  }
}

TEST(extensionToMimeType, Table) {
  // The match is on the last extension and minds letter case: "a.JPG" and "a.png.gz" both fall
  // back to the general type, as does "jpg" without a dot.
  const std::pair<std::string, std::string> rows[] = {
      {"/b/a.txt", "text/plain; charset=utf-8"},
      {"/b/a.png", "image/png"},
      {"/b/a.jpg", "image/jpeg"},
      {"/b/a.json", "application/json"},
      {"/b/a.jpeg", "application/octet-stream"},
      {"/b/a.JPG", "application/octet-stream"},
      {"/b/jpg", "application/octet-stream"},
      {"/b/a.png.gz", "application/octet-stream"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(extensionToMimeType(in), want) << in;
}

TEST(toHTTPError, MapsTheSystemCauseOnly) {
  struct Row {
    Error error;
    std::string text;
    // The status follows the errno and not the wording. ENOTDIR, a path that goes on below a plain
    // file, is deliberately expected as 500 and not as 404.
    int status;
  } rows[] = {
      {osError("stat", "bugs/x", ENOENT), "404 page not found", 404},
      {osError("open", "bugs/x", EACCES), "403 Forbidden", 403},
      {osError("open", "bugs/x", EPERM), "403 Forbidden", 403},
      {osError("stat", "bugs/x/y", ENOTDIR), "500 Internal Server Error", 500},
      {osError("read", "bugs/x", EIO), "500 Internal Server Error", 500},
      // A gzip header that does not parse has no system cause, whatever its text says.
      {Error{"no such file or directory", {}}, "500 Internal Server Error", 500},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(toHTTPError(row.error), std::make_pair(row.text, row.status)) << row.error.text;
  }
}

TEST(stripPrefix, CutsBothFormsOrAnswers404) {
  std::string seen_path, seen_raw;
  int calls = 0;
  auto h = stripPrefix("/api/listing/", [&](http::responseWriter&, http::request& r) {
    ++calls;
    seen_path = r.Path;
    seen_raw = r.RawPath;
    // Changing the path inside the handler shows that the wrapper restores its saved copy; putting
    // the prefix back in front of the changed path would leave an extra slash.
    r.Path.insert(0, "/");  // as logServer roots it
  });

  auto r = testRequest("GET", "/api/listing/a b/c%2Fd");
  // The decoded name holds a literal "%2F", whose escaped form is "%252F". Both forms lose the
  // same 13 characters of prefix.
  r.RawPath = "/api/listing/a%20b/c%252Fd";
  responseRecorder w;
  h(w, r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen_path, "a b/c%2Fd");
  EXPECT_EQ(seen_raw, "a%20b/c%252Fd");
  EXPECT_EQ(r.Path, "/api/listing/a b/c%2Fd") << "the caller's request stays as it was";
  EXPECT_EQ(r.RawPath, "/api/listing/a%20b/c%252Fd");

  // The prefix itself written with an escape: the decoded form matches, the escaped
  // one does not.
  r = testRequest("GET", "/api/listing/x");
  r.RawPath = "/api/listing%2Fx";
  responseRecorder w2;
  h(w2, r);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w2.status(), 404);
  EXPECT_EQ(w2.body, "404 page not found\n");

  responseRecorder w3;
  // Shorter than the prefix, so it has to be refused before anything is cut off.
  auto other = testRequest("GET", "/api/listin");
  h(w3, other);
  EXPECT_EQ(w3.status(), 404);
}

class logServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's tree;
    // remove_all clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("logserver_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "2024-03-05" / "142301-AAAAAAAA");
    std::ofstream(root_ / "2024-03-05" / "142301-AAAAAAAA" / "a..b.txt") << "dots";
    std::ofstream(root_ / "2024-03-05" / "142301-AAAAAAAA" / "shot.JPG") << "jpg";
    // Named like a gzip file but holding plain text, so that reading its gzip header fails.
    std::ofstream(root_ / "notgzip.log.gz") << "plain text";
    log_pipe_ok_ = ::pipe(log_pipe_) == 0;
    // Nothing reads the pipe until logged() is called, so a test has to log less than the pipe can
    // hold or the write would block.
    if (log_pipe_ok_) old_fd_ = log::setOutputFd(log_pipe_[1]);
  }
  void TearDown() override {
    if (log_pipe_ok_) {
      log::setOutputFd(old_fd_);
      ::close(log_pipe_[0]);
      ::close(log_pipe_[1]);
    }
    fs::remove_all(root_);
  }
  // Ends the capture, so call it after the last request and only once per test. The write end is
  // closed first, since the read loop stops only when no writer is left.
  std::string logged() {
    std::string out;
    char buf[4096];
    ::close(log_pipe_[1]);
    log_pipe_[1] = -1;
    for (ssize_t n; (n = ::read(log_pipe_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    log::setOutputFd(old_fd_);
    // Tells TearDown that the log is already restored and the pipe closed.
    log_pipe_ok_ = false;
    ::close(log_pipe_[0]);
    return out;
  }
  responseRecorder get(std::string path,
                       std::initializer_list<std::pair<std::string, std::string>> h = {}) {
    responseRecorder w;
    auto r = testRequest("GET", std::move(path), h);
    logServer{root_.string()}.ServeHTTP(w, r);
    return w;
  }

  fs::path root_;
  int log_pipe_[2] = {-1, -1};
  bool log_pipe_ok_ = false;
  int old_fd_ = -1;
};

TEST_F(logServerTest, PathRules) {
  struct row {
    std::string path;
    int status;
    std::string body;  // "" = don't care
    bool csp;
  };
  // Leading ".." elements stop at the root, so "/../../2024-03-05" stays in the store, while one
  // beside a backslash survives cleaning and gets 400. The NUL row passes its length, 15, because
  // a plain literal would end at the NUL after 13 characters. The policy header is expected even
  // on the 500 for the bad gzip file, but not when the path is refused or cannot be opened.
  const row rows[] = {
      {"2024-03-05/142301-AAAAAAAA/a..b.txt", 200, "dots", true},
      {"/2024-03-05/../2024-03-05/142301-AAAAAAAA/a..b.txt", 200, "dots", true},
      {"/../../2024-03-05/142301-AAAAAAAA/a..b.txt", 200, "dots", true},
      {"/2024-03-05\\..\\x", 400, "invalid URL path\n", false},
      {std::string("/2024-03-05/a\0b", 15), 400, "invalid URL path\n", false},
      {"/missing", 404, "404 page not found\n", false},
      {"/2024-03-05/142301-AAAAAAAA/a..b.txt/x", 500, "500 Internal Server Error\n", false},
      {"/notgzip.log.gz", 500, "500 Internal Server Error\n", true},
      {"/2024-03-05", 301, "", true},
      // Found but not openable: refused as what it is.
      {"/socket", 500, "500 Internal Server Error\n", false},
  };
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (root_ / "socket").string();
  // Strictly less, to leave room for the closing NUL: copy() writes none, and the zeroed addr
  // supplies it.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  // Binding creates the file that the "/socket" row asks for; TearDown removes it with the tree.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  for (const auto& row : rows) {
    auto w = get(row.path);
    EXPECT_EQ(w.status(), row.status) << row.path;
    if (!row.body.empty()) {
      EXPECT_EQ(w.body, row.body) << row.path;
    }
    EXPECT_EQ(w.sent().has("Content-Security-Policy"), row.csp) << row.path;
    if (row.csp) {
      EXPECT_EQ(w.sentHeader("Content-Security-Policy"), "default-src 'none'") << row.path;
    }
  }
  auto w = get("/2024-03-05/142301-AAAAAAAA/shot.JPG");
  EXPECT_EQ(w.sentHeader("Content-Type"), "application/octet-stream");

  ::close(sock);

  std::string log_text = logged();
  // Only the first row can produce this line, and it was asked for without a leading slash, so
  // this also checks that the path is rooted before it is logged.
  EXPECT_NE(log_text.find(" Serving /2024-03-05/142301-AAAAAAAA/a..b.txt\n"), std::string::npos)
      << log_text;
  // The refused path is logged as it was sent, before cleaning.
  EXPECT_NE(log_text.find(" Serving /2024-03-05\\..\\x\n"), std::string::npos) << log_text;
}

TEST_F(logServerTest, RelativeRootIsTheStartingDirectorys) {
  auto start = fs::current_path();
  fs::current_path(root_);
  // Built while root_ is the working directory. Resolving the root at request time instead would
  // look for "/2024-03-05" after the change to "/".
  const logServer server("2024-03-05");
  fs::current_path("/");
  responseRecorder w;
  auto r = testRequest("GET", "/142301-AAAAAAAA/a..b.txt");
  server.ServeHTTP(w, r);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(start);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "dots");
}

TEST_F(logServerTest, StoredGzipSendsExactlyTheAnnouncedBytes) {
  // The file grew after its size was looked up, as a log being written does.
  std::string stored(300 * 1024, 'x');
  // Steps of 7 modulo 256 run through all byte values before repeating, so a lost or doubled byte
  // shows up in the comparison. The data is not real gzip, and serveGzip must pass it through
  // unchanged.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<char>(i * 7);
  std::ofstream(root_ / "growing.log.gz", std::ios::binary) << stored;
  // Both sizes are below the file's 300 KiB: one is a few bytes, the other large but still 10 KiB
  // short.
  for (int64_t announced : {int64_t{10}, int64_t{290 * 1024}}) {
    responseRecorder w;
    auto r = testRequest("GET", "/growing.log.gz", {{"Accept-Encoding", "gzip"}});
    // Opened afresh for each size, so that reading starts at the beginning, and passed straight to
    // serveGzip so that the test can choose the announced size.
    auto f = fileserver::openPath((root_ / "growing.log.gz").string());
    ASSERT_TRUE(f) << f.error().text;
    serveGzip(w, r, *f, announced);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(announced));
    // Bytes beyond Content-Length would be taken for the start of the next answer on a kept-alive
    // connection.
    EXPECT_EQ(w.body, stored.substr(0, announced)) << announced;
  }
}

}  // namespace
}  // namespace bugdrop::listing
