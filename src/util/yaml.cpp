#include "util/yaml.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

namespace util::yaml {
namespace {

using Json = nlohmann::ordered_json;

// Aliases copy their target; these bound what a few lines of anchors can blow up into.
constexpr std::size_t kMaxAliasValues = 100'000;
constexpr std::size_t kMaxAliasBytes = std::size_t{4} << 20;
// Longer keys are written in the explicit "? key" form, as the common Python writer does.
constexpr std::size_t kMaxSimpleKeyBytes = 128;
constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ---- Characters ----

// Decodes the code point at text[i] into `cp` and returns its length in bytes, or 0 when the
// bytes there are not well-formed UTF-8 (overlong forms, surrogates, past U+10FFFF).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

bool valid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The characters a YAML stream may contain at all.
bool yaml_printable(char32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
}

// Characters dump() writes as they are. Everything else (controls, tabs, line breaks of any
// kind, the byte order mark) only appears escaped inside double quotes, so that no reader can
// fold, trim or drop it.
bool shown_as_is(char32_t cp) {
  return cp >= 0x20 && cp != 0x7F && cp != 0x85 && cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF &&
         yaml_printable(cp);
}

// Short, printable rendition of user text for error messages.
std::string excerpt(std::string_view text) {
  constexpr std::size_t kLimit = 40;
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kLimit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  if (text.size() > kLimit) out += "...";
  return out;
}

std::string at_line(int line, int column) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

// Upper-case hexadecimal, zero-padded to `width` digits.
std::string hex(char32_t value, int width) {
  std::string out(static_cast<std::size_t>(width), '0');
  for (auto it = out.rbegin(); it != out.rend() && value != 0; ++it, value >>= 4) {
    *it = "0123456789ABCDEF"[value & 0xF];
  }
  return out;
}

std::string too_deep() {
  return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
}

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return at_line(mark.line + 1, mark.column + 1);
}

YamlError error_at(const YAML::Mark& mark, std::string_view what) {
  return YamlError(position(mark) + std::string(what));
}

// Refuses text that is not UTF-8 or holds characters YAML does not allow, before yaml-cpp sees
// it: yaml-cpp would otherwise guess UTF-16/32 from NUL bytes and read garbage.
void check_characters(std::string_view text) {
  int line = 1;
  int column = 1;
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decode_utf8(text, i, cp);
    if (length == 0) {
      throw YamlError(at_line(line, column) + "text is not valid UTF-8");
    }
    if (!yaml_printable(cp)) {
      throw YamlError(at_line(line, column) + "character U+" + hex(cp, 4) +
                      " is not allowed in YAML");
    }
    if (cp == '\n') {
      ++line, column = 1;
    } else {
      ++column;
    }
    i += length;
  }
}

// ---- Typing of plain scalars ----

// How a scalar matches a numeric form: not at all, with a value, or in form only (an int past
// int64, "0x_" without digits). The last stays text but is never written plain.
enum class Shape { kNone, kValue, kFormOnly };

struct IntMatch {
  Shape shape = Shape::kNone;
  std::int64_t value = 0;
};

