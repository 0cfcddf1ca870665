// Untrusted skill archives (zip): the name rule, the check of a whole archive before anything
// is written, and the unpacking into a staging payload.
//
// The archive is held in memory (at most 128 MiB). Names, sizes, attributes and encryption
// come from libzip; the extra fields are walked raw from the central directory, which is also
// where the entry count is read before libzip builds its own index. Limits (`ZipLimits`):
// 4,096 entries, 64 MiB per entry (1 MiB for the SKILL.md), 256 MiB in all, each entry read
// only up to its declared size + 1 and refused when the bytes read differ. Pure functions of their
// inputs (the unpacker writes only below the payload folder); any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skills_error.hpp"

namespace vv::skills {

inline constexpr uint64_t kMaxZipEntries = 4096;
inline constexpr uint64_t kMaxEntryBytes = 67'108'864;
inline constexpr uint64_t kMaxManifestBytes = 1'048'576;
inline constexpr uint64_t kMaxExpandedBytes = 268'435'456;

// The caps an archive is held to. The defaults are the product's; none of the refusal texts
// quotes a number, so a caller may lower them (tests show a cap without building that much).
struct ZipLimits {
  uint64_t archive_bytes = 134'217'728;
  uint64_t entries = kMaxZipEntries;
  uint64_t entry_bytes = kMaxEntryBytes;
  // Also the size past which a packing ratio over 1,024 marks a bomb.
  uint64_t manifest_bytes = kMaxManifestBytes;
  uint64_t expanded_bytes = kMaxExpandedBytes;
};

struct ZipEntryPlan {
  std::string path;  // safe relative path, "/"-separated
  uint64_t size = 0;
  bool is_dir = false;
};

// What marks an archive's manifest: a file of this name (ASCII case ignored) at the top or one
// folder deep, exactly one of them. `label` starts the limit messages.
struct ZipManifestRule {
  std::string_view label;           // "Skill ZIP"
  std::string_view file_name;       // lower case: "skill.md"
  std::string_view payload_name;    // the name it is written under: "SKILL.md"
  std::string_view missing_text;    // no manifest
  std::string_view ambiguous_text;  // more than one
};

inline constexpr ZipManifestRule kSkillZipRule = {
    "Skill ZIP", "skill.md", "SKILL.md",
    "Skill ZIP must contain exactly one root or one-directory-deep SKILL.md",
    "Skill ZIP must contain exactly one root or one-directory-deep SKILL.md"};

struct ZipPlan {
  std::vector<ZipEntryPlan> entries;  // archive order
  size_t manifest_index = 0;
};

// The relative path of an entry name: "\" read as "/", one trailing "/" dropped, every
// component a plain name that is valid on every platform the product supports. Fails with
// "Absolute ZIP path: ", "Unsafe ZIP path component: " or "Unsafe ZIP path: " + the name.
[[nodiscard]] std::expected<std::string, SkillsError> safe_zip_path(std::string_view name);

[[nodiscard]] std::expected<ZipPlan, SkillsError> validate_skill_zip(
    std::string_view archive, const ZipManifestRule& rule = kSkillZipRule,
    const ZipLimits& limits = {});

// Unpacks the part of the archive that lies in the SKILL.md's folder into `payload` (the
// SKILL.md always under that exact name); entries outside it are read and counted only.
// Answers the SKILL.md's bytes.
[[nodiscard]] std::expected<std::string, SkillsError> unpack_skill_zip(
    std::string_view archive, const ZipPlan& plan, const std::filesystem::path& payload,
    const ZipManifestRule& rule = kSkillZipRule, const ZipLimits& limits = {});

}  // namespace vv::skills
