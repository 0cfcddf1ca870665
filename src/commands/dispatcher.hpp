// The command dispatcher: takes every call of an own command and answers it exactly once.
//
// `invoke` recognises the name by an exact look-up in the registry. An unknown name is not
// taken (false) and the caller answers "Command <name> not found". A synchronous command runs
// and answers before `invoke` returns, on the calling thread; an asynchronous one is moved
// into a detached task of the runtime that starts on the calling thread (`spawn_here`): a body
// that neither waits nor locks answers before `invoke` returns, any other goes on on the
// runtime's workers from its first wait or lock. A body that throws is a
// panic: the crash report is written and the call is answered with an error. A task that the
// runtime drops at shutdown still answers, with an error. `invoke` is thread-safe; the
// registry and the runtime must outlive every call.
#pragma once

#include <functional>
#include <string>

#include "commands/command.hpp"
#include "commands/registry.hpp"

namespace vv::async {
class Runtime;
}

namespace vv::commands {

using ReplyFn = std::function<void(CommandResult)>;

struct Call {
  std::string name;
  nlohmann::json args;
  std::string window;
  ReplyFn reply;  // called exactly once for a taken call, from any thread
};

class Dispatcher {
 public:
  Dispatcher(const CommandRegistry& registry, async::Runtime& runtime, host::AppHandle& app);

  // True when the call was taken; false for an unknown name (nothing is answered).
  bool invoke(Call call);

  const CommandRegistry& registry() const { return registry_; }

 private:
  const CommandRegistry& registry_;
  async::Runtime& runtime_;
  host::AppHandle& app_;
};

// The text the shell answers for a name outside the table.
std::string command_not_found(std::string_view name);

}  // namespace vv::commands
