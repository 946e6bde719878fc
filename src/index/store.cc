/*
 * Chooses the backend for an index key by its URL prefix, with whatever lacks a PostgreSQL prefix
 * going to SQLite, and builds the form of a key that may be shown.
 */
#include "index/store.h"

namespace bugdrop::index {

std::string displayName(std::string_view key) {
  std::size_t scheme = key.find("://");
  if (scheme == std::string_view::npos) return std::string(key);
  std::size_t authority_end = key.find_first_of("/?#", scheme + 3);
  std::string_view authority =
      key.substr(scheme + 3, authority_end == key.npos ? key.npos : authority_end - scheme - 3);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(key);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(key);
  std::string out(key.substr(0, scheme + 3 + colon + 1));
  out.append("xxxxx").append(key.substr(scheme + 3 + at));
  return out;
}

bool isPostgresURL(std::string_view key) {
  return key.starts_with("postgresql://") || key.starts_with("postgres://");
}

Result<std::unique_ptr<store>> openStore(const std::string& key) {
  if (isPostgresURL(key)) return openPostgresStore(key);
  return openSQLiteStore(key);
}

}  // namespace bugdrop::index
