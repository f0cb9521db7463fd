#pragma once
// Running a command's long file work on the runtime's blocking pool and waiting for its one result.
//
// The calling task (a command worker) only waits. A job that ends without a result, because it threw or was
// dropped unrun, is answered with INTERNAL and the runtime's text for that failure.
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "core/app_error.hpp"
#include "runtime/runtime.hpp"

namespace tw {

template <class Job>
auto run_blocking_job(Runtime& runtime, Job job) -> std::invoke_result_t<Job&> {
  using R = std::invoke_result_t<Job&>;
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> future = promise->get_future();
  runtime.blocking().spawn([promise, job = std::move(job)]() mutable {
    try {
      promise->set_value(job());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return future.get();
  } catch (const std::exception& e) {
    return R(std::unexpect, AppError::internal(e.what()));
  } catch (...) {
    return R(std::unexpect, AppError::internal("the blocking job ended without a result"));
  }
}

}  // namespace tw
