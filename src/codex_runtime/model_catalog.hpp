// The program's model catalogue for the runtime: 16 models with their context windows,
// reasoning levels and instruction templates, written as "tormalind-models.json" into the
// configuration home and named by the top-level key `model_catalog_json` of `config.toml`.
//
// Blocking file calls; run on the start-up path by `write_codex_config`.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "codex_runtime/codex_runtime_error.hpp"

namespace vv::codex_runtime {

inline constexpr const char* kModelCatalogFile = "tormalind-models.json";

// The carried catalogue, {"models": [...]}, before the identity rewrite.
nlohmann::json carried_model_catalog();

// The catalogue as written: every template that begins "You are Codex" gets the product's
// identity paragraph in place of its first one, and "As Codex," becomes "As Ondrelle,".
nlohmann::json branded_model_catalog();

// The catalogue step: unless `config.toml` already names another catalogue, writes the file
// when its bytes change and returns the text with the key line in front (or, for a key that
// is present but not a string, in that key's place). A file the user points elsewhere is
// returned unchanged and no catalogue is written.
[[nodiscard]] std::expected<std::string, CodexServiceError> apply_model_catalog(
    const std::filesystem::path& codex_home, std::string config_text);

}  // namespace vv::codex_runtime
