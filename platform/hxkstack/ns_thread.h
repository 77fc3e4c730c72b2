// Runs work inside a netstack's namespace: a namespace change is per
// thread, so the work gets a short-lived thread of its own.
#pragma once

#include <sched.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace hxk::stack {

// fn's result, or the errno of entering the namespace; the calling
// thread's own namespace for -1.
inline int InNamespace(int nsfd, const std::function<int()>& fn) {
  if (nsfd < 0) return fn();
  int result = 0;
  std::thread t([&] { result = ::setns(nsfd, CLONE_NEWNET) != 0 ? errno : fn(); });
  t.join();
  return result;
}

}  // namespace hxk::stack