struct FloatMatch {
  Shape shape = Shape::kNone;
  double value = 0;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

template <typename Pred>
bool all_chars(std::string_view text, Pred pred) {
  return std::all_of(text.begin(), text.end(), pred);
}

bool digits_or_underscores(std::string_view text) {
  return all_chars(text, [](char c) { return is_digit(c) || c == '_'; });
}

unsigned digit_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// magnitude = magnitude * base + digit, failing past `limit`.
bool push_digit(std::uint64_t& magnitude, unsigned base, unsigned digit, std::uint64_t limit) {
  return !__builtin_mul_overflow(magnitude, base, &magnitude) &&
         !__builtin_add_overflow(magnitude, digit, &magnitude) && magnitude <= limit;
}

bool accumulate(std::string_view digits, unsigned base, std::uint64_t limit,
                std::uint64_t& magnitude) {
  for (char c : digits) {
    if (c != '_' && !push_digit(magnitude, base, digit_value(c), limit)) return false;
  }
  return true;
}

// Parses the ":ss" groups of a base-60 number ("[0-5]?[0-9]" each) from the start of `text`,
// stopping at the end or at a '.'; returns the rest (starting at '.', or empty), or nullopt.
std::optional<std::string_view> base60_groups(std::string_view text, std::vector<unsigned>& out) {
  if (text.empty() || text.front() != ':') return std::nullopt;
  while (!text.empty() && text.front() == ':') {
    std::size_t n = 1;
    while (n < text.size() && is_digit(text[n])) ++n;
    const std::string_view group = text.substr(1, n - 1);
    if (group.empty() || group.size() > 2 || (group.size() == 2 && group[0] > '5')) {
      return std::nullopt;
    }
    out.push_back(group.size() == 1 ? digit_value(group[0])
                                    : digit_value(group[0]) * 10 + digit_value(group[1]));
    text.remove_prefix(n);
  }
  if (!text.empty() && text.front() != '.') return std::nullopt;
  return text;
}

IntMatch resolve_int(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return {};
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  bool fits = true;
  if (body.size() > 2 && (body.starts_with("0b") || body.starts_with("0x"))) {
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(2);
    const bool well_formed = all_chars(digits, [hex](char c) {
      return c == '_' || c == '0' || c == '1' ||
             (hex && std::isxdigit(static_cast<unsigned char>(c)));
    });
    if (!well_formed) return {};
    if (digits.find_first_not_of('_') == std::string_view::npos) return {Shape::kFormOnly};
    fits = accumulate(digits, hex ? 16 : 2, limit, magnitude);
  } else if (body.front() == '0') {
    const std::string_view digits = body.substr(1);
    if (!all_chars(digits, [](char c) { return c == '_' || (c >= '0' && c <= '7'); })) return {};
    fits = accumulate(digits, 8, limit, magnitude);
  } else if (body.front() >= '1' && body.front() <= '9') {
    const std::size_t colon = body.find(':');
    const std::string_view head = body.substr(0, colon);
    if (!digits_or_underscores(head)) return {};
    std::vector<unsigned> groups;
    if (colon != std::string_view::npos) {
      const auto rest = base60_groups(body.substr(colon), groups);
      if (!rest || !rest->empty()) return {};
    }
    fits = accumulate(head, 10, limit, magnitude);
    for (std::size_t i = 0; fits && i < groups.size(); ++i) {
      fits = push_digit(magnitude, 60, groups[i], limit);
    }
  } else {
    return {};
  }
  if (!fits) return {Shape::kFormOnly};
  if (!negative) return {Shape::kValue, static_cast<std::int64_t>(magnitude)};
  if (magnitude == std::uint64_t{1} << 63) {
    return {Shape::kValue, std::numeric_limits<std::int64_t>::min()};
  }
  return {Shape::kValue, -static_cast<std::int64_t>(magnitude)};
}

// Whether a decimal that from_chars found out of range is too big (rather than too small):
// compares the position of the first significant digit plus the exponent with zero.
bool decimal_overflows(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
      digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const long long scale = first < point ? static_cast<long long>(point - first) - 1
                                        : -static_cast<long long>(first - point);
  return scale + exponent > 0;
}

// Reads an unsigned decimal ("1_000.5", ".5", "1.0e+3"); underscores are dropped first.
std::optional<double> decimal_value(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != '_') digits += c;
  }
  double value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  if (digits.empty() || stop != end || ec == std::errc::invalid_argument) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return decimal_overflows(digits) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

// Length of an optional exponent "[eE][-+][0-9]+" at the start of `text`, or nullopt when
// something else follows.
std::optional<std::size_t> exponent_length(std::string_view text, bool sign_required) {
  if (text.empty() || (text.front() != 'e' && text.front() != 'E')) return 0;
  std::size_t n = 1;
  if (n < text.size() && (text[n] == '+' || text[n] == '-')) {
    ++n;
  } else if (sign_required) {
    return std::nullopt;
  }
  const std::size_t digits_start = n;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == digits_start) return std::nullopt;
  return n;
}

