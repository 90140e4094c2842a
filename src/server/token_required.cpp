/*
 * Guards protected routes with bearer tokens. Each request's Authorization header is cut down to
 * its token and verified against the configuration's RS256 public key, and the claims become the
 * CallerIdentity handed to the route. The parsed key is cached under a mutex and rebuilt only when
 * the configuration returns a different key object.
 */
#include "server/token_required.h"

#include <ctime>

#include "crypto/jwt.h"

namespace server {

std::string token_from_authorization(std::string value) {
  static constexpr std::string_view kBearer = "Bearer ";
  // The search resumes at the erase point, so every occurrence goes, wherever it sits: "Bearer
  // Bearer abc" becomes "abc".
  for (auto at = value.find(kBearer); at != std::string::npos; at = value.find(kBearer, at))
    value.erase(at, kBearer.size());
  // "Bearer " alone reaches us as "Bearer": the transport trims blanks at the end of a header
  // value. The scheme without credentials is a missing token.
  if (value == "Bearer") value.clear();
  return value;
}

CallerIdentity identity_from_claims(const nlohmann::json& claims) {
  CallerIdentity caller;
  auto name = claims.find("system_username");
  if (name != claims.end() && name->is_string()) {
    const auto& full = name->get_ref<const std::string&>();
    caller.fully_qualified_username = full;
    // Without an '@', find gives npos and substr keeps the whole name: "alice@corp" gives "alice",
    // and "alice" stays "alice".
    caller.username = full.substr(0, full.find('@'));
  }
  auto id = claims.find("user_id");
  if (id != claims.end()) caller.user_id = *id;
  return caller;
}

TokenVerifier::TokenVerifier(const agents::ConfigStore& config, logging::Logger& logger)
    : config_(config), logger_(logger) {}

TokenVerifier::~TokenVerifier() = default;

std::shared_ptr<const crypto::Rs256PublicKey> TokenVerifier::current_key() const {
  auto source = config_.public_key();
  if (!source) throw crypto::JwtError("No public key is loaded");
  std::lock_guard lock(cache_mutex_);
  // This compares pointers, not text, so the key is reparsed only when the store returns a new
  // string object. If parse throws, the old pair stays cached.
  if (source != cached_source_) {
    cached_key_ = std::make_shared<const crypto::Rs256PublicKey>(crypto::Rs256PublicKey::parse(*source));
    cached_source_ = source;
  }
  return cached_key_;
}

nlohmann::json TokenVerifier::verify(const std::string& token) const {
  return crypto::verify_rs256(token, *current_key(), static_cast<std::int64_t>(std::time(nullptr)));
}

http::Router::Handler TokenVerifier::token_required(ProtectedHandler handler) {
  // The lambda captures this, so the verifier must outlive the router holding the handler.
  return [this, handler = std::move(handler)](http::Request& request) {
    auto header = request.header("Authorization");
    std::string token = header ? token_from_authorization(*header) : std::string();
    if (token.empty()) return http::Response::text("Token is missing", 401);
    nlohmann::json claims;
    try {
      claims = verify(token);
    } catch (const std::exception& e) {
      logger_.error(std::string("Invalid token recieved: ") + e.what());
      return http::Response::text("Invalid token", 401);
    }
    return handler(request, identity_from_claims(claims));
  };
}

}  // namespace server
