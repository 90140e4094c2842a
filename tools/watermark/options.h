#pragma once
// The command line of the watermark overlay. Every option takes one value, given as the next
// argument or after "=": --text --font --fontSize --tint --opacity --rotation --spacing --image.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace watermark {

struct Tint {
  double r = 0.5, g = 0.5, b = 0.5, a = 1.0;  // each 0..1
};

struct Options {
  std::string text;
  std::string font = "Sans";
  double font_size = 24.0;           // pixels, above 0
  Tint tint;                         // "R,G,B,A", each 0..255 ("[R, G, B, A]" is read the same)
  double opacity = 0.3;              // 0..1, applied on top of the tint's alpha
  double rotation = 30.0;            // degrees, counter-clockwise
  double spacing = 80.0;             // pixels between repeated marks, 0 or more
  std::optional<std::string> image;  // a PNG drawn beside the text in every mark
};

// A malformed command line; what() says which option and why.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

Options parse_options(const std::vector<std::string>& args);

}  // namespace watermark
