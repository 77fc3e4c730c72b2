// The active flow table of a port: an idle and an active timing wheel of one
// slot per second, turned once a second. The packet path only appends to
// the "added" lists under the storage lock, so it never waits for a wheel.
#include "ipfix_int.h"

namespace ozn::ipfix {
namespace {

// Ages flow records by moving them between lists through two links in each record, one per wheel.
// ATAddRecord parks a new record on the added lists; ATRefresh files it under the current slot,
// steps the wheel and moves the slot it lands on to expired; ATAgeRecords then hands out expired
// records in chunks. Each link stands for one reference, which passes to whoever unlinks the
// record. ATCleanup has to empty the lists before ATFree, which frees only slots and locks.
ozn_ListLink* LinkOf(IpfixFlowRecord_* r, uint32_t kind) { return kind == kWheelIdle ? &r->idleLink : &r->activeLink; }

IpfixFlowRecord_* RecordOf(ozn_ListLink* l, uint32_t kind) {
  return ContainerOf<IpfixFlowRecord_>(l, kind == kWheelIdle ? offsetof(IpfixFlowRecord_, idleLink)
                                                              : offsetof(IpfixFlowRecord_, activeLink));
}

HXK_ReturnStatus WheelInit(Wheel* w, uint32_t kind, uint32_t slots) {
  w->kind = kind;
  w->slots = slots;
  w->current = 0;
  ozn_ListInit(&w->expired);
  w->heads = static_cast<ozn_ListLink*>(Alloc(sizeof(ozn_ListLink) * slots));
  if (w->heads == nullptr) return HXK_NO_MEMORY;
  for (uint32_t i = 0; i < slots; ++i) ozn_ListInit(&w->heads[i]);
  const char* name = kind == kWheelIdle ? "Ipfix idle AT" : "Ipfix active AT";
  HXK_ReturnStatus st = LockCreate(name, kRank, false, &w->lock);
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Fail to init %s lock with status %s\n", kind == kWheelIdle ? "idle" : "active", IPFIX_STATUS(st));
    Free(w->heads);
    w->heads = nullptr;
  }
  return st;
}

void WheelFree(Wheel* w) {
  Free(w->heads);
  w->heads = nullptr;
  if (w->lock != OZN_INVALID_LOCK && w->lock != 0) ozn_SpinlockDestroy(&w->lock);
}

bool RefreshOne(Wheel* w, ozn_ListLink* moved) {
  hxk_SpinlockLock(L(w->lock));
  // New records are filed before the step; filed after it they would expire in this same turn.
  // With 3 slots and current 2 they go to slot 2, this turn lands on 0, and two turns later slot 2
  // is reached and expires them.
  ozn_ListSplice(&w->heads[w->current], moved);
  w->current = (w->current + 1) % w->slots;
  ozn_ListSplice(&w->expired, &w->heads[w->current]);
  // Records an earlier turn left undrained count too, so an unfinished export is signalled again.
  bool expired = !ozn_ListEmpty(&w->expired);
  hxk_SpinlockUnlock(L(w->lock));
  return expired;
}

// Every record of a list drops the reference of the list; a record still in
// the flow table leaves it first.
void ReleaseList(IpfixSwitchData* sw, ozn_ListLink* head, uint32_t kind) {
  while (!ozn_ListEmpty(head)) {
    ozn_ListLink* l = head->next;
    ozn_ListUnlink(l);
    IpfixFlowRecord_* r = RecordOf(l, kind);
    if (sw && sw->table) {
      hxk_RCUCookie cookie;
      hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &cookie);
      FlowTableRemove(sw, r);
      hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), cookie);
    }
    // The reference goes last: dropping the final one schedules the free, and the flow table must
    // no longer lead to the record by then.
    RecordDecRef(r);
  }
}

void CleanupOne(IpfixSwitchData* sw, Wheel* w) {
  ozn_ListLink all;
  ozn_ListInit(&all);
  hxk_SpinlockLock(L(w->lock));
  for (uint32_t i = 0; i < w->slots; ++i) ozn_ListSplice(&all, &w->heads[i]);
  ozn_ListSplice(&all, &w->expired);
  hxk_SpinlockUnlock(L(w->lock));
  ReleaseList(sw, &all, w->kind);
}

}  // namespace

