// The process-wide logger: each line goes to standard error prefixed with the local
// date and time ("2024/03/05 14:23:01 "), whole, so lines of concurrent requests never
// interleave (lines logged at the same moment share one write); configured secrets and
// control characters never reach it.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/error.h"

namespace bugdrop::log {

// Writes one line: the time prefix, message as redact() yields it, and a line feed
// unless message ends in one.
void line(std::string_view message);

// Writes the line and ends the process with exit status 1.
[[noreturn]] void fatalLine(std::string_view message);

// Redirects the logger to another file descriptor (tests); returns the previous one.
int setOutputFd(int fd);

// Adds secret to the process-wide list of texts no line may show (tokens, passwords,
// secret URL parts). Call at start-up, before other threads log. Texts shorter than
// kMinSecretSize are left out: they occur in ordinary text too often to be replaced
// everywhere (the places that print a credential still hide it themselves).
constexpr std::size_t kMinSecretSize = 4;
void addSecret(std::string_view secret);

// Yields message as it may be written: each listed secret replaced by "xxxxx", then
// every control character written as "\r", "\n" or "\xNN", so text from clients and
// peers can neither forge a line nor disturb a terminal. A final line feed is kept as
// the line's end. line() applies it to every message.
std::string redact(std::string_view message);

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, const Error& e) { out.append(e.text); }
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void append(std::string& out, T n) {
  out.append(std::to_string(n));
}
inline void append(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
}
}  // namespace detail

// Joins the operands with one blank each (also after an operand that already ends in
// a blank): texts as they are, integers in decimal, errors as their text, lists in
// square brackets with blanks between the entries.
template <class... T>
std::string join(const T&... operands) {
  std::string out;
  // Room for a usual line at once, rather than growing it operand by operand.
  out.reserve(128);
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), detail::append(out, operands)), ...);
  return out;
}

namespace detail {
// The calling thread's buffer for a line's operands, empty; println joins into it, so
// that a line allocates nothing once the thread has logged one like it.
std::string& lineBuffer();
// Gives back the buffer's room after a line much longer than usual.
void trimLineBuffer(std::string& buffer);
}  // namespace detail

// Logs the operands joined as join() does.
template <class... T>
void println(const T&... operands) {
  std::string& out = detail::lineBuffer();
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), detail::append(out, operands)), ...);
  line(out);
  detail::trimLineBuffer(out);
}

// Logs the operands joined as join() does and ends the process with exit status 1.
template <class... T>
[[noreturn]] void fatal(const T&... operands) {
  fatalLine(join(operands...));
}

}  // namespace bugdrop::log
