/*
 * Serves embedded front-end files from a key-sorted table. find binary-searches a key and
 * decompresses its Brotli stream into a fresh string. resolve tries a path's fall-back keys in
 * order through find, and content_type_for labels whichever key answered.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vv::shell {
namespace {

constexpr std::size_t kChunk = 4096;

std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  // The input size is only a starting capacity; the output grows past it as needed.
  out.reserve(size);
  std::array<uint8_t, kChunk> buffer;
  std::size_t offset = 0;
  while (true) {
    // Feed the input in bounded pieces, as the table's reader does.
    std::size_t avail_in = std::min(kChunk, size - offset);
    const uint8_t* next_in = data + offset;
    const std::size_t fed = avail_in;
    BrotliDecoderResult result;
    // Drains the output buffer until the decoder stops asking for more room, appending each filled
    // part.
    do {
      std::size_t avail_out = buffer.size();
      uint8_t* next_out = buffer.data();
      result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Only consumed bytes advance the offset; a fully taken 10000-byte stream is fed as 4096, 4096
    // and 1808.
    offset += fed - avail_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needing more input with none left, an empty input included, yields nothing.
    if (offset >= size) return std::nullopt;  // truncated stream
  }
}

}  // namespace

AssetSet::AssetSet() : entries_(embedded_entries()) {}

AssetSet::AssetSet(std::span<const EmbeddedEntry> entries) : entries_(entries) {}

std::optional<std::string> AssetSet::find(std::string_view key) const {
  // Binary search, so entries must be sorted by key; a null data pointer counts as missing.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const EmbeddedEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key || it->data == nullptr) return std::nullopt;
  return decompress(it->data, it->size);
}

std::optional<Asset> AssetSet::resolve(std::string_view path) const {
  std::string key = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", then "/index.html".
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto body = find(candidate)) {
      // The served key, not the request path, sets the type: "/docs" answered by "/docs.html" is
      // sent as text/html.
      return Asset{candidate, std::move(*body), content_type_for(candidate)};
    }
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},     {".ttf", "font/ttf"},       {".json", "application/json"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
  };
  for (const auto& kind : kKinds) {
    // The first matching suffix wins, and the comparison is case-sensitive, so ".PNG" falls to the
    // default.
    if (key.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

}  // namespace vv::shell
