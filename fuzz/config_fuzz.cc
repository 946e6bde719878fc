// Fuzzes the configuration loader: the YAML reader and the record built from its
// tree. Whatever the file holds, loading must end with a record or an error that
// names a line; a file the reader refuses fails with the reader's own text, and the
// scalar rules must agree with each other (an integer that fits also looks like one;
// a boolean word is never taken for a null or an integer).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/load_config.h"
#include "platform/yaml/yaml.h"

namespace {

using namespace bugdrop;

void checkScalars(const yaml::node& n, int depth) {
  if (depth > 64) return;
  if (n.Kind == yaml::kind::scalar) {
    if (yaml::parseInt(n.Value) && !yaml::looksLikeInt(n.Value)) std::abort();
    if (yaml::parseBool(n.Value) && (n.Value.empty() || yaml::looksLikeInt(n.Value))) std::abort();
    std::string tag = yaml::shortTag(n);
    if (yaml::isNull(n) && n.Tag.empty() && tag != "!!null") std::abort();
    return;
  }
  for (const auto& item : n.Items) checkScalars(*item, depth + 1);
  for (const auto& [k, v] : n.Entries) {
    checkScalars(*k, depth + 1);
    checkScalars(*v, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = yaml::parse(text);
  auto cfg = parseConfig(text);
  if (!tree) {
    if (cfg || cfg.error().text != tree.error().text) std::abort();
  } else if (*tree) {
    checkScalars(**tree, 0);
  } else if (!cfg) {
    std::abort();  // no document at all is the empty record
  }
  if (!cfg && !cfg.error().text.starts_with("yaml: line ")) std::abort();
  return 0;
}
