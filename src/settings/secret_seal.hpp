// Local secret sealing: a per-folder key file and ChaCha20-Poly1305 (RFC 8439).
//
// `load_or_create_secret_key` keeps 32 random bytes in ".secret_key" (mode 0600, its folder
// 0700), created through an exclusive temporary file that is hard-linked into place, so that
// concurrent first starts agree on one key and nobody reads a half-written one. A sealed value
// is nonce (12 random bytes), ciphertext and 16-byte tag, no associated data; its text form is
// lowercase hex (56 + 2n characters for n plaintext bytes). The empty plaintext seals to the
// empty value and back.
//
// A key's place that holds no file a key can be read from (a folder, a pipe, a link to nothing
// or a looping link) is moved aside as ".secret_key.unusable-<uuid>", logged at warning, and a
// new key is made: the old one is lost either way.
//
// Every operation is synchronous, keeps no state and may be called from any thread. Failures
// are returned with the texts the settings file and its callers show; only that move logs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings/settings_error.hpp"

namespace vv::settings {

using SecretKey = std::array<uint8_t, 32>;

inline constexpr std::string_view kSecretKeyFileName = ".secret_key";

// "Invalid secret key file" when the file does not hold exactly 32 bytes; the operating
// system's text when it cannot be read or created.
[[nodiscard]] std::expected<SecretKey, SettingsError> load_or_create_secret_key(
    const std::filesystem::path& folder);

// The binary sealed form.
[[nodiscard]] std::expected<std::string, SettingsError> encrypt_secret(const SecretKey& key,
                                                                       std::string_view plaintext);
// The text form (lowercase hex).
[[nodiscard]] std::expected<std::string, SettingsError> encrypt_secret_hex(
    const SecretKey& key, std::string_view plaintext);
// Opens the text form (either case of hex digits). Texts: the hex decoder's ("Odd number of
// digits", "Invalid character 'c' at position p"), "Ciphertext too short for
// ChaCha20-Poly1305", "Decryption failed — wrong key or corrupted data", "UTF-8 decode
// failed: " + detail.
[[nodiscard]] std::expected<std::string, SettingsError> decrypt_secret(const SecretKey& key,
                                                                       std::string_view sealed_hex);

}  // namespace vv::settings
