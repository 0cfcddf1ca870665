/*
 * Implements the fake iLink service. One shared State behind a mutex holds a queue of scripted
 * responses for each endpoint, the held-poll bookkeeping and the media store. The constructor
 * installs one route per endpoint on a TLS FakeHttpServer, and every handler captures a shared_ptr
 * to that State. Test-thread methods fill the queues or bump release_generation and then notify
 * the condition variable, while getupdates handlers wait on that same variable on server threads.
 * Requests are read back from the server's own record, filtered by path.
 */
#include "support/fake_ilink.hpp"

#include <openssl/evp.h>

#include "support/url_query.hpp"

namespace vv::test_support {
namespace {

// Runs AES-128-ECB over the whole buffer with OpenSSL padding off, so the output has the input's
// size and the input must be a multiple of 16 bytes. The buffer is replaced even when a step
// fails; the result says whether every step succeeded.
bool evp_ecb(std::string& buffer, const IlinkKey& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  bool ok =
      EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
  // With padding off, Final writes nothing (tail stays 0) and fails on input that is not a whole
  // number of blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(buffer.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  ok = ok && EVP_CipherUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<int>(buffer.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, o + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  buffer = std::move(out);
  return ok;
}

// Yields the oldest scripted response, or nullopt once the script has run out, so each route falls
// back to its default answer.
std::optional<FakeResponse> pop(std::deque<FakeResponse>& script) {
  if (script.empty()) return std::nullopt;
  FakeResponse r = std::move(script.front());
  script.pop_front();
  return r;
}

}  // namespace

std::string fake_aes_ecb_encrypt(std::string_view plain, const IlinkKey& key) {
  std::string buffer(plain);
  // PKCS#7 always adds at least one byte: 5 bytes get 11 bytes of value 11, and 16 bytes get a
  // full extra block of value 16, so the length is always a nonzero multiple of 16.
  const std::size_t pad = 16 - plain.size() % 16;
  buffer.append(pad, static_cast<char>(pad));
  evp_ecb(buffer, key, true);
  return buffer;
}

std::optional<std::string> fake_aes_ecb_decrypt(std::string_view cipher, const IlinkKey& key) {
  // Empty or partial-block input is rejected before OpenSSL sees it.
  if (cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
  std::string buffer(cipher);
  if (!evp_ecb(buffer, key, false)) return std::nullopt;
  // The last byte gives the padding length; a value outside 1..16 means a wrong key or corrupt
  // data.
  const auto pad = static_cast<unsigned char>(buffer.back());
  if (pad < 1 || pad > 16) return std::nullopt;
  buffer.resize(buffer.size() - pad);
  return buffer;
}

struct FakeIlink::State {
  std::chrono::milliseconds poll_hold;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  // Bumped by release_polls. A poll ends when this differs from the value it started with, so a
  // release frees only polls already held, not later ones.
  std::uint64_t release_generation = 0;
  // Number of getupdates handlers waiting now; wait_held_polls watches it.
  std::size_t held = 0;
  // The last get_updates_buf a client sent, echoed back in empty batches.
  std::string cursor;
  std::deque<FakeResponse> updates;
  std::optional<FakeResponse> standing_update;
  std::deque<FakeResponse> sendmessage;
  std::deque<FakeResponse> getuploadurl;
  std::deque<FakeResponse> qrcode;
  std::deque<FakeResponse> qr_status;
  std::deque<FakeResponse> cdn_upload;
  std::vector<Upload> uploads;
  std::map<std::string, std::string> media;  // param -> served bytes
  std::uint64_t next_id = 1;

  // The counter is shared by all prefixes and the caller holds the mutex. So a getuploadurl
  // default then a CDN upload give "up+param/1" and "enc-param-2".
  std::string fresh(std::string_view prefix) {
    return std::string(prefix) + std::to_string(next_id++);
  }

  FakeResponse poll(const FakeRequest& request) {
    std::unique_lock lock(mutex);
    try {
      // A body that is not JSON, or has no string get_updates_buf, leaves the cursor unchanged.
      const auto body = nlohmann::json::parse(request.body);
      if (body.contains("get_updates_buf") && body["get_updates_buf"].is_string()) {
        cursor = body["get_updates_buf"].get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
    }
    // A standing answer is given only when nothing is queued, so pushed batches still come first.
    if (updates.empty() && standing_update) return *standing_update;
    const std::uint64_t generation = release_generation;
    ++held;
    // Wakes wait_held_polls so it sees the new count.
    changed.notify_all();
    // The predicate is checked before sleeping, so an already queued batch returns without
    // waiting. The result is false only when poll_hold passes with the predicate still false.
    const bool ready = changed.wait_for(lock, poll_hold, [&] {
      return stopping || !updates.empty() || standing_update.has_value() ||
             release_generation != generation;
    });
    --held;
    changed.notify_all();
    // A wake by release or stop with nothing queued falls through to the empty batch.
    if (ready && !updates.empty()) return *pop(updates);
    if (ready && standing_update) return *standing_update;
    return FakeResponse::json(
        200,
        nlohmann::json{{"ret", 0}, {"msgs", nlohmann::json::array()}, {"get_updates_buf", cursor}}
            .dump());
  }
};

FakeIlink::FakeIlink(std::chrono::milliseconds poll_hold)
    : state_(std::make_shared<State>()),
      server_(std::make_unique<FakeHttpServer>(
          FakeServerOptions::https({kIlinkHost, kCdnHost, "localhost"}))) {
  state_->poll_hold = poll_hold;
  auto s = state_;
  // Routes are all set here before any request can arrive. Each lambda's copy of the State pointer
  // keeps State alive while a server thread runs it.
  server_->route("POST", "/ilink/bot/getupdates", [s](const FakeRequest& r) { return s->poll(r); });
  server_->route("POST", "/ilink/bot/sendmessage", [s](const FakeRequest&) {
    std::lock_guard lock(s->mutex);
    return pop(s->sendmessage).value_or(FakeResponse::json(200, R"({"ret":0})"));
  });
  server_->route("POST", "/ilink/bot/getuploadurl", [s](const FakeRequest&) {
    std::lock_guard lock(s->mutex);
    // A fresh counter value makes repeated default answers differ.
    if (auto r = pop(s->getuploadurl)) return *r;
    return FakeResponse::json(
        200, nlohmann::json{{"ret", 0}, {"upload_param", s->fresh("up+param/")}}.dump());
  });
  server_->route("GET", "/ilink/bot/get_bot_qrcode", [s](const FakeRequest&) {
    std::lock_guard lock(s->mutex);
    if (auto r = pop(s->qrcode)) return *r;
    return FakeResponse::json(
        200,
        R"({"qrcode":"qr-token-1","qrcode_img_content":"https://login.example/qr?t=qr-token-1"})");
  });
  server_->route("GET", "/ilink/bot/get_qrcode_status", [s](const FakeRequest&) {
    std::lock_guard lock(s->mutex);
    return pop(s->qr_status).value_or(FakeResponse::json(200, R"({"status":"wait"})"));
  });
  server_->route("POST", "/c2c/upload", [s](const FakeRequest& r) {
    std::lock_guard lock(s->mutex);
    // A scripted answer records the request with the x-encrypted-param header it carries (exact
    // name; empty if absent) but stores no media. The default stores the body so a download of
    // that param returns it.
    if (auto scripted = pop(s->cdn_upload)) {
      std::string param;
      for (const auto& [name, value] : scripted->headers) {
        if (name == "x-encrypted-param") param = value;
      }
      s->uploads.push_back({r, param});
      return *scripted;
    }
    const std::string param = s->fresh("enc-param-");
    s->uploads.push_back({r, param});
    s->media[param] = r.body;
    FakeResponse ok = FakeResponse::text(200, "");
    ok.headers.emplace_back("x-encrypted-param", param);
    return ok;
  });
  server_->route("GET", "/c2c/download", [s](const FakeRequest& r) {
    std::lock_guard lock(s->mutex);
    const auto it = s->media.find(query_value(r.target, "encrypted_query_param").value_or(""));
    // Any param not stored by an upload or serve_media gets 404.
    if (it == s->media.end()) return FakeResponse::text(404, "no such media");
    FakeResponse ok;
    ok.headers.emplace_back("Content-Type", "application/octet-stream");
    ok.body = it->second;
    return ok;
  });
}

FakeIlink::~FakeIlink() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the mutex so no poll can check the predicate between the write and the notify.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // The server stops last, after stopping has freed held polls, so their handlers can return
  // before the threads are joined.
  server_->stop();
}

net::HttpClientOptions FakeIlink::client_options() const {
  net::HttpClientOptions o;
  // Both hosts map to the one local port; the certificate names both.
  o.connect_to[std::string(kIlinkHost) + ":443"] = server_->port();
  o.connect_to[std::string(kCdnHost) + ":443"] = server_->port();
  o.ca_file = server_->ca_file();
  return o;
}

std::shared_ptr<net::HttpClient> FakeIlink::make_client(
    std::shared_ptr<platform::Clock> clock) const {
  auto o = client_options();
  o.clock = std::move(clock);
  return net::make_http_client(std::move(o));
}

void FakeIlink::push_updates(nlohmann::json batch) {
  push_updates_response(FakeResponse::json(200, batch.dump()));
}

void FakeIlink::push_updates_response(FakeResponse response) {
  {
    std::lock_guard lock(state_->mutex);
    state_->updates.push_back(std::move(response));
  }
  state_->changed.notify_all();
}

void FakeIlink::answer_updates_always(FakeResponse response) {
  {
    std::lock_guard lock(state_->mutex);
    state_->standing_update = std::move(response);
  }
  state_->changed.notify_all();
}

void FakeIlink::release_polls() {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->release_generation;
  }
  state_->changed.notify_all();
}

std::size_t FakeIlink::held_polls() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

bool FakeIlink::wait_held_polls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Woken by every enter and leave in poll. False if the limit passes with fewer polls held.
  return state_->changed.wait_for(lock, limit, [&] { return state_->held >= count; });
}

namespace {
std::vector<FakeRequest> on_path(const FakeHttpServer& server, std::string_view path) {
  std::vector<FakeRequest> out;
  for (auto& r : server.requests()) {
    // requests() returns its own vector, so moving its elements out is harmless.
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}
}  // namespace

std::vector<FakeRequest> FakeIlink::getupdates_requests() const {
  return on_path(*server_, "/ilink/bot/getupdates");
}

void FakeIlink::script_sendmessage(std::vector<FakeResponse> responses) {
  std::lock_guard lock(state_->mutex);
  // Replaces any scripted responses still left.
  state_->sendmessage.assign(responses.begin(), responses.end());
}

void FakeIlink::script_getuploadurl(std::vector<FakeResponse> responses) {
  std::lock_guard lock(state_->mutex);
  state_->getuploadurl.assign(responses.begin(), responses.end());
}

std::vector<FakeRequest> FakeIlink::sendmessage_requests() const {
  return on_path(*server_, "/ilink/bot/sendmessage");
}

std::vector<nlohmann::json> FakeIlink::sent_bodies() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : sendmessage_requests()) {
    // Parsing without exceptions turns a non-JSON body into a discarded value instead of throwing.
    out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  }
  return out;
}

