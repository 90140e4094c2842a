#pragma once
// The command-line options of the watermark program, built from the `watermark` map of the
// session details. Each key present adds one option, in a fixed order; a missing key adds
// nothing and values are passed as received.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace agents {

struct WatermarkArguments {
  // " --text \"Internal use\" --fontSize 20": what the log shows.
  std::string text;
  // {"--text", "Internal use", "--fontSize", "20"}: what the program is started with; a value
  // holding blanks stays one argument.
  std::vector<std::string> argv;
};

// Keys other than the options' own (e.g. "timezone", "location") are ignored; anything that is
// not an object gives no options.
WatermarkArguments watermark_arguments(const nlohmann::ordered_json& watermark);

}  // namespace agents
