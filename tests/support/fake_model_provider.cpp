/*
 * Serves scripted model answers as server-sent event streams of the responses API on the fake HTTP
 * server, and offers a second provider that only accepts sockets. FakeModelProvider keeps its
 * script, the request bodies and the Authorization headers in a State that it shares with its
 * route handler through a shared_ptr, all under one mutex, so tests can read them while the server
 * thread writes. Each POST draws a 1-based sequence number that picks the answer and names the
 * response, message and call ids. SilentModelProvider runs its own acceptor thread on a loopback
 * socket and keeps accepted sockets open until its destructor wakes that thread through a pipe.
 */
#include "support/fake_model_provider.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "platform/unique_fd.hpp"

namespace vv::test_support {

using nlohmann::json;

// Every field here is read or written only under mutex. The script starts as one text answer, so
// an unscripted provider replies "Hello world" to each request.
struct FakeModelProvider::State {
  mutable std::mutex mutex;
  std::vector<ModelAnswer> answers{ModelAnswer::message("Hello world")};
  // Count of POSTs so far; the handler increments it before indexing, so the first request gets
  // number 1.
  std::size_t served = 0;
  std::vector<json> requests;
  std::vector<std::string> authorizations;
};

ModelAnswer ModelAnswer::message(std::string text) {
  ModelAnswer a;
  a.text = std::move(text);
  return a;
}

ModelAnswer ModelAnswer::tool_call(std::string name, json arguments, std::string call_id) {
  ModelAnswer a;
  a.kind = Kind::kToolCall;
  a.tool_name = std::move(name);
  a.arguments = std::move(arguments);
  a.call_id = std::move(call_id);
  return a;
}

ModelAnswer ModelAnswer::hang() {
  ModelAnswer a;
  a.kind = Kind::kHang;
  return a;
}

namespace {

// The SSE event name is the event's own "type" field; at() throws if an event has none.
void send(ResponseStream& out, const json& event) {
  out.write_event(event.dump(), event.at("type").get<std::string>());
}

// Writes one whole stream: created, the answer's items, completed with usage, then end. The number
// names the ids, e.g. 3 gives resp_3 with msg_3 or fc_3.
void stream_answer(const ModelAnswer& answer, std::size_t number, ResponseStream& out) {
  const std::string response_id = "resp_" + std::to_string(number);
  out.begin(200, {{"Content-Type", "text/event-stream"}});
  send(out, {{"type", "response.created"}, {"response", {{"id", response_id}}}});
  // A hang sends only response.created and blocks until the stream is stopped, with no completed
  // event and no end().
  if (answer.kind == ModelAnswer::Kind::kHang) {
    out.wait_until_stopped();
    return;
  }
  // A call is sent as a single output_item.done, with its arguments as a dumped JSON string rather
  // than an object.
  if (answer.kind == ModelAnswer::Kind::kToolCall) {
    json item = {{"type", "function_call"},
                 {"id", "fc_" + std::to_string(number)},
                 {"call_id", answer.call_id},
                 {"name", answer.tool_name},
                 {"arguments", answer.arguments.dump()}};
    send(out, {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  } else {
    const std::string id = "msg_" + std::to_string(number);
    send(out,
         {{"type", "response.output_item.added"},
          {"output_index", 0},
          {"item",
           {{"type", "message"}, {"id", id}, {"role", "assistant"}, {"content", json::array()}}}});
    // Two deltas, so a test sees the text stream in pieces; the cut never falls inside a
    // UTF-8 character (a delta must be valid JSON text).
    std::size_t half = answer.text.size() / 2;
    while (half > 0 && (static_cast<unsigned char>(answer.text[half]) & 0xC0) == 0x80) --half;
    // Trace of the cut: "éa" is bytes C3 A9 61, so half starts at 1, which is the continuation
    // byte A9, and moves back to 0. The pieces are then "" and "éa". Text of 0 or 1 bytes also
    // gives an empty first delta.
    for (const auto& piece : {answer.text.substr(0, half), answer.text.substr(half)}) {
      send(out, {{"type", "response.output_text.delta"},
                 {"item_id", id},
                 {"output_index", 0},
                 {"content_index", 0},
                 {"delta", piece}});
    }
    // The closing item repeats the full text under the same id as the added item and the deltas.
    json content = {
        {{"type", "output_text"}, {"text", answer.text}, {"annotations", json::array()}}};
    send(out, {{"type", "response.output_item.done"},
               {"output_index", 0},
               {"item",
                {{"type", "message"}, {"id", id}, {"role", "assistant"}, {"content", content}}}});
  }
  // Usage is the same for every answer: 10 input plus 5 output gives 15 total.
  json usage = {{"input_tokens", 10},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 5},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 15}};
  send(out,
       {{"type", "response.completed"}, {"response", {{"id", response_id}, {"usage", usage}}}});
  out.end();
}

}  // namespace

// server_ is built from options made by an immediately invoked lambda. state_ is declared before
// server_, so it already exists when the routes capture it.
FakeModelProvider::FakeModelProvider(std::chrono::seconds lifetime)
    : state_(std::make_shared<State>()), server_([&] {
        FakeServerOptions options;
        options.max_lifetime = lifetime;
        return options;
      }()) {
  // The handler holds its own copy of the shared state pointer and does not capture this.
  server_.route_stream(
      "POST", "/v1/responses", [state = state_](const FakeRequest& request, ResponseStream& out) {
        ModelAnswer answer;
        std::size_t number;
        {
          std::lock_guard lock(state->mutex);
          // With exceptions off, a malformed body is stored as a discarded JSON value instead of
          // throwing.
          state->requests.push_back(json::parse(request.body, nullptr, false));
          // A missing header is stored as "", so authorizations stay index-aligned with requests.
          state->authorizations.push_back(request.header("Authorization").value_or(""));
          number = ++state->served;
          // min clamps the index so the last answer repeats: with two answers, requests 1, 2 and 3
          // take elements 0, 1 and 1.
          answer = state->answers[std::min(number, state->answers.size()) - 1];
        }
        // Streaming runs outside the lock, so a hang blocks only its own request and not the
        // test's reads.
        stream_answer(answer, number, out);
      });
  // The runtime may ask for the model list; an empty one is enough.
  server_.route("GET", "/v1/models", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"object":"list","data":[],"models":[]})");
  });
}

