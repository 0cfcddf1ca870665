/*
 * Routes log events to one process-wide sink held in an atomic shared pointer, so set_sink can
 * swap it while other threads log. enabled and emit each load their own reference, which keeps
 * that sink alive through the call even if it is replaced meanwhile.
 */
#include "util/log.hpp"

#include <atomic>

namespace vv::log {
namespace {

std::atomic<std::shared_ptr<Sink>>& current() {
  static std::atomic<std::shared_ptr<Sink>> sink;
  return sink;
}

}  // namespace

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  return current().exchange(std::move(sink));
}

bool enabled(Level level, std::string_view target) {
  auto sink = current().load();
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          std::source_location location) {
  auto sink = current().load();
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Event{level, target, std::move(message), std::move(fields), location});
}

}  // namespace vv::log
