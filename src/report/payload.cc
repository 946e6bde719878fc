/*
 * Renders one report record as plain text: user text, log count, application and labels come even
 * when empty, then the data entries, then the upload failure sections that have entries. The whole
 * text is built first and written in one call.
 */
#include "report/payload.h"

namespace bugdrop::report {

void payload::WriteTo(io::writer& out) const {
  std::string s;
  s.append(UserText).append("\n\nNumber of logs: ");
  // An absent list counts as 0, like an empty one.
  s.append(std::to_string(Logs ? Logs->size() : 0));
  s.append("\nApplication: ").append(AppName).append("\nLabels: ");
  if (Labels) {
    for (std::size_t i = 0; i < Labels->size(); ++i) {
      if (i) s.append(", ");
      s.append((*Labels)[i]);
    }
  }
  s.push_back('\n');
  for (const auto& [key, value] : Data) s.append(key).append(": ").append(value).push_back('\n');
  if (LogErrors && !LogErrors->empty()) {
    s.append("Log upload failures:\n");
    for (const auto& e : *LogErrors) s.append("    ").append(e).push_back('\n');
  }
  if (FileErrors && !FileErrors->empty()) {
    s.append("Attachment upload failures:\n");
    for (const auto& e : *FileErrors) s.append("    ").append(e).push_back('\n');
  }
  (void)out.write(s);  // the summary goes to a memory buffer; nothing to report
}

}  // namespace bugdrop::report
