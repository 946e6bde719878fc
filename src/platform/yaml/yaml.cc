#include "platform/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <map>

namespace bugdrop::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
// Deeper documents are refused: the tree is freed recursively, and no configuration
// nests more than a few levels.
constexpr std::size_t kMaxDepth = 1000;

std::string lineError(std::size_t zero_based_line, std::string_view what) {
  return "yaml: line " + std::to_string(zero_based_line + 1) + ": " + std::string(what);
}

std::string str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// libyaml reports reader errors (bad encoding) by byte offset only.
std::size_t lineOfOffset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

std::string parserError(const yaml_parser_t& p, std::string_view text) {
  std::string problem = p.problem ? p.problem : "unknown error";
  if (p.error == YAML_READER_ERROR) return lineError(lineOfOffset(text, p.problem_offset), problem);
  // The context ("while scanning a quoted scalar") names where the broken construct
  // began: for an unterminated quote that is the line to fix, while the problem
  // itself is only found at the end of the file.
  if (p.context) {
    problem +=
        " (" + std::string(p.context) + " at line " + std::to_string(p.context_mark.line + 1) + ")";
  }
  return lineError(p.problem_mark.line, problem);
}

struct parserHandle {
  yaml_parser_t p;
  parserHandle() { yaml_parser_initialize(&p); }
  ~parserHandle() { yaml_parser_delete(&p); }
};

struct eventHandle {
  yaml_event_t e{};
  ~eventHandle() { yaml_event_delete(&e); }
};

bool isMergeKey(const node& k) {
  if (k.Kind != kind::scalar) return false;
  if (k.Tag == std::string(kCoreTagPrefix) + "merge") return true;
  return k.Tag.empty() && k.Plain && k.Value == "<<";
}

// Builds the final entry list of a mapping: explicit keys with the later value
// winning, then the merged mappings' keys where no explicit key (or earlier merge
// source) gave them. Keeping one entry per scalar key also bounds the growth that
// chains of merged aliases could otherwise cause.
Status finishMapping(node& m) {
  std::vector<std::pair<nodePtr, nodePtr>> out;
  std::map<std::string, std::size_t, std::less<>> index;
  auto put = [&](const std::pair<nodePtr, nodePtr>& e, bool replace) {
    if (e.first->Kind != kind::scalar) {
      out.push_back(e);
      return;
    }
    auto [it, inserted] = index.try_emplace(e.first->Value, out.size());
    if (inserted) {
      out.push_back(e);
    } else if (replace) {
      out[it->second].second = e.second;
    }
  };
  std::vector<const node*> sources;
  for (const auto& e : m.Entries) {
    if (!isMergeKey(*e.first)) {
      put(e, true);
      continue;
    }
    const node& v = *e.second;
    bool ok = v.Kind == kind::mapping;
    if (ok) sources.push_back(&v);
    if (v.Kind == kind::sequence) {
      ok = std::all_of(v.Items.begin(), v.Items.end(),
                       [](const nodePtr& i) { return i->Kind == kind::mapping; });
      for (const auto& i : v.Items) sources.push_back(i.get());
    }
    if (!ok) {
      return fail(lineError(static_cast<std::size_t>(v.Line - 1),
                            "map merge requires map or sequence of maps as the value"));
    }
  }
  for (const node* s : sources) {
    for (const auto& e : s->Entries) put(e, false);
  }
  m.Entries = std::move(out);
  return {};
}

class treeBuilder {
 public:
  // Attaches a finished node to the collection being built, or makes it the root.
  void attach(nodePtr n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    frame& f = stack_.back();
    if (f.n->Kind == kind::sequence) {
      f.n->Items.push_back(std::move(n));
    } else if (!f.key) {
      f.key = std::move(n);
    } else {
      f.n->Entries.emplace_back(std::move(f.key), std::move(n));
      f.key = nullptr;
    }
  }

  // Registers an anchor only once its node is complete, so a node cannot contain an
  // alias of itself (which would make the tree cyclic).
  void finish(nodePtr n, const std::string& anchor) {
    if (!anchor.empty()) anchors_[anchor] = n;
    attach(std::move(n));
  }

  [[nodiscard]] Status open(kind k, const yaml_event_t& e, const yaml_char_t* anchor,
                            const yaml_char_t* tag) {
    if (stack_.size() >= kMaxDepth) {
      return fail(lineError(e.start_mark.line,
                            "nesting deeper than " + std::to_string(kMaxDepth) + " levels"));
    }
    auto n = std::make_shared<node>();
    n->Kind = k;
    n->Tag = str(tag);
    n->Line = static_cast<int>(e.start_mark.line) + 1;
    stack_.push_back(frame{std::move(n), str(anchor), nullptr});
    return {};
  }

