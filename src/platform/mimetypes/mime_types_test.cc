/*
 * Tests the parser on a small made-up table and the lookup against the fixed entries and the real
 * host file. The last two lookups therefore depend on the machine the tests run on.
 */
#include "platform/mimetypes/mime_types.h"

#include <gtest/gtest.h>

namespace bugdrop::mimetypes {
namespace {

TEST(parseMimeTypes, ReadsTypesSkipsCommentsAndKeepsFirstEntry) {
  auto table = parseMimeTypes(
      "# comment line\n"
      "text/plain\t\ttxt TEXT  # trailing comment\n"
      "application/x-first  dup\n"
      "application/x-second dup\n"
      "notatype abc\n"
      "application/x-none\n"
      "image/x-crlf\tcrl\r\n");
  EXPECT_EQ(table[".txt"], "text/plain");
  EXPECT_EQ(table[".text"], "text/plain") << "extensions are stored lower-case";
  EXPECT_EQ(table[".dup"], "application/x-first");
  EXPECT_EQ(table[".crl"], "image/x-crlf");
  // contains() rather than [], which would insert the missing key.
  EXPECT_FALSE(table.contains(".abc")) << "a first word without a slash is no type";
  // This key would exist if the trailing comment on the text/plain line were read as extensions.
  EXPECT_FALSE(table.contains(".comment"));
}

TEST(typeByExtension, FixedEntriesThenHostDatabase) {
  struct {
    const char* ext;
    const char* want;
  } cases[] = {
      {".jpg", "image/jpeg"},
      {".PNG", "image/png"},
      {".json", "application/json"},
      {".no-such-extension", ""},
      {"", ""},
  };
  // The empty extension finds nothing because each key in the table starts with a dot.
  for (const auto& c : cases) EXPECT_EQ(typeByExtension(c.ext), c.want) << c.ext;
  // These come from the host's database (media-types), which the build machines have.
  EXPECT_EQ(typeByExtension(".txt"), "text/plain");
  EXPECT_EQ(typeByExtension(".gz"), "application/gzip");
}

}  // namespace
}  // namespace bugdrop::mimetypes