FloatMatch resolve_float(std::string_view text) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  bool negative = false;
  bool signed_text = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    signed_text = true;
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (body == ".inf" || body == ".Inf" || body == ".INF") return {Shape::kValue, sign * kInf};
  if (!signed_text && (body == ".nan" || body == ".NaN" || body == ".NAN")) {
    return {Shape::kValue, std::numeric_limits<double>::quiet_NaN()};
  }
  if (body.empty()) return {};

  std::size_t n = 0;
  if (body.front() == '.') {
    // ".5": the form without an integer part takes no sign.
    if (signed_text) return {};
    n = 1;
    while (n < body.size() && (is_digit(body[n]) || body[n] == '_')) ++n;
    if (n == 1) return {};
  } else if (is_digit(body.front())) {
    while (n < body.size() && (is_digit(body[n]) || body[n] == '_')) ++n;
    if (n < body.size() && body[n] == ':') {
      // Base 60 with a fraction: "190:20:30.15".
      std::vector<unsigned> groups;
      const auto rest = base60_groups(body.substr(n), groups);
      if (!rest || rest->empty() || !digits_or_underscores(rest->substr(1))) return {};
      const std::string_view last_whole = body.substr(0, body.size() - rest->size());
      const std::size_t last_colon = last_whole.rfind(':');
      const auto head = decimal_value(body.substr(0, body.find(':')));
      const auto last = decimal_value(body.substr(last_colon + 1));
      if (!head || !last) return {Shape::kFormOnly};
      // Summed from the last group up, as PyYAML does, for the same rounding.
      double value = *last;
      double base = 60;
      for (std::size_t i = groups.size() - 1; i-- > 0;) {
        value += groups[i] * base;
        base *= 60;
      }
      value += *head * base;
      return {Shape::kValue, sign * value};
    }
    if (n == body.size() || body[n] != '.') return {};
    ++n;
    while (n < body.size() && (is_digit(body[n]) || body[n] == '_')) ++n;
  } else {
    return {};
  }
  const auto exponent = exponent_length(body.substr(n), true);
  if (!exponent || n + *exponent != body.size()) return {};
  const auto value = decimal_value(body);
  if (!value) return {Shape::kFormOnly};  // "._"
  return {Shape::kValue, sign * *value};
}

