// The control-plane world and its task queue.
#include "lumo_cpworld.h"

#include "lumo_log.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Queues control-plane messages from any poster and sends them one at a time from a world of its
// own. Posting hands a task over, the world takes it from the head, passes it to the attached
// link's callback for its type and frees it. One spinlock guards the list, its count, the world's
// id and the exit flag, while the link pointer is read and replaced atomically. Init must succeed
// before tasks are accepted, and destroy stops the world before it drops the lock.
struct CpQueue {
  hxk_Spinlock lock;
  LumoCpTask* head;
  LumoCpTask* tail;
  uint32_t count;
  hxk_WorldID world;  // 0 while none runs
  bool exit;
};

CpQueue gCp;
const LumoCpLink* gLink;  // atomic

// What the world sleeps on and posters wake.
hxk_WorldEventID Event() { return hxk_WorldEventID(reinterpret_cast<uintptr_t>(&gCp)); }

bool LinkUp() {
  const LumoCpLink* l = __atomic_load_n(&gLink, __ATOMIC_ACQUIRE);
  return l && l->activated && l->activated();
}

// The link is loaded again here because it may have changed since the task was posted. Without a
// link or a callback for the type, the message is discarded silently and the caller still frees
// the task.
void Send(LumoCpTask* t) {
  const LumoCpLink* l = __atomic_load_n(&gLink, __ATOMIC_ACQUIRE);
  if (l && t->type < 2 && l->send[t->type]) l->send[t->type](t->message, t->length);
}

// Call with the lock held, or once nobody else can reach the queue.
void DropQueued() {
  while (LumoCpTask* t = gCp.head) {
    gCp.head = t->next;
    LumoCpTaskFree(t);
  }
  gCp.tail = nullptr;
  gCp.count = 0;
}

void CpWorldFunc(void*) {
  hxk_LogLevel(gLumo.log, 5, "LUMO Control Plane world started\n");
  hxk_SpinlockLock(gCp.lock);
  for (;;) {
    // Exit is looked at before the queue, so tasks still waiting are freed unsent.
    if (gCp.exit) {
      DropQueued();
      gCp.world = 0;
      hxk_SpinlockUnlock(gCp.lock);
      hxk_LogLevel(gLumo.log, 4, "Exiting LUMO Control Plane world\n");
      return;
    }
    if (!gCp.head) {
      hxk_WorldWait(Event(), gCp.lock, HXK_TIMEOUT_INFINITE, "Waiting for task");
      continue;
    }
    LumoCpTask* t = gCp.head;
    gCp.head = t->next;
    if (!gCp.head) gCp.tail = nullptr;
    --gCp.count;
    // The callback runs without the lock, so posters are not held up by a send. The task is
    // already off the list and belongs to this world alone.
    hxk_SpinlockUnlock(gCp.lock);
    Send(t);
    LumoCpTaskFree(t);
    hxk_SpinlockLock(gCp.lock);
  }
}

}  // namespace

void LumoCpWorldAttachLink(const LumoCpLink* link) { __atomic_store_n(&gLink, link, __ATOMIC_RELEASE); }

LumoCpTask* LumoCpTaskAlloc(uint32_t type, uint32_t length) {
  // The message follows the header in the same block; the sum is 64-bit so that a huge length
  // cannot wrap.
  uint64_t size = sizeof(LumoCpTask) + uint64_t(length);
  if (size > 0xFFFFFFFFull) return nullptr;
  auto* t = static_cast<LumoCpTask*>(LUMOAlloc(uint32_t(size)));
  if (t) {
    t->type = type;
    t->length = length;
  }
  return t;
}

void LumoCpTaskFree(LumoCpTask* task) { LUMOFree(task); }

HXK_ReturnStatus LumoCpWorldInit() {
  gCp = CpQueue{};
  HXK_ReturnStatus st = LumoCreateSPLock(42, "ozn_lumo_CPWorld", "", &gCp.lock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create lumo control plane world lock %d\n", int(st));
    return st;
  }
  hxk_WorldID world = 0;
  st = LUMOWorldCreate("LUMOCPWorld", CpWorldFunc, nullptr, &world);
  // The new world may already be running, so its id is stored under the lock. Until then posts are
  // refused as not ready.
  hxk_SpinlockLock(gCp.lock);
  gCp.world = st == HXK_OK ? world : 0;
  hxk_SpinlockUnlock(gCp.lock);
  if (st != HXK_OK) {
    LumoDestroySPLock(&gCp.lock);
    hxk_LogLevel(gLumo.log, 4, "Failed to create lumo control plane world %d\n", int(st));
  }
  return st;
}

void LumoCpWorldDestroy() {
  if (!gCp.lock) return;
  hxk_SpinlockLock(gCp.lock);
  // Copied first, because the world clears the field on its way out.
  hxk_WorldID world = gCp.world;
  gCp.exit = true;
  hxk_WorldWakeup(Event());
  // Released before the wait, since the world needs the lock to see the exit flag and leave.
  hxk_SpinlockUnlock(gCp.lock);
  if (world) hxk_WorldWaitForDeath(world);
  hxk_SpinlockLock(gCp.lock);
  DropQueued();
  hxk_SpinlockUnlock(gCp.lock);
  LumoDestroySPLock(&gCp.lock);
}

// Takes the task over in every case: on failure it is freed here, so the caller must not touch or
// free it afterwards.
HXK_ReturnStatus LumoCpWorldPostTask(LumoCpTask* task) {
  HXK_ReturnStatus st = HXK_OK;
  if (!LinkUp() || !gCp.lock) {
    st = HXK_NOT_READY;
  } else if (task->type >= 2) {
    st = HXK_NOT_SUPPORTED;
  } else {
    hxk_SpinlockLock(gCp.lock);
    if (!gCp.world || gCp.exit) {
      st = HXK_NOT_READY;
    } else if (gCp.count >= LUMO_CP_QUEUE_MAX) {
      st = HXK_LIMIT_EXCEEDED;
    } else {
      task->next = nullptr;
      if (gCp.tail) gCp.tail->next = task;
      else gCp.head = task;
      gCp.tail = task;
      ++gCp.count;
      hxk_WorldWakeup(Event());
    }
    hxk_SpinlockUnlock(gCp.lock);
  }
  if (st != HXK_OK) LumoCpTaskFree(task);
  return st;
}

}  // namespace lumo
