#include "gateway/im_outbox.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "file_journal/journal_commands.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/im_reply.hpp"
#include "host/app_handle.hpp"
#include "platform/clock.hpp"
#include "platform/file_read.hpp"
#include "state/app_state.hpp"
#include "store/im_outbox_schema.hpp"
#include "store/query.hpp"
#include "store/session_store.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::gateway {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBridgeTarget = "ondrelle_tormalind_lib::gateway::im_bridge";

struct OutboxRequest {
  std::string id, channel, recipient, content;
  std::optional<std::string> session_id, reply_to, routing_state_json, media_path, media_type;
};

inline constexpr auto kOutboxLayout = store::row_layout<OutboxRequest>(
    store::column("id", &OutboxRequest::id, store::rule::text),
    store::column("channel", &OutboxRequest::channel, store::rule::text),
    store::column("recipient", &OutboxRequest::recipient, store::rule::text),
    store::column("content", &OutboxRequest::content, store::rule::text),
    store::column("session_id", &OutboxRequest::session_id, store::rule::optional_text),
    store::column("reply_to", &OutboxRequest::reply_to, store::rule::optional_text),
    store::column("routing_state_json", &OutboxRequest::routing_state_json,
                  store::rule::optional_text),
    store::column("media_path", &OutboxRequest::media_path, store::rule::optional_text),
    store::column("media_type", &OutboxRequest::media_type, store::rule::optional_text));

std::string now_text() {
  return db_time_text(utc_now());
}

// The state written last for each channel: its status word and detail.
using WrittenStates = std::map<std::string, std::pair<std::string, std::optional<std::string>>>;

constexpr auto kBusyTimeout = 5000ms;

std::expected<store::Connection, std::string> open_im_bridge_db(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  auto conn = store::Connection::open(folder / "tormalind.db");
  if (!conn) return std::unexpected(conn.error().text());
  if (auto t = conn->set_busy_timeout(kBusyTimeout); !t) return std::unexpected(t.error().text());
  if (auto made = conn->execute_batch(store::kImOutboxSchema); !made) {
    return std::unexpected(made.error().text());
  }
  return std::move(*conn);
}

// The file's data version as this connection sees it: it moves with every commit of another
// connection (the MCP host's, the program's main one), never with this connection's own.
// In WAL mode reading it touches only the shared memory index.
std::expected<int64_t, std::string> data_version(store::Connection& conn) {
  auto version = store::query_one(
      conn, "PRAGMA data_version", {},
      [](const store::Row& row) -> store::StoreResult<int64_t> { return row.int64(0); });
  if (!version) return std::unexpected(version.error().text());
  if (!*version) return std::unexpected("PRAGMA data_version answered no row");
  return **version;
}

}  // namespace

// The connection (none until a tick needs it, and none after an error, so that the next tick
// starts over on a fresh one), the states written last and what the last look at the queue
// saw. One blocking call at a time.
struct ImBridge::Kept {
  fs::path folder;
  std::optional<store::Connection> conn;
  WrittenStates written;
  // The data version read just before the last look at the queue when that look found nothing
  // queued; none when the next tick must look whatever (a row was taken: more may wait, and
  // the bridge's own writes move no version).
  std::optional<int64_t> looked_at;
  // Channels that stopped before their peer took a row's message: their rows wait until a tick
  // finds the channel connected.
  std::set<std::string> held;

  // Runs `work` on the connection, opened first when there is none; a failure drops it.
  template <class F>
  auto with_connection(F work) -> std::invoke_result_t<F&, store::Connection&> {
    if (!conn) {
      auto opened = open_im_bridge_db(folder);
      if (!opened) return std::unexpected(opened.error());
      conn.emplace(std::move(*opened));
      // What failed may have lost rows too: every state is written once more.
      written.clear();
      looked_at.reset();
    }
    auto done = work(*conn);
    if (!done) {
      conn.reset();
      looked_at.reset();
    }
    return done;
  }