std::optional<bool> resolve_bool(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kTrue = {"yes",  "Yes", "YES", "true", "True",
                                                            "TRUE", "on",  "On",  "ON"};
  static constexpr std::array<std::string_view, 9> kFalse = {
      "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return std::nullopt;
}

bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// The typed value of a plain scalar, or nullopt when it is text.
std::optional<Json> resolve_plain(std::string_view text) {
  if (is_null_word(text)) return Json(nullptr);
  if (const auto flag = resolve_bool(text)) return Json(*flag);
  if (const auto integer = resolve_int(text); integer.shape == Shape::kValue) {
    return Json(integer.value);
  }
  if (const auto real = resolve_float(text); real.shape == Shape::kValue) return Json(real.value);
  return std::nullopt;
}

// A number as YAML 1.2 readers see it: "1e3", "08", "+.5", "0o17".
bool yaml12_number(std::string_view text) {
  if (text.size() > 2 && text.starts_with("0o")) {
    return all_chars(text.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  }
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  std::size_t n = 0;
  std::size_t digits = 0;
  for (; n < text.size() && is_digit(text[n]); ++n) ++digits;
  if (n < text.size() && text[n] == '.') {
    for (++n; n < text.size() && is_digit(text[n]); ++n) ++digits;
  }
  if (digits == 0) return false;
  const auto exponent = exponent_length(text.substr(n), false);
  return exponent && n + *exponent == text.size();
}

// Text that reads back as text here but that other YAML readers type differently, or that only
// looks like a number: never written plain, so the file means the same to everyone.
bool typed_elsewhere(std::string_view text) {
  if (resolve_int(text).shape != Shape::kNone || resolve_float(text).shape != Shape::kNone) {
    return true;
  }
  if (text == "y" || text == "Y" || text == "n" || text == "N" || text == "=" || text == "<<") {
    return true;
  }
  const bool date_like =
      text.size() >= 5 && all_chars(text.substr(0, 4), is_digit) && text[4] == '-';
  return date_like || yaml12_number(text);
}

// ---- Reading ----

std::string short_tag(const std::string& tag) {
  if (tag.starts_with(kStandardTagPrefix)) {
    return "!!" + excerpt(std::string_view(tag).substr(kStandardTagPrefix.size()));
  }
  return excerpt(tag);
}

// The value of a scalar given its tag: "?" for plain, "!" for quoted or block scalars.
Json typed_scalar(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
  if (tag == "?") {
    auto typed = resolve_plain(text);
    return typed ? std::move(*typed) : Json(text);
  }
  if (tag == "!") return text;
  if (!tag.starts_with(kStandardTagPrefix)) {
    throw error_at(mark, "unsupported tag '" + short_tag(tag) + "'");
  }
  const std::string_view kind = std::string_view(tag).substr(kStandardTagPrefix.size());
  const auto refuse = [&] {
    return error_at(mark, "'" + excerpt(text) + "' is not a valid !!" + std::string(kind));
  };
  if (kind == "str") return text;
  if (kind == "null") {
    if (!is_null_word(text)) throw refuse();
    return nullptr;
  }
  if (kind == "bool") {
    const auto flag = resolve_bool(text);
    if (!flag) throw refuse();
    return *flag;
  }
  if (kind == "int") {
    const auto integer = resolve_int(text);
    if (integer.shape != Shape::kValue) throw refuse();
    return integer.value;
  }
  if (kind == "float") {
    if (const auto real = resolve_float(text); real.shape == Shape::kValue) return real.value;
    if (const auto integer = resolve_int(text); integer.shape == Shape::kValue) {
      return static_cast<double>(integer.value);
    }
    // An explicit float may also use the exponent-only form, "1e3".
    std::string_view body = text;
    const bool negative = !body.empty() && body.front() == '-';
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    if (!body.empty() && (is_digit(body.front()) || body.front() == '.') && yaml12_number(body)) {
      if (const auto value = decimal_value(body)) return negative ? -*value : *value;
    }
    throw refuse();
  }
  if (kind == "map" || kind == "seq") {
    throw error_at(mark, "tag !!" + std::string(kind) + " on a scalar");
  }
  throw error_at(mark, "unsupported tag '" + short_tag(tag) + "'");
}

// yaml-cpp writes the escapes \N and \_ as the single bytes 0x85 and 0xA0 rather than as UTF-8.
// Input is checked to be UTF-8 beforehand, so a byte that does not decode can only come from
// them; put the characters they stand for in its place. Anything else malformed is refused.
void repair_escapes(const YAML::Mark& mark, std::string& text) {
  if (valid_utf8(text)) return;
  std::string repaired;
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decode_utf8(text, i, cp);
    if (length > 0) {
      repaired.append(text, i, length);
      i += length;
      continue;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte != 0x85 && byte != 0xA0) {
      throw error_at(mark, "an escape sequence gives text that is not valid UTF-8");
    }
    repaired += '\xC2';
    repaired += text[i++];
  }
  text = std::move(repaired);
}

// Size facts of a finished node, kept so an alias can be checked before it is copied.
struct Extent {
  int height = 0;  // collections nested inside, the node itself included; 0 for a scalar
  std::size_t values = 1;
  std::size_t bytes = 0;  // text of scalars and keys
};

// Builds the document from yaml-cpp's parse events. Working from events rather than yaml-cpp's
// node tree keeps the difference between plain and quoted scalars, and lets the nesting limit
// stop the parser as soon as it is crossed: yaml-cpp recurses once per level of "[[[[..." or
// "- - - ..." and only stops itself at 500 levels, so no text pre-scan is needed.
class Builder final : public YAML::EventHandler {
 public:
  // `text` is what the parser reads; it must outlive the builder.
  explicit Builder(std::string_view text) : text_(text) {}

  Json take_document() { return std::move(document_); }

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1) throw error_at(mark, "more than one document");
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(mark, nullptr, Extent{}, anchor, null_spelling(mark));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    std::string text = value;
    repair_escapes(mark, text);
    add(mark, typed_scalar(mark, tag, text), Extent{0, 1, text.size()}, anchor, text);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end() || !found->second.complete) {
      throw error_at(mark, "alias refers to a node that contains it");
    }
    Anchored target = found->second;
    alias_values_ += target.extent.values;
    alias_bytes_ += target.extent.bytes;
    if (alias_values_ > kMaxAliasValues || alias_bytes_ > kMaxAliasBytes) {
      throw error_at(mark, "aliases expand to too much data");
    }
    add(mark, std::move(target.value), target.extent, 0, std::move(target.text));
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value /*style*/) override {
    open(mark, tag, anchor, Json::array(), "seq");
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value /*style*/) override {
    open(mark, tag, anchor, Json::object(), "map");
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Json value;  // the collection being filled
    YAML::anchor_t anchor;
    YAML::Mark mark;
    Extent extent;
    std::optional<std::string> key;  // mappings: a key read whose value has not come yet
    // Mappings: position of each key. ordered_json looks keys up one by one, which would make
    // reading a long mapping quadratic.
    std::unordered_map<std::string, std::size_t> index;
  };
  struct Anchored {
    bool complete = false;
    Json value;
    Extent extent;
    std::optional<std::string> text;  // scalars: the text it gives as a mapping key
  };

  bool expecting_key() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().key;
  }

  void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, Json empty,
            std::string_view kind) {
    const std::string standard = std::string(kStandardTagPrefix);
    if (tag != "?" && tag != "!" && tag != standard + std::string(kind)) {
      if (tag == standard + (kind == "map" ? "seq" : "map")) {
        throw error_at(
            mark, "tag " + short_tag(tag) + " on a " + (kind == "map" ? "mapping" : "sequence"));
      }
      throw error_at(mark, "unsupported tag '" + short_tag(tag) + "'");
    }
    if (expecting_key()) throw error_at(mark, "mapping keys must be scalars");
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      throw error_at(mark, too_deep());
    }
    if (anchor != 0) anchors_[anchor] = Anchored{};
    stack_.push_back(Frame{std::move(empty), anchor, mark, Extent{1, 1, 0}, std::nullopt, {}});
  }

  void close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.key) put(frame, nullptr);
    if (frame.anchor != 0) {
      anchors_[frame.anchor] = Anchored{true, frame.value, frame.extent, std::nullopt};
    }
    add(frame.mark, std::move(frame.value), frame.extent, 0, std::nullopt);
  }

  // Places a finished node: as the document, as a mapping key (scalars only, by their text), as
  // a mapping value or as a sequence item.
  void add(const YAML::Mark& mark, Json value, const Extent& extent, YAML::anchor_t anchor,
           std::optional<std::string> text) {
    if (anchor != 0) anchors_[anchor] = Anchored{true, value, extent, text};
    if (stack_.empty()) {
      document_ = std::move(value);
      return;
    }
    Frame& parent = stack_.back();
    if (expecting_key()) {
      if (!text) throw error_at(mark, "mapping keys must be scalars");
      parent.extent.bytes += text->size();
      parent.key = std::move(text);
      return;
    }
    // Only an alias can bring a whole subtree at once; opened collections were checked.
    if (stack_.size() + static_cast<std::size_t>(extent.height) >
        static_cast<std::size_t>(kMaxDepth)) {
      throw error_at(mark, too_deep());
    }
    parent.extent.height = std::max(parent.extent.height, extent.height + 1);
    parent.extent.values += extent.values;
    parent.extent.bytes += extent.bytes;
    if (parent.value.is_object()) {
      put(parent, std::move(value));
    } else {
      parent.value.push_back(std::move(value));
    }
  }

  // Stores `value` under the mapping's pending key; a repeated key keeps its place and takes the
  // new value.
  static void put(Frame& mapping, Json value) {
    auto& entries =
        static_cast<Json::object_t::Container&>(mapping.value.get_ref<Json::object_t&>());
    const auto [slot, added] = mapping.index.try_emplace(*mapping.key, entries.size());
    if (added) {
      entries.emplace_back(std::move(*mapping.key), std::move(value));
    } else {
      entries[slot->second].second = std::move(value);
    }
    mapping.key.reset();
  }

  // yaml-cpp reports ~ and null alike, without their text; a key keeps the spelling, so read it
  // back from the source at the node's position (past any anchor or tag).
  std::string null_spelling(const YAML::Mark& mark) const {
    if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text_.size()) return "";
    std::size_t i = static_cast<std::size_t>(mark.pos);
    const auto blank = [&](std::size_t k) { return text_[k] == ' ' || text_[k] == '\t'; };
    while (i < text_.size() && (text_[i] == '&' || text_[i] == '!')) {
      while (i < text_.size() && !blank(i) && text_[i] != '\n' && text_[i] != '\r') ++i;
      while (i < text_.size() && blank(i)) ++i;
    }
    for (const std::string_view word : {"~", "null", "Null", "NULL"}) {
      const std::size_t end = i + word.size();
      if (text_.substr(i).starts_with(word) &&
          (end == text_.size() ||
           std::string_view(" \t\r\n:,]}#").find(text_[end]) != std::string_view::npos)) {
        return std::string(word);
      }
    }
    return "";
  }

  std::string_view text_;
  Json document_;
  int documents_ = 0;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::size_t alias_values_ = 0;
  std::size_t alias_bytes_ = 0;
};

