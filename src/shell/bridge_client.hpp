// The command-line client of a running instance, built into the same executable.
//
//   velmora-work call <command> [<json-args>] [--window main|overlay]
//   velmora-work events
//
// Both read the port and token from the bridge file and talk to the bridge over one
// WebSocket. `call` prints the reply value as compact JSON and answers 0, or prints the error
// text to the error stream and answers 1 (2 for arguments that are not a JSON object). `events`
// prints one line per event (name, a tab, the compact payload) until the instance goes away. Run on
// the calling thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace vv::shell {

int run_call_client(const std::string& command, const std::optional<std::string>& json_args,
                    const std::string& window, std::ostream& out, std::ostream& err);

int run_events_client(std::ostream& out, std::ostream& err);

}  // namespace vv::shell
