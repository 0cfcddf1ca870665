// A text that names one running process for as long as it lives, so that records it leaves
// behind can later be told apart from those of a process that still runs: boot id, process
// id and the process's start time since boot. A later process that reuses the id, or the same
// id after a reboot, gives another token. Reads /proc; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vv::platform {

// The token of the calling process.
std::string current_process_token();

// False when the process the token names has ended (or the machine restarted since). A text
// that is not a token gives true: nothing can be said about it.
bool process_token_alive(std::string_view token);

}  // namespace vv::platform
