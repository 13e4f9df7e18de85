// JSON texts nested as deep as a test asks, for the nesting limit of every
// parser that reads outside JSON.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin::testkit {

// `depth` arrays one inside the other: "[[...]]".
std::string NestedArrays(size_t depth);
// `depth` (at least 1) objects one inside the other: {"a":{"a":...{}}}.
std::string NestedObjects(size_t depth);

}  // namespace tavrin::testkit
