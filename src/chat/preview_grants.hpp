// Preview grants: which folder (and, for a page outside the workspace, which single file) the
// preview server may serve under a random id, for 2700 s after the grant was made.
//
// The store is one process-wide map behind one plain mutex, held in memory only. It is pruned
// and evicted only when a grant is made; look-ups copy the grant out and release the lock at
// once. Ages are read on the store's clock (steady time), so tests move them with a
// ManualClock. Every member is thread-safe.
//
// A path "lies within" a root when its canonical form is the root or below it, compared
// component by component, and it is not a file with more than one hard link (its other names
// may lie anywhere). Callers pass canonical paths.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_error.hpp"
#include "platform/clock.hpp"

namespace vv::chat {

inline constexpr std::chrono::seconds kPreviewGrantLifetime{2700};
inline constexpr std::size_t kMaxPreviewGrants = 128;
// The host of the preview origin; the preview server answers only for it.
inline constexpr std::string_view kPreviewHost = "velmora-preview.localhost";

struct PreviewGrant {
  std::filesystem::path root;                 // canonical folder files may come from
  std::optional<std::filesystem::path> file;  // when set, the only file that may be served
  std::filesystem::path page;                 // the canonical page the grant was made for
  platform::Clock::SteadyTime created{};
  bool allow_network = false;
};

class PreviewGrantStore {
 public:
  explicit PreviewGrantStore(std::shared_ptr<platform::Clock> clock);

  // The origin of the URLs that grants answer: "http://velmora-preview.localhost" plus the
  // preview server's port once it listens.
  void set_origin(std::string origin);
  std::string origin() const;

  // Drops every grant aged 2700 s or more, then the oldest one while 128 or more remain,
  // and stores `grant` under `id` (replacing one stored there), stamped with the clock.
  void insert(const std::string& id, PreviewGrant grant);

  // A copy of the grant under `id` (looked up exactly) while it is younger than 2700 s.
  std::optional<PreviewGrant> find(std::string_view id) const;

  std::size_t size() const;

 private:
  std::shared_ptr<platform::Clock> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, PreviewGrant, std::less<>> grants_;
  std::string origin_;
};

// The program's one store, on the system clock.
PreviewGrantStore& preview_grants();

// Whether `path` is `root` or below it, component by component.
bool path_under(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether canonical `path` is under `root` and not a file with more than one hard link.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The text of a percent-encoded string: every escape must be "%" and two hexadecimal digits
// and the result well-formed UTF-8; otherwise the reason.
std::expected<std::string, std::string> percent_decode_utf8(std::string_view text);

// Stores a grant for the HTML file `file` and answers its URL: the origin, "/", the id, "/"
// and the file's path relative to the grant's root, each component percent-encoded. The root
// is the canonical workspace when the file lies within it, else the file's folder, and then
// the grant is limited to the file unless `allow_directory`. Failures: "无法解析预览文件",
// "无法确定预览资源目录", "预览路径不在授权目录内".
[[nodiscard]] ChatResult<std::string> create_preview_grant(PreviewGrantStore& store,
                                                           const std::filesystem::path& file,
                                                           std::string_view workspace,
                                                           bool allow_network,
                                                           bool allow_directory);

}  // namespace vv::chat
