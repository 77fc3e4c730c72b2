// BFD module: start-up and unload, the "ozn_bfd.<build>" device and the
// live-upgrade registration.
#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "bfd_int.h"
#include "hxk/chardev.h"
#include "ozn_core.h"
#include "ozn_heap.h"
#include "rtm_client.h"

// Brings the module up and takes it down, and answers control calls on its device. init_module
// makes the heap and the log first, then the table, the locks, the receive world, the timer and
// the device; Unwind undoes whatever part of that exists, both after a failed start and at unload.
// A control call enters through DevIoctl, which copies the arguments in, and goes on to Ioctl,
// which runs the command and copies the answer out. OnRtmEvent registers a callback through which
// the device can be given up early.
HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-15945993", "release", "Proprietary", "com.talvor.bfd#1.0.6.7.15945993",
                HXK_API_NAMESPACE ",com.talvor.ozn.core#1.0.6.7.15945993");
HXK_PARAM(netstackName, charp, "vxlan", "Name of the TCP/IP Netstack Instance used by module");

namespace ozn::bfd {

hxk_ModuleID gModuleID;
hxk_HeapID gHeap;
hxk_LogHandle gLog;

namespace {

constexpr uint32_t kTimerQueue = 7;
hxk_LockDomainID gDomain = HXK_INVALID_LOCK_DOMAIN_ID;
hxk_WorldID gRecvWorld;
hxk_Timer gTick;
// The queue is known by its number and not by a handle, so a flag tells Unwind whether there is
// one to destroy.
bool gTimerQueueMade;
hxk_CharDev gDev;
hxk_NetEventHandle gRtmSub;
void* gRtmHandle;

// Shared with user space, hence the fixed layout: packed it is 4 + 8 + 4 + 8 = 24 bytes, while
// natural alignment would pad it to 32.
struct __attribute__((packed)) IoctlRecord {
  uint32_t inLen;
  uint64_t inPtr;
  uint32_t outLen;
  uint64_t outPtr;
};
static_assert(sizeof(IoctlRecord) == 24);

HXK_ReturnStatus DevOpen(hxk_CharDevFile*) { return HXK_OK; }
HXK_ReturnStatus DevClose(hxk_CharDevFile*) { return HXK_OK; }

// Command 2 dumps the sessions, 3 reads the log level and 4 sets it. `in` and `out` are kernel
// copies owned by DevIoctl, null when the caller gave a length of 0.
HXK_ReturnStatus Ioctl(uint32_t cmd, uint64_t user, IoctlRecord& rec, uint8_t* in, uint8_t* out) {
  switch (cmd) {
    case 2:
      // The dump is always the full buffer: a shorter one is refused.
      if (in || out == nullptr || rec.outLen < BFD_DUMP_LEN) return HXK_BAD_PARAM;
      DumpSessions(out);
      rec.outLen = BFD_DUMP_LEN;
      break;
    case 3: {
      if (out == nullptr || rec.outLen < 4) return HXK_BAD_PARAM;
      uint32_t level = static_cast<uint32_t>(hxk_LogGetCurrentLogLevel(gLog));
      std::memcpy(out, &level, 4);
      rec.outLen = 4;
      break;
    }
    case 4: {
      if (in == nullptr || rec.inLen < 4) return HXK_BAD_PARAM;
      int32_t level;
      std::memcpy(&level, in, 4);
      if (HXK_ReturnStatus st = hxk_LogSetCurrentLogLevel(gLog, level); st != HXK_OK) return st;
      rec.outLen = 0;
      // There is no output to copy, so only the record goes back, with its outLen of 0.
      return hxk_CopyToUser(user, &rec, sizeof rec);
    }
    default:
      return HXK_INVALID_IOCTL;
  }
  // The data goes out before the record, so the caller sees the new outLen only once the bytes it
  // counts have arrived.
  HXK_ReturnStatus st = hxk_CopyToUser(rec.outPtr, out, rec.outLen);
  if (st == HXK_OK) st = hxk_CopyToUser(user, &rec, sizeof rec);
  return st;
}

HXK_ReturnStatus DevIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t user, int32_t* result) {
  *result = 0;
  IoctlRecord rec{};
  HXK_ReturnStatus st = hxk_CopyFromUser(&rec, user, sizeof rec);
  if (st != HXK_OK) return st;
  if ((rec.inLen && !rec.inPtr) || (rec.outLen && !rec.outPtr)) return HXK_BAD_PARAM;
  if (rec.outLen > BFD_DUMP_LEN) return HXK_OK;
  uint8_t *in = nullptr, *out = nullptr;
  if (rec.inLen) {
    // Bounds the allocation a caller can ask for; the one command that takes input reads just 4
    // bytes.
    if (rec.inLen > 20) rec.inLen = 20;
    if ((in = static_cast<uint8_t*>(Alloc(rec.inLen))) == nullptr) return HXK_NO_MEMORY;
    if (hxk_CopyFromUser(in, rec.inPtr, rec.inLen) != HXK_OK) {
      Free(in);
      return HXK_INVALID_ADDRESS;
    }
  }
  // A failure here is kept in st and not returned, so that `in` is still freed below.
  if (rec.outLen && (out = static_cast<uint8_t*>(Alloc(rec.outLen))) == nullptr) st = HXK_NO_MEMORY;
  if (st == HXK_OK) st = Ioctl(cmd, user, rec, in, out);
  Free(in);
  Free(out);
  return st;
}

const hxk_CharDevOps kDevOps = {DevOpen, DevClose, DevIoctl, nullptr};

// Clearing gDev keeps Unwind from unregistering the device a second time.
HXK_ReturnStatus RtmPreDualLoad(void*) {
  if (gDev) hxk_CharDevUnregister(gDev);
  gDev = nullptr;
  return HXK_OK;
}

void OnRtmEvent(hxk_Portset*, void* data, void*) {
  auto* ev = static_cast<RTMEventOps*>(data);
  if (ev->version != RTM_VERSION_DUALLOAD) return;
  if (ev->op == RTM_OP_REGISTER) {
    // Addressed to this build only.
    if (ev->build != OZN_BUILD_NUMBER) return;
    static RTM_ClientOps ops = [] {
      RTM_ClientOps o{};
      o.preDualLoad = RtmPreDualLoad;
      return o;
    }();
    reinterpret_cast<RTM_RegisterFn>(ev->fn)(gModuleID, "oznt-bfd", &ops, &gRtmHandle);
  } else if (gRtmHandle && reinterpret_cast<RTM_UnregisterFn>(ev->fn)(gRtmHandle) == HXK_OK) {
    gRtmHandle = nullptr;
  }
}

// Works on a half-started module because each handle is tested first and cleared afterwards, which
// also lets it run twice. The order matters: whatever can still call into the module stops before
// the state it uses goes away.
void Unwind() {
  if (gRtmSub) hxk_NetEventPortsetEventUnsubscribe(gRtmSub);
  gRtmSub = nullptr;
  // The tick takes gTableLock and walks gTable, so the timer and its queue have to go before both.
  if (gTick) ozn_TimerCancel(gTick, HXK_TRUE);
  gTick = 0;
  if (gTimerQueueMade) ozn_TimerStaticQueueDestroy(kTimerQueue);
  gTimerQueueMade = false;
  if (gRecvWorld) {
    hxk_WorldDestroy(gRecvWorld);
    // RecvWorld frees the nodes still queued and lets go of gRecvLock on its way out; the lock and
    // the heap must last until then.
    hxk_WorldWaitForDeath(gRecvWorld);
  }
  gRecvWorld = 0;
  for (hxk_Spinlock l : {gTableLock, gRecvLock})
    if (l && l != reinterpret_cast<hxk_Spinlock>(-1)) hxk_SpinlockDestroy(l);
  gTableLock = gRecvLock = nullptr;
  Free(gTable);
  gTable = nullptr;
  if (gDev) hxk_CharDevUnregister(gDev);
  gDev = nullptr;
  if (gDomain != HXK_INVALID_LOCK_DOMAIN_ID) hxk_LockDomainDestroy(gDomain);
  gDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  if (gLog) hxk_LogUnregister(gLog);
  gLog = nullptr;
  // Last, because the table, the locks, the world, the log and the lock domain were all created
  // with this heap.
  if (gHeap) hxk_HeapDestroy(gHeap);
  gHeap = nullptr;
}

}  // namespace