FakeModelProvider::~FakeModelProvider() = default;

std::string FakeModelProvider::base_url() const {
  return server_.base_url() + "/v1";
}

// served is not reset. After two requests, the next one takes element 2 of a new list, or the
// list's last element if the list is shorter.
void FakeModelProvider::answer_with(std::vector<ModelAnswer> answers) {
  std::lock_guard lock(state_->mutex);
  state_->answers = std::move(answers);
}

std::vector<json> FakeModelProvider::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> FakeModelProvider::authorizations() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorizations;
}

// The temporary ofstream is flushed and closed at the end of the statement. The two policy strings
// are written between quotes exactly as given.
void FakeModelProvider::write_codex_config(const std::filesystem::path& codex_home,
                                           const std::string& approval_policy,
                                           const std::string& sandbox_mode) const {
  std::filesystem::create_directories(codex_home);
  std::ofstream(codex_home / "config.toml") << "model = \"fake-model\"\n"
                                            << "model_provider = \"fake\"\n"
                                            << "approval_policy = \"" << approval_policy << "\"\n"
                                            << "sandbox_mode = \"" << sandbox_mode << "\"\n\n"
                                            << "[model_providers.fake]\n"
                                            << "name = \"Fake provider\"\n"
                                            << "base_url = \"" << base_url() << "\"\n"
                                            << "wire_api = \"responses\"\n"
                                            << "env_key = \"" << kKeyVariable << "\"\n";
}

// Shared with the acceptor thread. Accepted sockets are kept here, never read or written, until
// the State goes away.
struct SilentModelProvider::State {
  platform::UniqueFd listener;
  platform::UniqueFd wake_read;
  platform::UniqueFd wake_write;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::vector<platform::UniqueFd> connections;
};

SilentModelProvider::SilentModelProvider() : state_(std::make_shared<State>()) {
  // addr's port is left at 0, so the system picks a free loopback port; getsockname reads that
  // port back into addr.
  state_->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int fds[2];
  // Any failing step throws, and the acceptor thread is then never started.
  if (!state_->listener ||
      ::bind(state_->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(state_->listener.get(), 64) != 0 ||
      ::getsockname(state_->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("silent provider: cannot listen");
  }
  state_->port = ntohs(addr.sin_port);
  state_->wake_read.reset(fds[0]);
  state_->wake_write.reset(fds[1]);
  // The thread holds its own State pointer, and only the wake pipe ends it.
  acceptor_ = std::thread([state = state_] {
    for (;;) {
      pollfd watched[2] = {{state->listener.get(), POLLIN, 0}, {state->wake_read.get(), POLLIN, 0}};
      // A failed poll, for example one interrupted by a signal, is simply retried.
      if (::poll(watched, 2, -1) < 0) continue;
      // The wake is checked before accepting, so the thread stops even when connections are still
      // pending.
      if (watched[1].revents != 0) return;
      const int fd = ::accept4(state->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(state->mutex);
      state->connections.emplace_back(fd);
    }
  });
}

// One byte on the wake pipe makes poll return, and the thread then returns; join waits for it to
// finish.
SilentModelProvider::~SilentModelProvider() {
  (void)::write(state_->wake_write.get(), "x", 1);
  acceptor_.join();
}

std::string SilentModelProvider::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1";
}

// Every accepted socket is still open, so this equals the number of connections so far.
std::size_t SilentModelProvider::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace vv::test_support
