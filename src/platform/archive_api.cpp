#include "platform/archive_api.hpp"

#include "platform/shared_library.hpp"

namespace vv::platform {
namespace {

constexpr const char* kSoname = "libarchive.so.13";

std::expected<const ArchiveApi*, std::string> open_libarchive() {
  static ArchiveApi api;
  auto handle = open_shared_library(kSoname);
  if (!handle) return std::unexpected(std::move(handle.error()));
  VV_BIND_FUNCTIONS(VV_ARCHIVE_FUNCTIONS, api, *handle, kSoname, "archive_");
  return &api;
}

}  // namespace

const std::expected<const ArchiveApi*, std::string>& load_libarchive() {
  static const std::expected<const ArchiveApi*, std::string> loaded = open_libarchive();
  return loaded;
}

}  // namespace vv::platform
