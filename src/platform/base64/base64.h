// base64 after RFC 4648 section 4, standard alphabet ("A".."Z", "a".."z", "0".."9",
// "+", "/") with "=" padding: e-mail bodies and SMTP AUTH out, Basic credentials in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bugdrop::base64 {

// Encodes bytes on one line, the last group padded to four characters.
std::string encode(std::string_view bytes);

// Decodes padded text: the length a multiple of four, "=" only at the end of the last
// group, no other byte outside the alphabet (no line breaks, no blanks); nullopt
// otherwise.
std::optional<std::string> decode(std::string_view text);

}  // namespace bugdrop::base64
