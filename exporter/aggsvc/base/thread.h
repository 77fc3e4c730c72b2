// The exporter's small thread library: a Runnable is what a Thread runs; a
// Thread wraps one system thread with a mutex and a condition variable that
// its Run and its producers share.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>

namespace ozn::exporter {

class Runnable {
 public:
  virtual void Run() = 0;
  // Called by the thread routine when Run leaves by an exception or by
  // cancellation.
  virtual void OnThreadExit() {}
  virtual ~Runnable() = default;
};

// Entry routine of every Thread; `arg` is the Runnable to run.
extern "C" void* ThreadStartupFunc(void* arg);

class Thread : public Runnable {
 public:
  // A thread that is not joinable is created detached. `runnable` (owned)
  // may be null: the thread then runs its own Run. The stack size applies
  // only above 16 KiB.
  Thread(bool joinable, std::unique_ptr<Runnable> runnable, size_t stack_size);
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Run() override {}
  // Releases the mutex when the exiting thread holds it, so that a thread
  // cancelled or unwound inside its lock does not leave it locked.
  void OnThreadExit() override;

  // Low 32 bits of the system handle; all bits set before Start.
  virtual uint32_t GetThreadId() const;
  virtual void Join();
  // With the mutex held: 0 waits without a time-out and returns true;
  // otherwise false on time-out, true when signalled.
  virtual bool Wait(unsigned seconds);
  virtual void Signal();
  virtual void Start();
  virtual void Cancel();

  void Lock();
  void Unlock();

 protected:
  bool started() const { return started_; }

 private:
  static constexpr size_t kMinStackSize = 16384;

  std::unique_ptr<Runnable> runnable_;
  pthread_t handle_{};
  bool started_ = false;
  pthread_attr_t attr_;
  pthread_cond_t cond_;
  pthread_mutex_t mutex_;
  // Thread that holds mutex_, so that OnThreadExit releases only its own.
  std::atomic<pthread_t> holder_{};
  std::atomic<bool> held_{false};

  void MarkHeld();
  static void RetakeAfterCancel(void* self);
};

}  // namespace ozn::exporter
