/*
 * Serves a user's download folder over two kinds of route. /api/downloads answers with a JSON
 * listing. The /Downloads/Downloads/ routes answer with a rendered listing or the file itself.
 * Both go through list_or_send: it picks the caller's folder, rejects a path containing NUL or
 * whose real path lies outside the folder, then lists a directory or opens a regular file for
 * streaming. Each handler is wrapped by token_required and receives the caller's identity.
 */
#include "server/downloads_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/http_error.h"
#include "logging/failure.h"
#include "platform/file_status.h"
#include "server/listing_page.h"
#include "server/user_folder.h"
#include "util/int_text.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

enum class Mode { kListing, kPage };

// Whole seconds plus nanoseconds as a fraction: tv_sec 10 with tv_nsec 500000000 gives 10.5.
double seconds(const struct timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One listing entry. An entry whose status cannot be read keeps size 0 and nulls.
Json listing_entry(const std::string& name, const std::string& path, logging::Logger& logger) {
  // The type is decided before stat, so an entry whose stat fails is still marked dir or file.
  const bool is_dir = platform::is_usable_directory(path);
  Json entry = {{"type", is_dir ? "dir" : "file"}, {"name", name},           {"filename", name},
                {"is_dir", is_dir},                 {"size", 0},             {"date_created", nullptr},
                {"date_modified", nullptr},         {"group", nullptr},      {"owner", nullptr},
                {"perms", nullptr}};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logger.debug(fmt::format("stat failed for ({}): {}", path, std::system_category().message(errno)));
    return entry;
  }
  entry["size"] = static_cast<std::int64_t>(st.st_size);
  entry["date_created"] = seconds(st.st_ctim);
  entry["date_modified"] = seconds(st.st_mtim);
  entry["group"] = st.st_gid;
  entry["owner"] = st.st_uid;
  // The permission bits only: no file type, set-id or sticky bits.
  entry["perms"] = fmt::format("{:03o}", st.st_mode & 0777);
  return entry;
}

Json list_directory(const std::string& path, bool show_hidden, const std::string& username,
                    agents::BaseAgent& agent, logging::Logger& logger) {
  Json entries = Json::array();
  std::error_code ec;
  // The error_code form keeps a missing or unreadable directory from throwing; the caller then
  // gets an empty array.
  fs::directory_iterator it(path, ec);
  if (ec) {
    logger.error(fmt::format("Failed to list directory ({}) for user ({}): {}", path, username,
                             ec.message()));
    return entries;
  }
  // increment(ec) ends the loop on a read error. The entries gathered so far are still returned
  // after the log line below.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name;
    try {
      name = it->path().filename().string();
      // Names starting with '$' are never listed, whatever show_hidden says.
      if (name.starts_with("$")) continue;
      const std::string entry_path = it->path().string();
      bool hidden = false;
      try {
        hidden = agent.is_file_hidden(entry_path);
      } catch (...) {
        // An entry whose hiddenness cannot be told stays listed.
      }
      if (hidden && !show_hidden) continue;
      entries.push_back(listing_entry(name, entry_path, logger));
    } catch (...) {
      logger.debug(fmt::format("Skipping entry due to error ({}) in ({}): {}", name, path,
                               logging::message_of(std::current_exception())));
    }
  }
  if (ec) {
    logger.error(fmt::format("Failed to list directory ({}) for user ({}): {}", path, username,
                             ec.message()));
  }
  return entries;
}

// A relative path as log lines show it: a NUL byte written out.
std::string printable(const std::string& text) {
  // Each NUL becomes the four characters \x00, so a, NUL, b logs as a\x00b.
  std::string out;
  for (char c : text) out += c == '\0' ? std::string("\\x00") : std::string(1, c);
  return out;
}

// What the caller asked for: a listing (as JSON or as the page) or a file.
struct Answer {
  // Only the member chosen by is_listing is filled: listing when true, file otherwise.
  bool is_listing = false;
  Json listing;
  http::Response file;
};

