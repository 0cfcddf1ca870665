// The embedded front end as the bridge serves it.
//
// `AssetSet` looks a file up by its exact key and decompresses it on every request (nothing
// is cached); `resolve` applies the shell's fall-back order so that every route that names no
// file loads the entry page. A stream that does not decompress counts as a missing file.
// Immutable after construction: callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_table.hpp"

namespace vv::shell {

struct Asset {
  std::string key;
  std::string body;
  std::string_view content_type;
};

class AssetSet {
 public:
  // The table linked into the program.
  AssetSet();
  // Any table sorted by key (tests).
  explicit AssetSet(std::span<const EmbeddedEntry> entries);

  // The decompressed bytes of exactly this key, or nothing.
  std::optional<std::string> find(std::string_view key) const;

  // The file for a request path (no query): "" and "/" mean "/index.html"; a missing key tries
  // key + ".html", key + "/index.html", then "/index.html".
  std::optional<Asset> resolve(std::string_view path) const;

  std::size_t size() const { return entries_.size(); }

 private:
  std::span<const EmbeddedEntry> entries_;
};

// The content type the shell sends for a key, chosen by its extension.
std::string_view content_type_for(std::string_view key);

}  // namespace vv::shell
