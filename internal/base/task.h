// Tasks: threads bound to a context. A task's context ends when its parent
// ends or when the task is asked to stop; the handle asks it to stop and
// joins it when it goes, so no task outlives its owner.
#pragma once

#include <functional>
#include <thread>

#include "internal/base/context.h"

namespace tavrin {

// Runs `body` on a new thread with a context derived from `parent`. The
// returned handle's stop request (made by its destructor too) cancels that
// context; `body` must return soon after.
std::jthread StartTask(const Context& parent, std::function<void(const Context&)> body);

}  // namespace tavrin
