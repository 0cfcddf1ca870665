// The executable's client mode: `velmora-work call ...` and `velmora-work events` talk to a
// running instance instead of starting one.
#pragma once

#include <optional>

namespace vv::app {

// The exit code when the arguments ask for client mode (0, 1 for an error reply or no
// instance, 2 for a usage mistake); empty when the program should start normally.
std::optional<int> run_client_command(int argc, char** argv);

}  // namespace vv::app
