#include "platform/file_mode.hpp"

#include <sys/stat.h>

#include <atomic>

namespace vv::platform {

namespace {
std::atomic<int> inherited_mask{-1};
}  // namespace

void make_created_files_private() {
  const mode_t before = ::umask(077);
  // Called again (a second start in one process): the user's mask stays the one kept first.
  int unset = -1;
  inherited_mask.compare_exchange_strong(unset, static_cast<int>(before));
}

int children_umask() {
  return inherited_mask.load(std::memory_order_relaxed);
}

}  // namespace vv::platform
