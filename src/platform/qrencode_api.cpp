#include "platform/qrencode_api.hpp"

#include "platform/shared_library.hpp"

namespace vv::platform {
namespace {

constexpr const char* kQrencodeSoname = "libqrencode.so.4";

std::expected<const QrencodeApi*, std::string> open_libqrencode() {
  static QrencodeApi api;
  auto handle = open_shared_library(kQrencodeSoname);
  if (!handle) return std::unexpected(std::move(handle.error()));
  VV_BIND_FUNCTIONS(VV_QRENCODE_FUNCTIONS, api, *handle, kQrencodeSoname, "");
  return &api;
}

}  // namespace

const std::expected<const QrencodeApi*, std::string>& load_libqrencode() {
  static const std::expected<const QrencodeApi*, std::string> loaded = open_libqrencode();
  return loaded;
}

}  // namespace vv::platform
