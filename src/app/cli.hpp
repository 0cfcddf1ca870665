// The executable's command line. `velmora-work call ...` and `velmora-work events` talk to a
// running instance instead of starting one; `commands` prints the command reference, `help`,
// `--help`, `-h` the usage and `--version` the version, on standard output; an unknown option
// or word prints the usage on standard error. None of them starts the program or creates a
// folder: only the bare `velmora-work` starts it.
#pragma once

#include <optional>

namespace vv::app {

// The exit code when the arguments ask for anything but a start (0, 1 for an error reply or no
// instance, 2 for a usage mistake); empty when the program should start normally.
std::optional<int> run_client_command(int argc, char** argv);

}  // namespace vv::app
