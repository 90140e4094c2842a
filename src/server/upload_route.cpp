/*
 * Serves chunked uploads at /upload. Each POST is read as a multipart form, and choose_user_folder
 * picks the folder and, through its scope, the rights the file work runs with; that UserFolder
 * lives to the end of the request. Chunk 0 refuses an existing destination, removes a leftover
 * temporary file and checks free space. Every chunk is appended to a hidden ".<safe
 * name>.uploading" file, so chunks must arrive in order. The last chunk's size check decides
 * whether that file is renamed to the safe name or deleted.
 */
#include "server/upload_route.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "http/form.h"
#include "logging/failure.h"
#include "platform/file_status.h"
#include "server/user_folder.h"
#include "util/fd_write.h"
#include "util/int_text.h"
#include "util/safe_filename.h"

namespace server {
namespace {

std::string join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) {
    // A separator goes in only once text exists, so an empty first item adds none: {"", "b"} gives
    // "b".
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string in_folder(const std::string& folder, const std::string& name) {
  // This adds a slash only when the folder lacks one: "/data/" and "/data" both give "/data/x",
  // and an empty folder gives "/x".
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A form field read as an integer, with why it is not one.
struct IntField {
  std::optional<std::string> raw;
  std::optional<std::int64_t> value;
  std::string problem;
};

IntField int_field(const http::Form& form, const char* name) {
  IntField field;
  field.raw = form.text(name);
  if (!field.raw) {
    field.problem = fmt::format("the field '{}' is missing", name);
    return field;
  }
  field.value = util::parse_int(*field.raw);
  if (!field.value)
    field.problem = fmt::format("'{}' is not an integer", *field.raw);
  else if (*field.value < 0) {
    // A negative number keeps its raw text for the log but loses its value, so callers treat it
    // like a non-number: "-3" gives the problem "-3 is negative".
    field.problem = fmt::format("{} is negative", *field.value);
    field.value.reset();
  }
  return field;
}

// A field the request cannot do without: missing is the client's fault (400); present but not
// a count is a failure of the request (500).
std::int64_t required_int(const http::Form& form, const char* name) {
  IntField field = int_field(form, name);
  if (!field.raw) throw http::HttpError(400, fmt::format("The form has no field '{}'.", name));
  if (!field.value) throw std::invalid_argument(fmt::format("{}: {}", name, field.problem));
  return *field.value;
}

// Renames without ever replacing an existing entry, so a file that appeared at the destination
// while the chunks came in is not lost.
void rename_no_replace(const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE, an existing destination fails with EEXIST and is thrown. Only EINVAL
  // and ENOSYS, meaning the flag is not supported, fall through to the link path.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS)
    throw std::system_error(errno, std::generic_category(), "rename");
  // File systems without RENAME_NOREPLACE: a hard link fails the same way on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "link");
  ::unlink(from.c_str());
}

void delete_incomplete(const std::string& temp, const std::string& filename,
                       logging::Logger& logger) {
  // This stays silent when the file is already gone or the unlink fails; only a deletion that
  // succeeds is logged.
  if (!platform::entry_exists(temp)) return;
  if (::unlink(temp.c_str()) == 0)
    logger.logf(logging::Level::Info, "Incomplete file %s has been deleted", {filename});
}

// Appends the chunk. On a failed write the file is cut back to where it was, so the client can
// send the same chunk again.
void append_chunk(const std::string& temp, const std::string& data) {
  // O_APPEND puts each chunk at the current end whatever byte offset the client claims. O_NOFOLLOW
  // refuses a symbolic link planted at the temporary name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + temp);
  struct stat before {};
  // The size before writing is the point to cut back to; if fstat fails, no cut is attempted.
  const bool sized = ::fstat(fd, &before) == 0;
  try {
    util::write_all(fd, data.data(), data.size(), "write " + temp);
  } catch (...) {
    if (sized && ::ftruncate(fd, before.st_size) != 0) {
      // Nothing more to do: the size check at the last chunk catches what is left.
    }
    ::close(fd);
    throw;
  }
  // The descriptor is gone after close whatever it returns, so it is closed exactly once.
  if (::close(fd) != 0 && errno != EINTR)
    throw std::system_error(errno, std::generic_category(), "close " + temp);
}

std::string yes_no(bool value) {
  // These words match the log format used by user_folder.cpp.
  return value ? "True" : "False";
}

http::Response upload(http::Request& request, const CallerIdentity& caller,
                      agents::BaseAgent& agent, logging::Logger& logger) {
  const std::string username = user_text(caller);
  http::FormOptions options;
  options.max_body = kUploadRequestLimit;
  options.kept_file_field = "file";
  // Only the "file" field's upload is kept; the body is capped at kUploadRequestLimit.
  const http::Form form = http::read_form(request, options);

  std::vector<std::string> names;
  for (const http::FormPart& part : form.parts)
    if (part.is_file() && part.header.name == "file") names.push_back(*part.header.filename);
  // The names serve only the log line: parts named "file" first, otherwise any file part.
  if (names.empty())
    for (const http::FormPart& part : form.parts)
      if (part.is_file()) names.push_back(*part.header.filename);
  logger.info(fmt::format("Upload request from user ({}) for file(s) ({})", username,
                          names.empty() ? "unknown" : join(names, ", ")));

  UserFolder folder = choose_user_folder(agent, logger, caller, FolderUse::kUpload);
  const std::string& dir = folder.directory;
  if (dir.empty()) {
    logger.error("Invalid upload directory (empty)");
    return http::Response::text("Invalid upload directory path", 500);
  }
  // A non-default folder was already found usable in choose_user_folder, so only the fallback is
  // checked here.
  if (folder.is_default && !platform::is_usable_directory(dir)) {
    logger.error(fmt::format("Invalid upload directory ({}). {}", dir, dir_status_text(dir)));
    return http::Response::text("Invalid upload directory path", 500);
  }

  const http::FormPart* file = form.first_file("file");
  if (file == nullptr) {
    std::vector<std::string> keys;
    // The log lists the file fields that did come, to show what the client named its part.
    for (const std::string& key : form.file_fields()) keys.push_back("'" + key + "'");
    logger.error(
        fmt::format("Upload failed for user ({}): missing 'file' in request.files. Keys: [{}]",
                    username, join(keys, ", ")));
    return http::Response::text("No file part in the request", 400);
  }
  const std::string& filename = *file->header.filename;

  // The chunk's position fields: a bad one is logged and refused with its own text.
  auto log_invalid = [&](const IntField& field, const char* name) {
    logger.error(
        fmt::format("Upload failed for user ({}), file ({}): invalid '{}' -> {}. Error: {}",
                    username, filename, name, field.raw.value_or("None"), field.problem));
  };
  const IntField index = int_field(form, "dzchunkindex");
  // The index is checked before anything touches the disk, and a negative index is refused like a
  // non-number.
  if (!index.value) {
    log_invalid(index, "dzchunkindex");
    return http::Response::text("Invalid chunk index", 400);
  }
  const std::int64_t chunk = *index.value;

  const std::string safe = util::get_safe_filename(filename);
  const std::string destination = in_folder(dir, safe);
  // This check runs only at chunk 0; a file that appears later is caught by rename_no_replace at
  // the end.
  if (chunk == 0 && platform::entry_exists(destination))
    return http::Response::text("File already exists", 400);

  const std::string temp = in_folder(dir, "." + safe + ".uploading");
  // A restarted upload must begin empty. If the unlink fails, only a warning is logged and new
  // chunks follow the old bytes, which the last chunk's size check then refuses.
  if (chunk == 0 && platform::entry_exists(temp)) {
    if (::unlink(temp.c_str()) == 0) {
      logger.logf(logging::Level::Info, "Incomplete file %s has been deleted", {filename});
    } else {
      logger.warning(fmt::format("Failed to delete incomplete file placeholder ({}) for ({}): {}",
                                 temp, filename, std::system_category().message(errno)));
    }
  }

  if (chunk == 0) {
    const std::int64_t total = required_int(form, "dztotalfilesize");
    const std::uint64_t free = platform::free_space(dir);
    // The total is non-negative after required_int, so the cast is exact: a 5 GiB file with 4 GiB
    // free gets 400. A missing total throws the 400 from required_int.
    if (static_cast<std::uint64_t>(total) > free)
      return http::Response::text("No Space available", 400);
  }

  // The offset is only validated and used for the computed size; it never positions the write.
  const IntField offset = int_field(form, "dzchunkbyteoffset");
  if (!offset.value) {
    log_invalid(offset, "dzchunkbyteoffset");
    return http::Response::text("Invalid chunk byte offset", 400);
  }

  try {
    append_chunk(temp, file->data);
  } catch (const std::system_error&) {
    auto failure = std::current_exception();
    const platform::DirStatus status = platform::dir_status(dir);
    const bool writable = ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0;
    logger.logf(
        logging::Level::Error,
        "Could not write to file: user=%s filename=%s save_path=%s upload_dir=%s "
        "chunk_index=%s total_chunks=%s byte_offset=%s chunk_size=%s total_size=%s "
        "dir_exists=%s file_exists=%s dir_writable=%s error=%s",
        {username, filename.empty() ? "unknown" : filename, temp, dir, chunk,
         form.text("dztotalchunkcount").value_or("None"),
         form.text("dzchunkbyteoffset").value_or("None"), file->data.size(),
         form.text("dztotalfilesize").value_or("None"), yes_no(status.exists),
         yes_no(platform::entry_exists(temp)), yes_no(writable), logging::message_of(failure)},
        failure);
    return http::Response::text("Couldn't write the file to disk", 500);
  }

  // The chunk is already on disk when the count is read, so a missing count refuses a chunk that
  // has been written.
  const std::int64_t chunks = required_int(form, "dztotalchunkcount");
  // The index is zero-based: with 3 chunks, index 2 finalizes.
  if (chunk + 1 == chunks) {
    const std::int64_t expected = required_int(form, "dztotalfilesize");
    // This is the fallback when stat fails: a last chunk of 1000 bytes at offset 4194304 gives
    // 4195304.
    const std::int64_t computed = *offset.value + static_cast<std::int64_t>(file->data.size());
    std::int64_t actual = computed;
    struct stat st {};
    if (::stat(temp.c_str(), &st) == 0) {
      actual = st.st_size;
    } else {
      logger.debug(fmt::format("Stat of temp upload file failed ({}): {}; using computed_size={}",
                               temp, std::system_category().message(errno), computed));
    }
    if (actual != expected) {
      logger.error(fmt::format(
          "File {} was completed, but has a size mismatch. Was {} but expected {} (computed={})",
          filename, actual, expected, computed));
      // After a mismatch the partial file is removed, so the client must restart at chunk 0.
      delete_incomplete(temp, filename, logger);
      return http::Response::text("Size mismatch", 500);
    }
    try {
      rename_no_replace(temp, destination);
    } catch (const std::system_error& e) {
      logger.log(logging::Level::Error,
                 fmt::format("Failed to finalize upload for ({}). temp={} final={}. Error: {}",
                             filename, temp, destination, e.what()),
                 std::current_exception());
      // The temporary file is left in place here, including when the destination appeared
      // meanwhile.
      return http::Response::text("Failed to finalize upload", 500);
    }
    logger.info(fmt::format("File ({}) has been uploaded successfully to ({}) for user ({})",
                            filename, destination, username));
  } else {
    logger.logf(logging::Level::Debug, "Chunk %d of %d for file %s complete",
                {chunk + 1, chunks, filename});
  }
  return http::Response::text("uploaded Chunk");
}

}  // namespace

void add_upload_route(http::Router& router, TokenVerifier& verifier, agents::BaseAgent& agent,
                      logging::Logger& logger) {
  // OPTIONS is answered inside the token check, so a preflight without a valid token gets 401, not
  // "ok". The agent and logger are captured by reference and must outlive the router.
  router.add("/upload", {"POST", "OPTIONS"},
             verifier.token_required(
                 [&agent, &logger](http::Request& request, const CallerIdentity& caller) {
                   if (request.method == "OPTIONS") return http::Response::text("ok");
                   return upload(request, caller, agent, logger);
                 }));
}

}  // namespace server
