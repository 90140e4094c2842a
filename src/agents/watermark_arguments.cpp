/*
 * Turns a JSON watermark map into the watermark program's options in two forms at once, a log
 * string and an argument vector. Keys are visited in the order of kOptions, not the map's order,
 * and each value is rendered once by util::value_text and appended to both forms.
 */
#include "agents/watermark_arguments.h"

#include "util/value_text.h"

namespace agents {

namespace {

struct Option {
  const char* key;
  const char* name;
  bool quoted;  // in double quotes in the text form
};

constexpr Option kOptions[] = {
    {"text", "--text", true},           {"font", "--font", true},
    {"font-size", "--fontSize", false}, {"tint", "--tint", false},
    {"opacity", "--opacity", false},    {"rotation", "--rotation", false},
    {"spacing", "--spacing", false},    {"image", "--image", true},
};

}  // namespace

WatermarkArguments watermark_arguments(const nlohmann::ordered_json& watermark) {
  WatermarkArguments arguments;
  if (!watermark.is_object()) return arguments;
  for (const Option& option : kOptions) {
    auto it = watermark.find(option.key);
    if (it == watermark.end()) continue;
    const std::string value = util::value_text(*it);
    arguments.text +=
        std::string(" ") + option.name + " " + (option.quoted ? "\"" + value + "\"" : value);
    arguments.argv.push_back(option.name);
    arguments.argv.push_back(value);
  }
  return arguments;
}

}  // namespace agents