HXK_ReturnStatus ATInit(IpfixATStorage** out, uint32_t idleSeconds, uint32_t activeSeconds) {
  // A wheel with no slots would make the modulo in RefreshOne divide by zero.
  if (idleSeconds == 0 || activeSeconds == 0) return HXK_BAD_PARAM;
  auto* s = static_cast<IpfixATStorage*>(Alloc(sizeof(IpfixATStorage)));
  if (s == nullptr) {
    IPFIX_FAIL(HXK_NO_MEMORY, "Failed to allocate IpfixATStorage.\n");
    return HXK_NO_MEMORY;
  }
  ozn_ListInit(&s->addedIdle);
  ozn_ListInit(&s->addedActive);
  HXK_ReturnStatus st = LockCreate("Ipfix AT", kRank, false, &s->lock);
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Fail to init Ipfix storage lock with status %s\n", IPFIX_STATUS(st));
    Free(s);
    return st;
  }
  if ((st = WheelInit(&s->idle, kWheelIdle, idleSeconds)) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to Initialize idle aging table\n");
    ozn_SpinlockDestroy(&s->lock);
    Free(s);
    return st;
  }
  if ((st = WheelInit(&s->active, kWheelActive, activeSeconds)) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to Initialize active aging table\n");
    WheelFree(&s->idle);
    ozn_SpinlockDestroy(&s->lock);
    Free(s);
    return st;
  }
  *out = s;
  return HXK_OK;
}

void ATAddRecord(IpfixATStorage* s, IpfixFlowRecord_* r) {
  // Both references are taken before the links become visible, as the timer may age the record
  // once the lock is free.
  RecordIncRef(r, 2);
  hxk_SpinlockLock(L(s->lock));
  ozn_ListAppend(&s->addedIdle, &r->idleLink);
  ozn_ListAppend(&s->addedActive, &r->activeLink);
  hxk_SpinlockUnlock(L(s->lock));
}

bool ATRefresh(IpfixATStorage* s) {
  ozn_ListLink idle, active;
  ozn_ListInit(&idle);
  ozn_ListInit(&active);
  hxk_SpinlockLock(L(s->lock));
  ozn_ListSplice(&idle, &s->addedIdle);
  ozn_ListSplice(&active, &s->addedActive);
  hxk_SpinlockUnlock(L(s->lock));
  // Both results are computed before the ||, which would otherwise skip the active wheel's turn
  // whenever the idle one had expired records.
  bool a = RefreshOne(&s->idle, &idle);
  bool b = RefreshOne(&s->active, &active);
  return a || b;
}

// HXK_LIMIT_EXCEEDED means that expired records remain for another call, not that anything failed.
// Records put back into a slot count towards kAgeChunk as well, which bounds the time under the
// lock.
HXK_ReturnStatus ATAgeRecords(Wheel* w, ozn_ListLink* out) {
  const uint64_t now = hxk_GetTimerCycles();
  const uint64_t perSecond = hxk_TimerCyclesPerSecond();
  hxk_SpinlockLock(L(w->lock));
  for (uint32_t taken = 0; taken < kAgeChunk && !ozn_ListEmpty(&w->expired); ++taken) {
    ozn_ListLink* l = w->expired.next;
    ozn_ListUnlink(l);
    IpfixFlowRecord_* r = RecordOf(l, w->kind);
    if (w->kind == kWheelIdle) {
      uint64_t last = __atomic_load_n(&r->fd.lastSeen, __ATOMIC_RELAXED);
      uint64_t s = now > last && perSecond ? (now - last) / perSecond : 0;
      if (s < w->slots) {
        // Seen since it entered: it expires one timeout after its last packet.
        uint32_t slot = static_cast<uint32_t>((w->current + w->slots - s) % w->slots);
        // With 15 slots, current 4 and 5 idle seconds the slot is (4 + 15 - 5) % 15 = 14, ten
        // turns ahead. With 0 idle seconds it is the current slot, a full turn away.
        ozn_ListAppend(&w->heads[slot], l);
        continue;
      }
    }
    ozn_ListAppend(out, l);
  }
  bool more = !ozn_ListEmpty(&w->expired);
  hxk_SpinlockUnlock(L(w->lock));
  return more ? HXK_LIMIT_EXCEEDED : HXK_OK;
}