  // Whether the tick has nothing to do: every wanted state is the one written last and no
  // other connection committed since the last look found the queue empty. Cheap enough for
  // the runtime's thread, so a quiet tick needs no hop to the blocking pool; it waits on no
  // lock there (a busy file counts as a change, for the blocking pass to wait on).
  bool nothing_changed(const WrittenStates& wanted) {
    if (!conn || !looked_at) return false;
    for (const auto& [name, state] : wanted) {
      auto last = written.find(name);
      if (last == written.end() || last->second != state) return false;
    }
    if (!conn->set_busy_timeout(0ms)) return false;
    auto version = data_version(*conn);
    if (!conn->set_busy_timeout(kBusyTimeout)) {
      conn.reset();
      return false;
    }
    return version && *version == *looked_at;
  }
};

namespace {

// The state row each mirrored channel should hold now: its status word and detail.
WrittenStates wanted_states(const std::vector<ChannelInfo>& channels) {
  WrittenStates wanted;
  for (const auto& c : channels) {
    if (c.name != "wechat" && c.name != "wecom") continue;
    ChannelStatus s;
    if (c.status == "Connecting") s.kind = ChannelStatus::Kind::kConnecting;
    if (c.status == "Connected") s.kind = ChannelStatus::Kind::kConnected;
    if (c.status.is_object()) s = ChannelStatus::error(c.status.value("Error", ""));
    std::optional<std::string> detail;
    if (s.kind == ChannelStatus::Kind::kError) detail = s.message;
    wanted[c.name] = {std::string(status_word(s)), std::move(detail)};
  }
  return wanted;
}

// Mirror the channel states that changed since they were last written, then claim; the claimed
// row, if any. Blocking.
std::expected<std::optional<OutboxRequest>, std::string> mirror_and_claim(
    store::Connection& conn, WrittenStates& written, std::optional<int64_t>& looked_at,
    const WrittenStates& wanted, const std::set<std::string>& held) {
  for (const auto& [name, now_state] : wanted) {
    auto last = written.find(name);
    if (last != written.end() && last->second == now_state) continue;
    auto up = store::execute(
        conn,
        "INSERT INTO im_channel_state(channel,status,detail,updated_at) VALUES (?1,?2,?3,?4) "
        "ON CONFLICT(channel) DO UPDATE SET status=excluded.status, detail=excluded.detail, "
        "updated_at=excluded.updated_at",
        {name, now_state.first, now_state.second, now_text()});
    if (!up) return std::unexpected(up.error().text());
    written[name] = now_state;
  }
  // Read before the look: a row committed after it moves the version, so the next tick looks.
  auto version = data_version(conn);
  if (!version) return std::unexpected(version.error());
  looked_at.reset();
  std::string rest = "FROM im_outbox_requests WHERE status = 'queued'";
  std::vector<store::Param> skipped;
  for (const auto& channel : held) {
    skipped.push_back(channel);
    rest += " AND channel <> ?" + std::to_string(skipped.size());
  }
  rest += " ORDER BY created_at LIMIT 1";
  auto row = store::query_one(conn, kOutboxLayout, rest, skipped);
  if (!row) return std::unexpected(row.error().text());
  if (!*row) {
    looked_at = *version;
    return std::optional<OutboxRequest>{};
  }
  auto claimed = store::execute(conn,
                                "UPDATE im_outbox_requests SET status='sending',updated_at=?2 "
                                "WHERE id=?1 AND status='queued'",
                                {(*row)->id, now_text()});
  if (!claimed) return std::unexpected(claimed.error().text());
  if (*claimed != 1) return std::optional<OutboxRequest>{};
  return std::move(*row);
}

// The message of a row, or the text the row fails with. Blocking (reads the media file).
// The media file follows the reply marker's rule: a regular file inside `workspace`.
std::expected<OutboundMessage, std::string> outbound_of(const OutboxRequest& row,
                                                        const fs::path& workspace) {
  OutboundMessage m{row.channel,  row.recipient, row.content,
                    row.reply_to, std::nullopt,  std::nullopt};
  if (row.routing_state_json) {
    try {
      m.routing_state = nlohmann::json::parse(*row.routing_state_json);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(e.what());
    }
  }
  if (row.media_path) {
    const fs::path path(*row.media_path);
    auto checked = workspace_media_file(*row.media_path, workspace);
    if (!checked) {
      if (checked.error().kind == MediaFileRefusal::Kind::kUnresolved) {
        return std::unexpected(std::move(checked.error().text));
      }
      return std::unexpected("Media file not sent: " + checked.error().text);
    }
    auto bytes = platform::read_file(*checked);
    if (!bytes) return std::unexpected(bytes.error().text());
    MediaAttachment media;
    media.data = std::move(*bytes);
    const std::string name = path.filename().string();
    media.file_name = !name.empty() && utf8::is_valid(name) ? name : "attachment";
    if (row.media_type && !utf8::trim_white_space(*row.media_type).empty()) {
      media.mime_type = std::string(utf8::trim_white_space(*row.media_type));
    } else {
      media.mime_type = mime_type_for_outbox_media(path);
    }
    m.media = std::move(media);
  }
  return m;
}

// The workspace of the row's session (its own folder, else the settings' one).
async::Task<fs::path> outbox_workspace(const state::AppState& state, const OutboxRequest& row) {
  if (row.session_id) {
    const std::string session(utf8::trim_white_space(*row.session_id));
    if (!session.empty()) {
      auto folder = co_await file_journal::session_workspace(state, session);
      if (folder) co_return fs::path(*folder);
    }
  }
  auto settings = co_await state.settings->lock();
  co_return fs::path(settings->workspace_root);
}

// The row back to "queued": its channel stopped before the peer took the message.
std::expected<void, std::string> put_back(store::Connection& conn, const std::string& id) {
  auto done = store::execute(
      conn, "UPDATE im_outbox_requests SET status='queued',updated_at=?2 WHERE id=?1",
      {id, now_text()});
  if (!done) return std::unexpected(done.error().text());
  return {};
}

std::expected<void, std::string> mark(store::Connection& conn, const std::string& id,
                                      const std::optional<std::string>& error) {
  auto done = error ? store::execute(conn,
                                     "UPDATE im_outbox_requests SET "
                                     "status='failed',error=?2,updated_at=?3 WHERE id=?1",
                                     {id, *error, now_text()})
                    : store::execute(conn,
                                     "UPDATE im_outbox_requests SET "
                                     "status='delivered',error=NULL,updated_at=?2 WHERE id=?1",
                                     {id, now_text()});
  if (!done) return std::unexpected(done.error().text());
  return {};
}

}  // namespace

