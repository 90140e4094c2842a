#include "util/python_json.h"

#include <fmt/format.h>

#include <cmath>

namespace util {

namespace {

void append_escaped(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; the JSON values we hold are valid UTF-8.
    int length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    std::uint32_t code = c & (length == 4 ? 0x07 : length == 3 ? 0x0f : 0x1f);
    // The bound keeps a sequence cut off at the end of the text from reading past it.
    for (int k = 1; k < length && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    i += length;
    if (code > 0xffff) {
      code -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (code >> 10), 0xdc00 + (code & 0x3ff));
    } else {
      out += fmt::format("\\u{:04x}", code);
    }
  }
  out += '"';
}

void append(std::string& out, const nlohmann::ordered_json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: out += "null"; break;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case T::number_float: {
      double v = value.get<double>();
      // Non-finite numbers are written as the bare words NaN, Infinity and -Infinity, which strict
      // JSON parsers do not accept.
      if (std::isnan(v)) out += "NaN";
      else if (std::isinf(v)) out += v > 0 ? "Infinity" : "-Infinity";
      else {
        // "{}" gives the shortest text that reads back as the same double. Whole values lack a
        // point, so ".0" is appended: 3.0 becomes "3.0", while "1e+20" stays as it is.
        std::string text = fmt::format("{}", v);
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
        out += text;
      }
      break;
    }
    case T::string: append_escaped(out, value.get_ref<const std::string&>()); break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append(out, element);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_escaped(out, name);
        out += ": ";
        append(out, member);
      }
      out += '}';
      break;
    }
    // Binary and discarded values are written as null.
    default: out += "null";
  }
}

}  // namespace

std::string python_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace util
