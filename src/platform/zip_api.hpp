// The libzip functions skill archives are read with, loaded at the first archive (see
// shared_library.hpp): a start that reads no skill archive never maps libzip and the
// libraries it brings (among them a second OpenSSL).
#pragma once

#include <zip.h>

#include <expected>
#include <string>

namespace vv::platform {

// clang-format off
#define VV_ZIP_FUNCTIONS(X) \
  X(discard) \
  X(error_fini) \
  X(error_init) \
  X(error_strerror) \
  X(fclose) \
  X(file_get_external_attributes) \
  X(file_strerror) \
  X(fopen_index) \
  X(fread) \
  X(get_num_entries) \
  X(open_from_source) \
  X(source_buffer_create) \
  X(source_free) \
  X(stat_index) \
  X(stat_init) \
  X(strerror)
// clang-format on

struct ZipApi {
#define VV_ZIP_SLOT(name) decltype(&::zip_##name) name = nullptr;
  VV_ZIP_FUNCTIONS(VV_ZIP_SLOT)
#undef VV_ZIP_SLOT
};

// The table, or why libzip cannot be used. Loaded once.
[[nodiscard]] const std::expected<const ZipApi*, std::string>& load_libzip();

// The table of a library `load_libzip` has loaded.
[[nodiscard]] inline const ZipApi& libzip() {
  return **load_libzip();
}

}  // namespace vv::platform
