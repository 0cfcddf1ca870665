/*
 * Throws and describes panics, and keeps the process-wide hook in a function-local static guarded
 * by its own mutex. panic_info turns any exception into a location and a message. report_panic
 * hands that to the installed hook, or prints it to standard error when no hook is set.
 */
#include "util/panic.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

namespace vv {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "thread panicked at %s:\n%s\n", info.location.c_str(), info.message.c_str());
}

}  // namespace

void panic(const std::string& message, std::source_location where) {
  throw Panic(message, where);
}

PanicInfo panic_info(std::exception_ptr error) noexcept {
  static constexpr const char* kUnknownPayload = "unknown panic payload";
  if (!error) return {"unknown", kUnknownPayload};
  try {
    try {
      std::rethrow_exception(error);
    } catch (const Panic& p) {
      const auto& w = p.where();
      return {std::string(w.file_name()) + ":" + std::to_string(w.line()) + ":" +
                  std::to_string(w.column()),
              p.what()};
    } catch (const std::exception& e) {
      return {"unknown", e.what()};
    } catch (const std::string& s) {
      return {"unknown", s};
    } catch (const char* s) {
      return {"unknown", s != nullptr ? s : kUnknownPayload};
    } catch (...) {
      return {"unknown", kUnknownPayload};
    }
  } catch (...) {
    // Building the strings failed (out of memory); give what needs no allocation.
    return {};
  }
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(hook_slot(), std::move(hook));
}

// The hook is copied under the lock and called outside it, so a hook that itself calls
// set_panic_hook does not deadlock. If the copy throws, the hook stays empty and the default hook
// runs.
void report_panic(const PanicInfo& info) noexcept {
  PanicHook hook;
  try {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  } catch (...) {
  }
  try {
    if (hook) {
      hook(info);
    } else {
      default_hook(info);
    }
  } catch (...) {
  }
}

}  // namespace vv
