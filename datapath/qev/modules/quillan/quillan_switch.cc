// Switches: the table of 16, creation on activation and deletion, lookups
// with references, the commands, the watchdog world (the switch clock) and
// the association of fast paths.
#include <cstdio>

#include "hxk/clock.h"
#include "hxk/world.h"
#include "quillan_int.h"
#include "quillan_lb.h"

namespace ozn::quillan {

namespace {
// The index of an entry is the swID of its switch, and both the table and the count change under
// gGlobalLock. Deletion clears an entry without moving the others, so there can be gaps: after 0,
// 1 and 2 are made and 1 goes, the count is 2 while a switch still sits at index 2.
QuillanSwitch* gSwitches[QUILLAN_MAX_SWITCHES];
uint8_t gNumSwitches = 0;
// Taken before a switch's own lock when both are needed, as the lookups do. Taking them the other
// way round could deadlock against a lookup.
hxk_Spinlock gGlobalLock = nullptr;

uint64_t NowUs() { return hxk_TimerMonotonicCounter() * 1000000ull / hxk_GetMonotonicCounterFrequency(); }

// One tick a second while the switch is active: the switch clock that flow
// expiry counts in.
void Watchdog(void* data) {
  auto* sw = static_cast<QuillanSwitch*>(data);
  for (;;) {
    if (hxk_WorldSleep(1000000) == HXK_DEATH_PENDING) hxk_WorldExit(HXK_DEATH_PENDING);
    // SW_INIT neither ticks nor ends the loop, so the watchdog can start before the switch is in
    // the table. The sync object is flushed in that state too, which is why it must exist before
    // this world does.
    uint32_t s = sw->state.load();
    if (s == SW_DELETING) break;
    if (s == SW_ACTIVE) Quillan_SWClockTick(sw);
    (void)Quillan_FlushSyncObj(sw, 0);
  }
  hxk_WorldExit(HXK_OK);
}

HXK_ReturnStatus CreateWatchdog(QuillanSwitch* sw) {
  hxk_WorldCreateProps p{};
  char name[32];
  std::snprintf(name, sizeof name, "Quillan-watchdog-%p", static_cast<void*>(sw));
  hxk_NameInitialize(&p.name, name);
  p.moduleID = qModuleID;
  p.startFunc = Watchdog;
  // The world holds a bare pointer to the switch, so StopWatchdog has to return before the switch
  // may be freed.
  p.data = sw;
  p.heapID = qHeap;
  HXK_ReturnStatus st = hxk_WorldCreate(&p, &sw->watchdogWorld);
  if (st != HXK_OK) QLOG("Fail to create watchdog world for switch: %s\n", sw->name);
  return st;
}

void StopWatchdog(QuillanSwitch* sw) {
  // Zero means no world, which covers a switch whose watchdog is already stopped. The wait after
  // the destroy is needed because the world may still be in the middle of a tick or a flush on
  // this switch.
  if (sw->watchdogWorld == 0) return;
  hxk_WorldDestroy(sw->watchdogWorld);
  hxk_WorldWaitForDeath(sw->watchdogWorld);
  sw->watchdogWorld = 0;
}

// Teardown shared by DeleteSwitch and the later failure paths of CreateSwitch. The switch's lock
// and sync object must exist, the watchdog must be gone or not yet made, and the table must no
// longer point here. A null psEventHandle or tesq is fine, so a half-built switch can be passed.
void FreeSwitch(QuillanSwitch* sw) {
  // The callback was registered with this switch as its context, so it goes first; an event
  // delivered after the free would land in released memory.
  if (sw->psEventHandle != nullptr) {
    if (hxk_PortsetUnregisterMessageCB(sw->psEventHandle) != HXK_OK)
      QLOG("Unable to get deregister portset events: %s unregister message cb failed sw: 0x%x\n", sw->name,
           sw->swID);
    sw->psEventHandle = nullptr;
  }
  hxk_SpinlockLock(sw->lock);
  for (uint32_t s = 0; s < QUILLAN_MAX_PORTS; ++s) {
    QuillanFreeFCPortID(sw, s);
    Quillan_PortSettingsRelease(&sw->ports[s]);
  }
  hxk_SpinlockUnlock(sw->lock);
  Quillan_TesQCleanup(sw);
  Quillan_CleanupSyncObj(&sw->sync);
  Quillan_DestroyLock(&sw->lock);
  sw->~QuillanSwitch();
  Quillan_HeapFree(sw);
}

HXK_ReturnStatus CreateSwitch(const char* name, uint32_t mtu, uint32_t numPorts, QuillanSwitch** out,
                              uint32_t* idOut) {
  *out = nullptr;
  void* mem = Quillan_HeapAlign(sizeof(QuillanSwitch), 4096);
  if (mem == nullptr) return HXK_NO_MEMORY;
  std::memset(mem, 0, sizeof(QuillanSwitch));
  // Built in place on raw heap memory, so it is undone by an explicit destructor call followed by
  // Quillan_HeapFree, not by delete.
  auto* sw = new (mem) QuillanSwitch();
  sw->fastpaths = quillanFastpaths;
  sw->slowpaths = quillanSlowpaths;
  sw->maxPorts = numPorts;
  sw->mtu = mtu;
  sw->freeUplinkSlots = 8;
  std::snprintf(sw->name, sizeof sw->name, "%s", name);
  sw->flags = 1;
  sw->hashSeed = hxk_Rand(static_cast<uint32_t>(NowUs()));
  HXK_ReturnStatus st = Quillan_CreateLock("quillanPerSWLock", 4112, HXK_SPINLOCK, &sw->lock);
  if (st != HXK_OK) {
    sw->~QuillanSwitch();
    Quillan_HeapFree(sw);
    return st;
  }
  if ((st = Quillan_InitSyncObj(&sw->sync, "gen-sync", 4128, 0, 128, 1)) != HXK_OK) {
    // Unwound by hand because FreeSwitch also cleans up the sync object, which does not exist yet.
    // From the next step on, FreeSwitch can be used.
    Quillan_DestroyLock(&sw->lock);
    sw->~QuillanSwitch();
    Quillan_HeapFree(sw);
    return st;
  }
  sw->burstSize = 32;
  // Set before the watchdog is created, since that world reads the state each time it wakes.
  sw->state = SW_INIT;
  if ((st = CreateWatchdog(sw)) != HXK_OK) {
    FreeSwitch(sw);
    return st;
  }
  hxk_Portset* ps = nullptr;
  // A portset with the switch's name has to exist already. Failing to acquire it and failing to
  // register the callback both leave an error in st and share the unwinding below. The portset is
  // held just long enough to register.
  if ((st = hxk_PortsetAcquireByName(name, 1, &ps)) != HXK_OK) {
    QLOG("Unable to get register portset events: %s portset not able to be acquired for sw: 0x%x\n", name, 0u);
  } else {
    st = hxk_PortsetRegisterMessageCB(ps, sw, 2, QuillanPortEventCB, &sw->psEventHandle);
    if (st != HXK_OK)
      QLOG("Unable to get register portset events: %s register message cb failed sw: 0x%x\n", name, 0u);
    hxk_PortsetRelease(ps);
  }
  if (st != HXK_OK) {
    // The watchdog is running by now and uses the switch, so it has to be stopped before
    // FreeSwitch; the same three steps close each later failure path.
    sw->state = SW_DELETING;
    StopWatchdog(sw);
    FreeSwitch(sw);
    return st;
  }
  if (st == HXK_OK && (st = Quillan_TesQInit(sw)) != HXK_OK) {
    sw->state = SW_DELETING;
    StopWatchdog(sw);
    FreeSwitch(sw);
    return st;
  }
  hxk_SpinlockLock(gGlobalLock);
  int freeSlot = -1;
  // The scan goes on past the first gap because a switch of the same name may sit further along.
  // With 0 and 2 in use, 1 is remembered as free, 2 is still compared, and the new swID becomes 1.
  // A duplicate name is reported as HXK_EALREADY even when the table is also full.
  for (uint32_t i = 0; i < QUILLAN_MAX_SWITCHES; ++i) {
    if (gSwitches[i] != nullptr) {
      if (std::strncmp(gSwitches[i]->name, name, 128) == 0) st = HXK_EALREADY;
    } else if (freeSlot < 0) {
      freeSlot = static_cast<int>(i);
    }
  }
  if (st == HXK_OK && freeSlot < 0) st = HXK_LIMIT_EXCEEDED;
  if (st == HXK_OK) {
    // The id, the table entry and SW_ACTIVE are set in one hold of the global lock, so a lookup
    // finds either no switch or an active one with its id in place.
    sw->swID = static_cast<uint32_t>(freeSlot);
    ++gNumSwitches;
    gSwitches[freeSlot] = sw;
    sw->lastTickUs = NowUs();
    sw->state = SW_ACTIVE;
    *out = sw;
    *idOut = sw->swID;
  }
  hxk_SpinlockUnlock(gGlobalLock);
  if (st == HXK_OK && (st = Quillan_StartLoadBalancer(sw)) != HXK_OK) {
    QLOG("Fail to create load balancer world for switch: %s, status: %x\n", sw->name, st);
    hxk_SpinlockLock(gGlobalLock);
    gSwitches[sw->swID] = nullptr;
    --gNumSwitches;
    hxk_SpinlockUnlock(gGlobalLock);
    *out = nullptr;
  }
  if (st != HXK_OK) {
    sw->state = SW_DELETING;
    StopWatchdog(sw);
    FreeSwitch(sw);
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus DeleteSwitch(QuillanSwitch* sw) {
  hxk_SpinlockLock(gGlobalLock);
  // Whoever sets SW_DELETING first does the deletion; a second caller gets HXK_BAD_PARAM. The
  // lookups test the state under this same lock, so once it is set they hand out no new reference
  // and refCount can drain.
  if (sw->state.load() == SW_DELETING) {
    hxk_SpinlockUnlock(gGlobalLock);
    return HXK_BAD_PARAM;
  }
  sw->state = SW_DELETING;
  hxk_SpinlockUnlock(gGlobalLock);
  Quillan_StopLoadBalancer(sw);
  // The whole switch is going, so the lcores are stopped with -1, meaning no successor, unlike in
  // RemoveFastpath.
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n)
    if (sw->fastpathMask & (1ull << n)) {
      (void)Quillan_TesQDissociateLcore(sw, n);
      (void)Quillan_FastpathStop(sw, n, -1);
    }
  // The lcores release themselves at their next run; the switch waits for
  // them and for every reference taken by a lookup.
  for (;;) {
    hxk_SpinlockLock(sw->lock);
    bool idle = sw->numFastpaths == 0 && sw->refCount == 0;
    hxk_SpinlockUnlock(sw->lock);
    if (idle) break;
    hxk_WorldSleep(50);
  }
  // Comes after the drain and before the memory goes. The table entry stays until now, which keeps
  // the swID from being reused and makes CreateSwitch refuse the name while the old switch is
  // still draining.
  StopWatchdog(sw);
  hxk_SpinlockLock(gGlobalLock);
  gSwitches[sw->swID] = nullptr;
  --gNumSwitches;
  hxk_SpinlockUnlock(gGlobalLock);
  FreeSwitch(sw);
  return HXK_OK;
}

}  // namespace

// The switch's reconfiguration gate: one migration at a time.
HXK_ReturnStatus Quillan_PortMigrateStart(QuillanSwitch* sw) {
  hxk_SpinlockLock(sw->lock);
  // The count includes the holder of the gate as well as those queued. If A holds it and B
  // arrives, the count is 2; when A ends, it sees more than 1, wakes the waiters and leaves 1,
  // which is B's own.
  ++sw->migrationWaiters;
  // Tested again after each wait, since the wait can time out and a wakeup reaches all who sleep
  // on this switch, of whom one gets the gate.
  while (sw->migrationActive == 1) {
    // the wait gives the lock back before it returns
    HXK_ReturnStatus st = hxk_WorldWait(reinterpret_cast<hxk_WorldEventID>(sw), sw->lock, 1000000,
                                        "wait for current migration");
    // A dying caller never got the gate, so it takes back its count and must not call
    // Quillan_PortMigrateEnd.
    if (st == HXK_DEATH_PENDING) {
      --sw->migrationWaiters;
      hxk_SpinlockUnlock(sw->lock);
      return st;
    }
  }
  sw->migrationActive = 1;
  hxk_SpinlockUnlock(sw->lock);
  return HXK_OK;
}

void Quillan_PortMigrateEnd(QuillanSwitch* sw) {
  hxk_SpinlockLock(sw->lock);
  sw->migrationActive = 0;
  bool others = sw->migrationWaiters > 1;
  --sw->migrationWaiters;
  hxk_SpinlockUnlock(sw->lock);
  if (others) hxk_WorldWakeup(reinterpret_cast<hxk_WorldEventID>(sw));
}

namespace {

HXK_ReturnStatus RemoveFastpath(QuillanSwitch* sw, uint32_t lcore) {
  if (lcore >= QUILLAN_MAX_FASTPATHS) return HXK_BAD_PARAM;
  // The gate is held until the lcore has really left, so every return below has to go through
  // Quillan_PortMigrateEnd. Removing an lcore that does not serve the switch changes nothing and
  // returns HXK_OK.
  HXK_ReturnStatus st = Quillan_PortMigrateStart(sw);
  if (st != HXK_OK) return st;
  hxk_SpinlockLock(sw->lock);
  // The last lcore may not leave while ports are attached, as nobody would be left to serve them.
  bool last = sw->numFastpaths == 1 && (sw->fastpathMask & (1ull << lcore)) && sw->numAttachedPorts != 0;
  bool member = (sw->fastpathMask & (1ull << lcore)) != 0;
  hxk_SpinlockUnlock(sw->lock);
  if (last) {
    Quillan_PortMigrateEnd(sw);
    QLOG("Try to dissoctate last lcore when there is still active ports: swID: %d\n", sw->swID);
    return HXK_BUSY;
  }
  if (member) {
    uint32_t successor = Quillan_TesQDissociateLcore(sw, lcore);
    hxk_WorldSleep(1000);
    st = Quillan_FastpathStop(sw, lcore, static_cast<int32_t>(successor));
    if (st == HXK_OK) {
      // The stop is a request: the lcore clears its own bit when it runs
      // Quillan_SWDissociateFastpath. Polling for that keeps the next migration from starting
      // halfway through. After a failed stop there is no polling, because the bit might stay set.
      for (;;) {
        hxk_SpinlockLock(sw->lock);
        bool gone = (sw->fastpathMask & (1ull << lcore)) == 0;
        hxk_SpinlockUnlock(sw->lock);
        if (gone) break;
        hxk_WorldSleep(100);
      }
    }
  }
  Quillan_PortMigrateEnd(sw);
  return st;
}

HXK_ReturnStatus SwitchPassthru(QuillanSwitch*, bool set, void* data, uint32_t len, uint32_t* outLen) {
  // Checked before the key is read; the dataLen tests further down then bound the reads and writes
  // of the payload.
  if (!Quillan_PassthruRecordOK(data, len)) return HXK_BAD_PARAM;
  auto* rec = static_cast<QuillanPassthruRecord*>(data);
  auto is = [rec](const char* k) { return std::strncmp(rec->key, k, 128) == 0; };
  if (set) {
    if (is("ozn.quillan.mirror.session.add") || is("ozn.quillan.mirror.session.del")) return HXK_OK;
    if (is("ozn.quillan.mac.learn.switch.conf")) {
      uint32_t v = 0;
      if (rec->dataLen < 16) return HXK_BAD_PARAM;
      std::memcpy(&v, rec->data + 4, 4);
      if (v < 16) return HXK_BAD_PARAM;
      if (outLen) *outLen = 0;
      return HXK_OK;
    }
    return HXK_NOT_SUPPORTED;
  }
  if (is("ozn.quillan.sw.kcp.slowpath.output")) {
    if (rec->dataLen < 8) return HXK_BAD_PARAM;
    auto fn = &Quillan_KCPSlowpathOutput;
    std::memcpy(rec->data, &fn, 8);
    return HXK_OK;
  }
  return HXK_NOT_SUPPORTED;
}

}  // namespace

bool Quillan_PassthruRecordOK(const void* data, uint32_t len) {
  if (data == nullptr || len < QUILLAN_PASSTHRU_HDR) return false;
  // The payload length follows the 128-byte key and is copied out because the buffer need not be
  // aligned. The sum is done in 64 bits, so that a length near the 32-bit limit cannot wrap to a
  // small number and pass.
  uint32_t dl = 0;
  std::memcpy(&dl, static_cast<const uint8_t*>(data) + 128, 4);
  return static_cast<uint64_t>(len) >= QUILLAN_PASSTHRU_HDR + static_cast<uint64_t>(dl);
}

// Generations: the port (or all uplinks for 255, all ports for all ones)
// takes the current generation, which then moves on; flows stamped before
// are stale from here.
void Quillan_BumpGen(QuillanSwitch* sw, uint32_t slot, bool switchToo) {
  // With gen at 7 and slot 3, port 3 is stamped 7 and sw->gen becomes 8. A slot that is out of
  // range stamps no port, yet the generation still moves on.
  uint64_t g = sw->gen;
  if (slot == 0xFFFFFFFFu) {
    for (auto& p : sw->ports) p.gen = g;
  } else if (slot == 255) {
    for (uint32_t i = 0; i < sw->numUplinks; ++i) sw->ports[sw->uplinkIdx[i]].gen = g;
  } else if (slot < QUILLAN_MAX_PORTS) {
    sw->ports[slot].gen = g;
  }
  if (switchToo) sw->switchGen = g;
  sw->gen = g + 1;
}

HXK_ReturnStatus Quillan_SwitchInit() {
  HXK_ReturnStatus st = Quillan_CreateLock("quillanGlobalSWLock", 4096, HXK_SPINLOCK, &gGlobalLock);
  if (st != HXK_OK) {
    QLOG("Fail to create global sw lock, status: %x\n", st);
    return st;
  }
  if ((st = Quillan_PortMapInit()) != HXK_OK) {
    QLOG("Fail to initialize port map, status: %x.\n", st);
    Quillan_DestroyLock(&gGlobalLock);
    return st;
  }
  for (auto& s : gSwitches) s = nullptr;
  gNumSwitches = 0;
  // The hash value is drawn before a switch can exist, as the receive filter tables depend on it.
  // If the random source fails, a value seeded from the clock is used and initialisation goes on.
  if (hxk_RandomGet(&quillanTesQHashValue, sizeof quillanTesQHashValue) != HXK_OK)
    quillanTesQHashValue = hxk_Rand(static_cast<uint32_t>(NowUs()));
  if ((st = Quillan_PropsInit()) != HXK_OK) {
    Quillan_PortMapCleanup();
    Quillan_DestroyLock(&gGlobalLock);
    return st;
  }
  return HXK_OK;
}

// Undoes Quillan_SwitchInit in reverse. It does not walk the table, so the switches have to be
// deactivated first.
void Quillan_SwitchCleanup() {
  Quillan_PropsCleanup();
  Quillan_PortMapCleanup();
  Quillan_DestroyLock(&gGlobalLock);
}

HXK_ReturnStatus Quillan_ActivateSW(const char* name, uint32_t mtu, uint32_t numPorts, QuillanSwitch** sw,
                                    uint32_t* swID) {
  if (name == nullptr || sw == nullptr || swID == nullptr || numPorts > QUILLAN_MAX_PORTS || mtu < QUILLAN_MTU_MIN ||
      mtu > QUILLAN_MTU_MAX)
    return HXK_BAD_PARAM;
  HXK_ReturnStatus st = Quillan_AllocateMbufMem();
  // Each activation asks for the mbuf memory, so HXK_EXISTS just means that it was made before.
  if (st != HXK_OK && st != HXK_EXISTS) return st;
  if ((st = CreateSwitch(name, mtu, numPorts, sw, swID)) != HXK_OK) return st;
  hxk_Portset* ps = nullptr;
  FC_PortsetData* fcd = nullptr;
  if (hxk_PortsetAcquireByName(name, 0, &ps) == HXK_OK) {
    fcd = FC_GetPortsetData(ps);
    if (fcd != nullptr) Quillan_PropsSyncLocked(ps, *sw);
    hxk_PortsetRelease(ps);
  }
  // By now the switch is in the table and a lookup may hold a reference, so it is undone with
  // DeleteSwitch, which waits for references, and not by freeing it directly.
  if (fcd == nullptr) {
    DeleteSwitch(*sw);
    *sw = nullptr;
    return HXK_NOT_SUPPORTED;
  }
  (*sw)->fcPortsetData = fcd;
  QLOG("Activate quillan switch: %s, handle: %p, swID: %u\n", name, static_cast<void*>(*sw), *swID);
  (void)FC_DisableFCOnQuillanEnable(name);
  return HXK_OK;
}

HXK_ReturnStatus Quillan_DeactivateSW(QuillanSwitch* sw) {
  if (sw == nullptr) return HXK_BAD_PARAM;
  char name[129];
  // Copied because DeleteSwitch frees the switch and the name is still needed afterwards. The log
  // line below prints the pointer's value without following it.
  std::snprintf(name, sizeof name, "%s", sw->name);
  HXK_ReturnStatus st = DeleteSwitch(sw);
  if (st != HXK_OK) return st;
  QLOG("deactivate quillan switch, handle: %p\n", static_cast<void*>(sw));
  (void)FC_EnableFCOnQuillanDisable(name);
  return HXK_OK;
}

HXK_ReturnStatus Quillan_CommandSW(QuillanSwitch* sw, uint32_t cmd, uint32_t dir, void* data, uint32_t dataLen,
                                   void* out, uint32_t* outLen) {
  if (sw == nullptr || dir > 1) return HXK_BAD_PARAM;
  uint32_t v = 0;
  switch (cmd) {
    case QUILLAN_SW_CMD_SET_MTU:
    case QUILLAN_SW_CMD_ADD_FASTPATH:
    case QUILLAN_SW_CMD_REMOVE_FASTPATH:
      if (data == nullptr || dataLen < 4) return HXK_BAD_PARAM;
      std::memcpy(&v, data, 4);
      if (cmd == QUILLAN_SW_CMD_SET_MTU) {
        if (v < QUILLAN_MTU_MIN || v > QUILLAN_MTU_MAX) return HXK_BAD_PARAM;
        sw->mtu = v;
        return HXK_OK;
      }
      if (cmd == QUILLAN_SW_CMD_ADD_FASTPATH) return Quillan_FastpathCreate(sw, v);
      return RemoveFastpath(sw, v);
    case QUILLAN_SW_CMD_GET_MTU:
      if (out == nullptr || outLen == nullptr) return HXK_BAD_PARAM;
      // A buffer that is too small gets the needed size, 4, written back, so the caller can try
      // again.
      if (*outLen < 4) {
        *outLen = 4;
        return HXK_NO_BUFFERSPACE;
      }
      std::memcpy(out, &sw->mtu, 4);
      *outLen = 4;
      return HXK_OK;
    case QUILLAN_SW_CMD_PASSTHRU_SET:
      return SwitchPassthru(sw, true, data, dataLen, outLen);
    case QUILLAN_SW_CMD_PASSTHRU_GET:
      return SwitchPassthru(sw, false, data, dataLen, outLen);
    default:
      return HXK_NOT_SUPPORTED;
  }
}

HXK_ReturnStatus Quillan_FindByIDAndRefSW(uint32_t swID, QuillanSwitch** out) {
  if (out) *out = nullptr;
  if (swID >= QUILLAN_MAX_SWITCHES || out == nullptr) return HXK_BAD_PARAM;
  hxk_SpinlockLock(gGlobalLock);
  QuillanSwitch* sw = gSwitches[swID];
  HXK_ReturnStatus st = HXK_OK;
  if (sw == nullptr) {
    st = HXK_NOT_FOUND;
  } else if (sw->state.load() == SW_DELETING) {
    st = HXK_NOT_READY;
  } else {
    // The reference is taken with the global lock still held. DeleteSwitch sets SW_DELETING under
    // that lock, so it either sees this reference and waits for it, or this lookup sees the state
    // and refuses. The caller gives it back with Quillan_SWDeref.
    hxk_SpinlockLock(sw->lock);
    ++sw->refCount;
    hxk_SpinlockUnlock(sw->lock);
    *out = sw;
  }
  hxk_SpinlockUnlock(gGlobalLock);
  return st;
}

HXK_ReturnStatus Quillan_FindByIDAndLockSW(uint32_t swID, QuillanSwitch** out) {
  *out = nullptr;
  if (swID >= QUILLAN_MAX_SWITCHES) return HXK_BAD_PARAM;
  hxk_SpinlockLock(gGlobalLock);
  QuillanSwitch* sw = gSwitches[swID];
  if (sw == nullptr || sw->state.load() == SW_DELETING) {
    hxk_SpinlockUnlock(gGlobalLock);
    return HXK_BAD_PARAM;
  }
  // Success returns with both locks held, to be released by Quillan_UnlockSW; the failure returns
  // hold neither. These are spinlocks, so the caller should be brief and must not sleep.
  hxk_SpinlockLock(sw->lock);
  *out = sw;
  return HXK_OK;
}

void Quillan_UnlockSW(QuillanSwitch* sw) {
  hxk_SpinlockUnlock(sw->lock);
  hxk_SpinlockUnlock(gGlobalLock);
}

QuillanSwitch* const* Quillan_LockSwitchTable(uint32_t* count) {
  // The lock stays held until Quillan_UnlockSwitchTable. The count is of used entries, and null
  // entries may lie between them.
  hxk_SpinlockLock(gGlobalLock);
  *count = gNumSwitches;
  return gSwitches;
}

void Quillan_UnlockSwitchTable() { hxk_SpinlockUnlock(gGlobalLock); }

HXK_ReturnStatus Quillan_FindByNameAndRefSW(const char* name, uint32_t len, QuillanSwitch** out) {
  if (out) *out = nullptr;
  if (name == nullptr || out == nullptr || len > 128) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  hxk_SpinlockLock(gGlobalLock);
  for (QuillanSwitch* sw : gSwitches) {
    if (sw == nullptr || std::strncmp(sw->name, name, len) != 0) continue;
    if (sw->state.load() == SW_DELETING) {
      // HXK_NOT_READY tells a caller that the name still belongs to a switch being drained, which
      // is different from no such switch.
      st = HXK_NOT_READY;
      break;
    }
    hxk_SpinlockLock(sw->lock);
    ++sw->refCount;
    hxk_SpinlockUnlock(sw->lock);
    *out = sw;
    st = HXK_OK;
    break;
  }
  hxk_SpinlockUnlock(gGlobalLock);
  return st;
}

void Quillan_SWDeref(QuillanSwitch* sw) {
  hxk_SpinlockLock(sw->lock);
  // The caller must not touch the switch after this: DeleteSwitch frees it once it sees the count
  // at zero.
  --sw->refCount;
  hxk_SpinlockUnlock(sw->lock);
}

HXK_ReturnStatus Quillan_SWAssociateFastpath(QuillanSwitch* sw, QuillanFastpath* fp) {
  hxk_SpinlockLock(sw->lock);
  uint64_t bit = 1ull << fp->lcore;
  HXK_ReturnStatus st = HXK_OK;
  if (sw->fastpathMask & bit) {
    st = HXK_EALREADY;
  } else if (sw->state.load() == SW_DELETING) {
    st = HXK_BAD_PARAM;
  } else {
    ++sw->numFastpaths;
    sw->fastpathMask |= bit;
    fp->spoofguard = FC_PortsetSpoofguardHash(sw->fcPortsetData);
    // An lcore that joins late needs the handles of the ports that are already active. Port 70,
    // for example, is bit 6 of word 1 in the mask.
    for (uint32_t p = 0; p < QUILLAN_MAX_PORTS; ++p) {
      if (!(sw->activePortMask[p / 64] & (1ull << (p % 64)))) continue;
      QuillanPort* port = &sw->ports[p];
      fp->slots[p] = PortSlot{port->reader, port->writer, port->readerOps, port->writerOps};
    }
    Quillan_AffinityUpdateLcoreMap(fp, true);
  }
  hxk_SpinlockUnlock(sw->lock);
  return st;
}

// Called with the fast-path write lock held by the releasing lcore: every
// port the leaving core served moves whole to the successor, and its
// counters go to the ports' saved totals so that no count is lost.
HXK_ReturnStatus Quillan_SWDissociateFastpath(QuillanSwitch* sw, QuillanFastpath* fp, uint32_t successor) {
  hxk_SpinlockLock(sw->lock);
  uint64_t bit = 1ull << fp->lcore;
  if (!(sw->fastpathMask & bit)) {
    hxk_SpinlockUnlock(sw->lock);
    return HXK_BAD_PARAM;
  }
  // The last lcore may leave active ports behind only when the switch itself is being deleted,
  // since nothing has to take them over then.
  if (sw->numFastpaths == 1 && sw->numActivePorts != 0 && sw->state.load() != SW_DELETING) {
    hxk_SpinlockUnlock(sw->lock);
    return HXK_BUSY;
  }
  // An out-of-range successor, such as all ones, gives a null next: the ports are taken from the
  // leaving lcore and handed to nobody.
  QuillanFastpath* next = successor < QUILLAN_MAX_FASTPATHS ? sw->fastpaths[successor] : nullptr;
  for (uint32_t p = 0; p < QUILLAN_MAX_PORTS; ++p) {
    uint64_t m = 1ull << (p % 64);
    PortSlot& s = fp->slots[p];
    if ((fp->inMask[p / 64] & m) && s.readerOps) {
      s.readerOps->f_migrate_set(s.reader, fp, 0, 0xFFFFFFFFu);
      if (next) s.readerOps->f_migrate_set(s.reader, next, 0, successor);
    }
    if ((fp->outMask[p / 64] & m) && s.writerOps) {
      s.writerOps->f_migrate_set(s.writer, fp, 0, 0xFFFFFFFFu);
      if (next) s.writerOps->f_migrate_set(s.writer, next, 0, successor);
    }
    if (sw->activePortMask[p / 64] & m) {
      // Added to the saved totals and then zeroed, so that an lcore which joins again later does
      // not have the same packets counted twice.
      Quillan_AddTwoPortStats(&sw->ports[p].savedFast, &fp->stats[p]);
      std::memset(&fp->stats[p], 0, sizeof fp->stats[p]);
      if (fp->sp) {
        Quillan_AddTwoPortStats(&sw->ports[p].savedSlow, &fp->sp->stats[p]);
        std::memset(&fp->sp->stats[p], 0, sizeof fp->sp->stats[p]);
      }
    }
  }
  --sw->numFastpaths;
  sw->fastpathMask &= ~bit;
  Quillan_AffinityUpdateLcoreMap(fp, false);
  hxk_SpinlockUnlock(sw->lock);
  return HXK_OK;
}

}  // namespace ozn::quillan

using namespace ozn::quillan;

extern "C" void Quillan_SWClockTick(QuillanSwitch* sw) {
  if (sw == nullptr) return;
  sw->watchdogTicks.fetch_add(1);
  // The progress check is asked of the lcores in this switch's mask; others are left alone.
  for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n)
    if (sw->fastpathMask & (1ull << n)) quillanFpp[n].checkProgress = 1;
}
