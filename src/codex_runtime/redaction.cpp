/*
 * Cleans runtime output for display, storage or forwarding. `redact_text` makes the input valid
 * UTF-8, strips terminal control sequences and control characters, turns every line ending into a
 * line feed, redacts each line with `redact_line`, then truncates at a character boundary.
 * `redact_line` runs three passes in a fixed order: bare "sk-" keys, then quoted JSON credential
 * values, then the first credential key found in the line. `redact_json` walks a JSON value and
 * applies `redact_text` to each string it finds.
 */
#include "codex_runtime/redaction.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace vv::codex_runtime {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kTruncated = "\n[TRUNCATED]";

// Keys whose value and the rest of the line are cut, first match in this order wins.
constexpr std::array<std::string_view, 10> kLineKeys = {
    "api_key=",       "api-key=",       "apikey=", "access_token=", "access-token=",
    "authorization=", "authorization:", "bearer ", "token=",        "secret_key=",
};

// Keys whose quoted JSON value inside a text is replaced in place.
constexpr std::array<std::string_view, 10> kQuotedKeys = {
    "api_key",       "api-key", "apikey",     "access_token", "access-token",
    "authorization", "token",   "secret_key", "x_api_key",    "id_token",
};

// Normalised member names (ASCII letters and digits, lower case) whose values are replaced.
constexpr std::array<std::string_view, 15> kSecretMembers = {
    "token",        "apikey",        "secret",     "passwd",      "cookie",
    "password",     "setcookie",     "privatekey", "accesstoken", "refreshtoken",
    "clientsecret", "authorization", "secretkey",  "xapikey",     "idtoken",
};

// Works byte by byte, so the lower-case copies in this file keep the same length and offsets as
// the original line.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Replaces bare "sk-" keys of 20 or more characters.
std::string mask_sk_tokens(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    // Each search resumes after the previous candidate's key characters, so an "sk-" inside a run
    // already examined is not checked again.
    auto at = line.find("sk-", i);
    if (at == std::string_view::npos) break;
    std::size_t end = at + 3;
    while (end < line.size() && key_char(line[end])) ++end;
    // "sk-" must not follow a key character, so "mysk-..." is left alone.
    const bool boundary = at == 0 || !key_char(line[at - 1]);
    out.append(line.substr(i, at - i));
    // The length includes the "sk-" prefix: "sk-" followed by 17 key characters (20 in all) is
    // replaced, and one with 16 is copied unchanged.
    if (boundary && end - at >= 20) {
      out.append(kRedacted);
    } else {
      out.append(line.substr(at, end - at));
    }
    i = end;
  }
  out.append(line.substr(std::min(i, line.size())));
  return out;
}

// Replaces the string value of "key": "value" for every credential key, in place.
std::string mask_quoted_values(std::string line) {
  std::string lower(line.size(), '\0');
  // Key matching is case-insensitive through this copy, while the output is built from `line`, so
  // the text outside redacted values keeps its case.
  std::transform(line.begin(), line.end(), lower.begin(), ascii_lower);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    for (auto key : kQuotedKeys) {
      // The key must begin right after a quote and be closed by a quote, so "token" does not match
      // inside "id_token" or "my_token".
      if (lower.compare(i + 1, key.size(), key) != 0 || i + 1 + key.size() >= line.size() ||
          line[i + 1 + key.size()] != '"') {
        continue;
      }
      std::size_t j = i + 2 + key.size();
      while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
      if (j >= line.size() || line[j] != ':') continue;
      ++j;
      while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
      if (j >= line.size() || line[j] != '"') continue;
      std::size_t value_start = j + 1, k = value_start;
      while (k < line.size() && line[k] != '"') k += line[k] == '\\' ? 2 : 1;
      // An unterminated value, or a backslash as the last byte, runs to the end of the line, so
      // the rest of the line is replaced and no closing quote is kept.
      k = std::min(k, line.size());
      out.append(line, copied, value_start - copied);
      out.append(kRedacted);
      // The closing quote is copied later from `copied`, and the loop's increment moves past it.
      copied = k;
      i = k;
      break;
    }
  }
  out.append(line, std::min(copied, line.size()));
  return out;
}

