// The local break-glass promotion: promotes the cached standby revision when
// the operator's release secret matches the cached, platform-signed token.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/engine/engine.h"
#include "internal/identity/identity.h"
#include "internal/revision/revision.h"

namespace tavrin::cmd {

// What the command needs of an engine: turn a standby into a full
// installation.
class breakGlassPromoter {
 public:
  virtual ~breakGlassPromoter() = default;
  virtual engine::ApplyResult PromoteFull(const Context& ctx, const revision::Revision& rev) = 0;
};

// Builds the promoter; replaceable so another promoter can stand in.
using PromoterFactory = std::function<Result<std::unique_ptr<breakGlassPromoter>>(
    const identity::Identity&, const log::Logger&, const config::Config&)>;

// The built-in factory: a compose engine with only the state directory, the
// pinned release key, the encryption key and the logger.
PromoterFactory& promoterFactory();

}  // namespace tavrin::cmd
