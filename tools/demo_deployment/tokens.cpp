/*
 * Mints and checks the demo deployment's RS256 tokens. Each minting method builds its own claims
 * and hands them to mint, which stamps iat and exp from the current clock and signs with the
 * private key PEM. Checking verifies signature and expiry against the public key parsed once in
 * the constructor, and check also demands a string "type" claim equal to the one asked for. User
 * tokens carry no "type", so of the two checks only check_signed accepts them.
 */
#include "demo_deployment/tokens.h"

#include <stdexcept>
#include <utility>

#include "crypto/jwt_sign.h"
#include "util/clock.h"
#include "util/uuid.h"

namespace demo {
namespace {

constexpr std::int64_t kRegistrationTokenSeconds = 24 * 3600;
constexpr std::int64_t kFileMappingTokenSeconds = 3600;

}  // namespace

TokenIssuer::TokenIssuer(std::string private_key_pem, const std::string& public_key_pem)
    : private_key_pem_(std::move(private_key_pem)),
      public_key_(crypto::Rs256PublicKey::parse(public_key_pem)) {}

std::string TokenIssuer::mint(nlohmann::json claims, std::int64_t ttl_seconds) const {
  const std::int64_t now = util::now_seconds();
  // Set after the caller's claims, so any iat or exp passed in is replaced; exp is iat plus the
  // lifetime, e.g. 86400 for a registration token.
  claims["iat"] = now;
  claims["exp"] = now + ttl_seconds;
  return crypto::sign_rs256(claims, private_key_pem_);
}

std::string TokenIssuer::registration() const {
  return mint({{"type", kRegistrationToken}, {"jti", util::uuid4_hex()}}, kRegistrationTokenSeconds);
}

std::string TokenIssuer::agent(const std::string& server_id) const {
  return mint({{"type", kAgentToken}, {"server_id", server_id}}, kAgentTokenSeconds);
}

std::string TokenIssuer::file_mapping(const std::string& mapping_id) const {
  return mint({{"type", kFileMappingToken}, {"mapping_id", mapping_id}}, kFileMappingTokenSeconds);
}

std::string TokenIssuer::user(const std::string& system_username, std::int64_t ttl_seconds) const {
  if (ttl_seconds <= 0) throw std::invalid_argument("a token's lifetime must be positive");
  return mint({{"system_username", system_username}, {"user_id", util::uuid4_hex()}}, ttl_seconds);
}

nlohmann::json TokenIssuer::check_signed(std::string_view token) const {
  return crypto::verify_rs256(token, public_key_, util::now_seconds());
}

nlohmann::json TokenIssuer::check(std::string_view token, std::string_view type) const {
  nlohmann::json claims = check_signed(token);
  const auto kind = claims.find("type");
  if (kind == claims.end() || !kind->is_string() || kind->get_ref<const std::string&>() != type)
    throw crypto::JwtError("not a " + std::string(type) + " token");
  return claims;
}

}  // namespace demo
