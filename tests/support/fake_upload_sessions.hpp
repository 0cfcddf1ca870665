// Resumable uploads as the maker's servers keep them, shared by the fake asset library and the
// fake portal's media origin: an upload is created (or found again) by its request id, takes
// chunks only at its current end and only when the chunk's SHA-256 matches, and is completed
// when every byte is there and the whole file's SHA-256 is the announced one.
//
// Hooks let a test fail a chunk in the middle, hold one (a handler may block until the test
// lets it go: it runs on the server's connection thread), forget every upload (as a server that
// lost its state), or see how many uploads were in progress at once. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/fake_http_server.hpp"

namespace vv::test_support {

struct FakeUpload {
  std::string id;
  std::string request_id;
  std::string file_name;
  std::string folder;
  uint64_t size = 0;
  std::string sha256;  // announced by the client
  std::string data;
  bool completed = false;
  bool cancelled = false;
  int status_reads_after_complete = 0;
};

std::string sha256_hex_of(std::string_view bytes);

class FakeUploadSessions {
 public:
  // Upload ids of the form the server uses: 32 lower-case hex digits or "up-N".
  enum class IdStyle { kHex32, kDashed };
  explicit FakeUploadSessions(IdStyle style) : style_(style) {}

  // The upload of that request id, created when new.
  FakeUpload create(const std::string& request_id, const std::string& file_name,
                    const std::string& folder, uint64_t size, const std::string& sha256);
  std::optional<FakeUpload> find(const std::string& id) const;
  // Appends one chunk; the new end, or the refusal (409 wrong offset, 422 bad hash, 404).
  std::variant<uint64_t, FakeResponse> append(const std::string& id, uint64_t offset,
                                              const std::string& chunk_sha256, std::string bytes);
  // `append` as the servers answer it: {"offset": new end}, or the refusal.
  FakeResponse chunk_answer(const std::string& id, uint64_t offset, const std::string& chunk_sha256,
                            std::string bytes);
  // Marks it complete when whole and matching; the refusal otherwise.
  std::optional<FakeResponse> complete(const std::string& id);
  // Counts one status read after completion and gives the upload.
  std::optional<FakeUpload> read_status(const std::string& id);
  bool cancel(const std::string& id);
  // The server loses every upload.
  void forget();

  using BeforeChunk =
      std::function<std::optional<FakeResponse>(const FakeUpload&, uint64_t offset)>;
  using AfterChunk = std::function<void(const FakeUpload&, uint64_t new_end)>;
  // Runs before a chunk is stored; a response given is sent instead (the chunk is dropped).
  // Set under the lock: the uploader may be another process, invisible to race checkers.
  void set_before_chunk(BeforeChunk hook);
  // Runs after a chunk was stored, before it is answered.
  void set_after_chunk(AfterChunk hook);

  // Uploads created and not yet completed or cancelled, now and at most.
  int in_progress() const;
  int most_in_progress() const;
  // Blocks until at least `count` uploads are in progress, or `limit` passes.
  bool wait_for_in_progress(int count,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  uint64_t chunks_stored() const;

 private:
  IdStyle style_;
  mutable std::mutex mutex_;
  BeforeChunk before_chunk_;
  AfterChunk after_chunk_;
  mutable std::condition_variable changed_;
  std::map<std::string, FakeUpload> uploads_;      // by id
  std::map<std::string, std::string> by_request_;  // request id -> id
  int next_ = 1;
  int in_progress_ = 0;
  int most_in_progress_ = 0;
  uint64_t chunks_stored_ = 0;
};

}  // namespace vv::test_support
