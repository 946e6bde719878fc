/*
 * Runs parseMediaType over a table of header values it must accept and a list it must refuse.
 * Accepted values are compared by type and by the complete parameter map, which shows how quoting,
 * extended forms and numbered sections end up under one plain name. For refusals, two error texts
 * are pinned as well.
 */
#include "platform/mediatype/media_type.h"

#include <gtest/gtest.h>

namespace bugdrop::mediatype {
namespace {

using params = std::map<std::string, std::string>;

TEST(parseMediaType, AcceptedValues) {
  struct testCase {
    std::string_view input;
    std::string type;
    // Compared as a whole map, so a parameter too many fails just like a missing one.
    params want;
  };
  // Sections are joined by number, not arrival: filename*1* comes first in its case, yet the
  // result is "caf\xC3\xA9" followed by ".log". With bad%zz the extended value fails to decode and
  // there is no plain one, so parsing succeeds with no parameters.
  const testCase cases[] = {
      {"text/plain", "text/plain", {}},
      {"  Multipart/Form-Data ; BOUNDARY=abc123", "multipart/form-data", {{"boundary", "abc123"}}},
      {"form-data; name=\"log\"; filename=\"console.log\"",
       "form-data",
       {{"name", "log"}, {"filename", "console.log"}}},
      {"Form-Data; NAME=text", "form-data", {{"name", "text"}}},
      {"form-data; name=\"\"", "form-data", {{"name", ""}}},
      {"form-data; name=\"a;b=c\"", "form-data", {{"name", "a;b=c"}}},
      {"form-data; name=\"say \\\"hi\\\"\"", "form-data", {{"name", "say \"hi\""}}},
      // A backslash before an ordinary character stays: Windows paths arrive so.
      {"form-data; filename=\"C:\\dir\\x.log\"", "form-data", {{"filename", "C:\\dir\\x.log"}}},
      {"form-data; name=x;", "form-data", {{"name", "x"}}},
      {"form-data; name=x; ", "form-data", {{"name", "x"}}},
      {"form-data;name = x", "form-data", {{"name", "x"}}},
      {"form-data; name=x; NAME=\"x\"", "form-data", {{"name", "x"}}},
      {"form-data; filename*=UTF-8''na%C3%AFve.log",
       "form-data",
       {{"filename", "na\xC3\xAFve.log"}}},
      {"form-data; filename*=us-ascii'en'a%20b.txt", "form-data", {{"filename", "a b.txt"}}},
      // The extended form wins over the plain one, in either order.
      {"form-data; filename=\"fallback.log\"; filename*=UTF-8''real.log",
       "form-data",
       {{"filename", "real.log"}}},
      {"form-data; filename*=UTF-8''real.log; filename=\"fallback.log\"",
       "form-data",
       {{"filename", "real.log"}}},
      // An extended value we cannot decode leaves the plain value in place.
      {"form-data; filename=plain.log; filename*=iso-8859-1''x%E9.log",
       "form-data",
       {{"filename", "plain.log"}}},
      {"form-data; filename*=UTF-8''bad%zz", "form-data", {}},
      {"form-data; filename*0=\"con\"; filename*1=\"sole.log\"",
       "form-data",
       {{"filename", "console.log"}}},
      {"form-data; filename*1*=%2Elog; filename*0*=UTF-8''caf%C3%A9",
       "form-data",
       {{"filename", "caf\xC3\xA9.log"}}},
      // A gap ends the sections.
      {"form-data; filename*0=a; filename*2=c", "form-data", {{"filename", "a"}}},
  };
  for (const auto& c : cases) {
    auto got = parseMediaType(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().text;
    EXPECT_EQ(got->type, c.type) << c.input;
    EXPECT_EQ(got->params, c.want) << c.input;
  }
}

// In "name=a b" the value ends at the blank, and the b left over is refused because only ";" may
// follow. Names are lower-cased before the repeat check, so name=a and NAME=b conflict; filename*0
// given twice conflicts the same way.
TEST(parseMediaType, RejectedValues) {
  const std::string_view cases[] = {
      "",
      "   ",
      "; boundary=x",
      "text/",
      "text/plain/extra",
      "text plain",
      "form-data; name",
      "form-data; name=",
      "form-data; =x",
      "form-data; name=\"unterminated",
      "form-data; name=a b",
      "form-data; name=a; NAME=b",
      "form-data; filename*0=a; filename*0=b",
  };
  for (auto input : cases) {
    auto got = parseMediaType(input);
    // Does not stop at a failure, so one run lists every input wrongly accepted.
    EXPECT_FALSE(got) << "accepted: " << input;
  }
  EXPECT_EQ(parseMediaType("").error().text, "media type: empty");
  // The values must differ to get this error; the accepted table holds a repeat with equal values.
  EXPECT_EQ(parseMediaType("form-data; name=a; name=b").error().text,
            "media type: duplicate parameter name");
}

}  // namespace
}  // namespace bugdrop::mediatype
