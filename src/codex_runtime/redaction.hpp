// Cleaning of runtime output before it is shown, stored or sent on.
//
// Terminal control sequences and control characters are removed, line endings become line
// feeds, anything that looks like a credential becomes "[REDACTED]", and a text is cut to
// at most 12000 bytes at a character boundary with "\n[TRUNCATED]". Pure functions; never
// fail; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vv::codex_runtime {

inline constexpr std::size_t kRedactedTextLimit = 12000;

// A configured value shorter than this is not replaced where it appears: a one-letter "key"
// would cut into every word that holds the letter. Key-like shapes are still redacted.
inline constexpr std::size_t kMinRedactedValueLength = 8;

inline bool long_enough_to_redact(std::string_view value) {
  return value.size() >= kMinRedactedValueLength;
}

std::string redact_text(std::string_view text);
// One line (no line feed): a credential value and the rest of the line after its key are
// replaced by "[REDACTED]"; a quoted JSON value of a credential key and a bare "sk-" key of
// 20 or more characters are replaced in place.
std::string redact_line(std::string_view line);
// The same shape with every text redacted; the values of credential-named members become
// "[REDACTED]" whatever they were.
nlohmann::json redact_json(const nlohmann::json& value);

}  // namespace vv::codex_runtime