async::Task<std::expected<void, GatewayError>> gateway_send_kept(const state::AppState& state,
                                                                 const OutboundMessage& message) {
  if (message.media || !co_await state.gateway->peer_fetches(message.channel)) {
    co_return co_await state.gateway->send(message);
  }
  std::optional<std::string> routing;
  if (message.routing_state) {
    routing = message.routing_state->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const std::string now = now_text();
  auto conn = co_await state.db->lock();
  auto kept = store::execute(
      *conn,
      "INSERT INTO im_outbox_requests (id, channel, recipient, content, reply_to, "
      "routing_state_json, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "'queued', ?7, ?7)",
      {new_uuid_v4(), message.channel, message.recipient, message.content, message.reply_to,
       routing, now});
  if (!kept) co_return fail(GatewayErrorCode::kDatabase, kept.error().text());
  co_return std::expected<void, GatewayError>{};
}

std::string mime_type_for_outbox_media(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() < 2 || !utf8::is_valid(ext)) return "application/octet-stream";
  const std::string lower = utf8::ascii_lower(ext.substr(1));
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  if (lower == "mp3") return "audio/mpeg";
  if (lower == "wav") return "audio/wav";
  if (lower == "mp4") return "video/mp4";
  if (lower == "pdf") return "application/pdf";
  return "application/octet-stream";
}

std::expected<int64_t, GatewayError> requeue_unfinished_outbox(const fs::path& data_folder) {
  auto conn = open_im_bridge_db(data_folder);
  if (!conn) return fail(GatewayErrorCode::kDatabase, conn.error());
  auto changed = store::execute(
      *conn, "UPDATE im_outbox_requests SET status='queued',updated_at=?1 WHERE status='sending'",
      {now_text()});
  if (!changed) return fail(GatewayErrorCode::kDatabase, changed.error().text());
  return *changed;
}

