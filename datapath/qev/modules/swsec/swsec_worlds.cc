// The module's two worlds: the aging world expires bindings in deadline
// order (a priority queue of ports), and the control-plane world delivers
// port-database messages to the portset off the packet path.
#include <algorithm>

#include "swsec_int.h"

namespace ozn::swsec {
namespace {

constexpr hxk_uint32 kAgingQueueCapacity = 5120;
constexpr hxk_uint32 kMaxTasks = 512;
constexpr hxk_uint64 kPortDbMessage = 0x8000000000000ull;

hxk_PriQ filterAgingQ = nullptr;
hxk_Spinlock filterAgingQLock = nullptr;
hxk_WorldID agingWorldID = 0;
hxk_WorldEventID agingWorldEvent = 0;
std::atomic<bool> exitAgingWorld{false};

struct Task {
  Task* next;
  hxk_uint32 kind;
  char portsetName[128];
  hxk_uint32 portId;
  hxk_uint32 reserved;
  hxk_uint32 len;
  hxk_uint8 payload[];
};

struct {
  Task* head;
  Task* tail;
  hxk_uint32 count;
} taskQueue;
hxk_Spinlock taskQLock = nullptr;
hxk_WorldID cpWorldID = 0;
hxk_WorldEventID cpWorldEvent = 0;
std::atomic<bool> exitCPWorld{false};

HXK_ReturnStatus CreateWorld(const char* name, hxk_WorldStartFunc fn, hxk_WorldID* out) {
  hxk_WorldCreateProps p{};
  hxk_NameInitialize(&p.name, name);
  p.moduleID = moduleID;
  p.startFunc = fn;
  p.heapID = heapID;
  return hxk_WorldCreate(&p, out);
}

void StopWorld(hxk_WorldID* id, std::atomic<bool>* exitFlag, hxk_WorldEventID event) {
  exitFlag->store(true);
  if (*id == 0) return;
  hxk_WorldID w = *id;
  hxk_WorldWakeup(event);
  hxk_WorldDestroy(w);
  HXK_ReturnStatus st;
  do {
    st = hxk_WorldWaitForDeath(w);
  } while (st == HXK_DEATH_PENDING || st == HXK_WAIT_INTERRUPTED);
  *id = 0;
}

void SwSecAgingWorld(void*) {
  agingWorldEvent = hxk_WorldGetOwnEvent();
  SWSEC_LOG(1, "Aging World is Started");
  for (;;) {
    if (exitAgingWorld.load() || hxk_WorldIsDeathPending()) {
      SWSEC_LOG(1, "Exiting Aging World");
      return;
    }
    hxk_uint64 waitUs = HXK_TIMEOUT_INFINITE;
    hxk_int64 dueAt = kNoExpiry;
    hxk_SpinlockLock(filterAgingQLock);
    hxk_int64 key = 0;
    void* elem = nullptr;
    HXK_ReturnStatus st = HXK_NOT_FOUND;
    if (hxk_PriQCount(filterAgingQ)) st = hxk_PriQFirst(filterAgingQ, &key, &elem);
    hxk_uint32 port = st == HXK_OK && elem ? *static_cast<hxk_uint32*>(elem) : 0;
    hxk_SpinlockUnlock(filterAgingQLock);
    if (st != HXK_OK && st != HXK_NOT_FOUND) SWSEC_ERR(st, "Error getting first element in PriQ: %d", st);
    if (port != 0) {
      hxk_Portset* ps = nullptr;
      SwSecFilter* f = SwSec_LockPsPortAndFilter(port, true, &ps);
      if (f == nullptr) {
        SWSEC_ERR(HXK_NOT_FOUND, "Error locking PS and Filter or is being destroyed: %#x", port);
        waitUs = 500000;
      } else {
        hxk_int64 now = Uptime();
        const hxk_int64 due = f->agingKey;
        if (due == kNoExpiry) {
          // Left the queue since it was looked at: look again.
          SwSec_UnlockPsPortFilter(f, true, ps);
          continue;
        }
        if (now < due) {
          // Far deadlines wait in pieces (below); a wake-up ends any wait early.
          dueAt = due;
          SwSec_UnlockPsPortFilter(f, true, ps);
        } else {
          SwSecPortDbDoAging(f, now);
          SwSecPortDbV6DoAging(f, now);
          SwSec_UnlockPsPortFilter(f, true, ps);
          continue;
        }
      }
    }
    // Sleep only if the queue's head is still what the wait is for: a port
    // queued or rekeyed since then has woken nobody yet. The deadline read
    // under the filter lock is the one compared, as the head's key may have
    // moved away and back between the two looks.
    if (dueAt != kNoExpiry) key = dueAt;
    hxk_SpinlockLock(filterAgingQLock);
    hxk_int64 key2 = 0;
    void* elem2 = nullptr;
    HXK_ReturnStatus st2 = HXK_NOT_FOUND;
    if (hxk_PriQCount(filterAgingQ)) st2 = hxk_PriQFirst(filterAgingQ, &key2, &elem2);
    hxk_uint32 port2 = st2 == HXK_OK && elem2 ? *static_cast<hxk_uint32*>(elem2) : 0;
    // A deadline already passed is no reason to wait (HXK_TIMEOUT_INFINITE
    // is 0 too, so the wait's length cannot say it).
    bool due = false;
    if (dueAt != kNoExpiry) {
      // The wait counts from when it starts: measure what is left just
      // before it, so a clock that moved meanwhile is not waited out again.
      const hxk_int64 now = Uptime();
      due = now >= dueAt;
      if (!due) waitUs = static_cast<hxk_uint64>(std::min<hxk_int64>(dueAt - now, 3600)) * 1000000;
    }
    if (port2 == port && key2 == key && !exitAgingWorld.load() && !due)
      hxk_WorldWait(agingWorldEvent, filterAgingQLock, waitUs, "Wait");
    hxk_SpinlockUnlock(filterAgingQLock);
  }
}

void FreeTasks(Task* t) {
  while (t) {
    Task* n = t->next;
    SwSec_HeapFree(t);
    t = n;
  }
}

void SwSecCPWorld(void*) {
  cpWorldEvent = hxk_WorldGetOwnEvent();
  SWSEC_LOG(1, "CPWorld is Started");
  hxk_uint32 done = 0;
  for (;;) {
    if (exitCPWorld.load() || hxk_WorldIsDeathPending()) {
      SWSEC_LOG(1, "Exiting CPWorld - exit: %#x", exitCPWorld.load() ? 1u : 0u);
      SwSecCPWorldFlushTaskQ();
      return;
    }
    hxk_SpinlockLock(taskQLock);
    SWSEC_LOG(2, "taskQ has %d tasks", taskQueue.count);
    Task* t = taskQueue.head;
    if (t == nullptr) {
      SWSEC_LOG(3, "Task queue empty");
      if (!exitCPWorld.load()) hxk_WorldWait(cpWorldEvent, taskQLock, HXK_TIMEOUT_INFINITE, "Wait");
      hxk_SpinlockUnlock(taskQLock);
      continue;
    }
    taskQueue.head = t->next;
    if (taskQueue.head == nullptr) taskQueue.tail = nullptr;
    taskQueue.count--;
    hxk_SpinlockUnlock(taskQLock);
    hxk_Portset* ps = nullptr;
    HXK_ReturnStatus st = hxk_PortsetAcquireByName(t->portsetName, 0, &ps);
    if (st == HXK_OK) {
      hxk_PortsetPostMessage(ps, t->portId, kPortDbMessage, t->payload);
      hxk_PortsetRelease(ps);
    } else {
      SWSEC_ERR(st, "Unable to acquire portset from name: %s, status: %s", t->portsetName, hxk_StatusToString(st));
    }
    SwSec_HeapFree(t);
    if (++done % 32 == 0) hxk_WorldYield();
  }
}

HXK_ReturnStatus SwSecCPWorldPostTask(Task* t) {
  if (t == nullptr) return HXK_BAD_PARAM;
  if (cpWorldID == 0 || exitCPWorld.load()) return HXK_NOT_READY;
  if (t->kind != 0) return HXK_NOT_SUPPORTED;
  hxk_SpinlockLock(taskQLock);
  if (taskQueue.count >= kMaxTasks) {
    hxk_SpinlockUnlock(taskQLock);
    return HXK_LIMIT_EXCEEDED;
  }
  t->next = nullptr;
  if (taskQueue.tail) taskQueue.tail->next = t;
  else taskQueue.head = t;
  taskQueue.tail = t;
  taskQueue.count++;
  hxk_SpinlockUnlock(taskQLock);
  hxk_WorldWakeup(cpWorldEvent);
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus SwSecAgingWorldInit() {
  exitAgingWorld.store(false);
  HXK_ReturnStatus st = hxk_PriQCreate(heapID, kAgingQueueCapacity, &filterAgingQ);
  if (st != HXK_OK) {
    SWSEC_ERR(st, "Failed to create PriQ (%#x): %s", st, hxk_StatusToString(st));
    filterAgingQ = nullptr;
    return st;
  }
  if ((st = CreateLock("swsec.agingQ", HXK_SPINLOCK, 4, &filterAgingQLock)) != HXK_OK) {
    SWSEC_ERR(st, "Could not allocate agingQ lock, status: %s", hxk_StatusToString(st));
    filterAgingQLock = nullptr;
    return st;
  }
  SWSEC_LOG(2, "Aginglock created");
  if ((st = CreateWorld("SwSecAgingWorld", SwSecAgingWorld, &agingWorldID)) != HXK_OK) {
    SWSEC_ERR(st, "Failed to create aging world: %s", hxk_StatusToString(st));
    agingWorldID = 0;
  }
  return st;
}

HXK_ReturnStatus SwSecAgingWorldDestroy() {
  StopWorld(&agingWorldID, &exitAgingWorld, agingWorldEvent);
  DestroyLock(&filterAgingQLock);
  if (filterAgingQ) hxk_PriQDestroy(filterAgingQ);
  filterAgingQ = nullptr;
  return HXK_OK;
}

HXK_ReturnStatus SwSecUpdateFilterAging(SwSecFilter* f) {
  hxk_int64 key = kNoExpiry;
  // Static bindings (expiry 0) lead the aging list but never expire: the
  // first binding that ages sets the deadline.
  if (f->numVmiEntries != f->numStaticVmi + f->numExpiredArpVmi) {
    for (Link* l = f->agingList.head.next; l != &f->agingList.head; l = l->next) {
      SwSecBinding* b = Of<SwSecBinding, &SwSecBinding::aging>(l);
      if (b->discMethod == SWSEC_DISC_STATIC) continue;
      key = std::min(key, b->expiryTs + 1);  // IPv4 expires once the clock passes it
      break;
    }
  }
  if (!f->dhcpReqs.Empty())
    key = std::min(key, Of<SwSecDhcpReq, &SwSecDhcpReq::link>(f->dhcpReqs.head.next)->expiry + 1);
  if (!f->v6AgingList.Empty())
    key = std::min(key, Of<SwSecV6Binding, &SwSecV6Binding::aging>(f->v6AgingList.head.next)->expiryTs);
  if (!f->dhcpv6Reqs.Empty())
    key = std::min(key, Of<SwSecDhcpV6Req, &SwSecDhcpV6Req::link>(f->dhcpv6Reqs.head.next)->expiry);
  hxk_SpinlockLock(filterAgingQLock);
  bool wake = false;
  if (key == kNoExpiry) {
    if (f->agingSlot != 0) {
      hxk_PriQRemove(filterAgingQ, &f->agingSlot);
      wake = true;
    }
    f->agingSlot = 0;
    f->agingKey = kNoExpiry;
  } else if (key != f->agingKey || f->agingSlot == 0) {
    if (f->agingSlot != 0) {
      hxk_PriQRekey(filterAgingQ, &f->agingSlot, key);
    } else {
      f->agingSlot = f->portId;
      if (hxk_PriQInsert(filterAgingQ, key, &f->agingSlot) != HXK_OK) f->agingSlot = 0;
    }
    f->agingKey = key;
    wake = true;
  }
  hxk_SpinlockUnlock(filterAgingQLock);
  if (wake && agingWorldEvent) hxk_WorldWakeup(agingWorldEvent);
  return HXK_OK;
}

// A filter being destroyed leaves the queue first.
void SwSecAgingForget(SwSecFilter* f) {
  hxk_SpinlockLock(filterAgingQLock);
  if (f->agingSlot != 0) hxk_PriQRemove(filterAgingQ, &f->agingSlot);
  f->agingSlot = 0;
  f->agingKey = kNoExpiry;
  hxk_SpinlockUnlock(filterAgingQLock);
}

HXK_ReturnStatus SwSecCPWorldInit() {
  exitCPWorld.store(false);
  taskQueue = {nullptr, nullptr, 0};
  HXK_ReturnStatus st = CreateLock("swsec.cpWorldQ", HXK_SPINLOCK, 5, &taskQLock);
  if (st != HXK_OK) {
    SWSEC_ERR(st, "Could not create cpWorld TaskQ lock, status: %s", hxk_StatusToString(st));
    taskQLock = nullptr;
    return st;
  }
  if ((st = CreateWorld("SwSecCPWorld", SwSecCPWorld, &cpWorldID)) != HXK_OK) {
    SWSEC_ERR(st, "Failed to create cpWorld: %s", hxk_StatusToString(st));
    cpWorldID = 0;
  }
  return st;
}

HXK_ReturnStatus SwSecCPWorldDestroy() {
  StopWorld(&cpWorldID, &exitCPWorld, cpWorldEvent);
  if (taskQLock) SwSecCPWorldFlushTaskQ();
  DestroyLock(&taskQLock);
  return HXK_OK;
}

void SwSecCPWorldFlushTaskQ() {
  hxk_SpinlockLock(taskQLock);
  Task* t = taskQueue.head;
  hxk_uint32 n = taskQueue.count;
  taskQueue = {nullptr, nullptr, 0};
  hxk_SpinlockUnlock(taskQLock);
  FreeTasks(t);
  if (n) SWSEC_LOG(1, "cpWorld taskQ flushed, cnt: %d", n);
}

HXK_ReturnStatus SwSecPostPortsetMessage(const char* portset, hxk_uint32 port, const void* payload, hxk_uint32 len) {
  auto* t = static_cast<Task*>(SwSec_HeapAlloc(sizeof(Task) + len));
  if (t == nullptr) {
    SWSEC_ERR(HXK_NO_MEMORY, "Unable to allocate memory, port: %#x", port);
    return HXK_NO_MEMORY;
  }
  std::strncpy(t->portsetName, portset, sizeof t->portsetName - 1);
  t->portId = port;
  t->len = len;
  std::memcpy(t->payload, payload, len);
  HXK_ReturnStatus st = SwSecCPWorldPostTask(t);
  if (st != HXK_OK) {
    SWSEC_ERR(st, "Unable to post portDB portset message to CPWorld: %s", hxk_StatusToString(st));
    SwSec_HeapFree(t);
  }
  return st;
}

}  // namespace ozn::swsec
