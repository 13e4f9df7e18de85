/*
 * Each function returns a string macro that the build defines for this object.
 */
#include "testing/testutil/paths.h"

namespace tavrin::testkit {

const char* SourceDir() { return TAVRIN_SOURCE_DIR; }
const char* BinaryDir() { return TAVRIN_BINARY_DIR; }
const char* AgentBin() { return TAVRIN_AGENT_BIN; }

}  // namespace tavrin::testkit
