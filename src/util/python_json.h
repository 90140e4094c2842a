#pragma once
// JSON text in the form scripts receive it: ", " between members and elements, ": " between a
// name and its value, members in their stored order, and every character outside ASCII written
// as \uXXXX (characters above U+FFFF as their UTF-16 surrogate pair).

#include <string>

#include <nlohmann/json.hpp>

namespace util {

std::string python_json_text(const nlohmann::ordered_json& value);

}  // namespace util
