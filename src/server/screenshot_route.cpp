/*
 * Serves /screenshot. After the configuration and caller checks, the handler asks the agent for
 * the user's screenshot file and reads and decodes it as PNG. It then resizes the image with a
 * Lanczos-3 filter to the requested width and the height given by the agent's aspect ratio, and
 * sends the result as PNG. The width comes from the query through parse_integer. Any exception
 * thrown while reading, parsing, checking, scaling or encoding is logged and answered with status
 * 500 and its message.
 */
#include "server/screenshot_route.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "image/lanczos.h"
#include "image/png_codec.h"
#include "logging/failure.h"
#include "platform/regular_file.h"
#include "util/value_text.h"

namespace server {

namespace {

constexpr long long kDefaultWidth = 300;
// Far beyond any screen; a larger request would only make the agent allocate without bound.
constexpr long long kMaxSide = 16384;
// A cap of 256 MiB on the screenshot file read from disk.
constexpr std::size_t kMaxImageBytes = 256 * 1024 * 1024;

// The six ASCII whitespace characters that isspace() accepts in the C locale.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The screenshot as a PNG of exactly width × (width × the monitor's aspect ratio).
std::string scaled_png(agents::BaseAgent& agent, const std::string& username,
                       const std::string& path, const http::Request& request) {
  // The file lies in the user's folder: a link or FIFO put in its place is refused.
  const image::Image picture = image::decode_png(platform::read_regular_file(path, kMaxImageBytes));
  const auto query = request.query();
  auto given = query.find("width");
  // With no width parameter the width is 300. A value such as "abc" throws here, and the request
  // ends as a 500 carrying the parse message.
  const long long width = given == query.end() ? kDefaultWidth : parse_integer(given->second);
  const double ratio = agent.get_aspect_ratio(username);
  // Example: width 300 with ratio 0.5625 gives height 168.75. Both limits are checked on the
  // unrounded height, so a height of 0.9 is refused here rather than being rounded down to 0.
  const double height = static_cast<double>(width) * ratio;
  if (width < 1 || height < 1) throw std::invalid_argument("height and width must be > 0");
  if (width > kMaxSide || height > kMaxSide)
    throw std::invalid_argument(fmt::format("height and width must be at most {}", kMaxSide));
  // Cut toward zero: 300 × 0.5625 = 168.75 gives 168.
  const image::Image scaled =
      image::resize_lanczos3(picture, static_cast<int>(width), static_cast<int>(height));
  return image::encode_png(scaled);
}

}  // namespace

long long parse_integer(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  const std::string trimmed = text.substr(begin, end - begin);
  // A leading sign is skipped for the digit check. A sign alone, an empty string or a blank-only
  // string leaves no digits, so `valid` starts false.
  std::size_t digits = !trimmed.empty() && (trimmed[0] == '+' || trimmed[0] == '-') ? 1 : 0;
  bool valid = digits < trimmed.size();
  for (std::size_t i = digits; i < trimmed.size(); ++i)
    valid = valid && trimmed[i] >= '0' && trimmed[i] <= '9';
  if (!valid)
    throw std::invalid_argument(fmt::format("invalid literal for int() with base 10: '{}'", text));
  errno = 0;
  // The text is already known to be an optional sign followed by digits, so strtoll reads all of
  // it, and out of range is the only failure left.
  long long value = std::strtoll(trimmed.c_str(), nullptr, 10);
  // Beyond what fits, the value is too large for a screenshot anyway.
  if (errno == ERANGE)
    value = trimmed[0] == '-' ? std::numeric_limits<long long>::min()
                              : std::numeric_limits<long long>::max();
  return value;
}

void add_screenshot_route(http::Router& router, TokenVerifier& verifier, agents::BaseAgent& agent,
                          logging::Logger& logger) {
  router.add("/screenshot", {"POST", "OPTIONS"},
             verifier.token_required([&agent, &logger](http::Request& request,
                                                       const CallerIdentity& caller) {
               // OPTIONS is answered "ok" before the configuration and username checks.
               if (request.method == "OPTIONS") return http::Response::text("ok");
               // In multi-user mode, screenshots are served only when user SSO is on. In
               // single-user mode this check never refuses.
               if (util::truthy(agent.config().is_multi_user()) &&
                   !util::truthy(agent.config().is_user_sso()))
                 return http::Response::text("Screenshots are disabled for this user", 403);
               // The username picks whose screenshot is read and whose aspect ratio sets the
               // height, so a missing or empty one is refused.
               if (!caller.username || caller.username->empty())
                 return http::Response::text("Username not provided.", 403);

               const std::optional<std::string> path = agent.screenshot(*caller.username);
               if (!path) return http::Response::text("Screenshot not found.", 404);
               try {
                 return http::Response::png(scaled_png(agent, *caller.username, *path, request));
               } catch (...) {
                 const std::string error = logging::message_of(std::current_exception());
                 logger.error("Error creating screenshot: " + error);
                 return http::Response::text(error, 500);
               }
             }));
}

}  // namespace server
