// Time, randomness and waits of the loop and its steps, replaceable by tests.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace tavrin::agentloop {

// A periodic wait. Ticks lie on a fixed grid from the ticker's creation; ticks
// that fell due while the caller was busy collapse into one that is taken at
// once, so a slow caller never gets a burst.
class ticker {
 public:
  virtual ~ticker() = default;
  // Blocks until the next tick (true) or until the context ends (false).
  virtual bool Wait(const Context& ctx) = 0;
};
using tickerFactory = std::function<std::unique_ptr<ticker>(Duration interval)>;
std::unique_ptr<ticker> newSystemTicker(Duration interval);

// A whole number of nanoseconds drawn uniformly from [0, max).
using jitterFunc = std::function<Duration(Duration max)>;
Duration systemJitter(Duration max);

}  // namespace tavrin::agentloop
