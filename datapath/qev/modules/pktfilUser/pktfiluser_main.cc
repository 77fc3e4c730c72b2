// Packet-filter bridge: gives a user process the control area (rings, page
// table) and the data pages the packet-filter service works on, and speaks
// the setup, page and close datagrams for it. Packets never pass through here.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hxk/chardev.h"
#include "hxk/gricom.h"
#include "hxk/hxk.h"
#include "ozn_heap.h"
#include "pktfiluser.h"

HXK_MODULE_INFO("Version 1.0.0-0 RELEASEbuild-16887201", "release", "Proprietary", "",
                "com.talvor.hxkapi#v2_5_0_0,com.talvor.gricom#2,hxkernel#nover");
HXK_PARAM(PKTFILUSER_HEAP_MIN_SIZE, uint, 8388608, "PKTFILUSER min heap size (8MB default)");
HXK_PARAM(PKTFILUSER_HEAP_MAX_SIZE, uint, 67108864, "PKTFILUSER max heap size (64MB default)");

namespace ozn::pktfiluser {
namespace {

constexpr uint64_t kDefaultMin = 8388608, kDefaultMax = 67108864;
constexpr uint32_t kPoolPages = 34816;
constexpr uint32_t kMaxCtlPages = 128;
constexpr uint64_t kReplyTimeoutUs = 3000 * 1000;
constexpr uint64_t kMaxPayload = 0x11000 - sizeof(hxk_GricomDatagram);
constexpr hxk_GricomHandle kNoHandle = {HXK_GRICOM_INVALID, HXK_GRICOM_INVALID};

enum ConnState : uint32_t { kIdle = 0, kConnecting = 1, kConnected = 2, kClosedByService = 3 };
enum PageState : uint32_t { kPagesIdle = 0, kPagesWaiting = 1, kPagesAnswered = 2 };

hxk_ModuleID gModuleID;
hxk_HeapID gHeap;
hxk_LockDomainID gDomain = HXK_INVALID_LOCK_DOMAIN_ID;
hxk_LogHandle gLog, gThrtLog;
hxk_CharDev gDev;
hxk_Spinlock gPoolLock, gThrottleLock;
uint32_t gPoolUsed;  // machine pages taken from the pool, under gPoolLock
uint64_t gMaxPfn, gMaxPhysMemory;
char gName[64];

struct DU_Shm {
  hxk_SharedPages pages;
  uint64_t userAddr;
  void* kaddr;
  uint32_t numPages;
  uint64_t firstMpn;
  struct PKTFILUSER_ShmPool* device;
};

struct PKTFILUSER_ShmPool {
  uint32_t n, rxRingSize, txRingSize, ctlSize, ctlPages;
  uint8_t* ctl;
  uint64_t ctlMpn;
  DU_Shm* ctlShm;
  DU_Shm* dataShm;
  uint8_t* rxRing;
  uint8_t* txRing;
  uint32_t pagesRequested, pagesReceived, pageState;
  uint16_t* reply;
  uint64_t cookie;
  hxk_GricomHandle ownDoorbell, serviceDoorbell, ownDg, serviceDg;
  uint32_t connState;
  hxk_Spinlock lock;
  uint64_t mpns[1];  // n entries
};

void PKTFILUSERWarning(const char* fmt, ...) HXK_PRINTF(1, 2);
void PKTFILUSERWarning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (gLog) {
    hxk_vLogLevel(gLog, hxk_LogGetCurrentLogLevel(gLog), fmt, ap);
  } else {
    hxk_vLogNoLevel(HXK_LOG_URGENCY_WARNING, fmt, ap);
  }
  va_end(ap);
}

void* PKTFILUSERAlloc(uint64_t size) { return ozn_HeapZallocWithRA(gHeap, size, __builtin_return_address(0)); }

void PKTFILUSERFree(void* p) { ozn_HeapFree(gHeap, p); }

HXK_ReturnStatus PKTFILUSERLockInit(hxk_Spinlock* lock, hxk_LockRank rank, const char* name) {
  HXK_ReturnStatus st = ozn_HeapLockCreate({gModuleID, gHeap, gDomain}, name, HXK_SPINLOCK, rank, lock);
  if (st != HXK_OK) *lock = nullptr;
  return st;
}

void PKTFILUSERLockDeInit(hxk_Spinlock* lock) {
  if (*lock) hxk_SpinlockDestroy(*lock);
  *lock = nullptr;
}

// At most 40 lines in a window of 5 seconds.
hxk_Bool pktfiluserLoggingThrottleCustom(void*) {
  static uint64_t windowStart;
  static uint32_t lines;
  static bool suppressed;
  hxk_TimeVal tv;
  hxk_GetTimeOfDay(&tv);
  uint64_t now = static_cast<uint64_t>(tv.sec);
  hxk_SpinlockLock(gThrottleLock);
  bool pass;
  if (now >= windowStart + 5 || now < windowStart) {
    windowStart = now;
    lines = 1;
    suppressed = false;
    pass = true;
  } else if (suppressed) {
    pass = false;
  } else if (++lines > 40) {
    suppressed = true;
    pass = false;
  } else {
    pass = true;
  }
  hxk_SpinlockUnlock(gThrottleLock);
  return pass ? HXK_TRUE : HXK_FALSE;
}

template <class T>
T& At(PKTFILUSER_ShmPool* d, uint32_t off) {
  return *reinterpret_cast<T*>(d->ctl + off);
}

DU_Shm* DU_CreateShm(uint32_t pages) {
  hxk_SpinlockLock(gPoolLock);
  bool fits = gPoolUsed + pages <= kPoolPages;
  if (fits) gPoolUsed += pages;
  hxk_SpinlockUnlock(gPoolLock);
  if (!fits) {
    PKTFILUSERWarning("Failed to allocate MPNs from shared memory mempool num_pages %d", pages);
    return nullptr;
  }
  auto* shm = static_cast<DU_Shm*>(PKTFILUSERAlloc(sizeof(DU_Shm)));
  HXK_ReturnStatus st = HXK_NO_MEMORY;
  if (shm) st = hxk_SharedPagesCreate(pages, &shm->pages);
  if (st != HXK_OK) {
    PKTFILUSERWarning("Unable to create MPN mem pool %s", hxk_StatusToString(st));
  } else if ((st = hxk_SharedPagesMapUser(&shm->pages, &shm->userAddr)) != HXK_OK) {
    PKTFILUSERWarning("Unsuccessful in mapping %u buffer pages with address %p err %s", pages, nullptr,
                      hxk_StatusToString(st));
    hxk_SharedPagesDestroy(&shm->pages);
  } else {
    shm->kaddr = shm->pages.kaddr;
    shm->numPages = pages;
    shm->firstMpn = shm->pages.firstMpn;
    PKTFILUSERWarning("Successful in mapping %u buffer pages with address %p kaddr %p shmData %p mpns 0x%lx", pages,
                      reinterpret_cast<void*>(shm->userAddr), shm->kaddr, static_cast<void*>(shm),
                      static_cast<unsigned long>(shm->firstMpn));
    return shm;
  }
  PKTFILUSERFree(shm);
  hxk_SpinlockLock(gPoolLock);
  gPoolUsed -= pages;
  hxk_SpinlockUnlock(gPoolLock);
  return nullptr;
}

void DU_DestroyShm(DU_Shm* shm) {
  if (!shm) return;
  hxk_SharedPagesUnmapUser(&shm->pages, shm->userAddr);
  hxk_SharedPagesDestroy(&shm->pages);
  hxk_SpinlockLock(gPoolLock);
  gPoolUsed -= shm->numPages;
  hxk_SpinlockUnlock(gPoolLock);
  PKTFILUSERFree(shm);
}

void PKTFILUSER_shm_pool_destroy(PKTFILUSER_ShmPool* d) {
  PKTFILUSERWarning("Destroying pktfil shared memory pool %s ctrl %p, data %p", gName, static_cast<void*>(d->ctl),
                    d->dataShm ? d->dataShm->kaddr : nullptr);
  DU_DestroyShm(d->ctlShm);
  DU_DestroyShm(d->dataShm);
  PKTFILUSERLockDeInit(&d->lock);
  PKTFILUSERFree(d);
}

PKTFILUSER_ShmPool* PKTFILUSER_shm_pool_create(uint32_t n) {
  auto* d = static_cast<PKTFILUSER_ShmPool*>(PKTFILUSERAlloc(sizeof(PKTFILUSER_ShmPool) + n * sizeof(uint64_t)));
  if (!d) return nullptr;
  if (PKTFILUSERLockInit(&d->lock, 3, "pktfilUser_shm_0") != HXK_OK) {
    PKTFILUSERFree(d);
    return nullptr;
  }
  d->n = n;
  d->rxRingSize = d->txRingSize = n / 2;
  d->ctlSize = (n / 2 * 4 + n) * 4 + 88;
  d->ctlPages = (d->ctlSize + 4095) / 4096;
  if (d->ctlPages > kMaxCtlPages) {
    PKTFILUSERWarning("pktfilk ctl_num_pages %d is greater than SHM_MAX_CTL_SIZE %d", d->ctlPages, kMaxCtlPages);
    PKTFILUSER_shm_pool_destroy(d);
    return nullptr;
  }
  if (!(d->ctlShm = DU_CreateShm(d->ctlPages)) || !(d->dataShm = DU_CreateShm(n))) {
    PKTFILUSER_shm_pool_destroy(d);
    return nullptr;
  }
  d->ctlShm->device = d->dataShm->device = d;
  for (uint32_t i = 1; i < n; ++i) d->mpns[i] = d->dataShm->firstMpn + i;
  d->ctl = static_cast<uint8_t*>(d->ctlShm->kaddr);
  d->ctlMpn = d->ctlShm->firstMpn;
  std::memset(d->ctl, 0, d->ctlSize);
  const uint32_t rxOff = kRxRingStart, txOff = rxOff + d->rxRingSize * 8, ptOff = txOff + d->txRingSize * 8;
  At<uint32_t>(d, kOffMagic) = kControlMagic;
  At<uint32_t>(d, kOffVersion) = 1;
  At<uint16_t>(d, kOffTxRingSize) = static_cast<uint16_t>(d->txRingSize);
  At<uint16_t>(d, kOffRxRingSize) = static_cast<uint16_t>(d->rxRingSize);
  At<uint16_t>(d, kOffRxRing) = static_cast<uint16_t>(rxOff);
  At<uint16_t>(d, kOffTxRing) = static_cast<uint16_t>(txOff);
  At<uint16_t>(d, kOffDataPages) = static_cast<uint16_t>(n);
  At<uint16_t>(d, kOffControlSize) = static_cast<uint16_t>(d->ctlSize);
  At<uint16_t>(d, kOffPageTable) = static_cast<uint16_t>(ptOff);
  auto* pageTable = reinterpret_cast<uint32_t*>(d->ctl + ptOff);
  for (uint32_t i = 0; i < n; ++i) pageTable[i] = static_cast<uint32_t>(d->mpns[i]);
  At<uint32_t>(d, kOffTxThreshold) = 1;
  d->ownDoorbell = d->serviceDoorbell = d->ownDg = d->serviceDg = kNoHandle;
  d->connState = kIdle;
  d->rxRing = d->ctl + rxOff;
  d->txRing = d->ctl + txOff;
  PKTFILUSERWarning("Created pktfilUser shared memory pool %s ctrl %p, data %p", gName, static_cast<void*>(d->ctl),
                    d->dataShm->kaddr);
  return d;
}

hxk_WorldEventID Event(PKTFILUSER_ShmPool* d) { return reinterpret_cast<hxk_WorldEventID>(d); }

// Waits under the device lock until `done` holds or the reply time is over.
template <class Done>
void WaitForReply(PKTFILUSER_ShmPool* d, const char* reason, Done done) {
  int64_t deadline = hxk_GetTimerCycles() + hxk_TimerUSToTC(kReplyTimeoutUs);
  while (!done()) {
    int64_t left = deadline - static_cast<int64_t>(hxk_GetTimerCycles());
    if (left <= 0) return;
    uint64_t us = static_cast<uint64_t>(hxk_TimerTCToUS(left));
    HXK_ReturnStatus st = hxk_WorldWait(Event(d), d->lock, us ? us : 1, reason);
    if (st != HXK_OK) return;
  }
}

HXK_ReturnStatus SendMessage(PKTFILUSER_ShmPool* d, uint32_t type, const void* body, uint32_t bodyLen) {
  uint64_t payload = sizeof(MsgHeader) + bodyLen;
  if (payload > kMaxPayload) return HXK_BAD_PARAM;
  alignas(8) uint8_t buf[sizeof(hxk_GricomDatagram) + 64];
  auto* dg = reinterpret_cast<hxk_GricomDatagram*>(buf);
  dg->destination = hxk_GricomHandleToU64(d->serviceDg);
  dg->source = hxk_GricomHandleToU64(d->ownDg);
  dg->payloadSize = payload;
  MsgHeader h{d->cookie, type, bodyLen};
  std::memcpy(buf + sizeof *dg, &h, sizeof h);
  if (bodyLen) std::memcpy(buf + sizeof *dg + sizeof h, body, bodyLen);
  HXK_ReturnStatus st = hxk_GricomDatagramSend(dg, sizeof *dg + payload);
  if (st != HXK_OK) PKTFILUSERWarning("pktfilklib failed to send the datagram %d", static_cast<int>(st));
  return st;
}

void pktfilklib_gricom_dg_recv(void* cbData, const hxk_GricomDatagram* dg) {
  auto* d = static_cast<PKTFILUSER_ShmPool*>(cbData);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(dg + 1);
  uint64_t size = dg->payloadSize;
  if (size < sizeof(MsgHeader)) {
    PKTFILUSERWarning("%s received invalid message size.", gName);
    return;
  }
  MsgHeader h;
  std::memcpy(&h, p, sizeof h);
  switch (h.type) {
    case kMsgSetupReply: {
      if (size < kSetupReplyMin) {
        PKTFILUSERWarning("%s received invalid message size for PKTFIL_SHM_K2G_SETUP_REPLY", gName);
        return;
      }
      uint64_t doorbell;
      std::memcpy(&doorbell, p + 16, 8);
      hxk_SpinlockLock(d->lock);
      // Only an attempt in progress takes an answer.
      if (d->connState == kConnecting) {
        if (p[24] != 0) {
          d->connState = kConnected;
          d->serviceDoorbell = hxk_GricomHandleFromU64(doorbell);
          PKTFILUSERWarning("Pktfil connected.");
        } else {
          d->connState = kIdle;
        }
      }
      hxk_SpinlockUnlock(d->lock);
      hxk_WorldWakeup(Event(d));
      return;
    }
    case kMsgGetPagesReply: {
      uint16_t count = 0;
      if (size >= kGetPagesReplyMin) std::memcpy(&count, p + 16, 2);
      if (size < kGetPagesReplyMin || size < kGetPagesReplyMin + 2ull * count) {
        PKTFILUSERWarning("%s received invalid message size for PKTFIL_SHM_K2G_GET_PAGES_REPLY", gName);
        return;
      }
      hxk_SpinlockLock(d->lock);
      // A reply after the command gave up would leave the request looking
      // answered and refuse every later reservation.
      if (d->pageState == kPagesWaiting) {
        if (d->pagesReceived == 0 && d->pagesRequested != 0) {
          uint32_t take = count < d->pagesRequested ? count : d->pagesRequested;
          std::memcpy(d->reply, p + 20, 2ull * take);
          d->pagesReceived = take;
        }
        d->pageState = kPagesAnswered;
      }
      hxk_SpinlockUnlock(d->lock);
      hxk_WorldWakeup(Event(d));
      return;
    }
    case kMsgServiceClose:
      hxk_SpinlockLock(d->lock);
      if (d->connState == kConnected) d->connState = kClosedByService;
      At<uint64_t>(d, kOffDisconnected) = 1;
      hxk_SpinlockUnlock(d->lock);
      hxk_WorldWakeup(Event(d));
      hxk_CharDevWakePollers(gDev);
      return;
    default:
      PKTFILUSERWarning("%s receive invalid cmd %d", gName, static_cast<int>(h.type));
  }
}

void pktfilklib_doorbell_callback(void* cbData) {
  auto* d = static_cast<PKTFILUSER_ShmPool*>(cbData);
  if (__atomic_load_n(&At<uint32_t>(d, kOffNotifyKeep), __ATOMIC_ACQUIRE) == 0)
    __atomic_store_n(&At<uint32_t>(d, kOffNotify), 0u, __ATOMIC_RELEASE);
  hxk_CharDevWakePollers(gDev);
}

void DestroyHandles(PKTFILUSER_ShmPool* d) {
  if (d->ownDoorbell.resource != HXK_GRICOM_INVALID) hxk_GricomDoorbellDestroy(d->ownDoorbell);
  if (d->ownDg.resource != HXK_GRICOM_INVALID) hxk_GricomDatagramDestroy(d->ownDg);
  d->ownDoorbell = d->ownDg = kNoHandle;
}

HXK_ReturnStatus PKTFILUSER_gricom_connect(PKTFILUSER_ShmPool* d, uint64_t cookie, uint32_t resource) {
  hxk_SpinlockLock(d->lock);
  if (d->connState != kIdle) {
    hxk_SpinlockUnlock(d->lock);
    return HXK_FAILURE;
  }
  d->connState = kConnecting;
  hxk_SpinlockUnlock(d->lock);
  d->cookie = cookie;
  if (resource == HXK_GRICOM_INVALID) return HXK_FAILURE;
  d->serviceDg = {HXK_GRICOM_CONTEXT_HYPERVISOR, resource};
  HXK_ReturnStatus st =
      hxk_GricomDatagramCreate(HXK_GRICOM_CONTEXT_HOST, HXK_GRICOM_INVALID, pktfilklib_gricom_dg_recv, d, &d->ownDg);
  if (st != HXK_OK) {
    PKTFILUSERWarning("gricom_datagram_create_handle failed %d", static_cast<int>(st));
    DestroyHandles(d);
    return HXK_FAILURE;
  }
  if ((st = hxk_GricomDoorbellCreate(HXK_GRICOM_CONTEXT_HOST, pktfilklib_doorbell_callback, d, &d->ownDoorbell)) !=
      HXK_OK) {
    PKTFILUSERWarning("Failed to create door bell %d", static_cast<int>(st));
    DestroyHandles(d);
    return HXK_FAILURE;
  }
  PKTFILUSERWarning("Client GRICOM door bell handle ctx %d rid %d  dg handle ctx %d rid %d",
                    static_cast<int>(d->ownDoorbell.context), static_cast<int>(d->ownDoorbell.resource),
                    static_cast<int>(d->ownDg.context), static_cast<int>(d->ownDg.resource));
  uint8_t body[20] = {};
  uint32_t mpn = static_cast<uint32_t>(d->ctlMpn), zero = 0, size = d->ctlSize;
  uint64_t doorbell = hxk_GricomHandleToU64(d->ownDoorbell);
  std::memcpy(body, &mpn, 4);
  std::memcpy(body + 4, &zero, 4);
  std::memcpy(body + 8, &size, 4);
  std::memcpy(body + 12, &doorbell, 8);
  if (SendMessage(d, kMsgSetup, body, sizeof body) != HXK_OK) {
    DestroyHandles(d);
    return HXK_FAILURE;
  }
  hxk_SpinlockLock(d->lock);
  WaitForReply(d, "reserve_pages", [d] { return d->connState != kConnecting; });
  bool connected = d->connState == kConnected;
  hxk_SpinlockUnlock(d->lock);
  if (!connected) {
    DestroyHandles(d);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

HXK_ReturnStatus PKTFILUSER_gricom_reserve_pages(PKTFILUSER_ShmPool* d, uint32_t count, uint64_t user) {
  // The reply buffer and the caller's copy are sized by the count: no more
  // than there are data pages.
  if (count == 0 || count > d->n) {
    PKTFILUSERWarning("Reserve pages :invalid count %u", count);
    return HXK_FAILURE;
  }
  hxk_SpinlockLock(d->lock);
  if (d->pageState != kPagesIdle) {
    uint32_t s = d->pageState;
    hxk_SpinlockUnlock(d->lock);
    PKTFILUSERWarning("Reserve pages :GetPages State Not Init : %d", static_cast<int>(s));
    return HXK_FAILURE;
  }
  d->pageState = kPagesWaiting;
  hxk_SpinlockUnlock(d->lock);
  auto* reply = static_cast<uint16_t*>(PKTFILUSERAlloc(2ull * count));
  HXK_ReturnStatus st = HXK_FAILURE;
  if (!reply) {
    PKTFILUSERWarning("Reserve pages :Unable to allocate Memory size %d", static_cast<int>(2 * count));
  } else {
    hxk_SpinlockLock(d->lock);
    d->reply = reply;
    d->pagesRequested = count;
    d->pagesReceived = 0;
    hxk_SpinlockUnlock(d->lock);
    uint8_t body[4];
    std::memcpy(body, &count, 4);
    if (SendMessage(d, kMsgGetPages, body, sizeof body) == HXK_OK) {
      hxk_SpinlockLock(d->lock);
      WaitForReply(d, "reserve_pages", [d] { return d->pageState != kPagesWaiting; });
      uint32_t got = d->pageState == kPagesAnswered ? d->pagesReceived : 0;
      bool answered = d->pageState == kPagesAnswered;
      hxk_SpinlockUnlock(d->lock);
      if (answered && got == 0) PKTFILUSERWarning("pktfilklib failed to reserve pages %d.", static_cast<int>(count));
      if (got > 0) {
        st = hxk_CopyToUser(user + 4, reply, 2 * got);
        if (st == HXK_OK) st = hxk_CopyToUser(user, &got, 4);
      }
    }
  }
  hxk_SpinlockLock(d->lock);
  d->reply = nullptr;
  d->pagesRequested = d->pagesReceived = 0;
  d->pageState = kPagesIdle;
  hxk_SpinlockUnlock(d->lock);
  PKTFILUSERFree(reply);
  return st;
}

HXK_ReturnStatus PKTFILUSER_shm_free_page(PKTFILUSER_ShmPool* d, uint64_t index) {
  if (index >= d->n) {
    PKTFILUSERWarning("Free page :invalid page index %lu", static_cast<unsigned long>(index));
    return HXK_FAILURE;
  }
  uint16_t i = static_cast<uint16_t>(index);
  SendMessage(d, kMsgFreePage, &i, 2);
  return HXK_OK;
}

HXK_ReturnStatus PKTFILUSER_shm_consume_user_tx_queue(PKTFILUSER_ShmPool* d) {
  hxk_SpinlockLock(d->lock);
  if (d->connState != kConnected) {
    At<uint64_t>(d, kOffDisconnected) = 1;
    hxk_SpinlockUnlock(d->lock);
    return HXK_FAILURE;
  }
  bool notify = false;
  uint32_t queued = __atomic_load_n(&At<uint32_t>(d, kOffTxQueued), __ATOMIC_ACQUIRE);
  if (queued != 0 && queued >= At<uint32_t>(d, kOffTxThreshold)) {
    __atomic_store_n(&At<uint32_t>(d, kOffTxQueued), 0u, __ATOMIC_RELEASE);
    notify = true;
  }
  hxk_GricomHandle bell = d->serviceDoorbell;
  hxk_SpinlockUnlock(d->lock);
  // Rung outside the lock: the service may ring back at once.
  if (notify) hxk_GricomDoorbellRing(bell);
  return HXK_OK;
}

void PKTFILUSER_DestroyGRICOM(PKTFILUSER_ShmPool* d) {
  if (d->connState != kIdle && d->connState != kClosedByService && d->ownDg.resource != HXK_GRICOM_INVALID)
    SendMessage(d, kMsgClose, nullptr, 0);
  DestroyHandles(d);
  d->connState = kIdle;
  PKTFILUSERFree(d->reply);
  d->reply = nullptr;
}

PKTFILUSER_ShmPool* Dev(hxk_CharDevFile* f) { return reinterpret_cast<PKTFILUSER_ShmPool*>(f->priv); }

HXK_ReturnStatus PKTFILUSERCharDevOpen(hxk_CharDevFile* f) {
  PKTFILUSER_ShmPool* d = PKTFILUSER_shm_pool_create(kDataPages);
  if (!d) return HXK_FAILURE;
  f->priv = reinterpret_cast<uint64_t>(d);
  hxk_ModuleIncUseCount(gModuleID);
  return HXK_OK;
}

HXK_ReturnStatus PKTFILUSERCharDevClose(hxk_CharDevFile* f) {
  PKTFILUSER_ShmPool* d = Dev(f);
  if (d) {
    PKTFILUSER_DestroyGRICOM(d);
    PKTFILUSER_shm_pool_destroy(d);
    f->priv = 0;
  }
  hxk_ModuleDecUseCount(gModuleID);
  return HXK_OK;
}

HXK_ReturnStatus PKTFILUSERCharDevIoctl(hxk_CharDevFile* f, uint32_t cmd, uint64_t arg, int32_t* result) {
  PKTFILUSER_ShmPool* d = Dev(f);
  HXK_ReturnStatus st;
  switch (cmd) {
    case kCmdConsumeTx:
      st = PKTFILUSER_shm_consume_user_tx_queue(d);
      break;
    case kCmdFreePage:
      st = PKTFILUSER_shm_free_page(d, arg);
      break;
    case kCmdConnect: {
      ConnectArgs a{};
      st = hxk_CopyFromUser(&a, arg, sizeof a);
      if (st == HXK_OK) st = PKTFILUSER_gricom_connect(d, a.cookie, a.resource);
      break;
    }
    case kCmdReservePages: {
      uint32_t count = 0;
      st = hxk_CopyFromUser(&count, arg, 4);
      if (st == HXK_OK) st = PKTFILUSER_gricom_reserve_pages(d, count, arg);
      break;
    }
    case kCmdGetShmAddr: {
      ShmAddrs a{d->ctlShm->userAddr, d->dataShm->userAddr};
      st = hxk_CopyToUser(arg, &a, sizeof a);
      break;
    }
    default:
      st = HXK_BAD_PARAM;
  }
  if (st != HXK_OK) PKTFILUSERWarning("%s command %u failed: %s", gName, cmd, hxk_StatusToString(st));
  *result = static_cast<int32_t>(st);
  return st;
}

HXK_ReturnStatus PKTFILUSERCharDevPoll(hxk_CharDevFile* f, uint32_t* events) {
  PKTFILUSER_ShmPool* d = Dev(f);
  if (PKTFILUSER_shm_consume_user_tx_queue(d) != HXK_OK) {
    *events = HXK_POLL_IN;
    return HXK_OK;
  }
  hxk_SpinlockLock(d->lock);
  uint16_t idx = At<uint16_t>(d, kOffUserRxIndex);
  bool ready = idx < d->rxRingSize && (d->rxRing[idx * 8u + 5] & kRxEntryHandedToUser) != 0;
  hxk_SpinlockUnlock(d->lock);
  *events = ready ? HXK_POLL_IN : 0;
  return HXK_OK;
}

const hxk_CharDevOps kOps = {PKTFILUSERCharDevOpen, PKTFILUSERCharDevClose, PKTFILUSERCharDevIoctl,
                             PKTFILUSERCharDevPoll};

void Unwind() {
  PKTFILUSERLockDeInit(&gPoolLock);
  PKTFILUSERLockDeInit(&gThrottleLock);
  if (gDev) hxk_CharDevUnregister(gDev);
  gDev = nullptr;
  if (gDomain != HXK_INVALID_LOCK_DOMAIN_ID) hxk_LockDomainDestroy(gDomain);
  gDomain = HXK_INVALID_LOCK_DOMAIN_ID;
  if (gThrtLog) hxk_LogUnregister(gThrtLog);
  if (gLog) hxk_LogUnregister(gLog);
  gThrtLog = gLog = nullptr;
  if (gHeap) hxk_HeapDestroy(gHeap);
  gHeap = nullptr;
}

bool HeapSizes(uint64_t* min, uint64_t* max) {
  uint64_t lo = PKTFILUSER_HEAP_MIN_SIZE, hi = PKTFILUSER_HEAP_MAX_SIZE;
  const char* fail = nullptr;
  if (lo > hi) {
    PKTFILUSERWarning("Provided Min heap (%lu) is greater than Max heap (%lu)", static_cast<unsigned long>(lo),
                      static_cast<unsigned long>(hi));
    fail = "";
  } else if (lo > 0xbfffffffull || hi > 0xbfffffffull) {
    PKTFILUSERWarning("Max heap allowed %lu bytes", 0xbffffffful);
    fail = "";
  } else if (lo >= gMaxPhysMemory) {
    PKTFILUSERWarning("Min heap %lu is greater than Phys Mem %lu", static_cast<unsigned long>(lo),
                      static_cast<unsigned long>(gMaxPhysMemory));
    fail = "";
  } else if (hi >= gMaxPhysMemory) {
    PKTFILUSERWarning("Max heap %lu is greater than Phys Mem %lu", static_cast<unsigned long>(hi),
                      static_cast<unsigned long>(gMaxPhysMemory));
    fail = "";
  }
  if (fail) {
    PKTFILUSERWarning("Module heap memory constraints failure");
    return false;
  }
  if (lo == kDefaultMin && hi == kDefaultMax) {
    // Both rows of the table (up to 8 GiB, above) give the same sizes.
    PKTFILUSERWarning("Using heap size : (%luMB, %luMB)", 8ul, 64ul);
  } else {
    PKTFILUSERWarning("Using user defined values for %s heap size : (%luMB, %luMB)", "PKTFILUSER",
                      static_cast<unsigned long>(lo >> 20), static_cast<unsigned long>(hi >> 20));
  }
  *min = lo;
  *max = hi;
  return true;
}

}  // namespace
}  // namespace ozn::pktfiluser

using namespace ozn::pktfiluser;

HXK_EXPORT int init_module(void) {
  gModuleID = hxk_ModuleCurrentID();
  gMaxPfn = hxk_MachMemMaxAddr() / 4096;
  gMaxPhysMemory = gMaxPfn * 4096;
  PKTFILUSERWarning("PKTFILUSER initializing");
  PKTFILUSERWarning("Using hxkapi version %s", "v2_5_0_0");
  PKTFILUSERWarning("maxPfn 0x%lx maxPhysMemory %lu", static_cast<unsigned long>(gMaxPfn),
                    static_cast<unsigned long>(gMaxPhysMemory));
  uint64_t minHeap, maxHeap;
  if (!HeapSizes(&minHeap, &maxHeap)) return -1;
  if (hxk_ModuleGetName(gModuleID, gName, sizeof gName) != HXK_OK) {
    PKTFILUSERWarning("Failed to retrieve PKTFILUSER module name");
    return -1;
  }
  HXK_ReturnStatus st;
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "pktfiluser-module");
  hp.moduleID = gModuleID;
  hp.initial = minHeap;
  hp.max = maxHeap;
  if ((st = hxk_HeapCreate(&hp, &gHeap)) != HXK_OK) {
    gHeap = nullptr;
    PKTFILUSERWarning("hxk_HeapCreate failed: %s", hxk_StatusToString(st));
    return -1;
  }
  hxk_Name dn;
  hxk_NameInitialize(&dn, gName);
  if ((st = hxk_LockDomainCreate(gModuleID, gHeap, &dn, &gDomain)) != HXK_OK) {
    gDomain = HXK_INVALID_LOCK_DOMAIN_ID;
    PKTFILUSERWarning("Failed to create lock domain: %s", hxk_StatusToString(st));
    Unwind();
    return -1;
  }
  hxk_LogProps lp{};
  hxk_NameInitialize(&lp.name, gName);
  lp.moduleID = gModuleID;
  lp.heapID = gHeap;
  lp.defaultLevel = 5;
  hxk_LogThrottleProps tp{HXK_LOG_THROTTLE_CUSTOM, pktfiluserLoggingThrottleCustom, nullptr};
  hxk_LogProps tlp = lp;
  char thrt[80];
  std::snprintf(thrt, sizeof thrt, "Thrt.%s", gName);
  hxk_NameInitialize(&tlp.name, thrt);
  tlp.throttle = &tp;
  if ((st = hxk_LogRegister(&lp, &gLog)) != HXK_OK || (st = hxk_LogRegister(&tlp, &gThrtLog)) != HXK_OK) {
    PKTFILUSERWarning("hxk_LogRegister failed: %s", hxk_StatusToString(st));
    Unwind();
    return -1;
  }
  if ((st = hxk_CharDevRegister(gModuleID, kDeviceName, &kOps, nullptr, 0, &gDev)) != HXK_OK) {
    gDev = nullptr;
    PKTFILUSERWarning("Failed to register PKTFILUSER char dev: %s", hxk_StatusToString(st));
    Unwind();
    return -1;
  }
  if ((st = PKTFILUSERLockInit(&gThrottleLock, 4, "pktfiluser.logThrottlelock")) != HXK_OK) {
    PKTFILUSERWarning("Failed to Initialize Throttle Log Lock: %s", hxk_StatusToString(st));
    Unwind();
    return -1;
  }
  gPoolUsed = 0;
  if ((st = PKTFILUSERLockInit(&gPoolLock, 2, "pktfilUser_mempool")) != HXK_OK) {
    PKTFILUSERWarning("Unable to Alloc Mempool Lock %s", hxk_StatusToString(st));
    Unwind();
    return -1;
  }
  return 0;
}

HXK_EXPORT void cleanup_module(void) {
  PKTFILUSERWarning("PKTFILUSER cleaning up");
  Unwind();
}
