// The YAML reader: libyaml parses a document into a small tree of nodes that carry
// their line numbers, plus the YAML 1.1 rules for what a plain scalar means (null,
// boolean, integer). Modules above see only this header, never libyaml's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace bugdrop::yaml {

struct node;
using nodePtr = std::shared_ptr<const node>;

enum class kind { scalar, sequence, mapping };

// One node of a document. An alias yields the anchored node itself, shared.
struct node {
  kind Kind = kind::scalar;
  // The explicit tag in full form ("tag:yaml.org,2002:str", "!" for the
  // non-specific tag), "" when the node has none.
  std::string Tag;
  std::string Value;           // a scalar's text as written, quotes and escapes resolved
  bool Plain = false;          // a scalar written without quotes or block indicators
  int Line = 0;                // 1-based line on which the node starts
  std::vector<nodePtr> Items;  // a sequence's items, in order
  std::vector<std::pair<nodePtr, nodePtr>> Entries;  // a mapping's key/value pairs
};

// Parses the first document of text. Mappings come with merge keys ("<<") applied
// and with one entry per scalar key, the later value winning. Yields null when the
// text holds no document (empty, or only comments); fails on malformed YAML with a
// text that names the line, e.g. "yaml: line 3: found unexpected end of stream".
[[nodiscard]] Result<nodePtr> parse(std::string_view text);

// Yields the short form of the type a scalar resolves to under YAML 1.1: "!!null",
// "!!bool", "!!int", "!!float" or "!!str" for a plain untagged scalar, "!!str" for
// a quoted or block one, and the explicit tag's short form ("!!int") when it has one.
// Collections yield "!!seq" and "!!map".
std::string shortTag(const node& n);

// True for a null scalar: a plain "", "~", "null", "Null" or "NULL", or !!null.
bool isNull(const node& n);

// Yields the value of a YAML 1.1 boolean word (y, yes, true, on / n, no, false, off:
// lower case, all capitals, or capitalised for the longer ones), none otherwise.
std::optional<bool> parseBool(std::string_view text);

// Yields the value of a YAML 1.1 integer: optional sign, then decimal (no leading
// zero), octal after "0", hexadecimal after "0x" or binary after "0b", with "_"
// allowed between digits; none for any other text or a value outside int64.
std::optional<int64_t> parseInt(std::string_view text);

// True when text has the form of a YAML 1.1 integer, whether or not it fits int64.
bool looksLikeInt(std::string_view text);

}  // namespace bugdrop::yaml
