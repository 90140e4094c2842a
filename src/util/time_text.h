#pragma once
// Times as the log writes them.

#include <cstdint>
#include <string>

namespace util {

// Local date and time "YYYY-MM-DD HH:MM:SS" of whole seconds since the Unix epoch.
std::string local_time_text(std::int64_t seconds);

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string utc_time_text(std::int64_t seconds);

}  // namespace util
