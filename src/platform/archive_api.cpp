/*
 * Defines load_libarchive with the shared loader macro, given ArchiveApi, its function list,
 * libarchive.so.13 and the "archive_" prefix.
 */
#include "platform/archive_api.hpp"

#include "platform/shared_library.hpp"

namespace vv::platform {

VV_DEFINE_LIBRARY_LOADER(load_libarchive, ArchiveApi, VV_ARCHIVE_FUNCTIONS, "libarchive.so.13",
                         "archive_")

}  // namespace vv::platform
