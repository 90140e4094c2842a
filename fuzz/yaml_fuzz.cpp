// util::yaml on arbitrary bytes: parse() either returns a document or throws YamlError, and any
// document it returns must come back identical through dump() and parse() again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/yaml.h"

namespace {

using Json = nlohmann::ordered_json;

// Stricter than Json's == on numbers (1 and 1.0 differ, as do 0.0 and -0.0; NaN equals NaN) and
// blind to key order, which dump() changes.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto match = b.find(it.key());
      if (match == b.end() || !same(*it, *match)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json first;
  try {
    first = util::yaml::parse(text);
  } catch (const util::yaml::YamlError&) {
    return 0;
  }
  // Whatever parse() accepted, dump() must write, and the text must read back the same and
  // write out identically again. Exceptions past this point are failures too.
  const std::string written = util::yaml::dump(first);
  const Json second = util::yaml::parse(written);
  if (!same(first, second) || util::yaml::dump(second) != written) std::abort();
  return 0;
}
