#pragma once
// The demo deployment's tokens: everything it hands out is an RS256 token signed with its own
// key, and everything it accepts must be one of those, unexpired and of the expected kind.
//
//   registration   {"type": "registration", "jti", "iat", "exp"}        a day
//   agent          {"type": "server_agent", "server_id", "iat", "exp"}  kAgentTokenSeconds
//   file mapping   {"type": "file_mapping", "mapping_id", "iat", "exp"}  an hour
//   user           {"system_username", "user_id", "iat", "exp"}         as asked
//
// Registration tokens may be used more than once until they expire: re-registering is part of
// trying things out. Safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/jwt.h"

namespace demo {

inline constexpr std::int64_t kAgentTokenSeconds = 3600;

inline constexpr std::string_view kRegistrationToken = "registration";
inline constexpr std::string_view kAgentToken = "server_agent";
inline constexpr std::string_view kFileMappingToken = "file_mapping";

class TokenIssuer {
 public:
  TokenIssuer(std::string private_key_pem, const std::string& public_key_pem);

  std::string registration() const;
  std::string agent(const std::string& server_id) const;
  std::string file_mapping(const std::string& mapping_id) const;
  // Throws std::invalid_argument when `ttl_seconds` is not positive.
  std::string user(const std::string& system_username, std::int64_t ttl_seconds) const;

  // The claims of a token we signed that has not expired and whose "type" is `type`.
  // Throws crypto::JwtError with the reason otherwise.
  nlohmann::json check(std::string_view token, std::string_view type) const;
  // The same without looking at the kind: for the session reports, whose tokens may be any of
  // ours.
  nlohmann::json check_signed(std::string_view token) const;

 private:
  std::string mint(nlohmann::json claims, std::int64_t ttl_seconds) const;

  std::string private_key_pem_;
  crypto::Rs256PublicKey public_key_;
};

}  // namespace demo
