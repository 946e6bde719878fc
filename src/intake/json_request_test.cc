/*
 * Checks the way of a JSON submission from text to stored report: decoding into views, trimming,
 * building the record with its logs on disk, and reading the request body. Decoder cases go
 * through a helper that holds the document together with its result, record cases mostly through a
 * fixture that owns a temporary report directory. Error texts are compared whole, so a change of
 * wording shows up here. Where a log save is made to fail, the log output is redirected first and
 * restored before the assertions run.
 */
#include "intake/json_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "intake/store.h"
#include "platform/core/logger.h"
#include "testing/small_tmpfs.h"
#include "testing/temp_dir.h"

namespace bugdrop::intake {
namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;
using dataMap = std::map<std::string, std::string>;

// Keeps the document alive next to the views the decoder hands out.
struct decoded {
  std::string doc;
  Result<jsonPayload> body;
};
decoded decode(std::string doc) {
  // The text moves into the struct before decoding, because the views must point into d.doc and
  // not into the parameter; fail("") only fills body until the real result replaces it.
  decoded d{std::move(doc), fail("")};
  d.body = decodeJSONPayload(d.doc);
  return d;
}

TEST(decodeJSONPayload, KeysMatchRegardlessOfCase) {
  auto d = decode(R"({"TEXT":"t","App":"a","VERSION":"1","User_Agent":"ua",
      "LOGS":[{"ID":"x.log","LINES":"l"}],"Data":{"K":"V"},"LaBeLs":["b"]})");
  ASSERT_TRUE(d.body) << d.body.error().text;
  const jsonPayload& b = *d.body;
  EXPECT_EQ(b.Text, "t");
  EXPECT_EQ(b.AppName, "a");
  EXPECT_EQ(b.Version, "1");
  EXPECT_EQ(b.UserAgent, "ua");
  ASSERT_EQ(b.Logs.size(), 1u);
  EXPECT_EQ(b.Logs[0].ID, "x.log");
  EXPECT_EQ(b.Logs[0].Lines, "l");
  EXPECT_EQ(b.Data, (dataMap{{"K", "V"}}));  // data keys themselves are taken as sent
  EXPECT_EQ(b.Labels, strings{"b"});
  // U+017F (long s) folds to "s"; a key with anything more matches nothing.
  auto s = decode("{\"label\xc5\xbf\":[\"x\"],\"xtext\":\"no\",\"text \":\"no\"}");
  ASSERT_TRUE(s.body);
  EXPECT_EQ(s.body->Labels, strings{"x"});
  EXPECT_EQ(s.body->Text, "");
}

TEST(decodeJSONPayload, LaterKeyForTheSameFieldWins) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":"exact","TEXT":"folded"})", "folded"},
      {R"({"TEXT":"folded","text":"exact"})", "exact"},
      {R"({"text":"kept","text":null})", "kept"},
  };
  for (auto [doc, want] : cases) {
    auto d = decode(doc);
    ASSERT_TRUE(d.body) << doc;
    EXPECT_EQ(d.body->Text, want) << doc;
  }
  // An array decodes into the list already there and cuts it to its own length;
  // an object merges into the map already there; null clears either.
  auto d = decode(R"({"labels":["a","b","c"],"labels":[null,"y"],
      "data":{"a":"1","b":"2"},"data":{"b":"3","c":null},
      "logs":[{"id":"x.log","lines":"1"}],"logs":[{"lines":"2"}]})");
  ASSERT_TRUE(d.body) << d.body.error().text;
  // The second array starts again at element 0 of a, b, c: null keeps "a" but still advances, "y"
  // replaces "b", and the end of the array cuts the list to 2.
  EXPECT_EQ(d.body->Labels, (strings{"a", "y"}));
  // Inside "data", null does not drop the key: it stores an empty string, here creating "c".
  EXPECT_EQ(d.body->Data, (dataMap{{"a", "1"}, {"b", "3"}, {"c", ""}}));
  ASSERT_EQ(d.body->Logs.size(), 1u);
  // The second "logs" array reuses entry 0, so the ID from the first array survives where only
  // "lines" is sent again.
  EXPECT_EQ(d.body->Logs[0].ID, "x.log");
  EXPECT_EQ(d.body->Logs[0].Lines, "2");
  auto cleared = decode(R"({"labels":["a"],"labels":null,"data":{"a":"1"},"data":null})");
  ASSERT_TRUE(cleared.body);
  EXPECT_FALSE(cleared.body->Labels);
  EXPECT_TRUE(cleared.body->Data.empty());
}

