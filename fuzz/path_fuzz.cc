// Listing path rules: cleaning is idempotent and yields a rooted path without empty,
// "." or ".." elements; a path that passes the ".." and NUL checks, joined with the
// root, stays below the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "listing/log_server.h"
#include "platform/core/path.h"

using bugdrop::cleanPath;
using bugdrop::listing::containsDotDot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = "/" + std::string(reinterpret_cast<const char*>(data), size);
  std::string cleaned = cleanPath(path);
  if (cleaned.empty() || cleaned.front() != '/') std::abort();
  if (cleanPath(cleaned) != cleaned) std::abort();
  if (cleaned != "/" && (cleaned.back() == '/' || cleaned.find("//") != std::string::npos))
    std::abort();
  if (cleaned.find("/./") != std::string::npos || cleaned.find("/../") != std::string::npos ||
      cleaned.ends_with("/.") || cleaned.ends_with("/.."))
    std::abort();
  if (containsDotDot(cleaned) || cleaned.find('\0') != std::string::npos) return 0;
  std::string joined = cleanPath("/srv/bugs/" + cleaned);
  if (joined != "/srv/bugs" && !joined.starts_with("/srv/bugs/")) std::abort();
  // With '\' read as a separator too, no element may climb.
  for (char& c : joined)
    if (c == '\\') c = '/';
  std::string as_windows = cleanPath(joined);
  if (as_windows != "/srv/bugs" && !as_windows.starts_with("/srv/bugs/")) std::abort();
  return 0;
}
