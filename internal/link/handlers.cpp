#include "internal/link/handlers.h"

namespace tavrin::link {

std::vector<std::string> KnownHandlers() {
  // No handler is registered yet.
  return {};
}

}  // namespace tavrin::link
