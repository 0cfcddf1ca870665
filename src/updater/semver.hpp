// Semantic versions as the update feed and the schedule compare them: major.minor.patch, an
// optional pre-release after "-" and optional build metadata after "+". Order: the three
// numbers, then a release above any of its pre-releases, pre-release identifiers one by one
// (numeric ones by value and below alphanumeric ones, a shorter list first when equal so
// far), then build metadata the same way. Pure; any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  friend std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b);
  friend bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
    return (a <=> b) == 0;
  }
};

// Nothing when the text is not a semantic version (leading zeros in a number, empty
// identifiers and characters other than [0-9A-Za-z-] in identifiers are refused).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace vv::updater
