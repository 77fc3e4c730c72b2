/*
 * Counts the holders of a connection to drive its idle close, and settles which receive window a
 * new stream gets.
 */
#include "rpc/core/core_interfaces.h"

#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

void Connection::Retain() {
  // Declared before the lock, so it is destroyed after the mutex is released: the timer's teardown
  // never runs under it.
  boost::shared_ptr<Timer> cancelled;
  std::lock_guard<std::mutex> lock(mutex);
  if (retain_count++ == 0) cancelled.swap(scheduled_close);
}

void Connection::Unretain() {
  std::lock_guard<std::mutex> lock(mutex);
  // An Unretain at zero is ignored; the unsigned count cannot wrap.
  if (retain_count > 0 && --retain_count == 0) scheduled_close = ScheduleClose();
}

namespace flowcontrol {

bool IsConnectionAcceptStreamWithWindow(const Connection& connection, uint64_t window) {
  if (!connection.IsLocalFlowControlEnabled() || window != 0) return true;
  OZN_RPC_LOG(OZN_ERROR)
      .tag("errorCode:RPC56")
      .put("StreamFlowControl configuration coherence check failed (stream receive window %lu), "
           "stream won't be created",
           static_cast<unsigned long>(window));
  return false;
}

uint64_t StreamWindowOn(const Connection& connection, uint64_t requested) {
  if (requested != 0 || !connection.IsLocalFlowControlEnabled()) return requested;
  return connection.LocalWindow();
}

}  // namespace flowcontrol
}  // namespace ozn::rpc
