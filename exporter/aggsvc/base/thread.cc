/*
 * Wraps a POSIX thread with its mutex and condition variable. Start hands ThreadStartupFunc either
 * the owned Runnable or the Thread itself, and the routine calls its Run. Alongside the mutex,
 * holder_ and held_ record which thread has it, so that OnThreadExit can tell whether the lock
 * belongs to the leaving thread before it releases it.
 */
#include "exporter/aggsvc/base/thread.h"

#include <cxxabi.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "exporter/aggsvc/base/exception.h"

namespace ozn::exporter {

namespace {

void Check(int rc, const char* what) {
  if (rc != 0) throw Exception(what, rc);
}

}  // namespace

extern "C" void* ThreadStartupFunc(void* arg) {
  auto* runnable = static_cast<Runnable*>(arg);
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGABRT);
  // The block applies to this thread, so a SIGINT or SIGTERM sent to the process goes to a thread
  // that leaves it open.
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  try {
    runnable->Run();
  } catch (abi::__forced_unwind&) {
    runnable->OnThreadExit();
    throw;
  } catch (...) {
    runnable->OnThreadExit();
    throw;
  }
  return nullptr;
}

Thread::Thread(bool joinable, std::unique_ptr<Runnable> runnable, size_t stack_size)
    : runnable_(std::move(runnable)) {
  pthread_attr_init(&attr_);
  pthread_attr_setdetachstate(&attr_, joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
  if (stack_size > kMinStackSize) pthread_attr_setstacksize(&attr_, stack_size);
  pthread_cond_init(&cond_, nullptr);
  pthread_mutex_init(&mutex_, nullptr);
}

Thread::~Thread() {
  pthread_mutex_destroy(&mutex_);
  pthread_cond_destroy(&cond_);
  pthread_attr_destroy(&attr_);
}

void Thread::OnThreadExit() {
  if (held_ && pthread_equal(holder_, pthread_self())) Unlock();
}

uint32_t Thread::GetThreadId() const {
  if (!started_) return UINT32_MAX;
  // A handle of 0x7f0012345678 gives 0x12345678.
  return static_cast<uint32_t>(static_cast<uint64_t>(handle_));
}

void Thread::Start() {
  if (started_) throw Exception("thread has been started", 0);
  Runnable* target = runnable_ ? runnable_.get() : this;
  Check(pthread_create(&handle_, &attr_, ThreadStartupFunc, target), "pthread_create");
  // Set after Check, so a failed create leaves the thread startable.
  started_ = true;
}

void Thread::Join() {
  if (!started_) throw Exception("Thread not started yet", 0);
  Check(pthread_join(handle_, nullptr), "pthread_join");
}

void Thread::Cancel() {
  if (!started_) throw Exception("Thread not started yet", 0);
  Check(pthread_cancel(handle_), "pthread_cancel");
}

// True can also follow a spurious wakeup, so callers test their condition again in a loop.
bool Thread::Wait(unsigned seconds) {
  int rc = 0;
  // A cancelled wait retakes the mutex: mark it ours again so that
  // OnThreadExit releases it.
  pthread_cleanup_push(RetakeAfterCancel, this);
  if (seconds == 0) {
    rc = pthread_cond_wait(&cond_, &mutex_);
  } else {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    // The wait takes an absolute time on the condition variable's default clock: 5 seconds from
    // 100.2 is 105.2.
    deadline.tv_sec += seconds;
    rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
  }
  pthread_cleanup_pop(0);
  // Other threads may have taken and released the mutex during the wait, overwriting both fields.
  MarkHeld();
  if (rc == ETIMEDOUT) return false;
  Check(rc, "pthread_cond_wait");
  return true;
}

void Thread::RetakeAfterCancel(void* self) { static_cast<Thread*>(self)->MarkHeld(); }

void Thread::MarkHeld() {
  holder_ = pthread_self();
  held_ = true;
}

void Thread::Signal() { Check(pthread_cond_signal(&cond_), "pthread_cond_signal"); }

void Thread::Lock() {
  pthread_mutex_lock(&mutex_);
  MarkHeld();
}

void Thread::Unlock() {
  // Cleared while the mutex is still held; done afterwards, it could wipe the mark of the next
  // holder.
  held_ = false;
  pthread_mutex_unlock(&mutex_);
}

}  // namespace ozn::exporter
