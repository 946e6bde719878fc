// The JSON encoder of every JSON document the service writes: compact, with <, > and &
// as \u003c \u003e \u0026, U+2028/U+2029 escaped, and \ufffd for each byte that is not
// valid UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bugdrop::json {

// Appends s to out as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view s);

// Appends a JSON array of strings.
void appendStringArray(std::string& out, const std::vector<std::string>& list);

}  // namespace bugdrop::json