std::vector<FakeRequest> FakeIlink::getuploadurl_requests() const {
  return on_path(*server_, "/ilink/bot/getuploadurl");
}

void FakeIlink::script_qrcode(std::vector<FakeResponse> responses) {
  std::lock_guard lock(state_->mutex);
  state_->qrcode.assign(responses.begin(), responses.end());
}

void FakeIlink::script_qr_status(std::vector<FakeResponse> responses) {
  std::lock_guard lock(state_->mutex);
  state_->qr_status.assign(responses.begin(), responses.end());
}

std::vector<FakeRequest> FakeIlink::qr_requests() const {
  std::vector<FakeRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path == "/ilink/bot/get_bot_qrcode" || r.path == "/ilink/bot/get_qrcode_status") {
      out.push_back(std::move(r));
    }
  }
  return out;
}

void FakeIlink::script_cdn_upload(std::vector<FakeResponse> responses) {
  std::lock_guard lock(state_->mutex);
  state_->cdn_upload.assign(responses.begin(), responses.end());
}

std::vector<FakeIlink::Upload> FakeIlink::cdn_uploads() const {
  std::lock_guard lock(state_->mutex);
  // Copied under the lock, so the caller gets a snapshot that later uploads cannot change.
  return state_->uploads;
}

std::string FakeIlink::serve_media(std::string_view plain, const IlinkKey& key) {
  return serve_raw_media(fake_aes_ecb_encrypt(plain, key));
}

// Returns the param, which the test puts in the download address.
std::string FakeIlink::serve_raw_media(std::string bytes) {
  std::lock_guard lock(state_->mutex);
  // Characters that must travel percent-encoded in the download address.
  const std::string param = state_->fresh("dl+param/=");
  state_->media[param] = std::move(bytes);
  return param;
}

}  // namespace vv::test_support
