// What the host and cluster forms of verify and hydrate share: which stores
// are verified in staging copies, which are restored directly, and how a
// verified store's staging copies are swapped in.
#pragma once

#include <string>

#include "internal/backup/driver.h"
#include "internal/backup/plan.h"

namespace tavrin::backup {

// Where a restored dump snapshot holds a store's dump, below /work: the
// directory the drivers' restores, staging restores and swaps read.
std::string snapDir(const StorePlan& sp);

// A redis store of role "cache": dumped, but neither verified nor restored.
bool isRedisCache(const StorePlan& sp);

// The commands that put a store's verified staging copies in place: the
// driver's Swap, followed by its PatternSwap when it has that face too. The
// driver is passed whole because the pattern face is reached through it.
// Fails when the driver has no Swapper face, or with either builder's error.
Result<Commands> swapCommands(const Driver& driver, const std::string& prefix, const StorePlan& sp);

}  // namespace tavrin::backup
