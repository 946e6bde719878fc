// The WHERE clause of a search, shared by the SQL backends: fixed fragments chosen by
// which filters are set, with every value left to a numbered parameter. Backends
// differ only in placeholders and the full-text condition, which they supply.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "index/query.h"

namespace bugdrop::index {

// A bound value: a text, or a number when isNumber.
struct sqlValue {
  std::string text;
  int64_t number = 0;
  bool isNumber = false;
};
inline sqlValue textValue(std::string s) { return {std::move(s), 0, false}; }
inline sqlValue numberValue(int64_t n) { return {{}, n, true}; }

struct sqlFilter {
  std::string where;  // " WHERE ..." or ""
  std::vector<sqlValue> values;
};

struct sqlDialect {
  // The placeholder of the n-th (1-based) parameter: "?n" or "$n".
  std::function<std::string(std::size_t n)> placeholder;
  // The condition matching the report alias "r" against all terms, whose first
  // parameter is numbered first; it appends its values to values.
  std::function<std::string(const std::vector<std::string>& terms, std::size_t first,
                            std::vector<sqlValue>& values)>
      textMatch;
};

// Builds the filter of q over "reports r"; with_cursor adds the keyset condition.
sqlFilter buildFilter(const query& q, const sqlDialect& d, bool with_cursor);

// Escapes a text for a LIKE pattern with '\' as its escape character.
std::string likePrefix(std::string_view prefix);

}  // namespace bugdrop::index
