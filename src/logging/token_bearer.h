#pragma once
// A sink that carries the agent token (the remote log sink). Saving the configuration brings
// every such sink's token up to date; the sink guards the token with its own lock.

#include <optional>
#include <string>

namespace logging {

class TokenBearer {
 public:
  virtual ~TokenBearer() = default;
  virtual std::optional<std::string> api_jwt_token() const = 0;
  virtual void set_api_jwt_token(std::optional<std::string> token) = 0;
};

}  // namespace logging
