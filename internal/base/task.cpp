/*
 * Ties a jthread's stop request to canceling a context derived from the parent, and hands that
 * context to the body.
 */
#include "internal/base/task.h"

#include <stop_token>

namespace tavrin {

std::jthread StartTask(const Context& parent, std::function<void(const Context&)> body) {
  auto [ctx, cancel] = WithCancel(parent);
  return std::jthread([ctx = ctx, cancel = cancel, body = std::move(body)](const std::stop_token& stop) {
    std::stop_callback onStop(stop, cancel);
    body(ctx);
  });
}

}  // namespace tavrin
