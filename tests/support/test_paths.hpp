// Where the tests find the build's programs, the test data and the source tree. The paths are
// compiled into one small file of their own (test_paths.cpp), so that every other test file
// stays the same from one clone to another and still hits the compiler cache.
#pragma once

#include <string>

namespace vv::test_support {

// The build folder: velmora-work, fake_codex and the test programs.
std::string binary_dir();
// tests/data of the source tree.
std::string test_data_dir();
// The source tree's root.
std::string source_dir();

}  // namespace vv::test_support