TEST(decodeJSONPayload, NullAndEmptyValues) {
  for (const char* doc :
       {"null", "{}", R"({"text":null,"labels":null,"data":null,"logs":null})", " null trailing"}) {
    auto d = decode(doc);
    ASSERT_TRUE(d.body) << doc << ": " << d.body.error().text;
    EXPECT_EQ(d.body->Text, "") << doc;
    EXPECT_FALSE(d.body->Labels) << doc;
    EXPECT_TRUE(d.body->Logs.empty()) << doc;
  }
  auto d = decode(R"({"labels":[],"logs":[null,{}],"data":{}})");
  ASSERT_TRUE(d.body);
  // An empty array makes the list present with no elements, while null leaves it absent; the two
  // must stay distinct.
  EXPECT_EQ(d.body->Labels, strings{});
  // A null element counts as an entry with empty ID and Lines, just as {} does, so later logs keep
  // their position.
  EXPECT_EQ(d.body->Logs.size(), 2u);
}

TEST(decodeJSONPayload, OnlyTheFirstValueIsRead) {
  auto d = decode(R"({"text":"first"} {"text":"second"} not json at all {)");
  ASSERT_TRUE(d.body) << d.body.error().text;
  EXPECT_EQ(d.body->Text, "first");
}

TEST(decodeJSONPayload, UnknownKeysAreSkippedWhateverTheirValue) {
  // The decoder skips by depth: "more" goes to 3 at its inner object and back to 0 at its last
  // bracket. Known names inside a skipped value, such as "logs":5, are therefore neither stored
  // nor refused as a wrong type.
  auto d = decode(R"({"extra":{"text":"no","logs":5},"more":[[{"labels":1}]],"n":1.5e9,
      "text":"yes","logs":[{"id":"a.log","other":{"x":[1]},"lines":"l"}]})");
  ASSERT_TRUE(d.body) << d.body.error().text;
  EXPECT_EQ(d.body->Text, "yes");
  ASSERT_EQ(d.body->Logs.size(), 1u);
  EXPECT_EQ(d.body->Logs[0].Lines, "l");
}

TEST(decodeJSONPayload, WrongTypesRefuseTheBodyNamingPlaceAndKinds) {
  // Messages use our key names, so "APP" is reported as "app". Positions count from 0 and include
  // empty entries: in [{},{"lines":[]}] the fault lies in "logs"[1]. For "data" the client's key
  // is left out of the text.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"text":5})", R"("text" must be a string, not a number)"},
      {R"({"APP":true})", R"("app" must be a string, not a boolean)"},
      {R"({"version":{}})", R"("version" must be a string, not an object)"},
      {R"({"user_agent":[]})", R"("user_agent" must be a string, not an array)"},
      {R"({"labels":{}})", R"("labels" must be an array of strings, not an object)"},
      {R"({"labels":"a"})", R"("labels" must be an array of strings, not a string)"},
      {R"({"labels":["a",1]})", R"("labels"[1] must be a string, not a number)"},
      {R"({"data":[]})", R"("data" must be an object of strings, not an array)"},
      {R"({"data":{"a":1}})", R"(each value in "data" must be a string, not a number)"},
      {R"({"logs":{}})", R"("logs" must be an array of objects, not an object)"},
      {R"({"logs":[{},"x"]})", R"("logs"[1] must be an object, not a string)"},
      {R"({"logs":[{"id":1}]})", R"("id" in "logs"[0] must be a string, not a number)"},
      {R"({"logs":[{},{"lines":[]}]})", R"("lines" in "logs"[1] must be a string, not an array)"},
      {"5", "the body must be an object, not a number"},
      {R"("text")", "the body must be an object, not a string"},
      {"[]", "the body must be an object, not an array"},
      // The first wrong type is the one reported.
      {R"({"text":1,"app":false})", R"("text" must be a string, not a number)"},
  };
  for (const auto& [doc, want] : cases) {
    auto d = decode(doc);
    ASSERT_FALSE(d.body) << doc;
    EXPECT_EQ(d.body.error().text, "json: " + want) << doc;
  }
}

TEST(decodeJSONPayload, SyntaxErrorsWinOverTypeErrorsAndEndOfInputIsNamed) {
  // In the last two cases the number for "text" is already a type error, yet the reader goes on
  // and its own error is returned first. Offsets count from 0, which puts the '}' of {"text":1,}
  // at 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"text":1,)", "unexpected EOF"},
      {R"({"text":1,})",
       "invalid character '}' looking for beginning of object key string at offset 10"},
  };
  for (auto [doc, want] : cases) {
    auto d = decode(doc);
    ASSERT_FALSE(d.body) << doc;
    EXPECT_EQ(d.body.error().text, want) << doc;
  }
}

