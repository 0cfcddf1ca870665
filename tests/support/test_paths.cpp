/*
 * Returns folders fixed at compile time by VV_BINARY_DIR and VV_SOURCE_DIR.
 */
#include "support/test_paths.hpp"

namespace vv::test_support {

std::string binary_dir() {
  return VV_BINARY_DIR;
}
std::string test_data_dir() {
  return VV_SOURCE_DIR "/tests/data";
}
std::string source_dir() {
  return VV_SOURCE_DIR;
}

}  // namespace vv::test_support
