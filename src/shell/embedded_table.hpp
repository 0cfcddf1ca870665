// The front-end files compiled into the program, as the build step generates them.
//
// Each entry is one file of the front-end folder: its key ("/" + path with "/" separators)
// and its content as one brotli stream. Entries are sorted by key (byte order), so a key is
// found by binary search. Read-only data: callable from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vv::shell {

struct EmbeddedEntry {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// Every embedded file, sorted by key.
std::span<const EmbeddedEntry> embedded_entries();

// "'sha256-<Base64 digest>'" of every JavaScript file, in key order.
std::span<const std::string_view> embedded_script_hashes();

}  // namespace vv::shell