// ---- Writing ----

std::string format_float(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
  // Shortest digits that read back exactly, laid out as Python's repr() does: fixed notation
  // for exponents -4..15, scientific otherwise, and always with a point.
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string out;
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits(1, scientific.front());
  if (e > 1) digits.append(scientific.substr(2, e - 2));
  int exponent = 0;
  const std::string_view exponent_text = scientific.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                  exponent_text.data() + exponent_text.size(), exponent);
  if (exponent >= 16 || exponent < -4) {
    out += digits.front();
    out += '.';
    out += digits.size() > 1 ? std::string_view(digits).substr(1) : "0";
    out += scientific.substr(e);
  } else if (exponent >= 0) {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out += std::string_view(digits).substr(0, whole);
      out += '.';
      out += std::string_view(digits).substr(whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Whether every character of valid UTF-8 `text` is one dump() may write as it is.
bool all_shown_as_is(std::string_view text) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    i += decode_utf8(text, i, cp);
    if (!shown_as_is(cp)) return false;
  }
  return true;
}

bool plain_is_safe(std::string_view text) {
  if (text.empty() || !reads_back_as_text(text) || typed_elsewhere(text)) return false;
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  // Indicators that would start something other than a plain scalar.
  if (std::string_view("[]{},#&*!|>'\"%@`?:").find(text.front()) != std::string_view::npos) {
    return false;
  }
  if (text.front() == '-' && (text.size() == 1 || text[1] == ' ')) return false;
  if (text.starts_with("---") || text.starts_with("...")) return false;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) {
    return false;
  }
  return all_shown_as_is(text);
}

