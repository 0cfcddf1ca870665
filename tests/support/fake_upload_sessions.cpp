/*
 * Keeps resumable upload sessions in memory for tests. A create returns a session keyed by request
 * id, chunks are appended at exact offsets with a SHA-256 check on each chunk, and completion
 * checks the full length and the file hash. All state sits under mutex_, and test hooks run with
 * the lock released, so the chunk path looks the upload up twice. A count of uploads neither
 * completed nor cancelled, with its high-water mark and a condition variable, lets tests wait for
 * and measure concurrency.
 */
#include "support/fake_upload_sessions.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <variant>

namespace vv::test_support {

// Gives the lowercase hex of the SHA-256 digest, 64 characters, the form in which chunk and file
// hashes are compared.
std::string sha256_hex_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

FakeUpload FakeUploadSessions::create(const std::string& request_id, const std::string& file_name,
                                      const std::string& folder, uint64_t size,
                                      const std::string& sha256) {
  std::lock_guard lock(mutex_);
  // A repeated request id answers the existing session unchanged, even a completed or cancelled
  // one, and does not count it again.
  if (auto it = by_request_.find(request_id); it != by_request_.end()) {
    if (auto up = uploads_.find(it->second); up != uploads_.end()) return up->second;
  }
  FakeUpload upload;
  char id[40];
  // Ids come from one counter, so the first upload is 31 zeros followed by "1" in hex style, or
  // "up-1" otherwise. forget does not reset the counter, so ids are not reused.
  if (style_ == IdStyle::kHex32) {
    std::snprintf(id, sizeof id, "%032x", next_++);
  } else {
    std::snprintf(id, sizeof id, "up-%d", next_++);
  }
  upload.id = id;
  upload.request_id = request_id;
  upload.file_name = file_name;
  upload.folder = folder;
  upload.size = size;
  upload.sha256 = sha256;
  uploads_[upload.id] = upload;
  by_request_[request_id] = upload.id;
  // Each new session counts as in progress, and the high-water mark records the most open at once.
  most_in_progress_ = std::max(most_in_progress_, ++in_progress_);
  changed_.notify_all();
  return upload;
}

std::optional<FakeUpload> FakeUploadSessions::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

void FakeUploadSessions::set_before_chunk(BeforeChunk hook) {
  std::lock_guard lock(mutex_);
  before_chunk_ = std::move(hook);
}

void FakeUploadSessions::set_after_chunk(AfterChunk hook) {
  std::lock_guard lock(mutex_);
  after_chunk_ = std::move(hook);
}

std::variant<uint64_t, FakeResponse> FakeUploadSessions::append(const std::string& id,
                                                                uint64_t offset,
                                                                const std::string& chunk_sha256,
                                                                std::string bytes) {
  FakeUpload snapshot;
  BeforeChunk before_chunk;
  AfterChunk after_chunk;
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.cancelled) {
      return FakeResponse::json(404, R"({"error":"no such upload"})");
    }
    snapshot = it->second;
    before_chunk = before_chunk_;
    after_chunk = after_chunk_;
  }
  // The before hook may replace the answer entirely, before any check of the bytes.
  if (before_chunk) {
    if (auto replaced = before_chunk(snapshot, offset)) return *replaced;
  }
  // The chunk hash is checked before the offset, so a corrupt chunk at a wrong offset gets 422,
  // not 409.
  if (sha256_hex_of(bytes) != chunk_sha256) {
    return FakeResponse::json(422, R"({"error":"chunk hash mismatch"})");
  }
  uint64_t end = 0;
  {
    std::lock_guard lock(mutex_);
    // The upload is looked up again because it may have been forgotten while the hook ran
    // unlocked.
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return FakeResponse::json(404, R"({"error":"no such upload"})");
    FakeUpload& up = it->second;
    // The offset must equal the bytes stored so far. The 409 reports the stored length so the
    // client can resume: with 1000 bytes stored, offset 500 gets {"offset":1000}.
    if (offset != up.data.size()) {
      return FakeResponse::json(
          409, R"({"error":"offset mismatch","offset":)" + std::to_string(up.data.size()) + "}");
    }
    // A chunk that would go past the announced size is refused whole, and nothing is stored.
    if (up.data.size() + bytes.size() > up.size) {
      return FakeResponse::json(413, R"({"error":"beyond the announced size"})");
    }
    up.data += bytes;
    end = up.data.size();
    ++chunks_stored_;
    snapshot = up;
  }
  if (after_chunk) after_chunk(snapshot, end);
  return end;
}

FakeResponse FakeUploadSessions::chunk_answer(const std::string& id, uint64_t offset,
                                              const std::string& chunk_sha256, std::string bytes) {
  auto answer = append(id, offset, chunk_sha256, std::move(bytes));
  // Success answers the new end, which is the next offset the client must send.
  if (auto* refused = std::get_if<FakeResponse>(&answer)) return *refused;
  return FakeResponse::json(200, "{\"offset\":" + std::to_string(std::get<uint64_t>(answer)) + "}");
}

std::optional<FakeResponse> FakeUploadSessions::complete(const std::string& id) {
  // nullopt means the upload was accepted as complete.
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.cancelled) {
    return FakeResponse::json(404, R"({"error":"no such upload"})");
  }
  FakeUpload& up = it->second;
  if (up.data.size() != up.size) return FakeResponse::json(409, R"({"error":"incomplete"})");
  if (sha256_hex_of(up.data) != up.sha256) {
    return FakeResponse::json(422, R"({"error":"file hash mismatch"})");
  }
  // Completing again answers success without counting down twice.
  if (!up.completed) {
    up.completed = true;
    --in_progress_;
    changed_.notify_all();
  }
  return std::nullopt;
}

std::optional<FakeUpload> FakeUploadSessions::read_status(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return std::nullopt;
  if (it->second.completed) ++it->second.status_reads_after_complete;
  return it->second;
}

bool FakeUploadSessions::cancel(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return false;
  // Only an upload still in progress is counted down. Cancelling returns true also for one already
  // cancelled or completed, and its data is dropped either way.
  if (!it->second.cancelled && !it->second.completed) --in_progress_;
  it->second.cancelled = true;
  it->second.data.clear();
  changed_.notify_all();
  return true;
}

void FakeUploadSessions::forget() {
  std::lock_guard lock(mutex_);
  uploads_.clear();
  by_request_.clear();
  // The high-water mark, the id counter and the chunk count are kept.
  in_progress_ = 0;
  changed_.notify_all();
}

int FakeUploadSessions::in_progress() const {
  std::lock_guard lock(mutex_);
  return in_progress_;
}

int FakeUploadSessions::most_in_progress() const {
  std::lock_guard lock(mutex_);
  return most_in_progress_;
}

bool FakeUploadSessions::wait_for_in_progress(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns false if the count is not reached within limit; this relies on every change to
  // in_progress_ notifying changed_.
  return changed_.wait_for(lock, limit, [&] { return in_progress_ >= count; });
}

uint64_t FakeUploadSessions::chunks_stored() const {
  std::lock_guard lock(mutex_);
  return chunks_stored_;
}

}  // namespace vv::test_support
