// Random version-4 UUIDs as 36 lowercase characters (8-4-4-4-12).
#pragma once

#include <string>

namespace vv {

std::string new_uuid_v4();

}  // namespace vv
