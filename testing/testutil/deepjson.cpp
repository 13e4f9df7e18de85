/*
 * Builds JSON texts nested to a chosen depth, so parser limits can be tested: NestedObjects(3)
 * gives {"a":{"a":{}}}.
 */
#include "testing/testutil/deepjson.h"

namespace tavrin::testkit {

std::string NestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string NestedObjects(size_t depth) {
  std::string out;
  for (size_t i = 1; i < depth; ++i) out += R"({"a":)";
  out += "{}";
  out += std::string(depth - 1, '}');
  return out;
}

}  // namespace tavrin::testkit
