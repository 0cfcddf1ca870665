// The libarchive functions the program reads archives with, loaded at the first archive (see
// shared_library.hpp): a start that opens no archive never maps libarchive and the
// compression libraries it needs.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <expected>
#include <string>

namespace vv::platform {

// clang-format off
#define VV_ARCHIVE_FUNCTIONS(X) \
  X(read_new) \
  X(read_free) \
  X(read_support_filter_gzip) \
  X(read_support_format_tar) \
  X(read_support_format_zip) \
  X(read_open_fd) \
  X(read_open_memory) \
  X(read_next_header) \
  X(read_data) \
  X(error_string) \
  X(entry_filetype) \
  X(entry_pathname) \
  X(entry_pathname_utf8) \
  X(entry_perm) \
  X(entry_size) \
  X(entry_size_is_set)
// clang-format on

struct ArchiveApi {
#define VV_ARCHIVE_SLOT(name) decltype(&::archive_##name) name = nullptr;
  VV_ARCHIVE_FUNCTIONS(VV_ARCHIVE_SLOT)
#undef VV_ARCHIVE_SLOT
};

// The table, or why libarchive cannot be used. Loaded once.
[[nodiscard]] const std::expected<const ArchiveApi*, std::string>& load_libarchive();

// The table of a library `load_libarchive` has loaded.
[[nodiscard]] inline const ArchiveApi& libarchive() {
  return **load_libarchive();
}

}  // namespace vv::platform
