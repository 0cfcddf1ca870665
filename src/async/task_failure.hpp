// What a started task does with an exception that escaped it, shared by the ways of starting
// one (task.cpp, abortable.cpp): the panic hook, then the starter's callback. Never throws.
#pragma once

#include <exception>

#include "async/task.hpp"

namespace vv::async::detail {

void report_task_failure(std::exception_ptr error, const ErrorCallback& on_error) noexcept;

}  // namespace vv::async::detail
