#pragma once
// The bearer-token check in front of every protected route, and the caller identity it hands
// to the route.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/config_store.h"
#include "http/router.h"

namespace crypto {
class Rs256PublicKey;
}

namespace server {

// Who the token says is calling.
struct CallerIdentity {
  std::optional<std::string> username;                  // system_username up to its first '@'
  std::optional<std::string> fully_qualified_username;  // system_username whole
  nlohmann::json user_id;                               // null when absent
};

// Takes the caller identity out of verified claims.
CallerIdentity identity_from_claims(const nlohmann::json& claims);

using ProtectedHandler = std::function<http::Response(http::Request&, const CallerIdentity&)>;

// Verifies bearer tokens (RS256 only) against the configuration's public key. Keeps the parsed
// key until the configuration loads another one. Thread-safe.
class TokenVerifier {
 public:
  TokenVerifier(const agents::ConfigStore& config, logging::Logger& logger);
  ~TokenVerifier();

  // Wraps `handler`: a request without a token gets 401 "Token is missing", one whose token
  // fails verification gets 401 "Invalid token"; otherwise the handler runs with the caller.
  http::Router::Handler token_required(ProtectedHandler handler);

  // The claims of a valid token; throws crypto::JwtError with the reason otherwise.
  nlohmann::json verify(const std::string& token) const;

 private:
  std::shared_ptr<const crypto::Rs256PublicKey> current_key() const;

  const agents::ConfigStore& config_;
  logging::Logger& logger_;
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<const std::string> cached_source_;
  mutable std::shared_ptr<const crypto::Rs256PublicKey> cached_key_;
};

// The token from an Authorization header value: every "Bearer " removed.
std::string token_from_authorization(std::string value);

}  // namespace server
