#pragma once
// Text descriptions of failures for the log: the error, then the chain of what was being done
// (nested exceptions), outermost first.

#include <exception>
#include <string>

namespace logging {

// "{type}: {message}" for each level of the chain, one per line, the causes after
// "The above was caused by:" lines.
std::string describe(std::exception_ptr failure);

// The failure's own message (what()), or "unknown error".
std::string message_of(std::exception_ptr failure);

}  // namespace logging
