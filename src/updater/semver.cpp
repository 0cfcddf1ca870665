/*
 * Parses and orders semantic version strings. `parse_semantic_version` first splits off build
 * metadata at the first "+", then the pre-release part at the first "-" of what remains, and then
 * requires exactly three dot-separated core numbers. `identifiers` checks and splits the dotted
 * lists, and `number` checks the core numbers. `operator<=>` compares the core numbers, then the
 * pre-release presence and lists, then build metadata, using `compare_identifiers` for both lists.
 */
#include "updater/semver.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>

namespace vv::updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // A lone "0" is accepted, but "01" is refused.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // `from_chars` reports an error for digit strings beyond the range of uint64, so an oversized
  // core number makes the whole parse fail rather than wrap.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      // `isalnum` takes its argument as an unsigned char, so bytes above 127 do not reach it as
      // negative values.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
    }
    // Only pre-release lists refuse leading zeros in all-digit identifiers, so build metadata such
    // as "001" parses.
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      // Equal-length digit strings compare as numbers; otherwise the longer is larger.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  // When one list is a prefix of the other, the shorter list sorts first: "alpha" comes before
  // "alpha.1". Two empty lists compare equal.
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata takes part in the order, and therefore in `operator==`, so "1.0.0+a" and
  // "1.0.0+b" are not equal.
  return compare_identifiers(a.build, b.build);
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  // Only the first "-" splits, so "1.0.0-rc-1" gives the single pre-release identifier "rc-1".
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

}  // namespace vv::updater
