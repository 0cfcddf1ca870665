#include "platform/archive_api.hpp"

#include "platform/shared_library.hpp"

namespace vv::platform {
namespace {

constexpr const char* kSoname = "libarchive.so.13";

std::expected<const ArchiveApi*, std::string> open_libarchive() {
  static ArchiveApi api;
  auto handle = open_shared_library(kSoname);
  if (!handle) return std::unexpected(std::move(handle.error()));
#define VV_ARCHIVE_BIND(name)                                                           \
  if (auto bound = bind_function(api.name, *handle, kSoname, "archive_" #name); !bound) \
    return std::unexpected(std::move(bound.error()));
  VV_ARCHIVE_FUNCTIONS(VV_ARCHIVE_BIND)
#undef VV_ARCHIVE_BIND
  return &api;
}

}  // namespace

const std::expected<const ArchiveApi*, std::string>& load_libarchive() {
  static const std::expected<const ArchiveApi*, std::string> loaded = open_libarchive();
  return loaded;
}

}  // namespace vv::platform
