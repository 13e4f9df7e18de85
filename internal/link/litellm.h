// The "litellm-virtual-key" handler: the link's key becomes a virtual key of
// a LiteLLM proxy, limited to the models that the link names. A rotated
// key's predecessor is deleted once the new one works.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/link/handlers.h"

namespace tavrin::link {

class litellmVirtualKey final : public Handler {
 public:
  static constexpr std::string_view kName = "litellm-virtual-key";

  Result<ApplyResult> Apply(const Context& ctx, const Request& req) const override;
  std::string Kind() const override { return "llm/openai"; }
  std::string Name() const override { return std::string(kName); }
  Status Revoke(const Context& ctx, const Request& req) const override;
  std::string Role() const override { return std::string(kRoleProvider); }

  // The non-empty texts of "models", else a non-empty "model" alone.
  static std::vector<std::string> models(const Request& req);
};

}  // namespace tavrin::link
