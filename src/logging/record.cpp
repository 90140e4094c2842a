/*
 * Renders log values and messages as text. LogValue::text() gives each variant type its %s form,
 * and float_text() keeps doubles distinguishable from integers. printf_format() walks the template
 * once, consuming one argument per conversion. Any mismatch switches to a fallback of template
 * plus arguments, and Record::get_message() calls it only when arguments are present.
 */
#include "logging/record.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace logging {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  // An out-of-range Level value, e.g. one cast from another integer, is named "ERROR".
  return "ERROR";
}

namespace {

// Shortest text that reads back as the same double, always with a point or an exponent.
std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // The shortest form of 1.0 is "1", so ".0" is added; "1e+20" already has an exponent and is left
  // as it is.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string repr(const LogValue& value) {
  // %r quotes strings: "x" shows as 'x'. Other types show as %s would.
  if (const auto* s = std::get_if<std::string>(&value.get())) return "'" + *s + "'";
  return value.text();
}

std::optional<double> as_number(const LogValue& value) {
  const auto& v = value.get();
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

}  // namespace

std::string LogValue::text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return "None";
        else if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return float_text(v);
        else return v;
      },
      value_);
}

std::string printf_format(std::string_view format, const std::vector<LogValue>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  bool failed = false;
  for (std::size_t i = 0; i < format.size() && !failed; ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // "%%" yields one '%' and consumes no argument.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // %[.precision]conversion
    std::size_t j = i + 1;
    int precision = -1;
    // "%.2f" gives precision 2; "%.f" gives 0; no point leaves -1, meaning the default.
    if (j < format.size() && format[j] == '.') {
      precision = 0;
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        precision = precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    // A trailing '%' or more conversions than arguments ends the walk and triggers the fallback.
    if (j >= format.size() || next >= args.size()) {
      failed = true;
      break;
    }
    const LogValue& arg = args[next++];
    switch (format[j]) {
      case 's': out += arg.text(); break;
      case 'r': out += repr(arg); break;
      case 'd':
      case 'i': {
        auto n = as_number(arg);
        if (!n) { failed = true; break; }
        // Truncates toward zero: 2.7 gives 2 and -2.7 gives -2; true gives 1. A string argument
        // triggers the fallback.
        out += fmt::format("{}", static_cast<long long>(std::trunc(*n)));
        break;
      }
      case 'f': {
        auto n = as_number(arg);
        if (!n) { failed = true; break; }
        // The default precision is 6, so 3.14159265 shows as "3.141593".
        out += fmt::format("{:.{}f}", *n, precision < 0 ? 6 : precision);
        break;
      }
      default: failed = true;
    }
    // Moves onto the conversion character; the loop's increment then steps past it.
    i = j;
  }
  // Unused arguments also trigger the fallback: "a %s" with "x" and "y" yields "a %s x y".
  if (failed || next != args.size()) {
    // Never lose a record over a template mistake: show what we have.
    std::string fallback(format);
    for (const auto& a : args) fallback += " " + a.text();
    return fallback;
  }
  return out;
}

std::string Record::get_message() const { return args.empty() ? msg : printf_format(msg, args); }

}  // namespace logging
