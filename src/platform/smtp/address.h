// E-mail addresses after RFC 5322 section 3.4: one mailbox, a bare address with or
// without a display name, as configured senders and recipients are written.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::smtp {

struct address {
  std::string Name;     // display name, words joined by one blank; "" when none
  std::string Address;  // the bare address as written ("bugs@example.com", "\"a b\"@example.com")
};

// Parses s as one mailbox: "local@domain", "<local@domain>" or
// "Display Name <local@domain>" (atoms or quoted strings, comments allowed between
// tokens). Fails with a "mail: ..." text saying what is wrong ("mail: missing @ in
// address") for anything else, including a second address and any CR or LF.
[[nodiscard]] Result<address> parseAddress(std::string_view s);

// Yields s as it goes into a From or To header: when it parses with a display name,
// the name (bare when it is a plain phrase, quoted when it holds specials, RFC 2047
// encoded words when it holds anything but printable ASCII), a blank and the address
// in angle brackets; otherwise s unchanged.
std::string headerAddress(std::string_view s);

}  // namespace bugdrop::smtp
