// Media types (RFC 2045 / RFC 7231 §3.1.1.1) with parameters, including RFC 2231
// extended and continued parameters ("filename*=UTF-8''na%C3%AFve.txt").
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace bugdrop::mediatype {

struct mediaType {
  std::string type;                           // lower-cased, e.g. "multipart/form-data"
  std::map<std::string, std::string> params;  // names lower-cased, values decoded
};

// Parses a Content-Type or Content-Disposition value ("form-data; name=x").
[[nodiscard]] Result<mediaType> parseMediaType(std::string_view value);

}  // namespace bugdrop::mediatype
