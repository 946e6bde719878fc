// Addresses as the log may show them: the credentials an address carries in its user
// information and its query, found in the text as written, so an address that does not
// parse is hidden as well as one that does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bugdrop::url {

// Yields raw with the password of its user information ("u:PASSWORD@") shown as
// "xxxxx" and, with hide_query, every value of its query too ("?token=xxxxx&n=xxxxx";
// a piece without "=" is a value of its own). Everything else stays as written.
std::string redactText(std::string_view raw, bool hide_query = false);

// Yields text with raw, as written and as parse errors quote it (also with more after
// it inside the quotes), replaced by redactText(raw, hide_query).
std::string redactIn(std::string text, std::string_view raw, bool hide_query = false);

struct credentials {
  // The password as written and decoded; with query, each query value as written.
  std::vector<std::string> texts;
  // "user:password" decoded, as HTTP Basic authentication sends it; "" without a password.
  std::string basic;
};

// Yields the credentials raw carries, in the forms they may reach a peer and come back
// in. An address that does not parse is never sent, so only its text as written counts.
credentials credentialsOf(std::string_view raw, bool query = false);

}  // namespace bugdrop::url
