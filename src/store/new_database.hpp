// Setting up a database file that may be new.
//
// A file a start has just created holds nothing to lose: its set-up need not wait for the disk.
// A power cut during it leaves an empty database (WAL's commits are checksummed, its first page
// is written whole or not at all), which the next start sets up again. A file that holds data
// keeps every flush.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <type_traits>

#include "store/sqlite.hpp"

namespace vv::store {

// A database file as the bytes that are not zero: `runs` at their offsets in a file of `size`
// bytes, zeros elsewhere.
struct ImageRun {
  std::uint64_t offset;
  std::string_view bytes;
};
struct DatabaseImage {
  std::uint64_t size = 0;
  std::span<const ImageRun> runs;
};

// Puts `image` at `path` when no file is there: written to a temporary sibling (0600) and
// flushed, then linked, so the path never holds a part of it and later commits never rest on
// pages the disk has not got. False, with nothing left behind, when a file was already there or
// the image could not be written: the caller then sets the file up the usual way.
[[nodiscard]] bool create_database_from_image(const std::filesystem::path& path,
                                              const DatabaseImage& image);

// Turns on WAL. On a file that holds no page yet the switch (which writes the first page
// through a rollback journal) waits for no disk flush.
[[nodiscard]] StoreResult<void> enable_wal(Connection& conn);

// Whether the database holds no table, index, view or trigger yet.
[[nodiscard]] StoreResult<bool> has_no_schema(Connection& conn);

// Runs `body` (returning StoreResult<T>), the set-up of a file that holds nothing yet, without
// any disk flush when `relaxed`: synchronous=OFF, so not even the new log's header and folder
// entry wait for the disk. A power cut loses the set-up, which the next start makes again; a
// set-up stays far below the 1000 pages that would start a checkpoint, and the connection is
// at synchronous=FULL, SQLite's default, again when this returns, so the first later commit
// flushes the log, set-up included, before any checkpoint copies it into the file.
template <class Body>
auto with_relaxed_sync(Connection& conn, bool relaxed, Body&& body) -> std::invoke_result_t<Body&> {
  if (relaxed) (void)conn.execute_batch("PRAGMA synchronous=OFF");
  auto result = body();
  if (relaxed) (void)conn.execute_batch("PRAGMA synchronous=FULL");
  return result;
}

}  // namespace vv::store