TEST(trimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // U+200B differs from U+200A, the end of the accepted range, only in its last byte. Its literal
  // is split before "a" because a hex escape would otherwise take that letter as another digit.
  const std::pair<const char*, const char*> cases[] = {
      {"  a b \t\n", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\x8a\xc2\x85", "x"},
      {"\v\f\r", ""},
      {"\xe2\x80\x8b"
       "a",
       "\xe2\x80\x8b"
       "a"},                               // U+200B is not white space
      {"\xef\xbb\xbfz", "\xef\xbb\xbfz"},  // nor is U+FEFF
  };
  for (auto [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

class parseJSONBodyTest : public testing::Test {
 protected:
  // Takes doc by value because parseJSONBody needs a string it may rewrite; the texts are copied
  // into the record, so doc may go away on return.
  Result<payload> parse(std::string doc) { return parseJSONBody(doc, dir_); }
  // Must stay declared before dir_, which is initialized from it.
  fixture::tempDir tmp_{"json_request_test"};
  std::string dir_ = tmp_.path();
};

TEST_F(parseJSONBodyTest, BuildsTheRecord) {
  auto p = parse(R"({"text":" \u00a0It broke\n\n","app":" kivo ","version":"2.0",
      "user_agent":"Mozilla","data":{"Version":"old","User-Agent":"old","device":"x"},
      "labels":["bug"]})");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->UserText, "It broke");
  // Only the text is trimmed; the app name is kept as sent, spaces included.
  EXPECT_EQ(p->AppName, " kivo ");
  // The top-level "version" and "user_agent" are written after "data" is taken over, so they
  // replace client entries of the same name.
  EXPECT_EQ(p->Data, (dataMap{{"Version", "2.0"}, {"User-Agent", "Mozilla"}, {"device", "x"}}));
  EXPECT_EQ(p->Labels, strings{"bug"});
  EXPECT_FALSE(p->Logs);
  EXPECT_FALSE(p->LogErrors);
  EXPECT_FALSE(p->Files);
  EXPECT_FALSE(p->FileErrors);
  EXPECT_EQ(p->ID, "");

  auto empty = parse("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Data.empty());
  EXPECT_FALSE(empty->Labels);

  auto keep = parse(R"({"data":{"Version":"client"},"version":""})");
  ASSERT_TRUE(keep);
  // An empty "version" writes nothing, which lets the client's own entry stand.
  EXPECT_EQ(keep->Data, (dataMap{{"Version", "client"}}));
}

// The legacy form needs both an empty app name and a user agent of exactly "Android". A lower-case
// "android" or an app of one space takes the ordinary path, which stores "User-Agent" in Data.
TEST_F(parseJSONBodyTest, LegacyAndroidForm) {
  struct testCase {
    const char* doc;
    const char* app;
    dataMap data;
  };
  // In the first case blank lines are dropped and each remaining line splits at its first colon:
  // "a : b : c" gives "a" with "b : c". "foo" has no colon, so its empty value replaces "client",
  // while "x" from "data" stays.
  const testCase cases[] = {
      {R"({"app":"","user_agent":"Android","data":{"foo":"client","x":"y"},
          "version":"Version: 1.2\n\n   \n a : b : c \nfoo\r\nbar:"})",
       "kivo-android",
       {{"Version", "1.2"}, {"a", "b : c"}, {"foo", ""}, {"bar", ""}, {"x", "y"}}},
      {R"({"user_agent":"android","version":"v: 1"})",
       "",
       {{"User-Agent", "android"}, {"Version", "v: 1"}}},
      {R"({"app":"kivo","user_agent":"Android","version":"v: 1"})",
       "kivo",
       {{"User-Agent", "Android"}, {"Version", "v: 1"}}},
      {R"({"app":" ","user_agent":"Android"})", " ", {{"User-Agent", "Android"}}},
      {R"({"user_agent":"Android"})", "kivo-android", {}},
  };
  for (const auto& c : cases) {
    auto p = parse(c.doc);
    ASSERT_TRUE(p) << c.doc << ": " << p.error().text;
    EXPECT_EQ(p->AppName, c.app) << c.doc;
    EXPECT_EQ(p->Data, c.data) << c.doc;
  }
}

TEST_F(parseJSONBodyTest, LogsAreStoredInOrderAndFailuresCounted) {
  // A directory in the way makes that one log fail to open.
  fs::create_directory(dir_ + "/bad.log.gz");
  int devnull = ::open("/dev/null", O_WRONLY);
  // parseJSONBody prints each failed save, so the output goes to /dev/null meanwhile; the previous
  // descriptor is kept to be put back before this one is closed.
  int old = log::setOutputFd(devnull);
  auto p = parse(R"({"logs":[
      {"id":"console.log","lines":"one\n"},
      {"id":"bad.log","lines":"x"},
      {"id":"../x.log","lines":"three"},
      {"id":"console.log.gz","lines":"four"},
      {"id":"details.log","lines":"five"},
      {"lines":"six"}]})");
  log::setOutputFd(old);
  ::close(devnull);
  ASSERT_TRUE(p) << p.error().text;
  // Five of six logs are listed, in request order. The generated names carry the log's position
  // counted from 0, and the failed log still uses up position 1, so "../x.log" becomes logs-0002.
  // Both console entries yield the same stored name, which is listed twice.
  EXPECT_EQ(p->Logs, (strings{"console.log.gz", "logs-0002.log.gz", "console.log.gz",
                              "logs-0004.log.gz", "logs-0005.log.gz"}));
  EXPECT_EQ(p->LogErrors,
            strings{"Error saving log bad.log: open " + dir_ + "/bad.log.gz: is a directory"});
  EXPECT_TRUE(fs::exists(dir_ + "/logs-0002.log.gz"));
  EXPECT_FALSE(fs::exists(dir_ + "/details.log.gz"));
}

}  // namespace
}  // namespace bugdrop::intake

