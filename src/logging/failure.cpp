/*
 * Turns an exception_ptr into log text. describe() rethrows each level to learn its dynamic type
 * and message, then follows std::nested_exception causes recursively, outermost first;
 * message_of() reads only the top level's what().
 */
#include "logging/failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace logging {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  // Falls back to the mangled name when demangling fails.
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void append_chain(std::string& out, std::exception_ptr failure, bool first) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (!first) out += "\nThe above was caused by:\n";
    out += demangle(typeid(e).name()) + ": " + e.what();
    try {
      // Rethrows the wrapped cause only when `e` carries one; the catch below recurses on it as a
      // later level.
      std::rethrow_if_nested(e);
    } catch (...) {
      append_chain(out, std::current_exception(), false);
    }
  } catch (...) {
    if (!first) out += "\nThe above was caused by:\n";
    // For values not derived from std::exception, the ABI still reports the thrown type.
    const std::type_info* type = abi::__cxa_current_exception_type();
    out += (type ? demangle(type->name()) : std::string("unknown")) + ": unknown error";
  }
}

}  // namespace

std::string describe(std::exception_ptr failure) {
  std::string out;
  append_chain(out, failure, true);
  return out;
}

std::string message_of(std::exception_ptr failure) {
  if (!failure) return "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace logging