Answer list_or_send(const std::string& relative, const http::Request& request,
                    const CallerIdentity& caller, agents::BaseAgent& agent,
                    logging::Logger& logger) {
  const std::string username = user_text(caller);
  // An empty directory means no folder is configured. The runtime_error reaches the error handler
  // and answers 500.
  UserFolder folder = choose_user_folder(agent, logger, caller, FolderUse::kDownload);
  if (folder.directory.empty())
    throw std::runtime_error("No download directory is available: download_dir is not set");

  // A NUL byte would cut the path short in every system call: no such path can be asked for.
  if (relative.find('\0') != std::string::npos) {
    logger.logf(logging::Level::Error, "A traversal path was used: %s", {printable(relative)});
    throw http::HttpError(404);
  }
  // Containment is tested on the real_path results of both the folder and the joined path, not on
  // the joined text. A path outside the folder answers 404, the same as a missing file.
  const std::string full = platform::join_absolute(folder.directory, relative);
  const std::string real_folder = platform::real_path(folder.directory);
  const std::string real_full = platform::real_path(full);
  logger.debug(fmt::format("Download requested by ({}) download_dir={} full_path={}", username,
                           real_folder, real_full));
  if (!platform::path_within(real_full, real_folder)) {
    logger.logf(logging::Level::Error, "A traversal path was used: %s", {relative});
    throw http::HttpError(404);
  }

  const auto query = request.query();
  const auto flag = query.find("show_hidden");
  // Hidden entries are shown only when the value parses to exactly 1; absent, 0 or any other value
  // keeps them out.
  const bool show_hidden = flag != query.end() && util::parse_int(flag->second) == 1;

  Answer answer;
  // ".", "./" and the empty path always list the folder root without a directory check. Any other
  // path lists only when is_usable_directory says so. The listing reads real_full, not full.
  if (relative == "." || relative == "./" || relative.empty() ||
      platform::is_usable_directory(full)) {
    answer.is_listing = true;
    answer.listing = list_directory(real_full, show_hidden, username, agent, logger);
    logger.info(fmt::format("User ({}) requested a directory listing of ({}).", username, relative));
    return answer;
  }

  // The file is opened where it really is, which was found inside the folder above; a link
  // swapped in since then is not followed (O_NOFOLLOW), and only a regular file is sent (a
  // FIFO would block the thread, a device never ends).
  const int fd = ::open(real_full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // ENOENT and ENOTDIR, EACCES and EPERM, and ELOOP all answer 404, each with its own log line.
  // Any other errno propagates as system_error and becomes a 500.
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      logger.error(fmt::format("Requested file not found for user ({}): {}", username, real_full));
      throw http::HttpError(404);
    }
    if (error == EACCES || error == EPERM) {
      logger.error(fmt::format("Permission denied opening file for user ({}): {} - {}", username,
                               real_full, std::system_category().message(error)));
      throw http::HttpError(404);
    }
    if (error == ELOOP) {
      logger.logf(logging::Level::Error,
                  "A traversal path was used when attempting file download: %s", {relative});
      throw http::HttpError(404);
    }
    throw std::system_error(error, std::generic_category(), "open " + real_full);
  }
  struct stat st {};
  // fstat runs on the open descriptor, so the check applies to the very file that will be sent. On
  // refusal fd is closed here, since nothing else holds it yet.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    logger.error(fmt::format("Refused to send ({}) for user ({}): it is not a regular file",
                             real_full, username));
    throw http::HttpError(404);
  }
  auto body = std::make_shared<http::FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
  logger.info(fmt::format("User ({}) downloaded file ({}) from directory ({}).", username, relative,
                          folder.directory));
  // The download name comes from real_full, not from the requested relative path.
  answer.file = http::Response::inline_file(body, fs::path(real_full).filename().string(), "");
  return answer;
}

}  // namespace

void add_downloads_routes(http::Router& router, TokenVerifier& verifier,
                          agents::BaseAgent& agent, logging::Logger& logger) {
  router.add("/api/downloads", {"GET", "OPTIONS"},
             verifier.token_required([&agent, &logger](http::Request& request,
                                                       const CallerIdentity& caller) {
               if (request.method == "OPTIONS") return http::Response::text("ok");
               const auto query = request.query();
               const auto path = query.find("path");
               if (path == query.end())
                 throw std::invalid_argument("The query parameter 'path' is missing");
               // The query path becomes relative by a "./" prefix: path=docs gives ./docs, and an
               // empty value gives "./", the folder root.
               Answer answer = list_or_send("./" + path->second, request, caller, agent, logger);
               // This route only lists. A path naming a file ends as a 500 through the error
               // handler instead of sending the file.
               if (!answer.is_listing)
                 throw std::runtime_error("The path names a file; a listing was asked for");
               Json body = {{"files", std::move(answer.listing)}};
               return http::Response::json(
                   body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
             }));

  auto page = verifier.token_required([&agent, &logger](http::Request& request,
                                                        const CallerIdentity& caller) {
    if (request.method == "OPTIONS") return http::Response::text("ok");
    const auto param = request.params.find("relative_path");
    // The bare /Downloads/Downloads/ route carries no relative_path parameter and so lists the
    // folder root.
    const std::string relative = param == request.params.end() ? "./" : param->second;
    Answer answer = list_or_send(relative, request, caller, agent, logger);
    // A file goes out as opened. A listing is rendered by render_listing_page from the same JSON
    // the API route returns.
    if (!answer.is_listing) return std::move(answer.file);
    return http::Response::text(render_listing_page(relative, answer.listing));
  });
  // One handler serves both the folder root and every path below it.
  router.add("/Downloads/Downloads/", {"GET", "OPTIONS"}, page);
  router.add("/Downloads/Downloads/<path:relative_path>", {"GET", "OPTIONS"}, page);
}

}  // namespace server
