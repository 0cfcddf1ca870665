#include "util/json/shape.hpp"

#include <map>
#include <mutex>

namespace vv::json {
namespace {

struct Shapes {
  std::mutex mutex;
  std::map<std::type_index, ShapeFn> by_type;
};

// Built on first use: registrations run while other files' constants are being made.
Shapes& shapes() {
  static Shapes all;
  return all;
}

}  // namespace

bool register_shape(const std::type_info& type, ShapeFn describe) {
  auto& s = shapes();
  std::lock_guard lock(s.mutex);
  s.by_type.emplace(std::type_index(type), describe);
  return true;
}

std::optional<TypeShape> find_shape(std::type_index type) {
  ShapeFn describe = nullptr;
  {
    auto& s = shapes();
    std::lock_guard lock(s.mutex);
    auto it = s.by_type.find(type);
    if (it == s.by_type.end()) return std::nullopt;
    describe = it->second;
  }
  return describe();
}

}  // namespace vv::json
