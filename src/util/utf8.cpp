/*
 * Validates, repairs, measures, trims, splits and lower-cases UTF-8 held in string views.
 * Validation skips ASCII runs eight bytes at a time and decodes only non-ASCII sequences with
 * sequence_at, which also gives the length of the maximal ill-formed subpart; first_error,
 * valid_prefix_length, is_valid and append_valid build on that pair. Trimming and splitting assume
 * well-formed input and decode with decode_at. Lower-casing, scalar extraction and the character
 * classes are left to ICU.
 */
#include "util/utf8.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vv::utf8 {
namespace {

// Length of the well-formed sequence at s[i], or 0 with `bad` set to the length of the
// maximal ill-formed subpart that one U+FFFD replaces and `incomplete` set when the text
// ends inside the sequence.
size_t sequence_at(std::string_view s, size_t i, size_t& bad, bool& incomplete) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  incomplete = false;
  if (c < 0x80) return 1;
  size_t need;
  // lo and hi bound only the second byte: E0 needs A0-BF to forbid overlong forms, ED needs 80-9F
  // to forbid surrogates, F0 needs 90-BF, and F4 needs 80-8F to stay at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // The bytes C0, C1, F5-FF and a lone continuation byte never start a sequence, so one U+FFFD
    // replaces just that byte.
    bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      break;
    }
    unsigned char cc = b(i + k);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) break;
  }
  if (k == need) return need;
  // k counts the lead byte plus the continuation bytes that fit. For E0 80 the second byte fails
  // at k = 1, so bad is 1. For E2 82 at the end of the text, bad is 2 and incomplete is set.
  bad = k;
  return 0;
}

// The end of the run of ASCII bytes starting at `i`, eight bytes at a time: most text the
// program stores and sends is ASCII, and it needs no sequence decoding.
size_t ascii_run_end(std::string_view s, size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    // memcpy reads the eight bytes with no alignment needs. A word with any high bit set stops the
    // word loop, and the byte loop then finds the exact position.
    std::memcpy(&word, s.data() + i, 8);
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
  bool incomplete = false;
  return sequence_at(s, i, bad, incomplete);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The scalar value at `pos` of well-formed text, and its byte length.
char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
  auto c0 = static_cast<unsigned char>(s[pos]);
  len = c0 < 0x80 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
  // A sequence cut short by the end of the text is returned as its single lead byte.
  if (len == 1 || pos + len > s.size()) {
    len = 1;
    return c0;
  }
  // Keeps the lead byte's payload bits with mask 1F for two bytes, 0F for three and 07 for four;
  // C3 A9 gives (3 << 6) | 29 hex = E9, which is U+00E9.
  char32_t c = c0 & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  return c;
}

}  // namespace

std::optional<Utf8Error> first_error(std::string_view s) {
  size_t i = 0;
  while ((i = ascii_run_end(s, i)) < s.size()) {
    size_t bad = 0;
    bool incomplete = false;
    size_t n = sequence_at(s, i, bad, incomplete);
    if (n == 0) {
      // error_len is absent when the text ends inside the sequence, and holds the subpart length
      // otherwise.
      return Utf8Error{i, incomplete ? std::nullopt : std::optional<size_t>(bad)};
    }
    i += n;
  }
  return std::nullopt;
}

size_t valid_prefix_length(std::string_view s) {
  size_t i = 0;
  while ((i = ascii_run_end(s, i)) < s.size()) {
    size_t bad = 0;
    size_t n = sequence_at(s, i, bad);
    if (n == 0) return i;
    i += n;
  }
  return i;
}

bool is_valid(std::string_view s) {
  return valid_prefix_length(s) == s.size();
}

void append_valid(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t run = valid_prefix_length(s.substr(i));
    out.append(s.substr(i, run));
    i += run;
    if (i >= s.size()) break;
    size_t bad = 0;
    // bad is at least 1, so each pass moves forward; e.g. "a" followed by E2 82 at the end of the
    // text appends "a" and one U+FFFD.
    sequence_at(s, i, bad);
    out.append("\xEF\xBF\xBD");
    i += bad;
  }
}

std::string to_valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_valid(out, s);
  return out;
}

size_t count_scalars(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx), that is, every lead or ASCII
  // byte.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view take_scalars(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of scalar n + 1, so n = 0 gives empty text and an n past the end
      // gives all of s.
      if (n == 0) break;
      --n;
    }
  }
  return s.substr(0, i);
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    if (!is_white_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < s.size();) {
    size_t len = 0;
    const bool space = is_white_space(decode_at(s, pos, len));
    // A token starts at the first non-space character and ends at the next space; a token that
    // runs to the end of the text is added after the loop.
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

void append_scalar(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string to_lower(std::string_view s) {
  // ASCII text lower-cases the same in every locale, without ICU.
  if (std::all_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(s);
  }
  const std::string valid = to_valid(s);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(valid);
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::u32string> scalars_of(std::string_view s) {
  std::u32string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT yields a negative value for an ill-formed or truncated sequence, and that rejects
    // the whole text.
    if (c < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // u_isUAlphabetic tests the Alphabetic property, and U_GC_N_MASK adds the three number
  // categories.
  return u_isUAlphabetic(cp) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_invisible_format(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_CF_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK)) !=
         0;
}

}  // namespace vv::utf8
