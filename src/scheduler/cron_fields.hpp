// The five-field cron expressions of scheduled tasks, as the user writes them (minute hour day
// month weekday), and the six-field form (seconds first) the cron scheduler takes.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vv::scheduler {

// The number of maximal runs of characters that are not Unicode white space.
std::size_t cron_field_count(std::string_view expression);

// Succeeds for exactly five fields; otherwise the text "Invalid cron expression '<expr>': must
// have 5 parts (minute hour day month weekday)".
[[nodiscard]] std::expected<void, std::string> require_five_fields(std::string_view expression);

// What a stored expression is handed to the scheduler as: "0 " in front of a five-field text
// (its own spacing kept), any other text unchanged.
std::string scheduler_expression(std::string_view stored);

}  // namespace vv::scheduler
