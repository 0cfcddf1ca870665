/*
 * Writes a prebuilt database image to a new file and prepares connections on databases that may be
 * new. create_database_from_image checks that the path is free, has write_image fill a uniquely
 * named temporary sibling, then publishes it with link.
 */
#include "store/new_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "store/query.hpp"
#include "util/uuid.hpp"

namespace vv::store {
namespace {

// Writes the image into a new file at `temp` and flushes it.
bool write_image(const std::filesystem::path& temp, const DatabaseImage& image) {
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return false;
  // Sizing the file first leaves the gaps between runs as zeros without writing them: a 4096-byte
  // image with one 100-byte run still yields 4096 bytes.
  if (::ftruncate(fd.get(), static_cast<off_t>(image.size)) != 0) return false;
  for (const auto& run : image.runs) {
    // A run that would end past size is refused rather than allowed to grow the file.
    if (run.offset + run.bytes.size() > image.size) return false;
    if (::lseek(fd.get(), static_cast<off_t>(run.offset), SEEK_SET) < 0) return false;
    if (platform::write_fd_all(fd.get(), run.bytes) != 0) return false;
  }
  return ::fdatasync(fd.get()) == 0 && fd.close() == 0;
}

}  // namespace

bool create_database_from_image(const std::filesystem::path& path, const DatabaseImage& image) {
  if (image.size == 0) return false;
  struct stat st {};
  // Only ENOENT counts as free; a dangling symlink or any other lstat error gives up.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  const std::filesystem::path temp = path.string() + "." + new_uuid_v4() + ".tmp";
  // link fails if the path appeared after the check, so no existing file is replaced; the
  // temporary name is removed whatever happened.
  const bool made = write_image(temp, image) && ::link(temp.c_str(), path.c_str()) == 0;
  ::unlink(temp.c_str());
  return made;
}

StoreResult<void> enable_wal(Connection& conn) {
  auto pages = query_one(conn, "PRAGMA page_count", {},
                         [](const Row& row) -> StoreResult<std::int64_t> { return row.int64(0); });
  if (!pages) return std::unexpected(std::move(pages.error()));
  if (pages->value_or(0) != 0) return conn.execute_batch("PRAGMA journal_mode=WAL");
  return conn.execute_batch(
      "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
}

StoreResult<bool> has_no_schema(Connection& conn) {
  auto any = query_one(conn, "SELECT 1 FROM sqlite_master LIMIT 1", {},
                       [](const Row&) -> StoreResult<bool> { return true; });
  if (!any) return std::unexpected(std::move(any.error()));
  return !any->has_value();
}

}  // namespace vv::store
