#include "platform/core/error.h"

#include <cstring>

#include "platform/core/strings.h"

namespace bugdrop {

std::string errnoText(int errno_value) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return toLowerAscii(text);
}

Error osError(std::string_view op, std::string_view path, int errno_value) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(errnoText(errno_value));
  return Error{std::move(text), std::error_code(errno_value, std::generic_category())};
}

}  // namespace bugdrop
