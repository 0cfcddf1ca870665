/*
 * Opens a registered attachment's file with the desktop opener, but only after confirming it
 * again. The stored record is loaded, and the file at its path is prepared afresh with the
 * workspace check skipped. Any difference in path, size, modification time or hash then refuses
 * the open. mobile_attachment_open runs both the check and the opener on the blocking pool.
 */
#include "mobile_bridge/attachment_open.hpp"

#include <optional>

#include "mobile_bridge/attachment_registry.hpp"
#include "net/open_target.hpp"

namespace vv::mobile_bridge {

namespace fs = std::filesystem;

std::expected<std::string, MobileBridgeError> resolve_attachment_for_open(
    const fs::path& data_dir, const std::string& attachment_id) {
  auto record = load_prepared_attachment(data_dir, attachment_id);
  if (!record) return std::unexpected(std::move(record.error()));
  // The record's own name is passed back in, so the display name is validated again; the root
  // becomes "/" so any absolute path passes the containment test.
  auto fresh = prepare_attachment(record->path, record->name, "", true);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // Paths compare by components: "/a//b" and "/a/b" are one path.
  if (fs::path(fresh->path) != fs::path(record->path) || fresh->size != record->size ||
      fresh->modified_ns != record->modified_ns || fresh->sha256 != record->sha256) {
    return std::unexpected(MobileBridgeError("Attachment file changed or moved"));
  }
  return std::move(record->path);
}

async::Task<std::expected<void, MobileBridgeError>> mobile_attachment_open(
    std::string attachment_id) {
  using Result = std::expected<void, MobileBridgeError>;
  const fs::path data_dir = mobile_data_folder();
  // An empty data folder means there is no record store to look in.
  if (data_dir.empty())
    co_return std::unexpected(MobileBridgeError("Attachment store unavailable"));
  std::optional<Result> opened;
  try {
    // Capturing by reference holds because the coroutine awaits the blocking work before data_dir
    // and attachment_id go out of scope.
    opened = co_await async::run_blocking([&]() -> Result {
      auto path = resolve_attachment_for_open(data_dir, attachment_id);
      if (!path) return std::unexpected(std::move(path.error()));
      if (auto done = net::open_local_target(*path); !done) {
        return std::unexpected(MobileBridgeError(std::move(done.error())));
      }
      return {};
    });
  } catch (const std::exception&) {
    // Any exception escaping the blocking work becomes this fixed message rather than propagating.
    co_return std::unexpected(MobileBridgeError("Attachment inspection stopped unexpectedly"));
  }
  // Reached only when no exception was thrown, so opened holds a value.
  co_return std::move(*opened);
}

}  // namespace vv::mobile_bridge
