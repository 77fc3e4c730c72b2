// A plain mutex whose failures are exceptions, and its scope guard.
#pragma once

#include <pthread.h>

#include <exception>
#include <string>

namespace Locks {

class LockException : public std::exception {
 public:
  explicit LockException(int error);
  const char* what() const noexcept override { return text_.c_str(); }
  int error() const { return error_; }

 private:
  int error_;
  std::string text_;
};

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock();
  void Unlock();

 private:
  pthread_mutex_t mutex_;
};

// Holds the mutex for its lifetime; an unlock that fails ends the process.
class ScopedLock {
 public:
  explicit ScopedLock(Mutex& m) : m_(m) { m_.Lock(); }
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace Locks
