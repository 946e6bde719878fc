#include "logserver/tarball.h"

namespace bugdrop::logserver {

// Placeholder until the archive writer lands.
Status serveTarball(http::responseWriter&, const http::request&, const std::string&) {
  return fail("tarball download is not available");
}

}  // namespace bugdrop::logserver