constexpr std::array<std::pair<char32_t, std::string_view>, 11> kShortEscapes = {{
    {0x00, "\\0"},
    {0x07, "\\a"},
    {0x08, "\\b"},
    {0x09, "\\t"},
    {0x0A, "\\n"},
    {0x0B, "\\v"},
    {0x0C, "\\f"},
    {0x0D, "\\r"},
    {0x1B, "\\e"},
    {'"', "\\\""},
    {'\\', "\\\\"},
}};

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = decode_utf8(text, i, cp);
    const auto* escape = std::find_if(kShortEscapes.begin(), kShortEscapes.end(),
                                      [cp](const auto& entry) { return entry.first == cp; });
    if (escape != kShortEscapes.end()) {
      out += escape->second;
    } else if (shown_as_is(cp)) {
      out += text.substr(i, length);
    } else if (cp <= 0xFF) {
      out += "\\x" + hex(cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u" + hex(cp, 4);
    } else {
      out += "\\U" + hex(cp, 8);
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string text_scalar(std::string_view text) {
  if (!valid_utf8(text)) throw YamlError("cannot write text that is not valid UTF-8");
  if (plain_is_safe(text)) return std::string(text);
  if (!all_shown_as_is(text)) return double_quoted(text);
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Writes a document in block style; see dump().
class Writer {
 public:
  std::string write(const Json& document) {
    if (is_block(document)) {
      write_block(document, 0, 1, false);
    } else {
      out_ += inline_text(document, 1);
      out_ += '\n';
    }
    return std::move(out_);
  }

 private:
  static bool is_block(const Json& value) {
    return (value.is_object() || value.is_array()) && !value.empty();
  }

  static void check_depth(int depth) {
    if (depth > kMaxDepth) {
      throw YamlError("cannot write " + too_deep());
    }
  }

  // Scalars and empty collections: what follows "key: " or "- " on the same line.
  static std::string inline_text(const Json& value, int depth) {
    switch (value.type()) {
      case Json::value_t::null:
        return "null";
      case Json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
      case Json::value_t::number_integer:
        return std::to_string(value.get<std::int64_t>());
      case Json::value_t::number_unsigned: {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw YamlError("cannot write " + std::to_string(number) + ": integers must fit int64");
        }
        return std::to_string(number);
      }
      case Json::value_t::number_float:
        return format_float(value.get<double>());
      case Json::value_t::string:
        return text_scalar(value.get_ref<const std::string&>());
      case Json::value_t::object:
        check_depth(depth);
        return "{}";
      case Json::value_t::array:
        check_depth(depth);
        return "[]";
      case Json::value_t::binary:
      case Json::value_t::discarded:
        break;
    }
    throw YamlError(std::string("cannot write a ") + value.type_name() + " value");
  }

  // Writes a non-empty collection at `indent`. With `continues_line` the first entry goes on
  // the line already started ("- " of a sequence item).
  void write_block(const Json& value, int indent, int depth, bool continues_line) {
    check_depth(depth);
    const auto start_line = [&](bool first) {
      if (!(first && continues_line)) out_.append(static_cast<std::size_t>(indent), ' ');
    };
    if (value.is_object()) {
      std::vector<const Json::object_t::value_type*> entries;
      for (const auto& entry : value.get_ref<const Json::object_t&>()) entries.push_back(&entry);
      std::sort(entries.begin(), entries.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [key, child] = *entries[i];
        start_line(i == 0);
        const std::string key_text = text_scalar(key);
        if (key_text.size() > kMaxSimpleKeyBytes) {
          // Readers only look so far ahead for the ':' of a key; spell long ones out.
          out_ += "? ";
          out_ += key_text;
          out_ += '\n';
          out_.append(static_cast<std::size_t>(indent), ' ');
        } else {
          out_ += key_text;
        }
        out_ += ':';
        if (is_block(child)) {
          out_ += '\n';
          // A sequence under a key starts at the key's column; a mapping is indented.
          write_block(child, child.is_object() ? indent + 2 : indent, depth + 1, false);
        } else {
          out_ += ' ';
          out_ += inline_text(child, depth + 1);
          out_ += '\n';
        }
      }
      return;
    }
    bool first = true;
    for (const auto& item : value) {
      start_line(first);
      first = false;
      out_ += "- ";
      if (is_block(item)) {
        write_block(item, indent + 2, depth + 1, true);
      } else {
        out_ += inline_text(item, depth + 1);
        out_ += '\n';
      }
    }
  }

  std::string out_;
};

}  // namespace

nlohmann::ordered_json parse(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  check_characters(text);
  Builder builder(text);
  try {
    std::istringstream input{std::string(text)};
    YAML::Parser parser(input);
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YAML::Exception& e) {
    throw error_at(e.mark, e.msg);
  }
  return builder.take_document();
}

std::string dump(const nlohmann::ordered_json& document) {
  return Writer().write(document);
}

bool reads_back_as_text(std::string_view plain) {
  return !resolve_plain(plain).has_value();
}

}  // namespace util::yaml
