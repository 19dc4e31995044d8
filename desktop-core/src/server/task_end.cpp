/*
 * Sorts a task's exception into none, cancellation or failure, and reports only failures.
 */
#include "server/task_end.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "server/app_state.hpp"

namespace kv::server {

void report_task_end(const std::exception_ptr& e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // This handler stands before the one for std::exception, its base, which would otherwise catch
    // cancellations and report them.
    if (err.code() == boost::asio::error::operation_aborted) return;
    report_operation_failure(Error("后台任务异常结束", Error(err.what())));
  } catch (const std::exception& err) {
    report_operation_failure(Error("后台任务异常结束", Error(err.what())));
  } catch (...) {
    report_operation_failure(Error("后台任务异常结束"));
  }
}

}  // namespace kv::server
