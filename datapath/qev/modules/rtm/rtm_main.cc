// Live-upgrade module: start-up and unload, heaps, log form, the "rtm"
// character device and the port block command.
#include <cstdio>
#include <cstring>

#include "hxk/chardev.h"
#include "rtm_int.h"
#include "ozn_heap.h"

HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-15945993", "release", "Proprietary", "",
                HXK_API_NAMESPACE "," HXK_KERNEL_NAMESPACE);
HXK_PARAM(rtmLogLevel, int, 3, "RTM Log Level");
HXK_PARAM(RTM_HEAP_MIN_SIZE, uint, 1000000, "RTM min heap size (1MB default)");
HXK_PARAM(RTM_HEAP_MAX_SIZE, uint, 3000000000u, "RTM max heap size (3GB default)");
HXK_PARAM(RTM_HEAP_0_MAX_SIZE, uint, 100000000, "RTM heap0 max size (100MB default)");
HXK_PARAM(fromBuild, uint, 0xffffffffu, "Build ID of the from ozn-datapath bindle used for live upgrade");

namespace ozn::rtm {

hxk_ModuleID gModuleID;
hxk_HeapID gHeap[3];
hxk_LogHandle gLog;
static hxk_LogHandle gLogThrottled;
hxk_TimerQueue gTimerQueue;
static hxk_LockDomainID gLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
hxk_Spinlock gClientLock;
static hxk_CharDev gDev;
uint32_t gToBuild;
char gPortsets[kMaxPortsets][kPortsetNameLen];
uint32_t gNumPortsets;
uint32_t gStartOutageTime;
uint32_t gMaxAllowedOutageTime;

void Log(int level, bool failure, HXK_ReturnStatus status, const char* func, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (gLog == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s", msg);
    return;
  }
  char code[32] = "";
  int current = hxk_LogGetCurrentLogLevel(gLog);
  if (failure) {
    unsigned low = status == HXK_GENERIC_LINUX_ERROR ? 65535u : (status & 0xffffu);
    if (low != 0) {
      std::snprintf(code, sizeof code, " errorCode=\"QEV%u\"", low);
      level = current < 1 ? current : 1;  // written whatever the level
    } else {
      if (current <= 0) return;
      level = 1;
    }
  }
  hxk_LogLevel(gLog, level, "%s:%d:[ozn@32473 comp=\"ozn-qev\" subcomp=\"rtm\"%s]%s", func, line, code, msg);
}

void* AllocFromHeap(hxk_HeapID heap, uint64_t size) {
  return ozn_HeapZallocWithRA(heap, size, __builtin_return_address(0));
}

void Free(hxk_HeapID heap, void* p) { ozn_HeapFree(heap, p); }

uint32_t NowSeconds() {
  return static_cast<uint32_t>(hxk_TimerMonotonicCounter() / hxk_GetMonotonicCounterFrequency());
}

HXK_ReturnStatus ScheduleTimer(hxk_TimerCallback cb, void* data, int64_t us, bool periodic, hxk_Timer* out) {
  RTM_LOG(3, "Scheduling RTM timer ...");
  HXK_ReturnStatus st = hxk_TimerSchedule(gTimerQueue, cb, data, us, HXK_TIMER_TOLERANCE_DEFAULT, periodic,
                                          HXK_INVALID_LOCK_DOMAIN_ID, HXK_LOCK_RANK_NONE, out);
  if (st != HXK_OK) RTM_ERR(st, "Scheduling RTM Timer FAIL : %s");
  return st;
}

namespace {

// Portset list request: N (4), flavour (1), outage (4, unaligned), names.
constexpr uint64_t kListHeader = 9;

struct IoctlArg {
  uint32_t inLen;
  uint32_t pad;
  uint64_t inAddr;
  uint64_t pad2;
};
static_assert(sizeof(IoctlArg) == 24);

// Reads the whole portset list request into a heap-0 buffer.  N is refused
// above what the module's list holds, before any size is computed from it.
HXK_ReturnStatus CopyPortsetList(uint64_t addr, uint64_t lenAvailable, bool lenFromN, uint8_t** out,
                                 uint32_t* nOut) {
  uint32_t n = 0;
  HXK_ReturnStatus st = hxk_CopyFromUser(&n, addr, sizeof n);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to copy ioctl data : %s");
    return st;
  }
  if (n > kMaxPortsets) {
    RTM_ERR(HXK_BAD_PARAM, "Portset count %u exceeds the %u supported : %s", n, kMaxPortsets);
    return HXK_BAD_PARAM;
  }
  uint64_t need = kListHeader + uint64_t{kPortsetNameLen} * n;
  if (!lenFromN && lenAvailable < need) {
    RTM_ERR(HXK_BAD_PARAM, "Request of %lu bytes is shorter than its %u portsets : %s",
            static_cast<unsigned long>(lenAvailable), n);
    return HXK_BAD_PARAM;
  }
  auto* buf = static_cast<uint8_t*>(AllocFromHeap(gHeap[0], need));
  if (buf == nullptr) {
    RTM_ERR(HXK_NO_MEMORY, "Could not allocate RTM memory for query : %s");
    return HXK_NO_MEMORY;
  }
  st = hxk_CopyFromUser(buf, addr, static_cast<uint32_t>(need));
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to copy ioctl data : %s");
    Free(gHeap[0], buf);
    return st;
  }
  *out = buf;
  *nOut = n;
  return HXK_OK;
}

