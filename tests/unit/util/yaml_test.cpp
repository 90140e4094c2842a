/*
 * Tests util::yaml parse and dump with nlohmann ordered_json. On the reading side: YAML 1.1 typing
 * of plain scalars, standard tags, errors that carry a line and column, alias expansion limits,
 * the kMaxDepth nesting limit, and UTF-8 checks. On the writing side: sorted block-style output,
 * quoting of any text that would not read back as itself, and refusing values that cannot
 * round-trip. same() is a comparison stricter than Json ==, and Same wraps it for gtest.
 * RandomDocuments drives a round-trip test that requires parse(dump(x)) to equal x and a second
 * dump to give identical text.
 */
#include "util/yaml.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace util::yaml {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_literals;

// Extreme values used both as expected parse results and as edge cases for random documents.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Writes the value on one line. The replace handler prints invalid UTF-8 as replacement characters
// instead of throwing, so failure messages can show refused input.
std::string show(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Stricter than Json's == on numbers (1 and 1.0 differ, as do 0.0 and -0.0; NaN equals NaN)
// and blind to key order, which dump() changes.
bool same(const Json& a, const Json& b) {
  // Comparing types first separates integer from float, so 1 differs from 1.0. It also separates
  // signed from unsigned integers.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    // NaN matches only NaN, which == would never report as equal.
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    // signbit separates 0.0 from -0.0, which == treats as equal.
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      // Looking keys up in b makes order irrelevant. Together with the size check, it also rules
      // out extra keys in b.
      const auto match = b.find(it.key());
      if (match == b.end() || !same(*it, *match)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  // Strings, booleans, null and integers fall back on Json's ==.
  return a == b;
}

::testing::AssertionResult Same(const Json& actual, const Json& expected) {
  // On failure, both values are printed with their type names, which tells apart values that print
  // alike, such as signed and unsigned integers.
  if (same(actual, expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << show(actual) << " (" << actual.type_name() << "), expected " << show(expected)
         << " (" << expected.type_name() << ")";
}

// Runs parse() and returns the YamlError message, or fails when it does not throw.
std::string parse_error(std::string_view text) {
  // Returns "" after recording a failure when parse accepts the text, so callers searching the
  // message also fail.
  try {
    const Json document = parse(text);
    ADD_FAILURE() << "accepted: " << show(document);
  } catch (const YamlError& e) {
    return e.what();
  }
  return "";
}

// A depth of 3 gives "[[[]]]", the flow form of nested_json(3).
std::string nested_flow(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The loop starts at 1 because the innermost empty array is already one level; a depth of 3 gives
// [[[]]].
Json nested_json(int depth) {
  Json value = Json::array();
  for (int i = 1; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

// ---- Reading ----

TEST(YamlParse, TypesPlainScalarsTheYaml11Way) {
  struct Case {
    std::string plain;
    Json expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"~", nullptr}, {"null", nullptr}, {"Null", nullptr}, {"NULL", nullptr}, {"", nullptr},
      {"nULL", "nULL"},
      {"yes", true}, {"Yes", true}, {"YES", true}, {"true", true}, {"True", true}, {"on", true},
      {"ON", true}, {"no", false}, {"NO", false}, {"False", false}, {"off", false},
      {"Off", false}, {"y", "y"}, {"n", "n"}, {"Y", "Y"}, {"yES", "yES"},
      {"0", 0}, {"-0", 0}, {"+12", 12}, {"1_000", 1000}, {"0755", 493}, {"-0_17", -15},
      {"0b1010", 10}, {"-0b11", -3}, {"0x1F", 31}, {"0x_ff", 255}, {"1:30", 90},
      {"-1:30:00", -5400}, {"9223372036854775807", kInt64Max}, {"-9223372036854775808", kInt64Min},
      // Past int64, or in number form without digits: text.
      {"9223372036854775808", "9223372036854775808"},
      {"0x10000000000000000", "0x10000000000000000"},
      {"0b_", "0b_"}, {"0x", "0x"}, {"08", "08"}, {"0b12", "0b12"}, {"1:60", "1:60"},
      {"0:30", "0:30"},
      {"1.5", 1.5}, {"1.", 1.0}, {".5", 0.5}, {"-1_000.5", -1000.5}, {"1.0e+3", 1000.0},
      {"6.02e-23", 6.02e-23}, {"1:30.5", 90.5}, {"190:20:30.15", 685230.15}, {"-0.0", -0.0},
      {".inf", kInf}, {"-.inf", -kInf}, {"+.INF", kInf}, {".NaN", kNaN}, {"1.0e+400", kInf},
      {"1.0e-400", 0.0},
      // Not floats in YAML 1.1: no point, unsigned exponent, sign before the bare point.
      {"1e3", "1e3"}, {"1.0e3", "1.0e3"}, {"-.5", "-.5"}, {"-.nan", "-.nan"}, {"._", "._"},
      // Everything else is text, dates included.
      {"2001-12-14", "2001-12-14"}, {"0o17", "0o17"}, {"=", "="}, {"<<", "<<"},
      {"hello world", "hello world"}, {"1.2.3", "1.2.3"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE("plain scalar '" + c.plain + "'");
    // Each plain scalar is the value of key v. For example, "0755" is octal 7×64+5×8+5 = 493,
    // "1:30" is base 60, 1×60+30 = 90, "-1:30:00" is −(3600+1800) = −5400, and "-0_17" is −(8+7) =
    // −15 after underscores are dropped.
    EXPECT_TRUE(Same(parse("v: " + c.plain + "\n")["v"], c.expected));
    // reads_back_as_text must be true exactly for the cases the parser turns into strings.
    EXPECT_EQ(reads_back_as_text(c.plain), c.expected.is_string());
  }
}

// Quoting, the "!" and "!!str" tags, and block scalars all keep digits and words as text. "|"
// keeps the final newline and ">-" strips it. The last case builds its expected value with the s
// suffix so the NUL byte from \0 is kept.
TEST(YamlParse, QuotedAndBlockScalarsStayText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'yes'", "yes"},
      {"\"123\"", "123"},
      {"'1:30'", "1:30"},
      {"\"~\"", "~"},
      {"''", ""},
      {"'it''s'", "it's"},
      {"! 12", "12"},
      {"!!str 0x1F", "0x1F"},
      {"|\n  yes\n", "yes\n"},
      {">-\n  12\n", "12"},
      {"\"a\\tb\\u00e9\\0\"", "a\tb\xC3\xA9\0"s},
  };
  for (const auto& [yaml, expected] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_TRUE(Same(parse("v: " + yaml)["v"], expected));
  }
}

// A standard tag converts the value even when it is quoted, so '0755' tagged !!int becomes 493.
// The verbatim tag form is accepted too.
TEST(YamlParse, HonoursStandardTags) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"!!int '0755'", 493},
      {"!!int \"1:30\"", 90},
      {"!!float 1", 1.0},
      {"!!float '1e3'", 1000.0},
      {"!!float -2.5", -2.5},
      {"!!bool 'on'", true},
      {"!!null ~", nullptr},
      {"!!null ''", nullptr},
      {"!!map {a: 1}", Json{{"a", 1}}},
      {"!!seq [1]", Json::array({1})},
      {"!<tag:yaml.org,2002:int> 12", 12},
  };
  for (const auto& [yaml, expected] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_TRUE(Same(parse("v: " + yaml + "\n")["v"], expected));
  }
}

// Any tag outside the handled set is refused and named in the message, including the python object
// tags. Values that do not fit their tag, such as an int past int64, are refused, as are
// collection tags on the wrong kind of node.
TEST(YamlParse, RefusesOtherTagsAndValuesThatDoNotFitTheirTag) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v: !!python/object:os.system ls", "unsupported tag '!!python/object:os.system'"},
      {"v: !!python/object/apply:os.system [ls]", "unsupported tag"},
      {"v: !custom x", "unsupported tag '!custom'"},
      {"!custom {a: 1}", "unsupported tag"},
      {"v: !!binary aGk=", "unsupported tag"},
      {"v: !!set {a}", "unsupported tag"},
      {"v: !!timestamp 2001-12-14", "unsupported tag"},
      {"v: !!int abc", "not a valid !!int"},
      {"v: !!int 99999999999999999999", "not a valid !!int"},
      {"v: !!bool y", "not a valid !!bool"},
      {"v: !!null x", "not a valid !!null"},
      {"v: !!map x", "!!map on a scalar"},
      {"v: !!seq {a: 1}", "!!seq on a mapping"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    // parse_error is called a second time only to show the full message when the check fails.
    EXPECT_NE(parse_error(yaml).find(message), std::string::npos) << parse_error(yaml);
  }
}

// Errors carry a one-based line and column, and a second document is refused.
TEST(YamlParse, RefusesMalformedTextWithItsPosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: [1, 2", "line 1, column 1: end of sequence flow not found"},
      {"a: 'x", "line 1, column 6: illegal EOF in scalar"},
      {"{a: b", "line 1, column 1: "},
      {"a: b: c", "line 1, column 5: illegal map value"},
      {"a:\n  - 1\n b: 2\n", "line 3, column 2: end of map not found"},
      {"a: 1\n\t- b\n", "line 2, column 1: illegal tab"},
      {"a: *unknown", "line 1, column 4: the referenced anchor is not defined"},
      {"a: 1\n---\nb: 2\n", "more than one document"},
      {"--- 1\n--- 2\n", "more than one document"},
  };
  for (const auto& [yaml, message] : cases) {
    SCOPED_TRACE(yaml);
    EXPECT_NE(parse_error(yaml).find(message), std::string::npos) << parse_error(yaml);
  }
}

TEST(YamlParse, EmptyTextOrDocumentIsNull) {
  // Empty text, text with only a comment, and empty documents all parse as null; "..." ends a
  // document.
  for (const std::string text : {"", "\n", "# only a comment\n", "---\n", "--- \n...\n"}) {
    EXPECT_TRUE(Same(parse(text), nullptr)) << text;
  }
  EXPECT_TRUE(Same(parse("--- 5\n...\n"), 5));
}

TEST(YamlParse, MappingKeysAreTheirText) {
  // Keys keep their source text without typing, so "1.50" stays "1.50" and does not become 1.5.
  // "!!str 7" gives "7" and an empty key gives "".
  const Json document =
      parse("1: a\n~: b\nyes: c\n0x1F: d\n'q': e\n: f\n1.50: g\nNULL: h\n!!str 7: i\n");
  EXPECT_TRUE(Same(document, Json{{"1", "a"},
                                  {"~", "b"},
                                  {"yes", "c"},
                                  {"0x1F", "d"},
                                  {"q", "e"},
                                  {"", "f"},
                                  {"1.50", "g"},
                                  {"NULL", "h"},
                                  {"7", "i"}}));
  // With a repeated key the last value wins.
  EXPECT_TRUE(Same(parse("a: 1\nb: 2\na: 3\n"), Json{{"a", 3}, {"b", 2}}));
  // Sequence and mapping keys are refused, whether written in flow form or in explicit "?" form.
  for (const std::string text : {"[a]: b\n", "? {a: 1}\n: b\n", "? - a\n: b\n", "{[1]: 2}"}) {
    EXPECT_NE(parse_error(text).find("mapping keys must be scalars"), std::string::npos) << text;
  }
}

// Aliases copy the anchored value. An alias used as a key takes its scalar's text, "yes" and not
// true. "<<" is an ordinary key holding the aliased mapping rather than merging it in.
TEST(YamlParse, ExpandsAliasesAndTreatsMergeKeyAsPlainKey) {
  const Json document = parse(
      "base: &b {x: 1}\n"
      "copy: *b\n"
      "list: [&s yes, *s]\n"
      "*s : k\n"
      "<<: *b\n");
  EXPECT_TRUE(Same(document, Json{{"base", {{"x", 1}}},
                                  {"copy", {{"x", 1}}},
                                  {"list", {true, true}},
                                  {"yes", "k"},
                                  {"<<", {{"x", 1}}}}));
}

TEST(YamlParse, RefusesSelfContainingAndExplodingAliases) {
  // An alias inside its own anchored node is refused.
  EXPECT_NE(parse_error("a: &a [*a]\n").find("contains it"), std::string::npos);
  // Ten levels of ten aliases each: 10^10 values once expanded.
  std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 10; ++i) {
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // The first item in each list has no leading comma.
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *l" : "*l") + std::to_string(i - 1);
    bomb += "]\n";
  }
  // Ten levels of tenfold aliases would expand to 10^10 scalars.
  EXPECT_NE(parse_error(bomb).find("too much data"), std::string::npos);
  // Only five aliases of one 1,048,576-character scalar are refused too, so the limit counts the
  // size of the expanded data and not only the number of values.
  const std::string wide_text =
      "a: &a '" + std::string(1 << 20, 'x') + "'\nb: [*a, *a, *a, *a, *a]\n";
  EXPECT_NE(parse_error(wide_text).find("too much data"), std::string::npos);
}

TEST(YamlParse, LimitsNestingDepth) {
  // Exactly kMaxDepth levels parse; one more is refused.
  EXPECT_TRUE(Same(parse(nested_flow(kMaxDepth)), nested_json(kMaxDepth)));
  EXPECT_NE(parse_error(nested_flow(kMaxDepth + 1)).find("nesting deeper than 64"),
            std::string::npos);

  std::string block;
  // Each line indents two more spaces, nesting one mapping inside the last, kMaxDepth + 1 deep.
  for (int i = 0; i < kMaxDepth + 1; ++i) block += std::string(2 * i, ' ') + "k:\n";
  EXPECT_NE(parse_error(block).find("nesting deeper than 64"), std::string::npos);

  // An alias may not carry a subtree past the limit either.
  EXPECT_NE(parse_error("a: &a " + nested_flow(40) + "\nb: " + std::string(30, '[') + "*a" +
                        std::string(30, ']'))
                .find("nesting deeper than 64"),
            std::string::npos);

  // Hostile depth is refused without yaml-cpp recursing or the stack running out.
  const auto start = std::chrono::steady_clock::now();
  // Openers repeated 100,000 times must be refused with some message, and the four inputs together
  // must finish within 10 s.
  for (const std::string unit : {"[", "{a: ", "- ", "? "}) {
    std::string hostile;
    for (int i = 0; i < 100'000; ++i) hostile += unit;
    EXPECT_FALSE(parse_error(hostile).empty()) << unit;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(YamlParse, RequiresUtf8TextOfYamlCharacters) {
  // Invalid bytes and the overlong encoding C0 AF are refused as invalid UTF-8.
  EXPECT_NE(parse_error("a: \xFF\n").find("not valid UTF-8"), std::string::npos);
  EXPECT_NE(parse_error("a: \xC0\xAF\n").find("not valid UTF-8"), std::string::npos);
  // Raw NUL and DEL are refused, and the message names the code point; for NUL it also gives the
  // position.
  EXPECT_NE(parse_error("a: b\0c\n"s).find("line 1, column 5: character U+0000"),
            std::string::npos);
  EXPECT_NE(parse_error("a: \x7F\n").find("U+007F"), std::string::npos);
  // yaml-cpp would take a NUL in the second byte for UTF-16.
  EXPECT_FALSE(parse_error("a\0: 1\n"s).empty());
  // A lone surrogate escape is refused with a position.
  EXPECT_NE(parse_error("a: \"\\ud800\"\n").find("line 1, column"), std::string::npos);
  // yaml-cpp turns \N and \_ into lone bytes; they must still come out as UTF-8.
  EXPECT_TRUE(Same(parse("\"\\N\\_\\L\": \"\\_\"\n"), Json{{"\u0085\u00A0\u2028", "\u00A0"}}));

  // A leading byte order mark is skipped.
  EXPECT_TRUE(Same(parse("\xEF\xBB\xBF" + "a: 1\n"s), Json{{"a", 1}}));  // byte order mark
  // Escaped control and separator characters inside double quotes are accepted and decoded to
  // UTF-8, and non-ASCII keys are kept as they are.
  EXPECT_TRUE(Same(parse("\xC3\xA9: \"\\x01\\u2028\"\n"), Json{{"\xC3\xA9", "\x01\xE2\x80\xA8"}}));
}

// ---- Writing ----

TEST(YamlDump, WritesConfigMappingSortedInBlockStyle) {
  // Keys are written sorted whatever their insertion order; "api_host" comes before
  // "api_url_prefix" because 'h' sorts before 'u'.
  const Json config = {{"port", 4902},
                       {"api_host", "a.example"},
                       {"debug", false},
                       {"zeta", "x"},
                       {"api_url_prefix", "/edge"}};
  EXPECT_EQ(dump(config),
            "api_host: a.example\n"
            "api_url_prefix: /edge\n"
            "debug: false\n"
            "port: 4902\n"
            "zeta: x\n");
}

// "B" sorts before "a" by byte value. A sequence under a key starts at the key's own indent, as in
// "  x:" followed by "  - 1". Empty collections are written as {} and []. The key y is quoted even
// though this parser reads a plain y as text.
TEST(YamlDump, WritesNestedCollectionsInBlockStyle) {
  const Json document = Json::parse(R"({
      "b": {"y": 1, "x": [1, {"k": "v", "j": []}, ["p", "q"]]},
      "a": {}, "c": [[]], "d": null, "B": 0.5, "e": [{"n": {"m": [true]}}]})");
  EXPECT_EQ(dump(document),
            "B: 0.5\n"
            "a: {}\n"
            "b:\n"
            "  x:\n"
            "  - 1\n"
            "  - j: []\n"
            "    k: v\n"
            "  - - p\n"
            "    - q\n"
            "  'y': 1\n"
            "c:\n"
            "- []\n"
            "d: null\n"
            "e:\n"
            "- 'n':\n"
            "    m:\n"
            "    - true\n");
  // Scalars and empty collections at the top level are each written with a trailing newline.
  EXPECT_EQ(dump(5), "5\n");
  EXPECT_EQ(dump(nullptr), "null\n");
  EXPECT_EQ(dump(Json::object()), "{}\n");
  EXPECT_EQ(dump(Json::array()), "[]\n");
  EXPECT_EQ(dump(Json::array({"a", Json::array({1})})), "- a\n- - 1\n");
}

// Each float is written in the shortest form that reads back and always contains a point or an
// exponent. The exponent form is used from 1e16 up and below 1e-4, with ".0" added to a bare
// mantissa and a signed two-digit exponent. Infinities and NaN use the YAML words.
TEST(YamlDump, WritesFloatsShortestWithAPoint) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {100000.0, "100000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1.0e+16"},
      {1e20, "1.0e+20"},
      {-1.5e300, "-1.5e+300"},
      {0.0001, "0.0001"},
      {1e-05, "1.0e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5.0e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {kInf, ".inf"},
      {-kInf, "-.inf"},
      {kNaN, ".nan"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(dump(value), text + "\n");
    // Same also checks the sign of -0.0 and that NaN reads back as NaN.
    EXPECT_TRUE(Same(parse(text), value));
  }
}

// Every text here must be quoted and read back unchanged as a value, as a key, as a sequence item,
// and as a whole document.
TEST(YamlDump, QuotesTextThatWouldNotReadBackAsItself) {
  const std::vector<std::string> texts = {
      "",
      " lead",
      "trail ",
      "  ",
      "#x",
      "a #b",
      "a: b",
      "a:",
      "yes",
      "No",
      "ON",
      "y",
      "N",
      "4902",
      "-12",
      "1:30",
      "0x1F",
      "0755",
      "08",
      "1.5",
      ".5",
      "1e3",
      ".inf",
      ".nan",
      "9223372036854775808",
      "0b_",
      "2001-12-14",
      "null",
      "Null",
      "~",
      "=",
      "<<",
      "-",
      "- x",
      "? x",
      "?x",
      ": x",
      ":x",
      "*a",
      "&a",
      "!a",
      "|",
      ">",
      "'",
      "\"",
      "%x",
      "@x",
      "`x",
      "[a]",
      "{a}",
      ",a",
      "---",
      "...x",
      "\"quoted\"",
      "multi\nline",
      "trailing\n",
      "\n",
      "tab\there",
      "cr\r",
      "crlf\r\n",
      "\x01",
      "\x7F",
      "\0"s,
      "nul\0in"s,
      "\u0085",
      "\u2028",
      "\ufeffbom",
      "back\\slash\t",
      "\xC2\x9F",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(show(text));
    const Json value = {{"k", text}};
    const std::string written = dump(value);
    ASSERT_GT(written.size(), 3u);
    // "k: " takes three characters, so index 3 is the first character of the written value.
    EXPECT_TRUE(written[3] == '\'' || written[3] == '"') << written;
    EXPECT_TRUE(Same(parse(written), value)) << written;
    // The same text as a key, a sequence item and a whole document.
    const Json keyed = {{text, 1}};
    const std::string written_key = dump(keyed);
    // A key is written first, so its quote must be at index 0.
    EXPECT_TRUE(written_key[0] == '\'' || written_key[0] == '"') << written_key;
    EXPECT_TRUE(Same(parse(written_key), keyed)) << written_key;
    const Json listed = Json::array({text, text});
    EXPECT_TRUE(Same(parse(dump(listed)), listed)) << dump(listed);
    EXPECT_TRUE(Same(parse(dump(text)), text)) << dump(text);
  }
}

// These stay plain as both key and value. "a:b" and "a#b" need no quotes because only ": " and "
// #" act as markers.
TEST(YamlDump, LeavesOrdinaryTextPlain) {
  for (const std::string text :
       {"hello", "a b", "--verbose", "-x", "/edge", "a.example", "\xC3\xA9 \xC3\xBC", "a:b", "a#b",
        "x-y", "1.2.3", "C:\\path", "http://h:1/p?q=1#f", "a'b\"c", "it's", "v1.8"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(dump(Json{{"k", text}}), "k: " + text + "\n");
    EXPECT_EQ(dump(Json{{text, "v"}}), text + ": v\n");
    EXPECT_TRUE(Same(parse(dump(Json{{text, text}})), Json{{text, text}}));
  }
}

// Keys of up to 128 characters use "key: value"; from 129 on, the explicit "? key" and ": value"
// form is used. A 3000-character key and a quote-heavy key still round-trip.
TEST(YamlDump, WritesLongKeysInExplicitForm) {
  const std::string long_key(129, 'k');
  EXPECT_EQ(dump(Json{{std::string(128, 'k'), 1}}), std::string(128, 'k') + ": 1\n");
  EXPECT_EQ(dump(Json{{long_key, 1}}), "? " + long_key + "\n: 1\n");
  // yaml-cpp refuses keys past 1024 characters in the short form.
  const Json document = Json::array(
      {Json{{std::string(3000, 'k'), Json{{"a", 1}}}, {"q " + std::string(2000, '\''), "v"}},
       Json{{long_key, Json::array({1, Json::array({2})})}}});
  EXPECT_TRUE(Same(parse(dump(document)), document)) << dump(document);
}

TEST(YamlDump, RefusesWhatCouldNotReadBack) {
  // Refused inputs: invalid UTF-8 in a value or a key, a uint64 above the int64 range, binary
  // data, and nesting past kMaxDepth. A kMaxDepth-deep array under a key is refused because the
  // mapping adds one more level.
  const std::vector<Json> refused = {
      Json{{"k", "\xFF"}},
      Json{{"\xC3", 1}},
      Json{{"k", std::numeric_limits<std::uint64_t>::max()}},
      Json::binary({1, 2}),
      nested_json(kMaxDepth + 1),
      Json{{"k", nested_json(kMaxDepth)}},
  };
  for (const auto& value : refused) {
    EXPECT_THROW(dump(value), YamlError) << value.type_name();
  }
  // Exactly kMaxDepth levels at the top level are accepted and round-trip.
  EXPECT_TRUE(Same(parse(dump(nested_json(kMaxDepth))), nested_json(kMaxDepth)));
  // An unsigned value that fits in int64 is written normally.
  EXPECT_EQ(dump(Json(std::uint64_t{7})), "7\n");
}

// ---- Both ways ----

// Nested mappings and sequences of scalars, with text pieced together from fragments that
// matter to quoting: indicators, comment and value markers, typed words, breaks, controls.
class RandomDocuments {
 public:
  // A fixed seed makes every run generate the same 400 documents, since the engine's algorithm is
  // fixed by the standard.
  explicit RandomDocuments(std::uint32_t seed) : random_(seed) {}

  // About one document in four has a sequence at the top level; the rest are mappings.
  Json document() { return pick(4) == 0 ? sequence(1) : mapping(1); }

 private:
  Json value(int depth) {
    // Below depth 5, pick(9) can return 7 or 8 and recurse into a sequence or a mapping. From
    // depth 5 on, pick(7) yields only scalars, which ends the nesting.
    switch (pick(depth < 5 ? 9 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 1;
      case 2:
        return integer();
      case 3:
        return real();
      case 4:
      case 5:
      case 6:
        return text();
      case 7:
        return sequence(depth + 1);
      default:
        return mapping(depth + 1);
    }
  }

  Json sequence(int depth) {
    Json list = Json::array();
    for (int n = pick(5); n > 0; --n) list.push_back(value(depth));
    return list;
  }

  Json mapping(int depth) {
    Json map = Json::object();
    // Repeated text keys overwrite each other, so a mapping can hold fewer than n entries.
    for (int n = pick(6); n > 0; --n) map[text()] = value(depth);
    return map;
  }

  std::int64_t integer() {
    static const std::vector<std::int64_t> kEdges = {0, 1, -1, 4902, kInt64Max, kInt64Min};
    // Half the values come from the edge list; the rest are random 64-bit patterns converted to
    // signed.
    return pick(2) == 0 ? one_of(kEdges) : static_cast<std::int64_t>(random_());
  }

  double real() {
    static const std::vector<double> kEdges = {0.0, -0.0, 1.0, 0.5, 1e20, 1e-7, kInf, -kInf, kNaN};
    // Random bit patterns cover subnormals, infinities, NaNs and -0.0 as well as ordinary values.
    return pick(2) == 0 ? one_of(kEdges) : std::bit_cast<double>(std::uint64_t{random_()});
  }

  std::string text() {
    static const std::vector<std::string> kPieces = {
        "a",     "Z",        "port",       " ",      "  ",     ":",  ": ",   "#",    " #",  "-",
        "- ",    "?",        "'",          "\"",     "\\",     "\n", "\r\n", "\r",   "\t",  "yes",
        "no",    "y",        "~",          "null",   "1",      "0",  "0x1F", "1:30", ".5",  "1e3",
        "-.inf", "\xC3\xA9", "\u2028",     "\u0085", "\ufeff", "[",  "]",    "{",    "}",   ",",
        "&",     "*",        "!",          "|",      ">",      "%",  "@",    "`",    "---", "...",
        "\0"s,   "\x7F",     "\U0001F600", "<<",     "="};
    std::string out;
    // Joins 0 to 4 fragments, so the empty string is produced too.
    for (int n = pick(5); n > 0; --n) out += one_of(kPieces);
    return out;
  }

  // Returns a value from 0 to bound − 1.
  int pick(int bound) { return static_cast<int>(random_() % static_cast<std::uint64_t>(bound)); }

  template <typename T>
  const T& one_of(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
  }

  std::mt19937_64 random_;
};

// Each of the 400 documents must parse without throwing, equal the original under Same, and give
// identical text when dumped again, which shows dump is stable.
TEST(YamlRoundTrip, RandomDocumentsSurviveDumpAndParse) {
  RandomDocuments documents(20240611);
  for (int i = 0; i < 400; ++i) {
    const Json original = documents.document();
    const std::string written = dump(original);
    SCOPED_TRACE(written);
    Json read;
    ASSERT_NO_THROW(read = parse(written));
    EXPECT_TRUE(Same(read, original));
    EXPECT_EQ(dump(read), written);
  }
}

}  // namespace
}  // namespace util::yaml
