// The picture the vision probe sends: a 512 x 512 RGBA PNG (a red apple with a green leaf on
// a pale background), drawn and encoded once on first use. Thread-safe.
#pragma once

#include <string>

namespace vv::settings {

// The PNG file bytes.
const std::string& vision_probe_image();

// "data:image/png;base64," followed by the standard Base64 of the PNG.
std::string vision_probe_data_url();

}  // namespace vv::settings
