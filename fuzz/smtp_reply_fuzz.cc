// The SMTP client against a server that says arbitrary things: the input is all the
// server sends on one connection, from the greeting on. Whatever it is, the send ends
// within its time limit with success or an error, and the error never carries the
// password unless the server said it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "loopback_peer.h"
#include "platform/smtp/sender.h"

using namespace bugdrop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::scriptedPeer peer;
  static const std::string server = "127.0.0.1:" + std::to_string(peer.port());
  std::string_view script(reinterpret_cast<const char*>(data), size);

  smtp::message m;
  m.From = "bugdrop@example.com";
  m.To = {"ops@example.com", "Dev Team <dev@example.com>"};
  m.Subject = "Report";
  m.Text = "it crashed\n.\nagain\n";
  smtp::plainAuth auth{"", "bugs", "pw-Zq81vKx"};
  smtp::sendLimits limits{std::chrono::seconds(2), std::chrono::seconds(2)};
  // The first byte of the script chooses whether to log in; it is sent as well.
  bool login = size > 0 && data[0] % 2 == 1;
  Status sent;
  peer.exchange(script, [&] { sent = smtp::sendMail(server, login ? &auth : nullptr, m, limits); });
  if (!sent) {
    const std::string& text = sent.error().text;
    // A server may echo anything back, the password included, if it sent it itself.
    if (text.empty() || (text.find(auth.Password) != std::string::npos &&
                         script.find(auth.Password) == std::string_view::npos)) {
      std::abort();
    }
  }
  return 0;
}
