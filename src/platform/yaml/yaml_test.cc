#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

#include <string>

namespace bugdrop::yaml {
namespace {

const node* valueOf(const node& m, std::string_view key) {
  for (const auto& [k, v] : m.Entries) {
    if (k->Value == key) return v.get();
  }
  return nullptr;
}

TEST(parse, BuildsTreeWithLinesAndScalarsAsWritten) {
  auto doc = parse(
      "# comment\n"
      "plain: 0123\n"
      "quoted: \"yes\"\n"
      "list:\n"
      "  - a\n"
      "  - 'b c'\n"
      "map: {x: 1}\n"
      "block: |\n"
      "  two\n"
      "  lines\n"
      "tagged: !!str 5\n");
  ASSERT_TRUE(doc) << doc.error().text;
  ASSERT_TRUE(*doc);
  const node& m = **doc;
  ASSERT_EQ(m.Kind, kind::mapping);
  ASSERT_EQ(m.Entries.size(), 6u);

  const node* plain = valueOf(m, "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Value, "0123");
  EXPECT_TRUE(plain->Plain);
  EXPECT_EQ(plain->Line, 2);

  const node* quoted = valueOf(m, "quoted");
  EXPECT_EQ(quoted->Value, "yes");
  EXPECT_FALSE(quoted->Plain);

  const node* list = valueOf(m, "list");
  ASSERT_EQ(list->Kind, kind::sequence);
  ASSERT_EQ(list->Items.size(), 2u);
  EXPECT_EQ(list->Items[1]->Value, "b c");
  EXPECT_EQ(list->Items[1]->Line, 6);

  const node* map = valueOf(m, "map");
  ASSERT_EQ(map->Kind, kind::mapping);
  EXPECT_EQ(map->Line, 7);
  EXPECT_EQ(valueOf(*map, "x")->Value, "1");

  EXPECT_EQ(valueOf(m, "block")->Value, "two\nlines\n");
  EXPECT_FALSE(valueOf(m, "block")->Plain);
  EXPECT_EQ(valueOf(m, "tagged")->Tag, "tag:yaml.org,2002:str");
}

TEST(parse, AliasesMergesAndDuplicateKeys) {
  auto doc = parse(
      "base: &base {a: 1, b: 2}\n"
      "other: &other {b: 3, c: 4}\n"
      "labels: &labels [x, y]\n"
      "copy: *labels\n"
      "merged:\n"
      "  <<: [*base, *other]\n"
      "  a: 9\n"
      "dup: first\n"
      "dup: second\n");
  ASSERT_TRUE(doc) << doc.error().text;
  const node& m = **doc;
  const node* copy = valueOf(m, "copy");
  ASSERT_EQ(copy->Kind, kind::sequence);
  EXPECT_EQ(copy, valueOf(m, "labels"));

  const node* merged = valueOf(m, "merged");
  ASSERT_EQ(merged->Entries.size(), 3u);
  EXPECT_EQ(valueOf(*merged, "a")->Value, "9") << "an explicit key beats a merged one";
  EXPECT_EQ(valueOf(*merged, "b")->Value, "2") << "the first merged mapping wins";
  EXPECT_EQ(valueOf(*merged, "c")->Value, "4");
  EXPECT_EQ(valueOf(*merged, "<<"), nullptr);

  EXPECT_EQ(valueOf(m, "dup")->Value, "second");
  int dups = 0;
  for (const auto& e : m.Entries) dups += e.first->Value == "dup";
  EXPECT_EQ(dups, 1);
}

TEST(parse, NoDocumentYieldsNull) {
  for (const char* text : {"", "# only\n  # comments\n", "\n\n"}) {
    auto doc = parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(*doc, nullptr) << text;
  }
  // A later document is never read, not even to find its errors.
  auto first = parse("a: 1\n---\n[unclosed\n");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(valueOf(**first, "a")->Value, "1");
}

TEST(parse, MalformedYamlNamesTheLine) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"a: 1\nb: \"unterminated\nc: 3\n", "(while scanning a quoted scalar at line 2)"},
      {"a: 1\nb: [1, 2\n", "yaml: line 3: "},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed"},
      {"a:\n  - x\n y: 1\n", "yaml: line 3: "},
      {"a: 1\nb: *nope\n", "yaml: line 2: unknown anchor 'nope' referenced"},
      {"a: 1\nx: &a [*a]\n", "yaml: line 2: unknown anchor 'a'"},
      {"a: 1\nb: \xff\n", "yaml: line 2: invalid"},
      {"a: 1\nm:\n  <<: scalar\n", "yaml: line 3: map merge requires map"},
      {std::string(2000, '[') + std::string(2000, ']'), "yaml: line 1: nesting deeper"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_NE(doc.error().text.find(c.want), std::string::npos)
        << c.text << " gave: " << doc.error().text;
  }
}

TEST(shortTag, ResolvesPlainScalarsByYaml11Rules) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"v: ~", "!!null"},     {"v:", "!!null"},
      {"v: Null", "!!null"},  {"v: nULL", "!!str"},
      {"v: yes", "!!bool"},   {"v: \"yes\"", "!!str"},
      {"v: 0x1F", "!!int"},   {"v: 99999999999999999999", "!!int"},
      {"v: 1.5", "!!float"},  {"v: .inf", "!!float"},
      {"v: abc", "!!str"},    {"v: [a]", "!!seq"},
      {"v: {a: b}", "!!map"}, {"v: !!int '7'", "!!int"},
      {"v: ! 7", "!!str"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(shortTag(*valueOf(**doc, "v")), c.want) << c.text;
  }
}

TEST(parseBool, AcceptsTheYaml11WordsInThreeCasings) {
  for (const char* t : {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    EXPECT_EQ(parseBool(t), std::optional<bool>(true)) << t;
  }
  for (const char* t :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    EXPECT_EQ(parseBool(t), std::optional<bool>(false)) << t;
  }
  for (const char* t : {"", "yES", "tRUE", "oN", "1", "0", "enabled", "yes "}) {
    EXPECT_EQ(parseBool(t), std::nullopt) << t;
  }
}

TEST(parseInt, AcceptsYaml11FormsWithinInt64) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-17", -17},
      {"1_000_000", 1000000},
      {"0755", 0755},
      {"0x1F", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0x_ff", 255},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0xffffffffffffffffff", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"0x", std::nullopt},
      {"_1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.want) << c.text;
  EXPECT_TRUE(looksLikeInt("9223372036854775808"));
  EXPECT_FALSE(looksLikeInt("08"));
}

}  // namespace
}  // namespace bugdrop::yaml
