/*
 * Runs sendMail against a loopback server that plays fixed replies, covering refused, malformed
 * and oversized replies, one complete exchange, and addresses that fail to parse. The server
 * writes its whole script as soon as a client connects, so the replies wait in order and do not
 * depend on what the client sends. A test calls sendMail first, then clientClosed, which stops the
 * server, and only then looks at the received bytes. The last test uses a bare listening socket
 * instead, to show that no connection was attempted.
 */
#include "platform/smtp/sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testing/loopback_server.h"

namespace bugdrop::smtp {
namespace {

// A server on loopback that sends a fixed script on each connection and then reads
// until the client closes; it records what it received.
class scriptedServer {
 public:
  explicit scriptedServer(std::string script)
      : script_(std::move(script)), server_([this](int fd) {
          // An empty script sends nothing and plays a server that accepts and stays silent. The
          // write's result is dropped because a client that gives up early, as on an over-long
          // line, may close before the script is all out.
          if (!script_.empty()) (void)fixture::writeAll(fd, script_);
          auto got = fixture::readUntilClosed(fd);
          received_ = std::move(got.bytes);
          closed_by_client_ = got.closed_by_peer;
        }) {}
  std::string address() const { return server_.address(); }
  // Waits for the connection to end; yields whether the client closed it.
  bool clientClosed() {
    // stop() has to come before the read, because the handler sets closed_by_client_ as its last
    // step.
    server_.stop();
    return closed_by_client_;
  }
  const std::string& received() const { return received_; }

 private:
  std::string script_;
  std::string received_;
  bool closed_by_client_ = false;
  fixture::loopbackServer server_;  // last: stopped before the members it fills
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

message sample() {
  message m;
  m.From = "bugdrop@localhost";
  m.To = {"ops@example.com"};
  m.Subject = "s";
  m.Text = "t";
  return m;
}

TEST(sendMail, EveryFailureClosesTheConnection) {
  // Only the silent server needs the time limit to end; every other case ends by its
  // script, so a generous limit keeps a busy machine from turning them into time-outs.
  const sendLimits quick{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};
  const sendLimits generous{std::chrono::seconds(30), std::chrono::seconds(30)};
  // want is a substring of the expected error. The length limit counts the line end: 4 + 4090 + 2
  // = 4096 bytes pass, 4 + 4091 + 2 = 4097 fail. The line limit allows 1 + 98 + 1 = 100 lines and
  // refuses 100 + 1. After the greeting at the limits come two 554 replies, one for EHLO and one
  // for the HELO fallback.
  struct {
    const char* name;
    std::string script;
    const plainAuth* auth;
    std::string want;
  } cases[] = {
      {"silent server", "", nullptr, "timed out"},
      {"greeting not 220", "554 5.3.2 no service here\r\n", nullptr, "554 5.3.2 no service here"},
      {"malformed reply", "220 hi\r\nnonsense\r\n", nullptr, "smtp: malformed reply: nonsense"},
      {"mixed codes", "220 hi\r\n250-a\r\n251 b\r\n", nullptr, "smtp: malformed reply: 251 b"},
      {"refused sender", "220 hi\r\n250 ok\r\n550 5.7.1 go away\r\n", nullptr, "550 5.7.1 go away"},
      // The longest line and the longest reply still count as a greeting.
      {"greeting at the limits",
       "220-" + std::string(4090, 'x') + "\r\n" + repeat("220-x\r\n", 98) + "220 x\r\n" +
           "554 5.3.2 later\r\n554 5.3.2 later\r\n",
       nullptr, "554 5.3.2 later"},
      {"line too long", "220 " + std::string(5000, 'x'), nullptr,
       "smtp: reply line from 127.0.0.1 longer than 4096 bytes"},
      {"line too long in a reply", "220-x\r\n220-" + std::string(4091, 'x') + "\r\n", nullptr,
       "smtp: reply line from 127.0.0.1 longer than 4096 bytes"},
      {"too many lines", repeat("220-x\r\n", 100) + "220 x\r\n", nullptr,
       "smtp: reply from 127.0.0.1 longer than 100 lines"},
  };
  for (const auto& c : cases) {
    scriptedServer server(c.script);
    const bool silent = c.script.empty();
    auto st = sendMail(server.address(), c.auth, sample(), silent ? quick : generous);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().text.find(c.want), std::string::npos) << c.name << ": " << st.error().text;
    EXPECT_TRUE(server.clientClosed()) << c.name;
  }
}

TEST(sendMail, MultiLineGreetingAndDotStuffedData) {
  // In order, these answer the connection (two lines), EHLO (two lines), MAIL FROM, RCPT TO, DATA,
  // the message itself and QUIT.
  scriptedServer server(
      "220-first\r\n220 second\r\n250-me\r\n250 8BITMIME\r\n250 ok\r\n250 ok\r\n354 go\r\n"
      "250 queued\r\n221 bye\r\n");
  message m = sample();
  m.Text = ".\n..two\nend";
  ASSERT_TRUE(sendMail(server.address(), nullptr, m));
  EXPECT_TRUE(server.clientClosed());
  const std::string& got = server.received();
  EXPECT_TRUE(
      got.starts_with("EHLO localhost\r\nMAIL FROM:<bugdrop@localhost> BODY=8BITMIME\r\n"
                      "RCPT TO:<ops@example.com>\r\nDATA\r\n"))
      << got;
  // The first blank line ends the message headers. A line that starts with a dot gains one more,
  // so "." becomes ".." and cannot end the data early, and "end" gets a line end before the final
  // dot.
  EXPECT_NE(got.find("\r\n\r\n..\r\n...two\r\nend\r\n.\r\nQUIT\r\n"), std::string::npos) << got;
}

TEST(sendMail, NothingConnectsWhenAnAddressDoesNotParse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The first recipient is valid and the second is not, so this passes only if all recipients are
  // parsed before connecting.
  message bad_to = sample();
  bad_to.To.push_back("not an address");
  message bad_from = sample();
  bad_from.From = "Bugdrop";
  for (const message& m : {bad_to, bad_from}) {
    auto st = sendMail(server, nullptr, m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with("mail: ")) << st.error().text;
  }
  // Nobody calls accept, but the kernel would still queue a finished connection and make the
  // listening socket readable. A poll that returns 0 at once therefore means that none was made.
  pollfd pending{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection was made";
  ::close(fd);
}

}  // namespace
}  // namespace bugdrop::smtp
