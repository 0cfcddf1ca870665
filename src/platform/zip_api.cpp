/*
 * Defines load_libzip, filling ZipApi from libzip.so.4's zip_ functions.
 */
#include "platform/zip_api.hpp"

#include "platform/shared_library.hpp"

namespace vv::platform {

VV_DEFINE_LIBRARY_LOADER(load_libzip, ZipApi, VV_ZIP_FUNCTIONS, "libzip.so.4", "zip_")

}  // namespace vv::platform
