// Libraries opened at their first use instead of at exec.
//
// Each library the program links at exec costs its mapping and its relocations at every start,
// and libcurl, libarchive and libzip bring some thirty more with them. Code that needs such a
// library only after the start fills a table of its functions here the first time it is used.
// The library stays loaded until the process ends, so the functions never dangle.
//
// A table is loaded once, under a once-flag: callers on any thread get the same answer. A
// library that cannot be opened, or lacks a function, is an error text naming it; the caller
// reports it where it would report any other failure of that work.
#pragma once

#include <expected>
#include <string>

namespace vv::platform {

// Opens `soname` (for example "libcurl.so.4"). The handle is never closed.
[[nodiscard]] std::expected<void*, std::string> open_shared_library(const char* soname);

// The address of `name` in the library `handle` opened; an error naming both when it is absent.
[[nodiscard]] std::expected<void*, std::string> library_symbol(void* handle, const char* soname,
                                                               const char* name);

// Fills one slot of a function table with the function of that name.
template <class Fn>
[[nodiscard]] std::expected<void, std::string> bind_function(Fn*& slot, void* handle,
                                                             const char* soname, const char* name) {
  auto address = library_symbol(handle, soname, name);
  if (!address) return std::unexpected(std::move(address.error()));
  slot = reinterpret_cast<Fn*>(*address);
  return {};
}

// Opens `soname` and fills `api` with `bind(api, handle)`: the table, or why it cannot be used.
template <class Api, class Bind>
[[nodiscard]] std::expected<const Api*, std::string> open_library_table(Api& api,
                                                                        const char* soname,
                                                                        Bind&& bind) {
  auto handle = open_shared_library(soname);
  if (!handle) return std::unexpected(std::move(handle.error()));
  if (auto bound = bind(api, *handle); !bound) return std::unexpected(std::move(bound.error()));
  return &api;
}

}  // namespace vv::platform

// Defines `const std::expected<const Api*, std::string>& loader()`: the table `Api` of the
// library `soname`, each slot `f` that the X-macro `LIST` names bound to its function `prefix`
// "f", or why the library cannot be used (the first function missing). It is opened at the first
// call; later calls answer the same.
#define VV_DEFINE_LIBRARY_LOADER(loader, Api, LIST, soname, prefix)                            \
  const std::expected<const Api*, std::string>& loader() {                                     \
    static Api api;                                                                            \
    static const std::expected<const Api*, std::string> loaded =                               \
        ::vv::platform::open_library_table(                                                    \
            api, soname,                                                                       \
            [](Api& vv_bind_api_, void* vv_bind_handle_) -> std::expected<void, std::string> { \
              const char* const vv_bind_soname_ = (soname);                                    \
              const std::string vv_bind_prefix_ = (prefix);                                    \
              LIST(VV_BIND_ONE_FUNCTION_)                                                      \
              return {};                                                                       \
            });                                                                                \
    return loaded;                                                                             \
  }
#define VV_BIND_ONE_FUNCTION_(name)                                                                \
  if (auto bound = ::vv::platform::bind_function(                                                  \
          vv_bind_api_.name, vv_bind_handle_, vv_bind_soname_, (vv_bind_prefix_ + #name).c_str()); \
      !bound)                                                                                      \
    return std::unexpected(std::move(bound.error()));
