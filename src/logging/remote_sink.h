#pragma once
// The remote log sink: keeps records in memory and ships them to the deployment in batches,
// as a JSON array POSTed to "{api_url_base}/api/dodi_vavuzer_ade?token={api_jwt_token}".
//
// A batch goes out on the logging thread whose record makes the cache hold more than
// HTTP_CACHE_SIZE records, or which arrives more than MAX_CACHE_SECONDS after the last flush
// (the record travels in that batch). A batch that fails is dropped, never retried; nothing is
// shipped when the sink is destroyed.
//
// The sink reports its own trouble on `out_fd` (standard output), never through the logger.
// A record that the sink itself causes while it handles another (a log call made inside the
// request, on the same thread) is not shipped: it would re-enter the sink and feed itself.
//
// Thread-safety: one lock guards the cache, the last flush time, the token and the flush. It is
// held from the append to the end of the flush, so at most one flush is in flight and a batch
// goes out whole with one token. A thread that logs during another's flush waits for it, at
// most the request's time-out.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.h"
#include "logging/token_bearer.h"

namespace logging {

class RuriDodUraruva : public Sink, public TokenBearer {
 public:
  static constexpr std::size_t HTTP_CACHE_SIZE = 5;
  static constexpr int MAX_CACHE_SECONDS = 30;
  static constexpr std::chrono::milliseconds kRequestTimeout{5000};

  // `api_port` is the port as the URL shows it (the configuration may hold it as text). An
  // absent or empty `api_host` means the agent is not registered: records are dropped.
  RuriDodUraruva(std::optional<std::string> api_jwt_token, std::optional<std::string> api_host,
                 std::string api_port, std::optional<std::string> api_url_prefix = std::nullopt,
                 std::optional<std::string> hostname = std::nullopt, int out_fd = 1,
                 std::chrono::milliseconds timeout = kRequestTimeout);

  // Adds `host`, `application` and `ingest_date` to the record, caches it and flushes when due.
  void emit(Record& record);
  void handle(Record& record) noexcept override;

  std::optional<std::string> api_jwt_token() const override;
  void set_api_jwt_token(std::optional<std::string> token) override;

  const std::optional<std::string>& api_host() const { return api_host_; }
  std::string api_url_base() const;

 private:
  std::string logging_destination_url() const;  // with mutex_ held
  void flush();                                 // with mutex_ held
  void print(const std::string& text) const;

  const std::optional<std::string> api_host_;
  const std::string api_port_;
  const std::string api_url_prefix_;
  const std::optional<std::string> hostname_;
  const int out_fd_;
  const std::chrono::milliseconds timeout_;

  mutable std::mutex mutex_;
  std::optional<std::string> api_jwt_token_;
  std::vector<nlohmann::ordered_json> http_cache_;
  std::chrono::system_clock::time_point http_cache_last_flush_;
};

}  // namespace logging
