#include "main/basic_auth.h"

#include <gtest/gtest.h>

#include "testing/response_recorder.h"

namespace bugdrop::start {
namespace {

using fixture::responseRecorder;
using fixture::testRequest;

TEST(parseBasicAuth, Table) {
  struct row {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const row rows[] = {
      {"Basic dXNlcjpwYXNz", {{"user", "pass"}}},  // user:pass
      {"basic dXNlcjpwYXNz", {{"user", "pass"}}},
      {"BASIC dXNlcjpwYXNz", {{"user", "pass"}}},
      {"Basic dXNlcjpwYTpzOg==", {{"user", "pa:s:"}}},  // user:pa:s:
      {"Basic OnB3", {{"", "pw"}}},                     // :pw
      {"Basic dTo=", {{"u", ""}}},                      // u:
      {"Basic dXNlcg==", std::nullopt},                 // no colon
      {"Basic dXNlcjpwYXNz=", std::nullopt},            // bad length
      {"Basic dXNlcjpwYXN", std::nullopt},              // padding missing
      {"Basic dTo", std::nullopt},
      {"Basic dT=6", std::nullopt},           // '=' inside
      {"Basic dXNl*jpwYXNz", std::nullopt},   // outside the alphabet
      {"Basic  dXNlcjpwYXNz", std::nullopt},  // second blank
      {"Basic", std::nullopt},
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = parseBasicAuth(row.header);
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.header;
    if (got) {
      EXPECT_EQ(got->user, row.want->first) << row.header;
      EXPECT_EQ(got->pass, row.want->second) << row.header;
    }
  }
}

TEST(basicAuth, PassesOnlyMatchingCredentials) {
  int calls = 0;
  auto gate = basicAuth(
      [&](http::responseWriter& w, http::request&) {
        ++calls;
        (void)w.write("inside");
      },
      "user", "pa:ss", "Kivo bug reports");

  struct row {
    std::string authorization;  // "" = no header
    bool pass;
  };
  const row rows[] = {
      {"Basic dXNlcjpwYTpzcw==", true},                                   // user:pa:ss
      {"basic dXNlcjpwYTpzcw==", true},   {"Basic dXNlcjpwYTpz", false},  // user:pa:s
      {"Basic dXNlcjI6cGE6c3M=", false},                                  // user2:pa:ss
      {"Basic VXNlcjpwYTpzcw==", false},                                  // User:pa:ss
      {"Bearer dXNlcjpwYTpzcw==", false}, {"", false},
  };
  for (const auto& row : rows) {
    responseRecorder w;
    auto r = row.authorization.empty() ? testRequest("GET", "/api/listing/nowhere")
                                       : testRequest("GET", "/api/listing/nowhere",
                                                     {{"Authorization", row.authorization}});
    int before = calls;
    gate(w, r);
    if (row.pass) {
      EXPECT_EQ(calls, before + 1) << row.authorization;
      EXPECT_EQ(w.body, "inside");
      continue;
    }
    EXPECT_EQ(calls, before) << row.authorization;
    EXPECT_EQ(w.status(), 401) << row.authorization;
    EXPECT_EQ(w.sentHeader("WWW-Authenticate"), "Basic realm=\"Kivo bug reports\"");
    EXPECT_EQ(w.body, "Unauthorised.\n");
    EXPECT_FALSE(w.sent().has("Content-Type")) << "left to the server's labelling";
  }
}

}  // namespace
}  // namespace bugdrop::start
