/*
 * Runs the outbound side of a WeCom smart-robot long connection as a Channel. Frames are not
 * written here: queue_frame hands each frame and a one-shot notice sender to the
 * WeComOutboundSender held in the slot, and that notice reports whether the frame went out. send
 * waits only for the notice on text. request also registers an answer channel in
 * pending_responses_ under the frame's req_id and then waits for a JSON answer on it. Status, slot
 * and pending map each have their own mutex. connect only checks credentials, so sends fail as not
 * ready until a sender fills the slot.
 */
#include "gateway/wecom/wecom_channel.hpp"

#include "gateway/wecom/wecom_queue.hpp"
#include "platform/clock.hpp"
#include "util/log.hpp"
#include "util/md5.hpp"
#include "util/utf8.hpp"

namespace vv::gateway {

using namespace std::chrono_literals;

namespace {

// A single limit per wait, covering the write notice and, in request, the answer that follows it.
constexpr auto kRequestLimit = 90s;

GatewayError dropped_before_written() {
  return {GatewayErrorCode::kNotConnected, "WeCom connection dropped before the frame was sent"};
}

bool blank(std::string_view s) {
  return utf8::trim_white_space(s).empty();
}

// A non-blank "req_id" of the routing state, trimmed: the callback this message answers.
std::optional<std::string> callback_id(const OutboundMessage& message) {
  // Only a reply whose routing state is an object with a non-blank string req_id is answered in
  // place. Anything else makes send address the recipient with a new id.
  if (!message.reply_to || !message.routing_state || !message.routing_state->is_object()) {
    return std::nullopt;
  }
  auto it = message.routing_state->find("req_id");
  if (it == message.routing_state->end() || !it->is_string()) return std::nullopt;
  std::string id(utf8::trim_white_space(it->get_ref<const std::string&>()));
  if (id.empty()) return std::nullopt;
  return id;
}

// A non-blank string member of the answer's body, trimmed.
std::optional<std::string> body_text(const nlohmann::json& answer, const char* name) {
  // Reads answer.body.<name>; a missing body, a non-object, a non-string or a blank value all give
  // nullopt, so {"body":{"upload_id":"  "}} yields none.
  if (!answer.is_object()) return std::nullopt;
  auto body = answer.find("body");
  if (body == answer.end() || !body->is_object()) return std::nullopt;
  auto it = body->find(name);
  if (it == body->end() || !it->is_string()) return std::nullopt;
  std::string v(utf8::trim_white_space(it->get_ref<const std::string&>()));
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

WeComChannel::WeComChannel(std::string bot_id, std::string bot_secret, platform::Clock& clock,
                           WeComOptions options)
    : bot_id_(std::move(bot_id)),
      bot_secret_(std::move(bot_secret)),
      clock_(clock),
      options_(std::move(options)) {}

WeComChannel::~WeComChannel() = default;

ChannelStatus WeComChannel::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

async::Task<Channel::Result> WeComChannel::connect() {
  // The shutdown flag is reset before the credential check, so a later connect clears it even when
  // that check fails.
  shutdown_requested_ = false;
  std::lock_guard lock(status_mutex_);
  status_ = {ChannelStatus::Kind::kConnecting, {}};
  // Only blank credentials can fail here, and no network is touched, so Connected means configured
  // rather than linked.
  if (blank(bot_id_) || blank(bot_secret_)) {
    status_ = ChannelStatus::error("missing wecom bot_id / bot_secret");
    co_return fail(status_.message);
  }
  status_ = {ChannelStatus::Kind::kConnected, {}};
  log::info(kWeComTarget,
            "WeCom channel configured for smart-robot long connection, bot_id=" + bot_id_);
  co_return Result{};
}

async::Task<Channel::Result> WeComChannel::disconnect() {
  // Emptying the slot makes every later queue_frame and request fail as not ready.
  shutdown_requested_ = true;
  set_slot(nullptr);
  std::lock_guard lock(status_mutex_);
  status_ = {};
  co_return Result{};
}

void WeComChannel::set_slot(std::shared_ptr<WeComOutboundSender> sender) {
  std::lock_guard lock(slot_mutex_);
  // Callers copy the sender out through slot(), so a send in progress keeps its sender alive even
  // if the slot is cleared meanwhile.
  outbound_slot_ = std::move(sender);
}

std::shared_ptr<WeComOutboundSender> WeComChannel::slot() const {
  std::lock_guard lock(slot_mutex_);
  return outbound_slot_;
}

std::size_t WeComChannel::pending_requests() const {
  std::lock_guard lock(pending_mutex_);
  // Number of request ids still registered and waiting for an answer.
  return pending_responses_.size();
}

void WeComChannel::forget_request(const std::string& req_id) {
  std::lock_guard lock(pending_mutex_);
  // Removes the answer sender for an id after a failure or timeout; erasing an unknown id does
  // nothing.
  pending_responses_.erase(req_id);
}

async::Task<std::expected<async::Receiver<WeComChannel::Written>, WeComChannel::QueueFailure>>
WeComChannel::queue_frame(nlohmann::json frame) {
  // Fails with kNotReady when no sender is installed and with kClosed when the sender refuses the
  // frame. On success the caller owns the receiver that will carry the write outcome.
  auto sender = slot();
  if (!sender) co_return std::unexpected(QueueFailure::kNotReady);
  auto [written_tx, written_rx] = async::make_channel<Written>();
  if (!co_await sender->send(std::move(frame), std::move(written_tx))) {
    co_return std::unexpected(QueueFailure::kClosed);
  }
  co_return std::move(written_rx);
}

async::Task<std::optional<GatewayError>> WeComChannel::await_written(
    async::Receiver<Written>& written, const std::string& req_id) {
  // got is empty when the limit expires first; otherwise it holds what recv gave.
  std::optional<std::optional<Written>> got = co_await recv_within(clock_, kRequestLimit, written);
  if (!got)
    co_return GatewayError(GatewayErrorCode::kTimeout, "WeCom request " + req_id + " timed out");
  // The notice went away unanswered: the frame was still queued when the connection ended.
  if (!*got) co_return dropped_before_written();
  // A Written that holds an error is the writer's failure and is passed on as is.
  if (!**got) co_return (**got).error();
  co_return std::nullopt;
}

async::Task<Channel::Result> WeComChannel::send(const OutboundMessage& message) {
  // Content is trimmed first; whitespace-only text fails before any frame is built, attachment
  // included.
  const std::string text(utf8::trim_white_space(message.content));
  if (text.empty()) co_return fail("WeCom message content is empty");

  nlohmann::json frame;
  std::string req_id;
  // A callback reply reuses the incoming req_id in a respond frame. Otherwise the recipient is
  // parsed and a fresh id goes into a send-text frame.
  if (auto answered = callback_id(message)) {
    req_id = *answered;
    frame = wecom_respond_frame(req_id, text);
  } else {
    auto to = parse_wecom_recipient(message.recipient);
    if (!to) co_return std::unexpected(to.error());
    req_id = new_wecom_req_id();
    frame = wecom_send_text_frame(req_id, *to, text);
  }

  auto written = co_await queue_frame(std::move(frame));
  if (!written) {
    co_return fail(GatewayErrorCode::kNotConnected, written.error() == QueueFailure::kNotReady
                                                        ? "WeCom long connection is not ready yet"
                                                        : "WeCom outbound queue is closed");
  }
  // Text waits only for the write notice, not for a server answer. The attachment starts only
  // after the text has been written.
  if (auto error = co_await await_written(*written, req_id)) co_return std::unexpected(*error);
  if (!message.media) co_return Result{};

  auto media = co_await send_media(*message.media, message.recipient);
  if (!media) {
    // The error code is kept, while the text says the text part already went out.
    co_return fail(media.error().code(),
                   "WeCom text was sent, but the attachment was not: " + media.error().text());
  }
  co_return Result{};
}

async::Task<Channel::Result> WeComChannel::send_media(const MediaAttachment& media,
                                                      const std::string& recipient) {
  // An absent or empty attachment is refused before it is classified or any frame is built.
  if (!media.data || media.data->empty()) {
    co_return fail(GatewayErrorCode::kBadMedia, "WeCom media attachment data is empty");
  }
  const std::string& data = *media.data;
  std::string file_name =
      media.file_name ? std::string(utf8::trim_white_space(*media.file_name)) : std::string();
  // A missing or blank name becomes attachment.bin, and a non-blank one is trimmed.
  if (file_name.empty()) file_name = "attachment.bin";
  auto kind = classify_wecom_media(media.mime_type, data.size());
  if (!kind) co_return std::unexpected(kind.error());
  // Ceiling division: a file one byte longer than a chunk takes two chunks. The data is non-empty
  // here, so there is at least one chunk.
  const std::uint64_t chunks = (data.size() + kWeComChunkBytes - 1) / kWeComChunkBytes;

  // Init, each chunk, finish and the final send each use their own req_id and wait for their own
  // answer. The steps therefore run strictly in order, and the first failure stops the upload.
  std::string id = new_wecom_req_id();
  auto init = co_await request(
      id, wecom_upload_init_frame(id, *kind, file_name, data.size(), chunks, md5_hex(data)));
  if (!init) co_return std::unexpected(init.error());
  auto upload_id = body_text(*init, "upload_id");
  if (!upload_id)
    co_return fail(GatewayErrorCode::kBadAnswer, "WeCom upload init returned no upload_id");

  for (std::uint64_t i = 0; i < chunks; ++i) {
    id = new_wecom_req_id();
    // substr clips the last piece at the end of the data, so it is shorter when the size is not a
    // multiple of the chunk size.
    const auto piece = std::string_view(data).substr(i * kWeComChunkBytes, kWeComChunkBytes);
    auto chunk = co_await request(id, wecom_upload_chunk_frame(id, *upload_id, i, piece));
    if (!chunk) co_return std::unexpected(chunk.error());
  }

  id = new_wecom_req_id();
  auto finish = co_await request(id, wecom_upload_finish_frame(id, *upload_id));
  if (!finish) co_return std::unexpected(finish.error());
  auto media_id = body_text(*finish, "media_id");
  if (!media_id)
    co_return fail(GatewayErrorCode::kBadAnswer, "WeCom upload finish returned no media_id");

  auto to = parse_wecom_recipient(recipient);
  if (!to) co_return std::unexpected(to.error());
  id = new_wecom_req_id();
  auto sent = co_await request(id, wecom_media_frame(id, *to, *kind, *media_id, file_name));
  if (!sent) co_return std::unexpected(sent.error());
  co_return Result{};
}

async::Task<std::expected<nlohmann::json, GatewayError>> WeComChannel::request(
    const std::string& req_id, nlohmann::json frame) {
  // Checked before registering, so a missing connection leaves no pending entry.
  if (!slot())
    co_return fail(GatewayErrorCode::kNotConnected, "WeCom long connection is not ready yet");
  auto [answer_tx, answer_rx] = async::make_channel<nlohmann::json>();
  {
    std::lock_guard lock(pending_mutex_);
    // The answer sender is registered before queuing, so an answer that arrives right after the
    // write already finds its entry. A repeated id replaces the earlier sender.
    pending_responses_[req_id] = std::move(answer_tx);
  }
  auto written = co_await queue_frame(std::move(frame));
  if (!written) {
    forget_request(req_id);
    co_return fail(GatewayErrorCode::kNotConnected,
                   written.error() == QueueFailure::kNotReady
                       ? "WeCom long connection is not ready yet"
                       : "WeCom outbound queue is closed: channel closed");
  }

  // One limit from queuing on: first the write, then the answer.
  std::optional<GatewayError> failure;
  std::optional<nlohmann::json> answer;
  // Records any failure in failure and leaves answer empty; a closed answer channel after a
  // successful write counts as not connected.
  auto wait = [&]() -> async::Task<void> {
    std::optional<Written> notice = co_await written->recv();
    if (!notice) {
      failure = dropped_before_written();
      co_return;
    }
    if (!*notice) {
      failure = notice->error();
      co_return;
    }
    answer = co_await answer_rx.recv();
    if (!answer)
      failure = GatewayError(GatewayErrorCode::kNotConnected, "WeCom response channel closed");
  };
  const bool done = co_await platform::with_time_limit(clock_, kRequestLimit, wait());
  // done is false only when the limit cut the wait short; the entry is forgotten only when no
  // answer can be taken even then.
  if (!done && !answer) {
    // An answer that is already there wins over the deadline.
    answer = answer_rx.try_recv();
    if (!answer) {
      forget_request(req_id);
      co_return fail(GatewayErrorCode::kTimeout, "WeCom request " + req_id + " timed out");
    }
  } else if (failure) {
    // A failure before any answer drops the entry so the map keeps no abandoned request.
    forget_request(req_id);
    co_return std::unexpected(*failure);
  }
  // A delivered answer can still carry an error code, which becomes kRejected with the text
  // "failed with <errcode>: <errmsg>".
  if (auto bad = wecom_failure(*answer)) {
    co_return fail(GatewayErrorCode::kRejected, "WeCom request " + req_id + " failed with " +
                                                    std::to_string(bad->errcode) + ": " +
                                                    bad->errmsg);
  }
  co_return std::move(*answer);
}

}  // namespace vv::gateway
