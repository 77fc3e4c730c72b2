// One detached thread per packet-filter device: a select loop over the
// device's descriptors that hands each event to the library, until the
// service stops or the channel fails.
#include "device_threads.h"

#include <sys/select.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace pktfiluser {
namespace {

constexpr long kSelectTimeoutUs = 10000;
constexpr uint32_t kDevRequestWord = 1;

std::mutex g_mu;
std::condition_variable g_changed;  // threads leaving, errors, the stop
int g_threadsIn = 0;
bool g_leave = false;  // the supervisor is taking the library down
bool g_wake = false;

bool Running() { return __atomic_load_n(&running_, __ATOMIC_ACQUIRE) != 0; }

bool Leaving() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_leave;
}

// The reason the loop ended with an error, or null when the service stops.
const char* Loop(PktfilDevice* device) {
  fd_set readSet, writeSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  for (;;) {
    int maxFd = Pktfil_AddReadyReadFdset(&readSet, -1, device);
    if (maxFd == -1) return "libpktfiluser: failed to set readSet, devHdl, exit!\n";
    maxFd = Pktfil_AddReadyWriteFdset(&writeSet, maxFd, device);
    if (maxFd == -1) return "libpktfiluser: failed to set writeSet, exit!\n";
    uint32_t id = 0;
    Pktfil_GetDevId(device, &id);
    if (!Running() || Leaving()) {
      error_log("libpktfiluser: selectEvent loop exiting for device %u", id);
      return nullptr;
    }
    timeval timeout{0, kSelectTimeoutUs};
    const int n = select(maxFd + 1, &readSet, &writeSet, nullptr, &timeout);
    const int err = errno;
    if (dpcb != nullptr) dpcb(dpob, id);
    if (n > 0) {
      if (Pktfil_ProcessSelectEvent(&readSet, &writeSet, maxFd, n, device) == PKTFIL_DISCONNECTED)
        return "libpktfiluser: Pktfillib reported that it disconnected\n";
    } else if (n == 0 || err == EINTR) {
      Pktfil_ProcessSelectEvent(nullptr, nullptr, maxFd, n, device);
    } else if (err == EBADF) {
      return "libpktfiluser: select() call failed, exit!\n";
    } else {
      std::fprintf(stderr, "select() returned with error\n");
    }
  }
}

void* DeviceThread(void* arg) {
  __atomic_store_n(&selectEventLoopError, 0, __ATOMIC_RELEASE);
  if (const char* why = Loop(static_cast<PktfilDevice*>(arg))) {
    error_log("%s", why);
    __atomic_store_n(&selectEventLoopError, 1, __ATOMIC_RELEASE);
  }
  std::lock_guard<std::mutex> g(g_mu);
  --g_threadsIn;
  g_changed.notify_all();
  return nullptr;
}

bool StartThread(PktfilUserDev* entry) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  {
    std::lock_guard<std::mutex> g(g_mu);
    ++g_threadsIn;
  }
  const bool started = pthread_create(&entry->thread, &attr, DeviceThread, entry->device) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::lock_guard<std::mutex> g(g_mu);
    --g_threadsIn;
  }
  return started;
}

}  // namespace

Supervised Supervise(std::chrono::seconds period) {
  std::unique_lock<std::mutex> lock(g_mu);
  for (;;) {
    if (!Running()) return Supervised::kStopped;
    if (__atomic_load_n(&selectEventLoopError, __ATOMIC_ACQUIRE) != 0) return Supervised::kLost;
    g_changed.wait_for(lock, period, [] { return g_wake; });
    g_wake = false;
  }
}

void WakeSupervisor() {
  std::lock_guard<std::mutex> g(g_mu);
  g_wake = true;
  g_changed.notify_all();
}

void StopDeviceThreads(std::chrono::seconds limit) {
  std::unique_lock<std::mutex> lock(g_mu);
  g_leave = true;
  g_changed.wait_for(lock, limit, [] { return g_threadsIn == 0; });
  g_leave = false;
}

}  // namespace pktfiluser

extern "C" int initDevChannel(void) {
  __atomic_store_n(&selectEventLoopError, 0, __ATOMIC_RELEASE);
  for (uint32_t i = 0; i < devCount; ++i) {
    const Pktfil_DevRequest asked{pktfiluser::kDevRequestWord, devList[i].id};
    const Pktfil_Status st = Pktfil_InitDev(&asked, &devList[i].device);
    if (st != PKTFIL_OK) {
      error_log("libpktfiluser: Failed to initialize device, device ID %u status %d\n", devList[i].id, int(st));
      return -1;
    }
  }
  for (uint32_t i = 0; i < devCount; ++i) {
    if (!pktfiluser::StartThread(&devList[i])) {
      error_log("libpktfiluser: Failed to create a Service Channel thread: \n");
      return -1;
    }
  }
  info_log("libpktfiluser: Negotiated capabilities: 0x%x\n", Pktfil_GetDevCapabilities());
  return 0;
}
