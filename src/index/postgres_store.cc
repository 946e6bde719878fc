#include "index/store.h"

namespace bugdrop::index {

Result<std::unique_ptr<store>> openPostgresStore(const std::string& url) {
  return fail("connect " + displayName(url) + ": PostgreSQL indexes are not available yet");
}

}  // namespace bugdrop::index
