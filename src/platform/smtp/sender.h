// The SMTP client (RFC 5321): one connection per message, STARTTLS whenever offered
// (RFC 3207) with the certificate checked against the system trust store
// (SSL_CERT_FILE honoured), AUTH PLAIN (RFC 4954, RFC 4616).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/smtp/message.h"

namespace bugdrop::smtp {

// PLAIN credentials; they are sent only over TLS or to a host part that is exactly
// "localhost", "127.0.0.1" or "::1".
struct plainAuth {
  std::string Identity;  // authorization identity, usually ""
  std::string Username;
  std::string Password;
};

// Yields the AUTH PLAIN initial response for auth (RFC 4616): identity, user name and
// password joined by zero bytes, in base64.
std::string plainResponse(const plainAuth& auth);

struct sendLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};  // name look-up and TCP connect
  std::chrono::milliseconds exchange{std::chrono::minutes(5)};  // the whole send, connect included
};

// Sends m to server ("host:port", "[v6]:port"): parses the addresses first (nothing is
// sent when that fails), then EHLO (HELO as fallback), STARTTLS when offered, AUTH
// PLAIN when auth is given, MAIL FROM (with BODY=8BITMIME and SMTPUTF8 when offered),
// one RCPT TO per recipient, DATA with the message as writeMessage streams it (its
// files read from disk as they go out), and QUIT. Fails with the
// first error: an address, the connection, TLS, a time limit, a refused command (the
// server's code and text), "smtp: server doesn't support AUTH" or "unencrypted
// connection". The connection is closed on every path.
[[nodiscard]] Status sendMail(std::string_view server, const plainAuth* auth, const message& m,
                              const sendLimits& limits = {});

}  // namespace bugdrop::smtp
