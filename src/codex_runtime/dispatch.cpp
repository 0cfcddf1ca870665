#include "codex_runtime/dispatch.hpp"

#include "codex_runtime/safety_stop.hpp"
#include "util/log.hpp"

namespace vv::codex_runtime {

namespace {
constexpr const char* kTarget = "ondrelle_tormalind_lib::codex_runtime::service";
}

async::Task<void> dispatch_app_server_message(CodexRuntime runtime,
                                              std::shared_ptr<AppServerClient> client) {
  for (;;) {
    std::optional<InboundMessage> message;
    {
      auto inbound = co_await client->inbound.lock();
      message = co_await inbound->recv();
    }
    if (!message) co_return;  // the queue closed without a closing message: no stop
    switch (message->kind) {
      case InboundMessage::Kind::kMalformed:
      case InboundMessage::Kind::kReadFailure:
        (void)co_await stop_runtime_for_safety(runtime, client, message->text);
        break;
      case InboundMessage::Kind::kConnectionClosed:
        (void)co_await stop_runtime_for_safety(runtime, client, kReasonConnectionClosed);
        co_return;
      case InboundMessage::Kind::kNotification:
      case InboundMessage::Kind::kServerRequest:
        // Routed by the notification and approval handlers once they exist.
        log::debug(kTarget, "app-server message not handled yet: " + message->method);
        break;
    }
  }
}

void spawn_dispatch_task(const CodexRuntime& runtime, std::shared_ptr<AppServerClient> client) {
  async::spawn_detached(*runtime.runtime, dispatch_app_server_message(runtime, std::move(client)));
}

}  // namespace vv::codex_runtime