  [[nodiscard]] Status close() {
    frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.n->Kind == kind::mapping) {
      Status s = finishMapping(*f.n);
      if (!s) return s;
    }
    finish(std::move(f.n), f.anchor);
    return {};
  }

  [[nodiscard]] Status alias(const yaml_event_t& e) {
    std::string name = str(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return fail(lineError(e.start_mark.line, "unknown anchor '" + name + "' referenced"));
    }
    attach(it->second);
    return {};
  }

  void scalar(const yaml_event_t& e) {
    auto n = std::make_shared<node>();
    n->Kind = kind::scalar;
    n->Tag = str(e.data.scalar.tag);
    n->Value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    n->Plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    n->Line = static_cast<int>(e.start_mark.line) + 1;
    finish(std::move(n), str(e.data.scalar.anchor));
  }

  nodePtr root() const { return root_; }

 private:
  struct frame {
    std::shared_ptr<node> n;
    std::string anchor;
    nodePtr key;
  };
  std::vector<frame> stack_;
  std::map<std::string, nodePtr> anchors_;
  nodePtr root_;
};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

struct intForm {
  bool matches = false;
  bool fits = false;
  int64_t value = 0;
};

intForm scanInt(std::string_view text) {
  intForm out;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return out;
  unsigned base = 10;
  std::string_view digits = text;
  if (text.size() > 1 && text[0] == '0' && text[1] == 'b') {
    base = 2;
    digits.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0' && text[1] == 'x') {
    base = 16;
    digits.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  } else if (text[0] == '_') {
    return out;  // a decimal starts with a digit
  }
  // The magnitude may reach 2^63 for a negative number.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  bool overflow = false;
  bool any_digit = base == 8;  // the leading "0" of an octal number is a digit
  for (char c : digits) {
    if (c == '_') continue;
    bool ok = base == 16 ? isHexDigit(c) : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return out;
    any_digit = true;
    auto d = static_cast<uint64_t>(digitValue(c));
    if (magnitude > (kLimit - d) / base) {
      overflow = true;
    } else {
      magnitude = magnitude * base + d;
    }
  }
  if (!any_digit) return out;
  out.matches = true;
  if (overflow || magnitude > (negative ? kLimit : kLimit - 1)) return out;
  out.fits = true;
  out.value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return out;
}

// YAML 1.1 floats: [-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?, the infinities
// and not-a-number. Used only to name the type in error texts.
bool looksLikeFloat(std::string_view t) {
  static constexpr std::string_view kWords[] = {".inf",  ".Inf",  ".INF",  "+.inf",
                                                "+.Inf", "+.INF", "-.inf", "-.Inf",
                                                "-.INF", ".nan",  ".NaN",  ".NAN"};
  if (std::find(std::begin(kWords), std::end(kWords), t) != std::end(kWords)) return true;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  if (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '_')) ++i;
  }
  if (i >= t.size() || t[i] != '.') return false;
  ++i;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) ++i;
  if (i == t.size()) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  ++i;
  if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return false;
  ++i;
  if (i >= t.size()) return false;
  return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<nodePtr> parse(std::string_view text) {
  parserHandle parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  treeBuilder builder;
  for (;;) {
    eventHandle ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) return fail(parserError(parser.p, text));
    const yaml_event_t& e = ev.e;
    Status s;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return nodePtr{};
      case YAML_DOCUMENT_END_EVENT:
        // Only the first document counts; the rest of the stream is not read.
        return builder.root();
      case YAML_SCALAR_EVENT:
        builder.scalar(e);
        break;
      case YAML_ALIAS_EVENT:
        s = builder.alias(e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        s = builder.open(kind::sequence, e, e.data.sequence_start.anchor,
                         e.data.sequence_start.tag);
        break;
      case YAML_MAPPING_START_EVENT:
        s = builder.open(kind::mapping, e, e.data.mapping_start.anchor, e.data.mapping_start.tag);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        s = builder.close();
        break;
      default:
        break;
    }
    if (!s) return fail(s.error());
  }
}

std::string shortTag(const node& n) {
  if (n.Kind == kind::sequence) return "!!seq";
  if (n.Kind == kind::mapping) return "!!map";
  if (n.Tag.starts_with(kCoreTagPrefix)) return "!!" + n.Tag.substr(kCoreTagPrefix.size());
  if (!n.Tag.empty() && n.Tag != "!") return n.Tag;
  if (!n.Plain || n.Tag == "!") return "!!str";
  if (isNull(n)) return "!!null";
  if (parseBool(n.Value)) return "!!bool";
  if (looksLikeInt(n.Value)) return "!!int";
  if (looksLikeFloat(n.Value)) return "!!float";
  return "!!str";
}

bool isNull(const node& n) {
  if (n.Kind != kind::scalar) return false;
  if (n.Tag == std::string(kCoreTagPrefix) + "null") return true;
  if (!n.Tag.empty() || !n.Plain) return false;
  const std::string& v = n.Value;
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return std::nullopt;
}

std::optional<int64_t> parseInt(std::string_view text) {
  intForm f = scanInt(text);
  if (!f.fits) return std::nullopt;
  return f.value;
}

bool looksLikeInt(std::string_view text) { return scanInt(text).matches; }

}  // namespace bugdrop::yaml
