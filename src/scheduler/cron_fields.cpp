/*
 * Counts cron fields by white-space splitting and converts the stored five-field form into the
 * six-field form the scheduler takes.
 */
#include "scheduler/cron_fields.hpp"

#include "util/utf8.hpp"

namespace vv::scheduler {

std::size_t cron_field_count(std::string_view expression) {
  return utf8::split_white_space(expression).size();
}

std::expected<void, std::string> require_five_fields(std::string_view expression) {
  if (cron_field_count(expression) == 5) return {};
  return std::unexpected("Invalid cron expression '" + std::string(expression) +
                         "': must have 5 parts (minute hour day month weekday)");
}

std::string scheduler_expression(std::string_view stored) {
  if (cron_field_count(stored) == 5) return "0 " + std::string(stored);
  return std::string(stored);
}

}  // namespace vv::scheduler