bool secret_member(std::string_view key) {
  std::string normal;
  // Drops every character that is not an ASCII letter or digit, so "X-Api-Key" and "x_api_key"
  // both become "xapikey". The lookup is exact, so "github_token" (normalised to "githubtoken") is
  // not a secret member.
  for (char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      normal.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      normal.push_back(ascii_lower(c));
    }
  }
  return std::find(kSecretMembers.begin(), kSecretMembers.end(), normal) != kSecretMembers.end();
}

// Step 1 and 2: control sequences and characters out, line endings to line feeds.
std::string filter_controls(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  // Takes the sequence length from the lead byte and clamps it to the input's end. It relies on
  // the valid UTF-8 that `redact_text` passes in.
  auto scalar_len = [&](std::size_t at) -> std::size_t {
    unsigned char c = static_cast<unsigned char>(in[at]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, in.size() - at);
  };
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0x1B) {
      if (i + 1 < in.size() && in[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7E)) j += scalar_len(j);
        i = j < in.size() ? j + 1 : in.size();
      } else {
        ++i;  // the next character is treated as if the ESC had not been there
      }
      continue;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    if (c == 0x7F) {
      ++i;
      continue;
    }
    // Removes the C1 controls U+0080–U+009F, encoded as C2 80 through C2 9F.
    if (c == 0xC2 && i + 1 < in.size()) {
      unsigned char d = static_cast<unsigned char>(in[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        i += 2;
        continue;
      }
    }
    std::size_t n = scalar_len(i);
    out.append(in.substr(i, n));
    i += n;
  }
  std::string lf;
  lf.reserve(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    // CR LF and a lone CR each become a single LF, so "a\r\nb\rc" becomes "a\nb\nc".
    if (out[k] == '\r') {
      if (k + 1 < out.size() && out[k + 1] == '\n') ++k;
      lf.push_back('\n');
    } else {
      lf.push_back(out[k]);
    }
  }
  return lf;
}

}  // namespace

std::string redact_line(std::string_view line_in) {
  // The "sk-" pass runs first, so a key is already "[REDACTED]" when the later passes look for
  // credential keys.
  std::string line = mask_quoted_values(mask_sk_tokens(line_in));
  std::string lower(line.size(), '\0');
  std::transform(line.begin(), line.end(), lower.begin(), ascii_lower);
  for (auto key : kLineKeys) {
    // The match may sit anywhere in the line, and the casing of the key is kept: "Authorization:
    // Bearer x" matches "authorization:" before "bearer " and becomes "Authorization:[REDACTED]".
    auto at = lower.find(key);
    if (at == std::string::npos) continue;
    return line.substr(0, at + key.size()) + std::string(kRedacted);
  }
  return line;
}

std::string redact_text(std::string_view text) {
  // The control filter and the truncation step both assume valid UTF-8.
  const std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::to_valid(text);
  const std::string filtered = filter_controls(valid);
  std::string out;
  out.reserve(filtered.size());
  std::size_t start = 0;
  for (;;) {
    auto nl = filtered.find('\n', start);
    // Every line feed is kept, and a trailing line feed leaves an empty last line to redact.
    out += redact_line(
        std::string_view(filtered).substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  if (out.size() <= kRedactedTextLimit) return out;
  // The marker is 12 bytes, so the cut starts at byte 11988 and the result is never longer than
  // 12000 bytes.
  std::size_t cut = kRedactedTextLimit - kTruncated.size();
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out.append(kTruncated);
  return out;
}

// Object member names are kept as they are and only values are changed. Numbers, booleans and null
// are returned unchanged.
nlohmann::json redact_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return redact_text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : value) out.push_back(redact_json(item));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        // A secret-named member is replaced whatever its type, so an object or an array under
        // "password" becomes a single string.
        out[it.key()] =
            secret_member(it.key()) ? nlohmann::json(std::string(kRedacted)) : redact_json(*it);
      }
      return out;
    }
    default:
      return value;
  }
}

}  // namespace vv::codex_runtime
