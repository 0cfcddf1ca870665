// Built only by the layer check (CMakeLists.txt), against the include root of `state`: a header
// of a folder below it must compile, a header of a folder above it must not be found.
#ifdef VV_PROBE_DOWNWARD
#include "store/store_error.hpp"
#else
#include "chat/chat_error.hpp"
#endif

namespace vv {

int probe() {
  return 0;
}

}  // namespace vv
