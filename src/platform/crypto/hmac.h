// Message authentication with a shared secret, for receivers that check what we send.
#pragma once

#include <string>
#include <string_view>

namespace bugdrop::crypto {

// HMAC-SHA256 of message under key (RFC 2104), in lower-case hexadecimal.
std::string hmacSHA256Hex(std::string_view key, std::string_view message);

}  // namespace bugdrop::crypto