ImBridge::ImBridge(std::shared_ptr<state::AppState> state, fs::path data_folder)
    : state_(std::move(state)), kept_(std::make_unique<Kept>()) {
  kept_->folder = std::move(data_folder);
}

ImBridge::~ImBridge() = default;

async::Task<std::expected<void, GatewayError>> ImBridge::tick() {
  const std::shared_ptr<state::AppState> state = state_;
  Kept& kept = *kept_;
  std::vector<ChannelInfo> channels = co_await state->gateway->channel_statuses();
  // With no channel there is nothing to mirror or send through: the idle program leaves the
  // database alone instead of opening it every tick. Queued rows wait for a channel.
  if (channels.empty()) co_return std::expected<void, GatewayError>{};
  const WrittenStates wanted = wanted_states(channels);
  std::erase_if(kept.held, [&](const std::string& name) {
    auto it = wanted.find(name);
    return it != wanted.end() && it->second.first == "connected";
  });
  // A quiet tick ends here, on the runtime's thread: the idle program's most frequent wake-ups
  // were its hops to the blocking pool.
  if (kept.nothing_changed(wanted)) co_return std::expected<void, GatewayError>{};
  auto claimed = co_await async::run_blocking([&] {
    return kept.with_connection([&](store::Connection& conn) {
      return mirror_and_claim(conn, kept.written, kept.looked_at, wanted, kept.held);
    });
  });
  if (!claimed) co_return fail(GatewayErrorCode::kDatabase, claimed.error());
  if (!*claimed) co_return std::expected<void, GatewayError>{};
  const OutboxRequest row = std::move(**claimed);

  const fs::path workspace = co_await outbox_workspace(*state, row);
  auto message = co_await async::run_blocking([&] { return outbound_of(row, workspace); });
  std::optional<std::string> error;
  if (!message) {
    error = message.error();
  } else if (auto sent = co_await state->gateway->send_confirmed(*message); !sent) {
    if (sent.error().code() == GatewayErrorCode::kNotHandedOver) {
      auto back = co_await async::run_blocking([&] {
        return kept.with_connection(
            [&](store::Connection& conn) { return put_back(conn, row.id); });
      });
      if (!back) co_return fail(GatewayErrorCode::kDatabase, back.error());
      kept.held.insert(row.channel);
      kept.looked_at.reset();
      log::info(kBridgeTarget, "IM outbox request " + row.id + " waits for channel '" +
                                   row.channel + "' to connect again");
      co_return std::expected<void, GatewayError>{};
    }
    error = sent.error().text();
  }
  auto marked = co_await async::run_blocking([&] {
    return kept.with_connection([&](store::Connection& conn) { return mark(conn, row.id, error); });
  });
  if (!marked) co_return fail(GatewayErrorCode::kDatabase, marked.error());
  if (!error && row.session_id && !utf8::trim_white_space(*row.session_id).empty()) {
    const std::string session(utf8::trim_white_space(*row.session_id));
    auto conn = co_await state->db->lock();
    (void)store::db_append_message(*conn, session, "assistant", row.content, std::nullopt,
                                   std::nullopt, std::nullopt);
  }
  co_return std::expected<void, GatewayError>{};
}

async::Task<void> im_bridge_loop(std::shared_ptr<state::AppState> state, fs::path data_folder) {
  auto requeued =
      co_await async::run_blocking([&] { return requeue_unfinished_outbox(data_folder); });
  if (!requeued) {
    log::warn(kBridgeTarget, "Tormalind IM bridge tick failed: " + requeued.error().text());
  } else if (*requeued > 0) {
    log::info(kBridgeTarget, "Requeued " + std::to_string(*requeued) +
                                 " IM outbox request(s) left sending by an earlier run");
  }
  platform::Clock& clock = state->app_handle->clock();
  // The bridge and its connection live as long as the loop: a stop of the runtime ends both.
  ImBridge bridge(state, std::move(data_folder));
  for (;;) {
    auto tick = co_await bridge.tick();
    if (!tick) log::warn(kBridgeTarget, "Tormalind IM bridge tick failed: " + tick.error().text());
    co_await clock.sleep_for(300ms);
  }
}

}  // namespace vv::gateway
