// The media-type parser on arbitrary header values: a parsed type is lower case and
// holds no parameter syntax, parameter names are lower case, and a value that parses once
// parses the same way with blanks around it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/mediatype/media_type.h"

using namespace bugdrop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto m = mediatype::parseMediaType(value);
  if (!m) return 0;
  if (m->type.empty() || m->type.find_first_of(";=\"") != std::string::npos) std::abort();
  for (unsigned char c : m->type) {
    if (std::isupper(c)) std::abort();
  }
  for (const auto& [name, v] : m->params) {
    for (unsigned char c : name) {
      if (std::isupper(c)) std::abort();
    }
  }
  auto padded = mediatype::parseMediaType(" " + std::string(value) + " ");
  if (!padded || padded->type != m->type || padded->params != m->params) std::abort();
  return 0;
}
