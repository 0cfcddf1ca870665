#include "updater/update_records.hpp"

#include <nlohmann/json.hpp>

#include "util/json/record.hpp"
#include "util/json/text_enum.hpp"

namespace vv::updater {

// clang-format off
VV_JSON_SCHEMA(Available, "Available",
    json::field("version", &Available::version),
    json::field("notes", &Available::notes),
    json::field("date", &Available::date),
    json::field("downloadUrl", &Available::download_url))

VV_JSON_SCHEMA(Saved, "Saved",
    json::field("channel", &Saved::channel),
    json::field("nextCheckAt", &Saved::next_check_at),
    json::field("lastSuccess", &Saved::last_success),
    json::field("failures", &Saved::failures),
    json::field("available", &Saved::available))

VV_JSON_SCHEMA(UpdateStatus, "UpdateStatus",
    json::field("phase", &UpdateStatus::phase),
    json::field("currentVersion", &UpdateStatus::current_version),
    json::field("channel", &UpdateStatus::channel),
    json::field("available", &UpdateStatus::available),
    json::field("downloaded", &UpdateStatus::downloaded),
    json::field("total", &UpdateStatus::total),
    json::field("error", &UpdateStatus::error),
    json::field("nextCheckAt", &UpdateStatus::next_check_at))

VV_JSON_TEXT_ENUM(UpdateTheme, "UpdateTheme", {UpdateTheme::kViolet, "violet"}, {UpdateTheme::kGold, "gold"})
VV_JSON_TEXT_ENUM(UpdateColorMode, "UpdateColorMode", {UpdateColorMode::kLight, "light"}, {UpdateColorMode::kDark, "dark"})

VV_JSON_DEFINE(UpdateAppearance, json::record_schema<UpdateAppearance>("UpdateAppearance",
    json::field("theme", &UpdateAppearance::theme),
    json::field("colorMode", &UpdateAppearance::color_mode)).deny_unknown())
// clang-format on

std::string saved_file_text(const Saved& saved) {
  // The compact writer keeps the declared key order; the ordered value keeps it when indenting.
  return nlohmann::ordered_json::parse(json::to_text(saved))
      .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vv::updater
