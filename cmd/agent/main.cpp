/*
 * Passes the arguments, without the program name, to tavrin::cmd::Main.
 */
#include <string>
#include <vector>

#include "cmd/agent/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavrin::cmd::Main(args);
}
