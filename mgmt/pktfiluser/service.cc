// The service's start, its supervision of the channel and its stop: the
// library set up as the agent, its devices run by threads of their own, and
// everything set up again when one of them fails.
#include <pthread.h>

#include <chrono>
#include <cstdlib>

#include "device_threads.h"
#include "filter_callbacks.h"
#include "pktfiluser/filter_map.h"

namespace {

constexpr uint32_t kApiVersion = 3;
constexpr uint32_t kFirstDevCount = 2;
constexpr int kAttempts = 2;
constexpr auto kSupervisePeriod = std::chrono::seconds(30);
// How long the stop and a reconnect give the device threads to leave.
constexpr auto kLeaveTime = std::chrono::seconds(10);
constexpr Pktfil_Status kNoMemory = PKTFIL_ERROR;

Pktfil_Callbacks g_callbacks;

void FillCallbacks() {
  using namespace pktfiluser;
  g_callbacks = Pktfil_Callbacks{CreateFilter, DestroyFilter, SavedStateLength, SaveState, RestoreState,
                                 ProcessPacket, FilterIoctl,  SlowPathIoctl,    ConfigChanged};
}

// Two devices of the bridge (of three slots), with shared memory.
void AskForBridge() {
  unsetenv("PKTFILLIB_NUM_SHMDEV");
  unsetenv("PKTFILLIB_QEV_SHMDEV");
  unsetenv("PKTFILLIB_NOT_SHMDEV");
  setenv("PKTFILLIB_NUM_SHMDEV", "3", 1);
  setenv("PKTFILLIB_QEV_SHMDEV", "1", 1);
}

// One device, no shared memory.
void FallBack() {
  setenv("PKTFILLIB_NOT_SHMDEV", "1", 1);
  devCount = 1;
  unsetenv("PKTFILLIB_NUM_SHMDEV");
  unsetenv("PKTFILLIB_QEV_SHMDEV");
}

// The library goes only once no device thread is inside it, and the
// contexts of its filters with it: their handles are gone.
void CleanupLibrary() {
  pktfiluser::StopDeviceThreads(kLeaveTime);
  Pktfil_Cleanup();
  pktfiluser::DropContexts();
}

void CleanUp() {
  CleanupLibrary();
  destroy_filtermap(fmap);
  fmap = nullptr;
  std::free(filterList);
  filterList = nullptr;
  filterListCount = 0;
  std::free(devList);
  devList = nullptr;
}

bool Prepare(PktfilUserPacketFn callback, void* object) {
  FillCallbacks();
  fmap = get_filtermap();
  filterListCount = 0;
  obj = object;
  ptrcb = callback;
  filterList = static_cast<PktfilUserFilter**>(std::calloc(PKTFILUSER_LIST_ROOM, sizeof(PktfilUserFilter*)));
  if (filterList == nullptr) {
    error_log("libpktfiluser: Failed to initialize filter list");
    return false;
  }
  devCount = kFirstDevCount;
  devList = static_cast<PktfilUserDev*>(std::calloc(devCount, sizeof(PktfilUserDev)));
  if (devList == nullptr) {
    error_log("libpktfiluser: Failed to initialize devList");
    return false;
  }
  for (uint32_t i = 0; i < devCount; ++i) devList[i].id = i;
  return true;
}

enum class Connected { kYes, kNo, kInitFailed };

// Up to two attempts, the second with one device and no shared memory.
Connected Connect(const char* agentName, Pktfil_Status* initStatus) {
  AskForBridge();
  for (int attempt = 1;; ++attempt) {
    *initStatus = Pktfil_Init(agentName, &g_callbacks, kApiVersion);
    if (*initStatus != PKTFIL_OK) return Connected::kInitFailed;
    if (initDevChannel() == 0) return Connected::kYes;
    FallBack();
    if (attempt == kAttempts) return Connected::kNo;
    CleanupLibrary();
  }
}

}  // namespace

extern "C" {

void* obj = nullptr;
PktfilUserPacketFn ptrcb = nullptr;
PktfilUserDataPathFn dpcb = nullptr;
void* dpob = nullptr;
int32_t running_ = 1;
int32_t selectEventLoopError = 0;
PktfilUserDev* devList = nullptr;
uint32_t devCount = kFirstDevCount;

int start_pelix_service_libpktfiluser(const char* agentName, PktfilUserPacketFn callback, void* object) {
  // A stop before this start is over; one while it connects is kept.
  __atomic_store_n(&running_, 1, __ATOMIC_RELEASE);
  if (!Prepare(callback, object)) {
    CleanUp();
    return int(kNoMemory);
  }
  for (;;) {
    Pktfil_Status initStatus = PKTFIL_OK;
    switch (Connect(agentName, &initStatus)) {
      case Connected::kInitFailed: CleanUp(); return int(initStatus);
      case Connected::kNo: CleanUp(); return 0;
      case Connected::kYes: break;
    }
    const pktfiluser::Supervised why = pktfiluser::Supervise(kSupervisePeriod);
    if (why == pktfiluser::Supervised::kStopped) break;
    CleanupLibrary();
    devCount = 1;
    error_log("libpktfiluser: Connection to pktfil lost, reconnecting");
  }
  pktfiluser::StopDeviceThreads(kLeaveTime);
  info_log("libpktfiluser: Exiting pktfil connect thread");
  CleanUp();
  return 0;
}

void stop_pelix_service(void) {
  __atomic_store_n(&running_, 0, __ATOMIC_RELEASE);
  pktfiluser::WakeSupervisor();
}

void dp_update_thread_connect(PktfilUserDataPathFn callback, void* object) {
  dpcb = callback;
  dpob = object;
}

}  // extern "C"
