#include "commands/dispatcher.hpp"

#include <atomic>

#include "async/task.hpp"
#include "util/panic.hpp"

namespace vv::commands {
namespace {

std::string panicked(std::string_view name, std::string_view message) {
  return "Command " + std::string(name) + " failed: " + std::string(message);
}

// Answers a call once. Copies share one state; whichever copy answers first wins, and when
// the last copy goes without an answer (a task dropped at shutdown) the call gets an error.
class ReplyOnce {
 public:
  ReplyOnce(std::string name, ReplyFn fn)
      : state_(std::make_shared<State>(std::move(name), std::move(fn))) {}

  void operator()(CommandResult result) const { state_->answer(std::move(result)); }

 private:
  struct State {
    State(std::string n, ReplyFn f) : name(std::move(n)), fn(std::move(f)) {}
    ~State() { answer(std::unexpected("Command " + name + " was cut off before it answered")); }
    void answer(CommandResult result) {
      if (done.exchange(true)) return;
      try {
        if (fn) fn(std::move(result));
      } catch (...) {
        // The transport failed to deliver; nothing else can be done for this call.
      }
    }
    std::string name;
    ReplyFn fn;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

[[nodiscard]] async::Task<void> run_call(const CommandRegistry::Entry* entry,
                                         std::shared_ptr<CallContext> ctx, ReplyOnce reply) {
  reply(co_await entry->async(ctx));
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

Dispatcher::Dispatcher(const CommandRegistry& registry, async::Runtime& runtime,
                       host::AppHandle& app)
    : registry_(registry), runtime_(runtime), app_(app) {}

bool Dispatcher::invoke(Call call) {
  const auto* entry = registry_.find(call.name);
  if (entry == nullptr) return false;

  ReplyOnce reply(call.name, std::move(call.reply));
  auto ctx = std::make_shared<CallContext>(
      CallContext{std::move(call.name), std::move(call.args), std::move(call.window), &app_});

  if (entry->mode == Mode::kSync) {
    try {
      reply(entry->sync(*ctx));
    } catch (...) {
      auto info = panic_info(std::current_exception());
      report_panic(info);
      reply(std::unexpected(panicked(ctx->name, info.message)));
    }
    return true;
  }

  try {
    // A cheap body answers before this returns, without waking another thread.
    async::spawn_here(runtime_, run_call(entry, ctx, reply),
                      [reply, name = ctx->name](const std::string& message) {
                        reply(std::unexpected(panicked(name, message)));
                      });
  } catch (...) {
    reply(std::unexpected(panicked(ctx->name, panic_info(std::current_exception()).message)));
  }
  return true;
}

}  // namespace vv::commands
