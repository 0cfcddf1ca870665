// The logging facade every module reports through.
//
// An event has a level, a target naming the module (the crate prefix
// "ondrelle_tormalind_lib::" + module path), a message and named fields. The facade only
// routes events to the installed sink; the outputs, the filter and the files live in
// app/logging. Before a sink is installed events are dropped. Callable from any thread.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace vv::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

struct Field {
  std::string name;
  std::string value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string message;
  std::vector<Field> fields;
  std::source_location location;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Replaces the process-wide sink (null removes it). Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// Whether an event at this level and target would be recorded.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {},
          std::source_location location = std::source_location::current());

inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location loc = std::source_location::current()) {
  emit(Level::kDebug, target, std::move(message), std::move(fields), loc);
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {},
                 std::source_location loc = std::source_location::current()) {
  emit(Level::kInfo, target, std::move(message), std::move(fields), loc);
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {},
                 std::source_location loc = std::source_location::current()) {
  emit(Level::kWarn, target, std::move(message), std::move(fields), loc);
}
inline void error(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location loc = std::source_location::current()) {
  emit(Level::kError, target, std::move(message), std::move(fields), loc);
}

}  // namespace vv::log
