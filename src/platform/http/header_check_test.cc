/*
 * Feeds raw request headers to checkHeader and compares the refusal, the two flags and the
 * rewritten header. A row whose header must lose a field spells out the full text left for the
 * parser, while an empty text means the received header is used as it is.
 */
#include "platform/http/header_check.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop::http {
namespace {

TEST(checkHeader, Table) {
  struct row {
    std::string name, head;
    int refuse;
    bool close_after, bad_host;
    std::string rewritten;  // "" when parsed as received
  };
  // Neither prefix ends the header: each row adds its own fields and the blank line.
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  // clang-format off
  const row rows[] = {
      {"plain", get + "\r\n", 0, false, false, ""},
      {"length", post + "Content-Length: 5\r\n\r\n", 0, false, false, ""},
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", 0, false, false, ""},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", 501, false, false, ""},
      {"two codings", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       501, false, false, ""},
      {"folded coding", post + "Transfer-Encoding: chunked\r\n , identity\r\n\r\n", 400, false, false, ""},
      {"folded length", post + "Content-Length:\r\n 37\r\n\r\n", 400, false, false, ""},
      {"folded with a tab", get + "X-A: 1\r\n\tmore\r\n\r\n", 400, false, false, ""},
      {"chunked and a length", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       0, true, false, post + "Transfer-Encoding: chunked\r\n\r\n"},
      {"empty length", post + "Content-Length: \r\n\r\n", 0, true, false, post + "\r\n"},
      {"HTTP/1.0 with a coding", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       0, true, false, ""},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0, false, false, ""},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", 0, false, true, ""},
      {"two Hosts", get + "host: y\r\n\r\n", 0, false, true, ""},
  };
  // clang-format on
  for (const auto& row : rows) {
    headerCheck c = checkHeader(row.head);
    EXPECT_EQ(c.refuse_status, row.refuse) << row.name;
    // A refusal returns early, so the other results mean nothing then and are not compared.
    if (row.refuse) continue;
    EXPECT_EQ(c.close_after, row.close_after) << row.name;
    // A wrong number of Hosts sets only this flag and leaves refuse_status at 0. Names match in
    // any case, so "Host" and "host" count as two.
    EXPECT_EQ(c.bad_host, row.bad_host) << row.name;
    EXPECT_EQ(c.rewritten, row.rewritten) << row.name;
  }
}

}  // namespace
}  // namespace bugdrop::http
