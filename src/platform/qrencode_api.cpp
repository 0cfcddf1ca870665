/*
 * Defines `load_libqrencode`, which fills the `QrencodeApi` table from libqrencode.so.4.
 */
#include "platform/qrencode_api.hpp"

#include "platform/shared_library.hpp"

namespace vv::platform {

VV_DEFINE_LIBRARY_LOADER(load_libqrencode, QrencodeApi, VV_QRENCODE_FUNCTIONS, "libqrencode.so.4",
                         "")

}  // namespace vv::platform