void StoreList(const uint8_t* req, uint32_t n) {
  gNumPortsets = n;
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(gPortsets[i], req + kListHeader + uint64_t{kPortsetNameLen} * i, kPortsetNameLen);
    gPortsets[i][kPortsetNameLen - 1] = '\0';
  }
}

HXK_ReturnStatus ListCommand(uint32_t cmd, const IoctlArg& arg) {
  if ((cmd == 2 || cmd == 3) && fromBuild == kFromBuildUnset) {
    RTM_ERR(HXK_BAD_PARAM, "RTM not loaded with fromBuild MOD PARAM : %s");
    return HXK_BAD_PARAM;
  }
  uint8_t* req = nullptr;
  uint32_t n = 0;
  HXK_ReturnStatus st = CopyPortsetList(arg.inAddr, arg.inLen, true, &req, &n);
  if (st != HXK_OK) return st;
  StoreList(req, n);
  auto flavour = static_cast<int8_t>(req[4]);
  Free(gHeap[0], req);
  switch (cmd) {
    case 0:
    case 1:
    case 2:
    case 3:
      st = Reg(flavour, cmd + 1);
      if (st != HXK_OK) RTM_ERR(st, "Registration FAIL : %s");
      break;
    case 4:
      st = Save(flavour);
      if (st != HXK_OK) RTM_ERR(st, "RTM PreUnload FAIL : %s");
      break;
    default:
      st = Restore(flavour);
      if (st != HXK_OK) RTM_ERR(st, "RTM Restore FAIL : %s");
      break;
  }
  return st;
}

HXK_ReturnStatus BlockCommand(const IoctlArg& arg) {
  gStartOutageTime = NowSeconds();
  uint8_t* req = nullptr;
  uint32_t n = 0;
  HXK_ReturnStatus st = CopyPortsetList(arg.inAddr, arg.inLen, false, &req, &n);
  if (st != HXK_OK) return st;
  uint32_t outage;
  std::memcpy(&outage, req + 5, sizeof outage);
  gMaxAllowedOutageTime = outage;
  char names[kMaxPortsets][kPortsetNameLen];
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(names[i], req + kListHeader + uint64_t{kPortsetNameLen} * i, kPortsetNameLen);
    names[i][kPortsetNameLen - 1] = '\0';
  }
  Free(gHeap[0], req);
  return BlockPortsets(names, n);
}

// Portset upgrade request: count (4), portset name (128), items; only the
// name is read.
HXK_ReturnStatus PsUpgradeCommand(const IoctlArg& arg) {
  char name[kPortsetNameLen] = {};
  if (arg.inLen < 4 + kPortsetNameLen) {
    RTM_ERR(HXK_BAD_PARAM, "Portset upgrade request of %u bytes is too short : %s", arg.inLen);
    return HXK_BAD_PARAM;
  }
  HXK_ReturnStatus st = hxk_CopyFromUser(name, arg.inAddr + 4, kPortsetNameLen);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to copy ioctl data : %s");
    ClientClear(1);
    return st;
  }
  name[kPortsetNameLen - 1] = '\0';
  return PortsetUpgrade(name);
}

// Port upgrade request (9 bytes, packed): unread word, port id, container flag.
void PortUpgradeCommand(const IoctlArg& arg) {
  uint8_t req[9];
  HXK_ReturnStatus st = hxk_CopyFromUser(req, arg.inAddr, sizeof req);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to copy ioctl data : %s");
    return;
  }
  uint32_t port;
  std::memcpy(&port, req + 4, sizeof port);
  UpgradePort(port, req[8]);
}

HXK_ReturnStatus DevOpen(hxk_CharDevFile*) { return HXK_OK; }
HXK_ReturnStatus DevClose(hxk_CharDevFile*) { return HXK_OK; }
HXK_ReturnStatus DevCleanup(uint64_t) { return HXK_OK; }

HXK_ReturnStatus DevIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t userArg, int32_t* result) {
  *result = 0;
  IoctlArg arg{};
  HXK_ReturnStatus st = hxk_CopyFromUser(&arg, userArg, sizeof arg);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to copy out ioctl data from user.  : %s");
    return st;
  }
  switch (cmd) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      return ListCommand(cmd, arg);
    case 6:
      return BlockCommand(arg);
    case 11:
      StateCollectionComplete();
      return HXK_OK;
    case 7:
      return PreDualLoad();
    case 8:
      return GlobalConfigSaveRestore();
    case 9:
      return PsUpgradeCommand(arg);
    case 10:
      PortUpgradeCommand(arg);
      return HXK_OK;
    case 12:
      return StateRestoreComplete();
    default:
      RTM_ERR(HXK_BAD_PARAM, "RTM - Unknown IOCTL cmd : %s");
      return HXK_BAD_PARAM;
  }
}

