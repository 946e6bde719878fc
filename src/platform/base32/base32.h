// base32 encoding after RFC 4648 §6, standard alphabet ("A".."Z", "2".."7").
#pragma once

#include <string>
#include <string_view>

namespace bugdrop::base32 {

// Encodes bytes with the standard alphabet, padding the last group with "=" to a
// multiple of eight characters (five input bytes give exactly eight, no padding).
std::string encode(std::string_view bytes);

}  // namespace bugdrop::base32
