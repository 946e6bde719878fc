// The command line: -config and -listen (one or two dashes, "-x value" or
// "-x=value", parsing stops at the first non-option), and the usage text that -h
// prints. -version is accepted too, but left out of the usage text, which scripts
// compare byte for byte.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace bugdrop::start {

struct options {
  std::string configPath = "bugdrop.yaml";
  std::string bindAddr = ":9110";
};

// The end of the process the command line asks for instead of running: the text
// to print, the stream it goes to and the exit status (0 for -h/-help and -version,
// 2 for a bad option). Only -version prints to standard output.
struct optionsExit {
  std::string output;
  int status = 2;
  bool toStdout = false;
};

// Parses args (args[0] is the program path, as the usage names it). Yields the
// options, or the exit: usage for -h/-help; versionLine() for -version (a boolean
// option: "-version=false" leaves it off) once the whole command line has parsed;
// "flag provided but not defined: -NAME", "flag needs an argument: -NAME" or "bad
// flag syntax: ARG", each followed by the usage, for a bad option. Arguments after
// the first non-option, or after "--", are ignored.
[[nodiscard]] std::expected<options, optionsExit> parseOptions(
    std::span<const std::string_view> args);

// "bugdrop VERSION (GIT DESCRIBE)" and a line feed.
std::string versionLine();

// Yields the usage text for program, "Usage of PROGRAM:" then each option.
std::string usage(std::string_view program);

}  // namespace bugdrop::start
