// Applying the settings screen's changes to a copy of the live record.
//
// `updates` is a JSON object keyed by the record's JSON names; each key has one rule (which
// kinds it takes, how the value is normalised). The merge never fails and never rejects: a
// value of a kind the rule does not take leaves the key as it was, and so does every key when
// `updates` is not an object. Credentials sent as "" keep the stored value; null clears them.
// What a save refuses outright (unknown keys, wrong kinds, unusable values) is checked apart,
// before and after the merge.
// Integers beyond a key's width are clamped to the width's largest value (a port of 65616
// becomes 65535), never cut to their low bits. Pure; any thread.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "settings/settings_error.hpp"
#include "store/settings/settings.hpp"

namespace vv::settings {

void apply_settings_updates(store::Settings& settings, const nlohmann::json& updates);

// What `save_settings` refuses before merging, naming the key: a key no setting has
// (kUnknownKey), a value of a kind its key never takes, a negative or fractional count
// (kUnusableValue). Null is taken everywhere (it leaves a key or clears a credential), and so
// is any value for the keys the merge leaves alone. Not an object: nothing to refuse.
[[nodiscard]] std::expected<void, SettingsError> check_settings_updates(
    const nlohmann::json& updates);

// After the merge: a provider or service address that the update changed to something the
// program cannot use (a provider it does not know, an address that is not http(s) with a
// host) is refused naming its key (kUnusableValue). Values equal to the stored ones pass, so
// a record an older version stored can always be sent back as it is.
[[nodiscard]] std::expected<void, SettingsError> check_usable_settings(
    const store::Settings& stored, const store::Settings& merged);

// The trimmed, non-blank string elements of the array, first occurrence kept.
std::vector<std::string> collect_distinct_model_names(const nlohmann::json& array);

}  // namespace vv::settings