namespace bugdrop::intake {
namespace {

// Hands out its text a few bytes per read, then ends or fails.
struct tricklingReader final : io::reader {
  // A view, so the string behind it must outlive the reader.
  std::string_view text;
  bool fail_at_end = false;
  Result<std::size_t> read(std::span<char> buffer) override {
    if (text.empty()) {
      if (fail_at_end) return fail("unexpected EOF");
      return 0;
    }
    // At most 7 bytes per call force many short reads; a result of 0 is kept for the end of the
    // text, which readBody takes as the end of the body.
    std::size_t n = std::min({buffer.size(), text.size(), std::size_t{7}});
    std::copy_n(text.data(), n, buffer.data());
    text.remove_prefix(n);
    return n;
  }
};

TEST(parseJSONBodyFullDisk, ALogThatCannotBeWrittenAtItsCloseIsListedAsFailed) {
  fixture::smallTmpfs disk;
  // The case needs a small file system of its own to fill, so it is skipped where that cannot be
  // mounted.
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  initNamePatterns();
  // Creating the file takes no data block; the gzip writer holds what it compresses
  // until its close, so that is the first write, and it meets a full disk.
  disk.fill();
  int devnull = ::open("/dev/null", O_WRONLY);
  int old = log::setOutputFd(devnull);
  std::string doc = R"({"logs":[{"id":"console.log","lines":"one\ntwo\n"}]})";
  auto p = parseJSONBody(doc, disk.path());
  log::setOutputFd(old);
  ::close(devnull);
  ASSERT_TRUE(p) << p.error().text;
  // A name is appended only once saveLogPart has succeeded, so an error at the close must reach
  // its result; parsing as a whole still succeeds.
  EXPECT_FALSE(p->Logs) << "nothing may be listed as stored";
  EXPECT_EQ(p->LogErrors, strings{"Error saving log console.log: write " + disk.path() +
                                  "/console.log.gz: no space left on device"});
}

TEST_F(parseJSONBodyTest, RequestBodyIsReadWhateverItsDeclaredLength) {
  std::string doc = R"({"text":")" + std::string(200000, 'x') + R"(","labels":["end"]})";
  // With no declared length the buffer grows from 65536 over 131072 to 262144 bytes to hold the
  // 200028 sent. A declared 5 is only a first size and cuts nothing off, and the exact length
  // leaves room to see the end without growing.
  for (std::optional<int64_t> declared :
       {std::optional<int64_t>{}, std::optional<int64_t>{5}, std::optional<int64_t>(doc.size())}) {
    tricklingReader body;
    body.text = doc;
    http::request r;
    r.Body = &body;
    r.ContentLength = declared;
    auto p = parseJSONRequest(r, dir_);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->UserText.size(), 200000u);
    EXPECT_EQ(p->Labels, strings{"end"});
  }
  tricklingReader broken;
  broken.text = R"({"text":"cut)";
  // The read error comes after the partial text was delivered; parseJSONRequest returns it without
  // decoding what had arrived.
  broken.fail_at_end = true;
  http::request r;
  r.Body = &broken;
  auto p = parseJSONRequest(r, dir_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, "unexpected EOF");
}

}  // namespace
}  // namespace bugdrop::intake