void ATRemoveRecord(Wheel* w, IpfixFlowRecord_* r) {
  ozn_ListLink* l = LinkOf(r, w->kind);
  hxk_SpinlockLock(L(w->lock));
  // If the link is no longer in a list, its reference went with whoever took it and must not be
  // dropped here again.
  bool linked = ozn_ListLinked(l);
  if (linked) ozn_ListUnlink(l);
  hxk_SpinlockUnlock(L(w->lock));
  if (linked) RecordDecRef(r);
}

// Takes no references: the caller must bring one for each wheel, with both links out of any list.
void ATAddRecordToArray(IpfixATStorage* s, IpfixFlowRecord_* r) {
  for (Wheel* w : {&s->active, &s->idle}) {
    hxk_SpinlockLock(L(w->lock));
    ozn_ListAppend(&w->heads[w->current], LinkOf(r, w->kind));
    hxk_SpinlockUnlock(L(w->lock));
  }
}

HXK_ReturnStatus ATResize(Wheel* w, uint32_t seconds) {
  if (seconds == 0) return HXK_BAD_PARAM;
  auto* heads = static_cast<ozn_ListLink*>(Alloc(sizeof(ozn_ListLink) * seconds));
  if (heads == nullptr) return HXK_NO_MEMORY;
  for (uint32_t i = 0; i < seconds; ++i) ozn_ListInit(&heads[i]);
  hxk_SpinlockLock(L(w->lock));
  // The current slot becomes the new last one, each older slot one lower,
  // the oldest all in slot 0.
  for (uint32_t back = 0; back < w->slots; ++back) {
    uint32_t from = (w->current + w->slots - back) % w->slots;
    // Shrinking from 4 slots to 2 with current 1 puts old slot 1 in 1 and old slots 0, 3 and 2 in
    // 0, which the next turn expires.
    uint32_t to = back < seconds ? seconds - 1 - back : 0;
    ozn_ListSplice(&heads[to], &w->heads[from]);
  }
  ozn_ListLink* old = w->heads;
  w->heads = heads;
  w->slots = seconds;
  w->current = seconds - 1;
  hxk_SpinlockUnlock(L(w->lock));
  Free(old);
  return HXK_OK;
}

// Looks only at the expired list; records still waiting in slots do not count.
bool ATEmpty(Wheel* w) {
  hxk_SpinlockLock(L(w->lock));
  bool empty = ozn_ListEmpty(&w->expired);
  hxk_SpinlockUnlock(L(w->lock));
  return empty;
}

// The timer must have stopped turning the wheels, or a refresh could carry added records into a
// wheel already emptied. A record is met once through each link and loses one reference each time.
void ATCleanup(IpfixSwitchData* sw, IpfixATStorage* s) {
  CleanupOne(sw, &s->idle);
  CleanupOne(sw, &s->active);
  ozn_ListLink idle, active;
  ozn_ListInit(&idle);
  ozn_ListInit(&active);
  hxk_SpinlockLock(L(s->lock));
  ozn_ListSplice(&idle, &s->addedIdle);
  ozn_ListSplice(&active, &s->addedActive);
  hxk_SpinlockUnlock(L(s->lock));
  ReleaseList(sw, &idle, kWheelIdle);
  ReleaseList(sw, &active, kWheelActive);
}

void ATFree(IpfixATStorage* s) {
  if (s == nullptr) return;
  WheelFree(&s->idle);
  WheelFree(&s->active);
  ozn_SpinlockDestroy(&s->lock);
  Free(s);
}

}  // namespace ozn::ipfix
