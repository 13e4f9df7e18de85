// Where this build's sources, build tree and agent binary lie. They are
// compiled into one small object rather than into every test file, so that a
// checkout in another folder reuses the compiler cache for all the rest.
#pragma once

namespace tavrin::testkit {

const char* SourceDir();
const char* BinaryDir();
const char* AgentBin();

}  // namespace tavrin::testkit
