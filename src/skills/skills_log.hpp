// The log target every skills operation writes under.
#pragma once

#include <string_view>

namespace vv::skills {

inline constexpr std::string_view kLogTarget = "ondrelle_tormalind_lib::commands::config::skills";

}  // namespace vv::skills
