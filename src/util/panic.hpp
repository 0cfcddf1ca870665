// Unrecoverable failures ("panics") and the process-wide hook that records them.
//
// A panic is an exception that nobody handles: one that escapes a runtime task, the main
// thread or a plain thread. Code that meets a state it cannot go on from throws `Panic`
// through `panic()`, which carries the source location of the call. The hook (installed
// once by the run entry, normally the crash-report writer) is called for every panic on the
// panicking thread; without a hook the panic is written to standard error. All functions
// are thread-safe and never throw.
#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace vv {

// An exception thrown on purpose for an unrecoverable state; remembers where.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message,
                 std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// Throws `Panic` with the message and the caller's location.
[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

struct PanicInfo {
  std::string location;  // "file:line:column", or "unknown"
  std::string message;   // the payload text, or "unknown panic payload"
};

// Describes an exception: `Panic` gives its location; std::exception, std::string and
// C strings give their text; anything else gives "unknown panic payload".
PanicInfo panic_info(std::exception_ptr error) noexcept;

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook (empty restores the standard-error default); returns the
// previous one.
PanicHook set_panic_hook(PanicHook hook);

// Runs the hook for one panic. A hook that throws is ignored.
void report_panic(const PanicInfo& info) noexcept;

}  // namespace vv
