#pragma once
// The value text form: how a value is written into scripts and log messages. Text stays as it
// is, null is "None", booleans are "True"/"False", integers are decimal, floats are the shortest
// text that reads back the same and always show a point or an exponent ("1.0"). Sequences and
// mappings are written as compact JSON text.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace util {

std::string value_text(const nlohmann::ordered_json& value);
std::string value_text(const nlohmann::json& value);
// Absent for null, else the value text form: how optional settings reach code that takes text.
std::optional<std::string> optional_text(const nlohmann::ordered_json& value);

// Truth of a stored setting as the agent reads it: false for null, false, 0, 0.0, empty text
// and empty collections; true otherwise.
bool truthy(const nlohmann::ordered_json& value);

}  // namespace util
