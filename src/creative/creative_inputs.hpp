// Argument records of the creative generation and video-cut commands.
//
// Each is read from one command argument (a parsed value) under the common record rules:
// missing optional keys are absent, keys with a default take it, other keys are skipped.
// Their JSON forms are declared once in creative_inputs.cpp. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "util/json/record_fwd.hpp"

namespace vv::creative {

struct MarketingCreativeMusicPromptRequest {
  std::string business_line;
  std::string brand;
  std::string watch_collection;
  std::optional<std::string> model;
  std::optional<std::string> theme;
  std::optional<std::string> watch_style;
  std::optional<std::string> desired_style;
  std::optional<uint32_t> bpm;
  uint32_t duration = 0;
  std::map<std::string, std::string> details;

  bool operator==(const MarketingCreativeMusicPromptRequest&) const = default;
};
VV_JSON_RECORD(MarketingCreativeMusicPromptRequest);

struct MarketingCreativeReferenceUploadRequest {
  std::string file_name;
  std::string media_type;
  std::string data_base64;  // the image bytes in Base64

  bool operator==(const MarketingCreativeReferenceUploadRequest&) const = default;
};
VV_JSON_RECORD(MarketingCreativeReferenceUploadRequest);

struct VelmoraCutPrepareInput {
  std::string media_dir;
  std::optional<std::string> title;
  std::optional<std::string> requirement;
  std::optional<bool> auto_rotate_landscape;  // absent: the command sends true

  bool operator==(const VelmoraCutPrepareInput&) const = default;
};
VV_JSON_RECORD(VelmoraCutPrepareInput);

struct VelmoraCutContinueInput {
  std::optional<std::string> project_id;
  std::optional<bool> skip_preview;
  std::optional<bool> skip_draft;

  bool operator==(const VelmoraCutContinueInput&) const = default;
};
VV_JSON_RECORD(VelmoraCutContinueInput);

}  // namespace vv::creative
