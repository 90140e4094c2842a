/*
 * Renders JSON values as plain text in the manner of Python's str(): strings without quotes, None,
 * True and False, nan and inf. It also provides a Python-style truth test. One template serves
 * both the ordered and the plain JSON type.
 */
#include "util/value_text.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace util {

namespace {

std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // As in the JSON writer, the shortest round-trip text is used, with ".0" added for whole values.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

template <class Json>
std::string text_of(const Json& value) {
  switch (value.type()) {
    // A string is returned as its raw text, without quotes or escapes.
    case nlohmann::json::value_t::string: return value.template get_ref<const std::string&>();
    case nlohmann::json::value_t::null: return "None";
    case nlohmann::json::value_t::boolean: return value.template get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return float_text(value.template get<double>());
    // Arrays and objects are dumped compactly without blanks. Invalid UTF-8 is replaced, so dump
    // never throws here.
    default: return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

std::string value_text(const nlohmann::ordered_json& value) { return text_of(value); }
std::string value_text(const nlohmann::json& value) { return text_of(value); }

// Null gives an absent value, whereas value_text gives "None".
std::optional<std::string> optional_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  return text_of(value);
}

// Null, false, zero, the empty string and empty containers are false; every other value is true.
bool truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
    // empty() is false for every string, empty or not: test the text itself.
    case nlohmann::json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !value.empty();
    // Binary and discarded values count as false.
    default: return false;
  }
}

}  // namespace util
