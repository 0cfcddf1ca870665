/*
 * Wraps dlopen and dlsym so that each failure becomes an error text naming the library and, for
 * symbols, the function.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace vv::platform {

std::expected<void*, std::string> open_shared_library(const char* soname) {
  // RTLD_NOW: a missing dependency fails here, not at some later call.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // dlerror can return null, so a generic reason is used in that case.
    return std::unexpected(std::string("cannot load ") + soname + ": " +
                           (why != nullptr ? why : "unknown error"));
  }
  return handle;
}

std::expected<void*, std::string> library_symbol(void* handle, const char* soname,
                                                 const char* name) {
  ::dlerror();
  // dlerror was called just before to clear any earlier error; a null address is reported as a
  // missing function.
  void* address = ::dlsym(handle, name);
  if (address == nullptr) {
    return std::unexpected(std::string(soname) + " has no function " + name);
  }
  return address;
}

}  // namespace vv::platform
