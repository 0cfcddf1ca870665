// Applying the settings screen's changes to a copy of the live record.
//
// `updates` is a JSON object keyed by the record's JSON names; each key has one rule (which
// kinds it takes, how the value is normalised). The merge never fails and never rejects: a
// value of a kind the rule does not take leaves the key as it was, and so does every key when
// `updates` is not an object. Credentials sent as "" keep the stored value; null clears them.
// Integers beyond a key's width are clamped to the width's largest value (a port of 65616
// becomes 65535), never cut to their low bits. Pure; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "store/settings/settings.hpp"

namespace vv::settings {

void apply_settings_updates(store::Settings& settings, const nlohmann::json& updates);

// The trimmed, non-blank string elements of the array, first occurrence kept.
std::vector<std::string> collect_distinct_model_names(const nlohmann::json& array);

}  // namespace vv::settings
