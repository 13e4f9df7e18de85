/*
 * Helpers that select stores for verify and hydrate, and build the commands that swap a verified
 * store's staging copies into place.
 */
#include "internal/backup/staging.h"

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tavrin::backup {

std::string snapDir(const StorePlan& sp) { return "snap/" + sp.Spec.Name; }

bool isRedisCache(const StorePlan& sp) { return sp.Spec.Engine == "redis" && sp.Spec.RedisRole == "cache"; }

Result<Commands> swapCommands(const Driver& driver, const std::string& prefix, const StorePlan& sp) {
  const Swapper* swapper = driver.AsSwapper();
  if (swapper == nullptr) return Fail(fmt::format("no swap for engine {}", Quote(driver.Engine())));
  TAVRIN_ASSIGN(Commands cmds, swapper->Swap(sp.Target, prefix));
  // PatternSwap's commands are appended after Swap's and read the store's dump directory: a store
  // named "orders" gives "snap/orders".
  if (const PatternSwapper* ps = driver.AsPatternSwapper(); ps != nullptr) {
    TAVRIN_ASSIGN(Commands more, ps->PatternSwap(sp.Target, snapDir(sp), prefix));
    cmds.insert(cmds.end(), more.begin(), more.end());
  }
  return cmds;
}

}  // namespace tavrin::backup