const hxk_CharDevOps kDevOps = {DevOpen, DevClose, DevIoctl, nullptr};

HXK_ReturnStatus MakeHeap(int i, const char* name, uint64_t initial, uint64_t max) {
  hxk_HeapCreateProps p{};
  hxk_NameInitialize(&p.name, name);
  p.moduleID = gModuleID;
  p.initial = initial;
  p.max = max;
  HXK_ReturnStatus st = hxk_HeapCreate(&p, &gHeap[i]);
  if (st != HXK_OK) hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "RTM - failed to create heap %s: %s", name, hxk_StatusToString(st));
  return st;
}

void DestroyHeaps() {
  for (auto& h : gHeap) {
    if (h) hxk_HeapDestroy(h);
    h = nullptr;
  }
}

void Unwind() {
  if (gClientLock) hxk_SpinlockDestroy(gClientLock);
  gClientLock = nullptr;
  if (gLockDomain != HXK_INVALID_LOCK_DOMAIN_ID) hxk_LockDomainDestroy(gLockDomain);
  gLockDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  if (gDev) hxk_CharDevUnregister(gDev);
  gDev = nullptr;
  if (gTimerQueue) hxk_TimerQueueDestroy(gTimerQueue);
  gTimerQueue = nullptr;
  if (gLogThrottled) hxk_LogUnregister(gLogThrottled);
  gLogThrottled = nullptr;
  if (gLog) hxk_LogUnregister(gLog);
  gLog = nullptr;
  DestroyHeaps();
}

}  // namespace
}  // namespace ozn::rtm

using namespace ozn::rtm;

HXK_EXPORT int init_module(void) {
  gToBuild = kBuildNumber;
  gModuleID = hxk_ModuleCurrentID();
  if (MakeHeap(0, "rtm_heap_0", RTM_HEAP_MIN_SIZE, RTM_HEAP_0_MAX_SIZE) != HXK_OK ||
      MakeHeap(1, "rtm_heap_1", 4096, RTM_HEAP_MAX_SIZE) != HXK_OK ||
      MakeHeap(2, "rtm_heap_2", 4096, RTM_HEAP_MAX_SIZE) != HXK_OK) {
    DestroyHeaps();
    return -1;
  }
  hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "RTM Log level set to %d", rtmLogLevel);
  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, "rtm_heap_0");
  lp.moduleID = gModuleID;
  lp.heapID = gHeap[0];
  lp.defaultLevel = rtmLogLevel;
  HXK_ReturnStatus st = hxk_LogRegister(&lp, &gLog);
  if (st == HXK_OK) {
    static const hxk_LogThrottleProps throttle{HXK_LOG_THROTTLE_DEFAULT, nullptr, nullptr};
    hxk_NameInitialize(&lp.name, "rtm_heap_0_throt");
    lp.throttle = &throttle;
    st = hxk_LogRegister(&lp, &gLogThrottled);
  }
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "RTM - failed to register log handle : %s", hxk_StatusToString(st));
    Unwind();
    return -1;
  }
  hxk_TimerQueueCreateProps tq{};
  hxk_NameInitialize(&tq.name, "rtm_heap_0");
  tq.moduleID = gModuleID;
  tq.heapID = gHeap[0];
  st = hxk_TimerQueueCreate(&tq, &gTimerQueue);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to create timer queue : %s");
    Unwind();
    return -1;
  }
  st = hxk_CharDevRegister(gModuleID, "rtm", &kDevOps, DevCleanup, 0, &gDev);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to register character device[%s] : %s", "rtm");
    RTM_ERR(st, "RTM - failed to register char device  : %s");
    Unwind();
    return -1;
  }
  hxk_Name dn;
  hxk_NameInitialize(&dn, "oznt-rtm");
  st = hxk_LockDomainCreate(gModuleID, gHeap[0], &dn, &gLockDomain);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to create lock domain oznt-rtm : %s");
    Unwind();
    return -1;
  }
  st = ozn_HeapLockCreate({gModuleID, gHeap[0], gLockDomain}, "oznt-rtm", HXK_SPINLOCK_RW, 0x7fff, &gClientLock);
  if (st != HXK_OK) {
    RTM_ERR(st, "Failed to create rtm client lock : %s");
    Unwind();
    return -1;
  }
  return 0;
}

HXK_EXPORT void cleanup_module(void) {
  int dual = fromBuild != kFromBuildUnset ? 1 : 0;
  Unsubscribe();
  ClientClear(dual);
  UnregAll();  // no client may keep a handle into this module
  FreeTables();
  Unwind();
}
