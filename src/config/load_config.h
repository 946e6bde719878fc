// Loading the configuration record from its YAML file (YAML 1.1: strings as written,
// the null forms, the boolean words, integers; unknown keys ignored).
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/core/error.h"

namespace bugdrop {

// Reads the file at path and maps it onto the record; a key the file lacks (or gives
// a null value) leaves its field empty. Fails with "open PATH: REASON" or
// "read PATH: REASON" when the file cannot be read, and with parseConfig's error.
[[nodiscard]] Result<config> loadConfig(const std::string& path);

// Maps YAML text onto the record. Empty text, or only comments, yields the empty
// record. Fails on malformed YAML, or a value of the wrong kind, with a text naming
// the line, e.g. "yaml: line 3: expected a string, not a list".
[[nodiscard]] Result<config> parseConfig(std::string_view text);

}  // namespace bugdrop
