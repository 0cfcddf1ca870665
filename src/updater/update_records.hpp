// The update service's records: an offered release (`Available`), the stored schedule
// (`Saved`, the content of "state.json"), the status every update command answers and the
// event "velmora-update-state" carries (`UpdateStatus`), and the look of the installer an
// update runs (`UpdateAppearance`).
//
// JSON forms are declared once in update_records.cpp; keys other than a record's own are
// ignored when reading (but for `UpdateAppearance`, which refuses them), and an unsigned field
// given a negative or fractional number fails the whole read. Plain values, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json/record_fwd.hpp"

namespace vv::updater {

struct Available {
  std::string version;
  std::string notes;
  std::optional<std::string> date;
  std::string download_url;

  bool operator==(const Available&) const = default;
};
VV_JSON_RECORD(Available);

struct Saved {
  std::string channel;
  std::optional<std::uint64_t> next_check_at;
  std::optional<std::uint64_t> last_success;
  std::uint32_t failures = 0;
  std::optional<Available> available;

  bool operator==(const Saved&) const = default;
};
VV_JSON_RECORD(Saved);

struct UpdateStatus {
  std::string phase;
  std::string current_version;
  std::string channel;
  std::optional<Available> available;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  std::optional<std::uint64_t> next_check_at;

  bool operator==(const UpdateStatus&) const = default;
};
VV_JSON_RECORD(UpdateStatus);

enum class UpdateTheme { kViolet, kGold };
VV_JSON_RECORD(UpdateTheme);
enum class UpdateColorMode { kLight, kDark };
VV_JSON_RECORD(UpdateColorMode);

// The look of the installer that an update runs. Unlike the other records, a key other
// than its two fails the read.
struct UpdateAppearance {
  UpdateTheme theme = UpdateTheme::kViolet;
  UpdateColorMode color_mode = UpdateColorMode::kLight;

  bool operator==(const UpdateAppearance&) const = default;
};
VV_JSON_RECORD(UpdateAppearance);

// "state.json": indented by two spaces, a line per key, no final line break.
std::string saved_file_text(const Saved& saved);

}  // namespace vv::updater
