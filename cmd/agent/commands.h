// The entry point's forms, callable from tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/config/config.h"

namespace tavrin::cmd {

// The value of `--name` in the arguments: "--name VALUE" or "--name=VALUE";
// the first argument that yields a value wins; empty when none does.
std::string flagValue(const std::vector<std::string>& args, const std::string& name);

// Loads the identity from the --state-dir of the arguments.
Status selfTest(const std::vector<std::string>& args);

// Promotes the cached standby without the platform.
Status runBreakGlassPromote(const Context& ctx, const std::string& secret, const log::Logger& logger,
                            const config::Config& cfg);

// The whole entry point: arguments without the program name; returns the
// process exit code.
int Main(const std::vector<std::string>& args);

}  // namespace tavrin::cmd
