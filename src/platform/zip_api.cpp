#include "platform/zip_api.hpp"

#include "platform/shared_library.hpp"

namespace vv::platform {
namespace {

constexpr const char* kZipSoname = "libzip.so.4";

std::expected<const ZipApi*, std::string> open_libzip() {
  static ZipApi api;
  auto handle = open_shared_library(kZipSoname);
  if (!handle) return std::unexpected(std::move(handle.error()));
  VV_BIND_FUNCTIONS(VV_ZIP_FUNCTIONS, api, *handle, kZipSoname, "zip_");
  return &api;
}

}  // namespace

const std::expected<const ZipApi*, std::string>& load_libzip() {
  static const std::expected<const ZipApi*, std::string> loaded = open_libzip();
  return loaded;
}

}  // namespace vv::platform
