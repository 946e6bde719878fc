// The report record every body format fills and every destination reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/io.h"

namespace bugdrop::report {

// A list that tells "never appended to" (nullopt) from "present and empty".
using optionalList = std::optional<std::vector<std::string>>;

// Appends value to list, creating the list at its first entry.
inline void append(optionalList& list, std::string value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

struct payload {
  std::string ID;
  std::string UserText;
  std::string AppName;
  std::map<std::string, std::string> Data;  // std::map: keys in ascending byte order
  optionalList Labels;
  optionalList Logs;
  optionalList LogErrors;
  optionalList Files;
  optionalList FileErrors;

  // Writes the plain-text report summary to out (sink errors are ignored).
  void WriteTo(io::writer& out) const;
};

}  // namespace bugdrop::report
