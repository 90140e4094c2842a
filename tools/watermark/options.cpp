/*
 * Turns the argument list into Options, throwing UsageError with the option and reason at the
 * first bad argument, which main reports with exit status 2. parse_options looks each option name
 * up in a table of setters. The numeric setters go through number, which enforces an inclusive
 * range, and --tint goes through tint, which splits four numbers and scales them.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace watermark {

namespace {

double number(const std::string& option, const std::string& value, double low, double high) {
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(begin, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (value.empty() || end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(parsed))
    throw UsageError(option + ": '" + value + "' is not a number");
  if (parsed < low || parsed > high)
    throw UsageError(option + ": " + value + " is outside " + std::to_string(low) + " to " +
                     std::to_string(high));
  return parsed;
}

Tint tint(const std::string& value) {
  std::string inner = value;
  // A bracketed list is unwrapped, so "[10, 20, 30, 255]" and "10,20,30,255" give the same parts.
  if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
    inner = inner.substr(1, inner.size() - 2);
  std::vector<double> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = inner.find(',', start);
    std::string part =
        inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    // An empty part such as the middle of "1,,2,3" fails here as not a number, before the count is
    // checked.
    parts.push_back(number("--tint", part, 0, 255));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) throw UsageError("--tint: '" + value + "' is not R,G,B,A");
  // Scaled to 0..1, e.g. 255 becomes 1.0 and 51 becomes 0.2.
  return {parts[0] / 255, parts[1] / 255, parts[2] / 255, parts[3] / 255};
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options options;
  const std::map<std::string, std::function<void(const std::string&)>> setters = {
      {"--text", [&](const std::string& v) { options.text = v; }},
      {"--font",
       [&](const std::string& v) {
         if (v.empty()) throw UsageError("--font: the font name is empty");
         options.font = v;
       }},
      {"--fontSize",
       [&](const std::string& v) { options.font_size = number("--fontSize", v, 1, 2000); }},
      {"--tint", [&](const std::string& v) { options.tint = tint(v); }},
      {"--opacity", [&](const std::string& v) { options.opacity = number("--opacity", v, 0, 1); }},
      {"--rotation",
       [&](const std::string& v) { options.rotation = number("--rotation", v, -360, 360); }},
      {"--spacing",
       [&](const std::string& v) { options.spacing = number("--spacing", v, 0, 10000); }},
      {"--image",
       [&](const std::string& v) {
         if (v.empty()) throw UsageError("--image: the path is empty");
         options.image = v;
       }},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Only arguments starting with "--" are split, at the first '=', so "--text=a=b" sets the text
    // to "a=b".
    if (auto eq = name.find('='); eq != std::string::npos && name.starts_with("--")) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto setter = setters.find(name);
    if (setter == setters.end()) throw UsageError("unknown option '" + name + "'");
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      // The next argument is taken whatever it looks like, so "--text --font" sets the text to
      // "--font".
      value = args[++i];
    }
    // A repeated option overwrites the earlier one, so the last given wins.
    setter->second(*value);
  }
  return options;
}

}  // namespace watermark
