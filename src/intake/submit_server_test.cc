/*
 * Drives the submission handler in-process against a temporary store and checks the answer along
 * with how the request body was consumed. The fixture's serve() builds a server and a recorder,
 * passes a bodyProbe as the request body and returns what both saw. The probe watches the
 * recorder's flushed flag, which is how a test tells reads made before the answer went out from
 * later ones. No destinations, index, metrics or limits are set, so a stored report goes no
 * further than the disk.
 */
#include "intake/submit_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "intake/store.h"
#include "platform/core/logger.h"
#include "testing/response_recorder.h"
#include "testing/temp_dir.h"

namespace bugdrop::intake {
namespace {

namespace fs = std::filesystem;

// A body that counts what is left and notes whether the answer had gone out (been
// flushed) by the time the handler first read past what it needed.
struct bodyProbe final : io::reader {
  std::string_view rest;
  // Must be set before the first read, which dereferences it unchecked.
  const bool* flushed = nullptr;
  bool read_after_flush = false;
  bool read_before_flush = false;
  // The flag is looked up on every call, so a flush between two reads leaves both booleans true.
  // An exhausted body yields 0, which trackedBody takes as the end.
  Result<std::size_t> read(std::span<char> buffer) override {
    (*flushed ? read_after_flush : read_before_flush) = true;
    std::size_t n = std::min(buffer.size(), rest.size());
    std::copy_n(rest.data(), n, buffer.data());
    rest.remove_prefix(n);
    return n;
  }
};

class submitServerTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ + "/bugs");
    initNamePatterns();
    devnull_ = ::open("/dev/null", O_WRONLY);
    old_log_ = log::setOutputFd(devnull_);
  }
  void TearDown() override {
    // The log gets its old descriptor back before the one it was using is closed.
    log::setOutputFd(old_log_);
    ::close(devnull_);
  }

  struct outcome {
    int status;
    std::string body;
    // Once serve() returns, only the booleans and the size of rest are meaningful: rest views
    // serve()'s own body string and flushed points into its recorder.
    bodyProbe probe;
    http::headers headers;
  };
  // length sets both ContentLength and the header, and nullopt leaves both out. It need not match
  // the size of body, which lets a test declare a huge upload without building one.
  outcome serve(std::string method, std::string body, std::optional<int64_t> length,
                std::string content_type = "application/json") {
    submitServer s;
    s.apiPrefix = "http://x/api";
    s.storeRoot = dir_ + "/bugs";
    fixture::responseRecorder w;
    outcome o{};
    o.probe.rest = body;
    o.probe.flushed = &w.flushed;
    http::request r;
    r.Method = std::move(method);
    r.ContentLength = length;
    if (length) r.Header.add("Content-Length", std::to_string(*length));
    if (!content_type.empty()) r.Header.add("Content-Type", content_type);
    r.Body = &o.probe;
    s.ServeHTTP(w, r);
    EXPECT_EQ(r.Body, &o.probe) << "the request's body must be restored";
    o.status = w.status();
    o.body = w.body;
    o.headers = w.sent();
    return o;
  }

  fixture::tempDir tmp_{"submit_server_test"};
  std::string dir_ = tmp_.path();
  int devnull_ = -1;
  int old_log_ = -1;
};

TEST_F(submitServerTest, EveryWayOutReadsTheWholeBody) {
  const std::string big(200000, ' ');
  struct testCase {
    const char* name;
    std::string method;
    std::string body;
    std::optional<int64_t> length;
    std::string content_type;
    int status;
  };
  // 57671681 is one byte over the limit of 55 * 1024 * 1024. The padding exceeds the drain's 64
  // KiB block: for the 405, 200000 bytes take three full reads, one of 3392 and a last one that
  // yields 0.
  const testCase cases[] = {
      {"405", "PUT", big, int64_t(big.size()), "application/json", 405},
      {"options", "OPTIONS", big, int64_t(big.size()), "", 200},
      {"413", "POST", big, 57671681, "application/json", 413},
      {"json refused", "POST", "[1 2]" + big, int64_t(big.size() + 5), "application/json", 400},
      {"multipart refused", "POST", big, int64_t(big.size()), "multipart/form-data", 400},
      {"stored", "POST", "{}" + big, int64_t(big.size() + 2), "", 200},
  };
  for (const auto& c : cases) {
    outcome o = serve(c.method, c.body, c.length, c.content_type);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_TRUE(o.probe.rest.empty()) << c.name << ": " << o.probe.rest.size() << " bytes left";
  }
  // A refusal that needed no body goes out before the body is read.
  outcome refused = serve("POST", big, 57671681);
  EXPECT_EQ(refused.body, "Content too large (max 57671680)\n");
  EXPECT_TRUE(refused.probe.read_after_flush);
  // The 413 is decided from the headers alone, and the drain flushes before its first read because
  // the declared length is above zero.
  EXPECT_FALSE(refused.probe.read_before_flush);
}

TEST_F(submitServerTest, AnswersAndHeaders) {
  outcome put = serve("PUT", "", std::nullopt);
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "{}");
  // The method check comes before setCORSHeaders, so a 405 carries none of these headers.
  EXPECT_FALSE(put.headers.has("Access-Control-Allow-Origin"));

  outcome options = serve("OPTIONS", "", std::nullopt);
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "{}");
  EXPECT_EQ(options.headers.value("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_FALSE(options.headers.has("Content-Type"));

  outcome ok = serve("POST", R"({"text":"hi"})", 13);
  EXPECT_EQ(ok.status, 200);
  // Without destinations the report URL is empty and left out; the newline sets this answer apart
  // from the bare "{}" of respond().
  EXPECT_EQ(ok.body, "{}\n");
  EXPECT_EQ(ok.headers.value("Content-Type"), "application/json");
  EXPECT_EQ(ok.headers.value("Access-Control-Allow-Origin"), "*");

  // Chunked: no declared length, though the header names one.
  submitServer s;
  fixture::responseRecorder w;
  bodyProbe probe;
  bool flushed = false;
  probe.flushed = &flushed;
  http::request r;
  r.Method = "POST";
  r.Header.add("Content-Length", "2");
  r.Header.add("Transfer-Encoding", "chunked");
  r.Body = &probe;
  // ContentLength is unset, so the length is parsed as empty and refused. storeRoot keeps its
  // default here: the report directory is made under "bugs" in the working directory and removed
  // again on refusal.
  s.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body, "Bad content-length\n");
}

}  // namespace
}  // namespace bugdrop::intake
