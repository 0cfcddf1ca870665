#include "mobile_bridge/shared_turns.hpp"

#include <limits>
#include <mutex>
#include <vector>

#include "mobile_bridge/device_identity.hpp"
#include "store/session_store.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::mobile_bridge {

using nlohmann::json;

namespace {

async::Task<RelayAnswer> unavailable_transport(std::string, std::string, std::optional<json>) {
  co_return std::unexpected(std::string("Mobile relay client is not available in this build"));
}

struct TransportSlot {
  std::mutex mutex;
  RelayTransport transport;
};

TransportSlot& slot() {
  static TransportSlot s;
  return s;
}

RelayTransport current_transport() {
  std::lock_guard lock(slot().mutex);
  return slot().transport ? slot().transport : RelayTransport(unavailable_transport);
}

// "message"."seq" of the acknowledgement, when it is a non-negative integer.
std::optional<std::uint64_t> acknowledged_seq(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto message = answer.find("message");
  if (message == answer.end() || !message->is_object()) return std::nullopt;
  auto seq = message->find("seq");
  if (seq == message->end()) return std::nullopt;
  if (seq->is_number_unsigned()) return seq->get<std::uint64_t>();
  if (seq->is_number_integer() && seq->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(seq->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

void set_relay_transport(RelayTransport transport) {
  std::lock_guard lock(slot().mutex);
  slot().transport = std::move(transport);
}

async::Task<RelayAnswer> mobile_relay_request(std::string method, std::string path,
                                              std::optional<json> body) {
  auto transport = current_transport();
  co_return co_await transport(std::move(method), std::move(path), std::move(body));
}

std::expected<void, std::string> import_shared_message(store::Connection& conn,
                                                       std::string_view session_id,
                                                       std::string_view message_id,
                                                       std::string_view role,
                                                       std::string_view content, std::uint64_t seq,
                                                       std::string_view origin_device_id) {
  if (seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(std::string("shared sequence out of range"));
  }
  auto done = store::db_import_shared_message(conn, session_id, message_id, role, content,
                                              static_cast<std::int64_t>(seq), origin_device_id);
  if (!done) return std::unexpected(done.error().text());
  if (*done == store::SharedMessageImport::kConflict) {
    return std::unexpected(std::string("shared message ID conflicts with local content"));
  }
  return {};
}

async::Task<std::expected<void, std::string>> mirror_turn_to_phone(
    std::shared_ptr<state::AppState> state, std::string session_id, std::string content) {
  if (auto valid = validate_bridge_identifier(session_id); !valid) {
    co_return std::unexpected(valid.error().text());
  }
  const auto chars = utf8::count_scalars(utf8::to_valid(content));
  if (utf8::trim_white_space(content).empty() || chars > kSharedMessageMaxChars) {
    co_return std::unexpected(
        std::string("Shared conversation messages must contain 1–8000 characters"));
  }
  auto identity = current_device_identity();
  if (!identity) co_return std::unexpected(std::string("Please reconnect this desktop"));

  const std::string turn_id = new_uuid_v4();
  const std::string message_id = new_uuid_v4();
  json body = {{"turnId", turn_id}, {"message", {{"id", message_id}, {"content", content}}}};
  std::string method = "POST";
  std::string path = "/sessions/" + session_id + "/turns/start";
  std::optional<json> request_body = std::move(body);
  auto answer =
      co_await mobile_relay_request(std::move(method), std::move(path), std::move(request_body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto seq = acknowledged_seq(*answer);
  if (!seq) co_return std::unexpected(std::string("Invalid shared message acknowledgement"));

  auto conn = co_await state->db->lock();
  auto imported = import_shared_message(*conn, session_id, message_id, "user", content, *seq,
                                        identity->device_id);
  if (!imported) co_return std::unexpected(std::move(imported.error()));
  auto recorded = store::db_insert_mobile_desktop_turn(*conn, session_id, turn_id, message_id);
  if (!recorded) co_return std::unexpected(recorded.error().text());
  co_return std::expected<void, std::string>{};
}

async::Task<void> report_failed_phone_turns(std::shared_ptr<state::AppState> state,
                                            std::string session_id) {
  std::vector<store::MobileDesktopTurn> pending;
  {
    auto conn = co_await state->db->lock();
    pending = store::db_pending_mobile_desktop_turns(*conn).value_or(
        std::vector<store::MobileDesktopTurn>{});
  }
  for (const auto& turn : pending) {
    if (turn.session_id != session_id) continue;
    std::string method = "POST";
    std::string path = "/sessions/" + session_id + "/turns/" + turn.turn_id + "/complete";
    std::optional<json> body = json{{"status", "failed"}};
    (void)co_await mobile_relay_request(std::move(method), std::move(path), std::move(body));
    auto conn = co_await state->db->lock();
    (void)store::db_complete_mobile_desktop_turn(*conn, turn.turn_id);
  }
}

}  // namespace vv::mobile_bridge
