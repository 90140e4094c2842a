/*
 * Formats epoch seconds as text through localtime_r or gmtime_r and strftime into a fixed buffer.
 */
#include "util/time_text.h"

#include <ctime>

namespace util {

namespace {

std::tm broken_down(std::int64_t seconds, bool local) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The _r variants fill a local tm instead of shared static storage.
  if (local) localtime_r(&t, &tm);
  else gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string local_time_text(std::int64_t seconds) {
  std::tm tm = broken_down(seconds, true);
  char buffer[64];
  // strftime returns the number of bytes written, so the string is built from exactly that many.
  // Example: 0 gives "1970-01-01T00:00:00Z" in UTC.
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm));
}

std::string utc_time_text(std::int64_t seconds) {
  std::tm tm = broken_down(seconds, false);
  char buffer[64];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

}  // namespace util
