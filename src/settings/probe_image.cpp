/*
 * Builds one fixed 512x512 opaque RGBA PNG in memory and gives it out as raw bytes or as a base64
 * data URL. `pixel` picks each pixel's colour from simple shapes. `encode_png` lays out the rows
 * with a filter byte each, compresses them with zlib and wraps them in PNG chunks. The bytes are
 * built once and then reused.
 */
#include "settings/probe_image.hpp"

#include <sodium.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vv::settings {
namespace {

constexpr int kSize = 512;

// Writes big-endian, as PNG requires for lengths, sizes and CRCs.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, uint32_t(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  // The CRC covers the type and data but not the length.
  put_u32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// One RGBA pixel of the drawing.
void pixel(int x, int y, uint8_t* rgba) {
  const double cx = 256, cy = 290, r = 170;
  const double dx = x - cx, dy = y - cy;
  const double leaf_x = (x - 300) * 0.8 + (y - 95) * 0.6,
               leaf_y = -(x - 300) * 0.6 + (y - 95) * 0.8;
  // The first matching shape wins: the disc covers the ellipse, which covers the bar. Anything
  // else gets the light background.
  if (dx * dx + dy * dy <= r * r) {
    // Shade falls off with distance from a point up and left of centre. At the centre,
    // hypot(60,60)/340 ≈ 0.25, so shade ≈ 0.94 and red ≈ 206.
    const double shade = 0.75 + 0.25 * (1.0 - std::hypot(dx + 60, dy + 60) / (2 * r));
    rgba[0] = uint8_t(std::min(255.0, 220 * shade));
    rgba[1] = uint8_t(30 * shade);
    rgba[2] = uint8_t(40 * shade);
  } else if ((leaf_x * leaf_x) / (70.0 * 70.0) + (leaf_y * leaf_y) / (28.0 * 28.0) <= 1.0) {
    rgba[0] = 40, rgba[1] = 160, rgba[2] = 60;
  } else if (x >= 250 && x <= 262 && y >= 80 && y <= 130) {
    rgba[0] = 100, rgba[1] = 60, rgba[2] = 30;  // the stalk
  } else {
    rgba[0] = 245, rgba[1] = 242, rgba[2] = 232;
  }
  rgba[3] = 255;
}

std::string encode_png() {
  std::string raw;
  // Each row is 1 filter byte plus 512×4 pixel bytes, so 512×2049 = 1,049,088 bytes in all.
  raw.reserve(size_t(kSize) * (kSize * 4 + 1));
  uint8_t rgba[4];
  for (int y = 0; y < kSize; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < kSize; ++x) {
      pixel(x, y, rgba);
      raw.append(reinterpret_cast<const char*>(rgba), 4);
    }
  }
  // compressBound gives zlib's worst case; the buffer is cut to the real size afterwards.
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, kSize);
  put_u32(header, kSize);
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace

const std::string& vision_probe_image() {
  // A function-local static: encoded on first use, with initialisation safe across threads, and
  // the same bytes afterwards.
  static const std::string png = encode_png();
  return png;
}

std::string vision_probe_data_url() {
  const std::string& png = vision_probe_image();
  // libsodium's encoded length counts the terminating NUL, so the string is cut at the first NUL
  // below.
  std::string b64(sodium_base64_encoded_len(png.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(png.data()),
                    png.size(), sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.find('\0'));
  return "data:image/png;base64," + b64;
}

}  // namespace vv::settings
