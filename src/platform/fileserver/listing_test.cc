/*
 * Checks the two spellings of an entry name in a listing line: each row's name goes through the
 * link escaper and the HTML escaper, and both results must match.
 */
#include "platform/fileserver/listing.h"

#include <gtest/gtest.h>

namespace bugdrop::fileserver {
namespace {

using http::htmlEscape;

TEST(listingEscape, HrefAndShownName) {
  struct row {
    std::string name, href, shown;
  };
  // Bytes 0x7f, 0xff and 0x01 are percent-escaped in the link but reach the shown text unchanged.
  const row rows[] = {
      {"details.log.gz", "details.log.gz", "details.log.gz"},
      {"2024-03-05/", "2024-03-05/", "2024-03-05/"},
      {"a b?#%\".txt", "a%20b%3F%23%25%22.txt", "a b?#%&#34;.txt"},
      {"<i>&'x'", "%3Ci%3E&%27x%27", "&lt;i&gt;&amp;&#39;x&#39;"},
      {"$&+,;=@~-_.", "$&+,;=@~-_.", "$&amp;+,;=@~-_."},
      {"a:b", "./a:b", "a:b"},
      {"a:b/", "./a:b/", "a:b/"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf\xc3\xa9"},
      {"x\x7f\xff\x01", "x%7F%FF%01", "x\x7f\xff\x01"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(listingHref(row.name), row.href) << row.name;
    EXPECT_EQ(htmlEscape(row.name), row.shown) << row.name;
  }
}

}  // namespace
}  // namespace bugdrop::fileserver
