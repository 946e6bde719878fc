/*
 * Maps file-name extensions to content types. A lookup lower-cases the extension, tries three
 * fixed entries and only then the table parsed from the host's file. That table is built by the
 * first lookup that needs it and shared, unchanged, by the later ones.
 */
#include "platform/mimetypes/mime_types.h"

#include <fstream>
#include <sstream>

#include "platform/core/strings.h"

namespace bugdrop::mimetypes {
namespace {

// Carriage return counts as blank so that CRLF files do not leave it on a line's last extension.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The language runs a local static's initializer once even when first calls race, and the const
// map needs no lock afterwards.
const std::map<std::string, std::string>& systemTable() {
  // Read once: the database does not change while the service runs, and a missing
  // file simply leaves every extension beyond the fixed ones unknown.
  static const std::map<std::string, std::string> table = [] {
    std::ifstream in("/etc/mime.types", std::ios::binary);
    std::ostringstream text;
    // If the file did not open, this inserts nothing and the parser yields an empty map.
    text << in.rdbuf();
    return parseMimeTypes(text.str());
  }();
  return table;
}

}  // namespace

std::map<std::string, std::string> parseMimeTypes(std::string_view text) {
  std::map<std::string, std::string> table;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);

    std::string_view type;
    while (!line.empty()) {
      std::size_t i = 0;
      while (i < line.size() && isBlank(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !isBlank(line[j])) ++j;
      std::string_view word = line.substr(i, j - i);
      line = line.substr(j);
      // Only blanks were left on the line.
      if (word.empty()) break;
      if (type.empty()) {
        if (word.find('/') == std::string_view::npos) break;
        type = word;
      } else {
        // emplace leaves an existing key alone, which makes the first line win.
        table.emplace("." + toLowerAscii(word), std::string(type));
      }
    }
  }
  return table;
}

std::string typeByExtension(std::string_view ext) {
  std::string key = toLowerAscii(ext);
  if (key == ".jpg") return "image/jpeg";
  if (key == ".png") return "image/png";
  if (key == ".json") return "application/json";
  const auto& table = systemTable();
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace bugdrop::mimetypes
