#include "lumofw/locks.h"

#include <cstdlib>
#include <cstring>

namespace Locks {

LockException::LockException(int error) : error_(error), text_(std::string("LockException: ") + strerror(error)) {}

Mutex::Mutex() {
  int e = pthread_mutex_init(&mutex_, nullptr);
  if (e != 0) throw LockException(e);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::Lock() {
  int e = pthread_mutex_lock(&mutex_);
  if (e != 0) throw LockException(e);
}

void Mutex::Unlock() {
  int e = pthread_mutex_unlock(&mutex_);
  if (e != 0) throw LockException(e);
}

ScopedLock::~ScopedLock() {
  try {
    m_.Unlock();
  } catch (...) {
    std::abort();
  }
}

}  // namespace Locks
