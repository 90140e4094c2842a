#pragma once
// The filter every uploaded file name goes through before it becomes part of a path.

#include <string>
#include <string_view>

namespace util {

// Keeps, in order, each character that is a Unicode letter or number (general categories L and
// N) or one of blank, '.', '_' and '-', drops every other one (slashes, backslashes, colons,
// control characters, bytes that are not UTF-8), then removes blanks at the end. The result
// never holds a path separator, so it names an entry of one folder; it may still be empty, ".",
// ".." or start with a dot.
std::string get_safe_filename(std::string_view name);

}  // namespace util
