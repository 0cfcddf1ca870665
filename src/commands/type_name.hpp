// The JSON type of a command's argument or reply, as the command reference names it: the
// record layer's naming (util/json/type_name.hpp), which also names a record's fields.
#pragma once

#include "util/json/type_name.hpp"

namespace vv::commands {

using json::unqualified_type_name;

template <class T>
std::string json_type_name() {
  return json::type_name<T>();
}

}  // namespace vv::commands