// Text beyond 511 characters is cut. Until gLog is registered, and again once Unwind has cleared
// it, messages go to the general log without level or prefix.
void Log(int level, const char* func, int line, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (gLog == nullptr) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "%s", msg);
    return;
  }
  hxk_LogLevel(gLog, level, "%s:%d:[ozn@32473 comp=\"ozn-qev\" subcomp=\"bfd\"]%s", func, line, msg);
}

// The return address passed on is that of Alloc's caller, so the heap is told who asked and not
// this wrapper.
void* Alloc(size_t size) { return ozn_HeapZallocWithRA(gHeap, size, __builtin_return_address(0)); }

void Free(void* p) { ozn_HeapFree(gHeap, p); }

// On failure `out` holds -1 and not null, so code that looks at the lock later has to test for
// both, as Unwind does.
HXK_ReturnStatus CreateLock(const char* name, hxk_LockRank rank, uint32_t type, hxk_Spinlock* out) {
  HXK_ReturnStatus st = ozn_HeapLockCreate({gModuleID, gHeap, gDomain}, name, type, rank, out);
  if (st != HXK_OK) *out = reinterpret_cast<hxk_Spinlock>(-1);
  return st;
}

}  // namespace ozn::bfd

using namespace ozn::bfd;

HXK_EXPORT int init_module(void) {
  gModuleID = hxk_ModuleCurrentID();
  hxk_LogNoLevel(HXK_LOG_URGENCY_NORMAL, "BFD Build: %u", OZN_BUILD_NUMBER);
  gRandState = hxk_GetRandSeed();
  // The heap's ceiling is computed from the largest expected number of each object, so a new kind
  // of allocation needs an entry here and a higher count in the call below.
  hxk_HeapAllocDesc descs[] = {{sizeof(BFD_Session), 0, BFD_MAX_SESSIONS},
                               {sizeof(RecvNode), 0, 92160},
                               {sizeof(Table), 0, 1},
                               {BFD_DUMP_LEN, 0, 5},
                               {3u << 20, 0, 1}};
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "bfd");
  hp.moduleID = gModuleID;
  hp.initial = 4096;
  HXK_ReturnStatus st = hxk_HeapDetermineMaxSize(descs, 5, &hp.max);
  if (st != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to determine max heap size for BFD module!: %s", hxk_StatusToString(st));
    return -1;
  }
  if ((st = hxk_HeapCreate(&hp, &gHeap)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Failed to create heap for the BFD module!: %s", hxk_StatusToString(st));
    gHeap = nullptr;
    return -1;
  }
  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, "bfd");
  lp.moduleID = gModuleID;
  lp.heapID = gHeap;
  lp.defaultLevel = 3;
  if ((st = hxk_LogRegister(&lp, &gLog)) != HXK_OK) {
    hxk_LogNoLevel(HXK_LOG_URGENCY_ERROR, "Couldn't register log component for BFD:%s", hxk_StatusToString(st));
    gLog = nullptr;
    Unwind();
    return -1;
  }
  hxk_Name dn;
  hxk_NameInitialize(&dn, "bfd-domain");
  char devName[32];
  std::snprintf(devName, sizeof devName, "ozn_bfd.%u", OZN_BUILD_NUMBER);
  hxk_WorldCreateProps wp{};
  hxk_NameInitialize(&wp.name, "BFDRcvWorld");
  wp.moduleID = gModuleID;
  wp.startFunc = RecvWorld;
  wp.heapID = gHeap;
  // The period is in microseconds: 100000 gives the 100 ms tick.
  ozn_TimerRecord tick{kTimerQueue, MainTimer, 0, 100000, HXK_INVALID_LOCK_DOMAIN_ID, HXK_LOCK_RANK_NONE};
  // The chain stops at the first failure and Unwind clears up what came before it. The table and
  // locks precede the world and the timer, which use them as soon as they run. The assignment to
  // gTimerQueueMade sits in the chain so that it happens only once the queue exists, and before a
  // later step can fail.
  if ((st = hxk_LockDomainCreate(gModuleID, gHeap, &dn, &gDomain)) != HXK_OK ||
      (gTable = static_cast<Table*>(Alloc(sizeof(Table)))) == nullptr ||
      (st = CreateLock("BFD Hashtable lock", 1, HXK_SPINLOCK_RW, &gTableLock)) != HXK_OK ||
      (st = CreateLock("BFD Recv Lock", 2, HXK_SPINLOCK, &gRecvLock)) != HXK_OK ||
      (st = hxk_WorldCreate(&wp, &gRecvWorld)) != HXK_OK ||
      (st = ozn_TimerStaticQueueCreate("TIMER_BFD_QUEUE", 0, kTimerQueue)) != HXK_OK ||
      !(gTimerQueueMade = true) || (st = hxk_CharDevRegister(gModuleID, devName, &kDevOps, nullptr, 0, &gDev)) != HXK_OK ||
      (st = ozn_TimerSchedulePeriodic(&tick, &gTick)) != HXK_OK ||
      (st = hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, OnRtmEvent, nullptr, &gRtmSub)) != HXK_OK) {
    BFD_LOG(1, "BFD start-up failed: %s", hxk_StatusToString(st));
    Unwind();
    return -1;
  }
  return 0;
}

HXK_EXPORT void cleanup_module(void) { Unwind(); }
