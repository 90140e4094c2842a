#include "logging/remote_sink.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "http/client.h"
#include "logging/stream_sink.h"
#include "util/clock.h"
#include "util/time_text.h"

namespace logging {

namespace {

using Json = nlohmann::ordered_json;

// The sink this thread is inside, so that a record made while it works is recognised.
thread_local const RuriDodUraruva* entered_sink = nullptr;

// An argument as a JSON value; a float without one (nan, inf) as its text.
Json argument(const LogValue& value) {
  return std::visit(
      [&value](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return value.text();
        }
        return v;
      },
      value.get());
}

const std::string& process_name() {
  static const std::string kName = program_invocation_short_name;
  return kName;
}

// The record as the deployment receives it. Every value has a JSON form: a failure travels as
// its description in exc_text, and text that is not valid UTF-8 is repaired when the batch is
// encoded.
Json shipped_record(const Record& record) {
  const std::filesystem::path source(record.pathname);
  Json args = Json::array();
  for (const LogValue& value : record.args) args.push_back(argument(value));

  Json out = Json::object();
  out["name"] = record.logger_name;
  out["msg"] = record.msg;
  out["args"] = std::move(args);
  out["levelname"] = level_name(record.level);
  out["levelno"] = static_cast<int>(record.level);
  out["pathname"] = record.pathname;
  out["filename"] = source.filename().string();
  out["module"] = source.stem().string();
  out["exc_info"] = nullptr;
  out["exc_text"] = record.exc_text.empty() ? Json(nullptr) : Json(record.exc_text);
  out["stack_info"] = nullptr;
  out["lineno"] = record.lineno;
  out["funcName"] = record.func_name;
  out["created"] = record.created;
  out["msecs"] = (record.created - std::floor(record.created)) * 1000.0;
  out["relativeCreated"] = record.relative_created;
  out["thread"] = record.thread_id;
  out["threadName"] = record.thread_name;
  out["processName"] = process_name();
  out["process"] = record.process;
  out["taskName"] = nullptr;
  if (record.message) out["message"] = *record.message;
  if (record.asctime) out["asctime"] = *record.asctime;
  out["host"] = record.host ? Json(*record.host) : Json(nullptr);
  out["application"] = record.application.value_or("session");
  out["ingest_date"] = record.ingest_date.value_or("");
  return out;
}

// Invalid UTF-8 becomes U+FFFD, so encoding cannot fail on a record's text.
std::string encode(const Json& batch) {
  return batch.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

RuriDodUraruva::RuriDodUraruva(std::optional<std::string> api_jwt_token,
                               std::optional<std::string> api_host, std::string api_port,
                               std::optional<std::string> api_url_prefix,
                               std::optional<std::string> hostname, int out_fd,
                               std::chrono::milliseconds timeout)
    : api_host_(std::move(api_host)),
      api_port_(std::move(api_port)),
      api_url_prefix_(api_url_prefix.value_or("")),
      hostname_(std::move(hostname)),
      out_fd_(out_fd),
      timeout_(timeout),
      api_jwt_token_(std::move(api_jwt_token)),
      http_cache_last_flush_(util::clock().now()) {}

void RuriDodUraruva::handle(Record& record) noexcept {
  try {
    emit(record);
  } catch (...) {
    // A sink must not throw into the caller's log call; the record is lost for this sink only.
  }
}

void RuriDodUraruva::emit(Record& record) {
  // A log call made while this thread is inside the sink (the request, the clock) would take
  // the lock again or flush from inside a flush. Such a record is about the shipping itself;
  // the sinks before this one have it.
  if (entered_sink == this) return;
  struct Entered {
    const RuriDodUraruva* outer;
    explicit Entered(const RuriDodUraruva* sink) : outer(std::exchange(entered_sink, sink)) {}
    ~Entered() { entered_sink = outer; }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
  } entered(this);

  if (!api_host_ || api_host_->empty()) {
    print("Unable to emit logs: Desktop Service is not registered yet (target host is none)\n");
    return;
  }

  const auto received = util::clock().now();
  record.host = hostname_;
  record.application = "session";
  record.ingest_date = util::utc_time_text(
      std::chrono::floor<std::chrono::seconds>(received.time_since_epoch()).count());
  Json shipped = shipped_record(record);

  std::lock_guard lock(mutex_);
  http_cache_.push_back(std::move(shipped));
  if (http_cache_.size() > HTTP_CACHE_SIZE ||
      util::clock().now() - http_cache_last_flush_ > std::chrono::seconds(MAX_CACHE_SECONDS)) {
    flush();
  }
}

void RuriDodUraruva::flush() {
  Json batch = Json::array();
  for (Json& record : http_cache_) batch.push_back(std::move(record));
  http_cache_.clear();
  try {
    const http::ClientResponse response =
        http::post_json(logging_destination_url(), encode(batch), timeout_);
    if (response.status != 200)
      print(fmt::format("HTTP Logging failed: Invalid response code: {}\n", response.status));
  } catch (const std::exception& e) {
    // The client's errors never show the query, where the token travels.
    print(fmt::format("HTTP logging failed: {}\n{}\n", e.what(), encode(batch)));
  }
  http_cache_last_flush_ = util::clock().now();
}

std::optional<std::string> RuriDodUraruva::api_jwt_token() const {
  std::lock_guard lock(mutex_);
  return api_jwt_token_;
}

void RuriDodUraruva::set_api_jwt_token(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  api_jwt_token_ = std::move(token);
}

std::string RuriDodUraruva::api_url_base() const {
  return fmt::format("https://{}:{}{}", api_host_.value_or("None"), api_port_, api_url_prefix_);
}

std::string RuriDodUraruva::logging_destination_url() const {
  return fmt::format("{}/api/dodi_vavuzer_ade?token={}", api_url_base(),
                     api_jwt_token_.value_or("None"));
}

void RuriDodUraruva::print(const std::string& text) const { write_all(out_fd_, text); }

}  // namespace logging
