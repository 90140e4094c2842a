#pragma once
// The agent's only way in and out of YAML (config.yaml, the saved start-up arguments). Documents
// are plain data held as nlohmann::ordered_json: null, bool, int64, double, text, sequence,
// mapping. Nothing here keeps state; every function is safe to call from any thread.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util::yaml {

// Anything parse() refuses or dump() cannot write. what() says why; for malformed text it
// carries the line and column.
class YamlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deepest nesting of sequences and mappings that parse() accepts and dump() writes.
inline constexpr int kMaxDepth = 64;

// Reads one document of plain data; never constructs anything but the types above.
// - Plain scalars are typed the YAML 1.1 way the common Python safe loader does it: null
//   (~, null, empty), bool (yes/no/true/false/on/off in three casings; y and n are text), int
//   (decimal, 0b binary, 0-prefixed octal, 0x hex, base-60 "1:30", underscores ignored), float
//   (needs a dot: 1.5, .5, 1.0e+3; .inf, .nan), anything else text. An int that does not fit
//   int64 stays text. Quoted and block scalars are always text.
// - Tags !!str !!int !!float !!bool !!null !!map !!seq are honoured; any other tag throws.
// - Mapping keys must be scalars and are kept as their text as written (key 1 gives "1", ~
//   gives "~"); for a repeated key the last value wins. Aliases are expanded; "<<" is an
//   ordinary key.
// - Empty text or an empty document gives null; more than one document throws.
// - The text must be UTF-8 (a leading byte order mark is skipped) made of characters YAML
//   allows. Nesting deeper than kMaxDepth, aliases that contain themselves, and aliases that
//   would expand past 100,000 values or 4 MiB of text throw.
// Throws YamlError for every refused input; never crashes on any input.
nlohmann::ordered_json parse(std::string_view text);

// Writes the document in block style, ending in a newline: mapping keys in ascending byte order
// at every level, one "key: value" a line, nested collections indented by two (a sequence under
// a key starts at the key's column), empty collections as {} and []. Floats are the shortest
// text that reads back the same and always show a point or an exponent (1.0, 1.0e+20, .inf,
// .nan). Text is written plain only when parse() would read it back as the same text and no
// common YAML reader would take it for anything else; otherwise it is quoted. For every value
// dump() accepts, parse(dump(v)) == v (NaN aside).
// Throws YamlError for text that is not valid UTF-8, unsigned integers above int64, binary
// values, and nesting deeper than kMaxDepth.
std::string dump(const nlohmann::ordered_json& document);

// True when `plain`, written as an unquoted scalar, would be read back as text by parse().
bool reads_back_as_text(std::string_view plain);

}  // namespace util::yaml
