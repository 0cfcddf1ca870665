// The libqrencode functions the login symbol is drawn with, loaded at the first symbol (see
// shared_library.hpp).
#pragma once

#include <qrencode.h>

#include <expected>
#include <string>

namespace vv::platform {

// clang-format off
#define VV_QRENCODE_FUNCTIONS(X) \
  X(QRcode_encodeData) \
  X(QRcode_encodeInput) \
  X(QRcode_encodeString) \
  X(QRcode_free) \
  X(QRinput_free) \
  X(QRinput_new2)
// clang-format on

struct QrencodeApi {
#define VV_QRENCODE_SLOT(name) decltype(&::name) name = nullptr;
  VV_QRENCODE_FUNCTIONS(VV_QRENCODE_SLOT)
#undef VV_QRENCODE_SLOT
};

// The table, or why libqrencode cannot be used. Loaded once.
[[nodiscard]] const std::expected<const QrencodeApi*, std::string>& load_libqrencode();

}  // namespace vv::platform
