// The solution table: each agent runs its filters through one registered
// packet-filter solution, reached only through these operations.
#include "lumo_mem.h"
#include "lumo_pktfil.h"

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Keeps a table of solutions indexed by id and forwards calls to the function pointers each one
// carries. LUMOFWInit must run first, since it creates the lock that registration, lookup and
// release take. A lookup raises the solution's user count under that lock, and unregistering
// refuses while the count is nonzero. The forwarding functions take no lock, so what keeps a
// solution alive during a call is the count its caller holds. A null solution or an operation it
// leaves unset gives HXK_FAILURE.
LumoSolution* gFWSolutionList[kLumoSolutionSlots];
hxk_Spinlock gFWSolutionLock = nullptr;
constexpr uint32_t gDefaultSolutionId = kLumoSolutionFirewall;
constexpr hxk_LockRank kSolutionLockRank = 9;

}  // namespace

HXK_ReturnStatus LUMOFWInit() {
  for (auto& s : gFWSolutionList) s = nullptr;
  HXK_ReturnStatus st = LumoCreateSPLock(kSolutionLockRank, "lumo.fw_solution_lock", nullptr, &gFWSolutionLock);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to create fw solution spinlock: %s\n", hxk_StatusToString(st));
    return HXK_FAILURE;
  }
  // The lock has to exist by now because registration takes it. Each failure from here on undoes
  // the earlier steps in reverse, so a failed init leaves no lock behind.
  if (PFRegisterSolution() != HXK_OK) {
    hxk_SpinlockDestroy(gFWSolutionLock);
    gFWSolutionLock = nullptr;
    return HXK_FAILURE;
  }
  if (PFRegisterPelixSolution() != HXK_OK) {
    PFUnregisterSolution();
    hxk_SpinlockDestroy(gFWSolutionLock);
    gFWSolutionLock = nullptr;
    return HXK_FAILURE;
  }
  return HXK_OK;
}

// Unregisters in the reverse order of LUMOFWInit and destroys the lock last, because unregistering
// takes it. A Pelix failure is only logged; the returned status is that of the firewall solution.
HXK_ReturnStatus LUMOFWDeInit() {
  hxk_LogLevel(gLumo.log, 5, "De-initializing LUMO FW...\n");
  hxk_LogLevel(gLumo.log, 5, "Unregistering solutions...\n");
  if (PFUnregisterPelixSolution() != HXK_OK) hxk_LogLevel(gLumo.log, 5, "Failed to unregister Pelix solution\n");
  HXK_ReturnStatus st = PFUnregisterSolution();
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 5, "Failed to unregister PF solution\n");
  hxk_LogLevel(gLumo.log, 5, "Destroying solution lock.\n");
  if (gFWSolutionLock) hxk_SpinlockDestroy(gFWSolutionLock);
  gFWSolutionLock = nullptr;
  return st;
}

// On success the table owns s, and LUMOFWUnregisterSolution later frees it. On HXK_FAILURE or
// HXK_EXISTS the caller still owns it and must free it.
HXK_ReturnStatus LUMOFWRegisterSolution(LumoSolution* s) {
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Registering solution %u\n", s->id);
  if (s->id >= kLumoSolutionSlots) {
    hxk_LogLevel(gLumo.log, 4, "Cannot register more than %d solutions\n", int(kLumoSolutionSlots));
    return HXK_FAILURE;
  }
  hxk_SpinlockLock(gFWSolutionLock);
  if (gFWSolutionList[s->id]) {
    hxk_SpinlockUnlock(gFWSolutionLock);
    hxk_LogLevel(gLumo.log, 4, "Solution %u already registered\n", s->id);
    return HXK_EXISTS;
  }
  // The count is reset before the pointer is published, so a lookup that finds the solution starts
  // counting from zero.
  s->users = 0;
  gFWSolutionList[s->id] = s;
  hxk_SpinlockUnlock(gFWSolutionLock);
  hxk_LogLevel(gLumo.log, 5, "Registered packet filter solution %u\n", s->id);
  return HXK_OK;
}

HXK_ReturnStatus LUMOFWUnregisterSolution(uint32_t id) {
  hxk_LogLevel(gLumo.log, 5, "Removing fw solution: %u\n", id);
  if (id >= kLumoSolutionSlots) {
    hxk_LogLevel(gLumo.log, 3, "Solution (%u) requested is more than allowed %d\n", id, int(kLumoSolutionSlots));
    return HXK_FAILURE;
  }
  // The user check and the clearing of the slot share one lock hold, so no lookup can add a user
  // between them. With one user left the result is HXK_ETOOMANYREFS and the slot stays filled.
  hxk_SpinlockLock(gFWSolutionLock);
  LumoSolution* s = gFWSolutionList[id];
  HXK_ReturnStatus st = HXK_OK;
  if (s == nullptr) {
    st = HXK_NOT_FOUND;
  } else if (s->users != 0) {
    st = HXK_ETOOMANYREFS;
  } else {
    gFWSolutionList[id] = nullptr;
  }
  hxk_SpinlockUnlock(gFWSolutionLock);
  if (st == HXK_NOT_FOUND) hxk_LogLevel(gLumo.log, 4, "Solution %u is not found in registered list\n", id);
  if (st == HXK_ETOOMANYREFS) hxk_LogLevel(gLumo.log, 4, "Solution (%u) is still in use\n", id);
  if (st != HXK_OK) return st;
  // The slot is already empty and the count was zero, so no later lookup can return s and it can
  // be freed without the lock.
  if (s->priv) LUMOFree(s->priv);
  LUMOFree(s);
  return HXK_OK;
}

// Falls back to the default solution when id is out of range or its slot is empty, and counts the
// user on whichever solution was picked. If the default slot is empty too, the result is still
// HXK_OK with a null *out, so callers must check the pointer.
HXK_ReturnStatus LUMOFWCreateSolutionInstance(LumoSolution** out, uint32_t id, LumoFilterIterator iterator) {
  hxk_SpinlockLock(gFWSolutionLock);
  LumoSolution* s = id < kLumoSolutionSlots ? gFWSolutionList[id] : nullptr;
  bool fallback = s == nullptr;
  if (fallback) s = gFWSolutionList[gDefaultSolutionId];
  if (s) ++s->users;
  hxk_SpinlockUnlock(gFWSolutionLock);
  if (fallback) hxk_LogLevel(gLumo.log, 5, "Using default solution at %u\n", gDefaultSolutionId);
  // Called after the lock is dropped; the count taken above keeps s registered meanwhile.
  if (s && s->ops.setFilterIterator) s->ops.setFilterIterator(iterator);
  *out = s;
  return HXK_OK;
}

HXK_ReturnStatus LUMOFWDestroySolutionInstance(LumoSolution* s) {
  if (s == nullptr) return HXK_FAILURE;
  hxk_SpinlockLock(gFWSolutionLock);
  // A count already at zero stays there instead of wrapping, which would block unregistering.
  if (s->users) --s->users;
  hxk_SpinlockUnlock(gFWSolutionLock);
  return HXK_OK;
}

// Unlike LUMOFWCreateSolutionInstance this has no fallback: an unknown id gives HXK_OK with a null
// *out. A solution that is found carries one more user, which LUMOFWDestroySolutionInstance gives
// back.
HXK_ReturnStatus LUMOFWAcquireSolution(uint32_t id, LumoSolution** out) {
  hxk_SpinlockLock(gFWSolutionLock);
  LumoSolution* s = id < kLumoSolutionSlots ? gFWSolutionList[id] : nullptr;
  if (s) ++s->users;
  hxk_SpinlockUnlock(gFWSolutionLock);
  *out = s;
  return HXK_OK;
}

HXK_ReturnStatus LUMOFWCreateFilter(LumoSolution* s, LumoPktfilFilter* f, void* arg) {
  if (!s || !s->ops.createFilter) return HXK_FAILURE;
  // The solution writes its handle straight into f->engine, which the later filter and packet
  // calls pass back to it.
  return s->ops.createFilter(&f->engine, f, arg);
}

HXK_ReturnStatus LUMOFWDestroyFilter(LumoSolution* s, LumoPktfilFilter* f) {
  if (!s || !s->ops.destroyFilter) return HXK_FAILURE;
  return s->ops.destroyFilter(f->engine, f);
}

HXK_ReturnStatus LUMOFWProcessPackets(LumoSolution* s, LumoPktfilFilter* f, hxk_PktList* list, int dir,
                                      int fromSlowPath, lumo_pkt_result* result, int8_t serviceInsertion,
                                      lumo_flow_record* meta) {
  if (!s || !s->ops.processPackets) return HXK_FAILURE;
  return s->ops.processPackets(f->engine, list, dir, fromSlowPath, result, serviceInsertion, meta);
}

HXK_ReturnStatus LUMOFWStatePurge(LumoSolution* s, void* engine, void* arg) {
  if (!s || !s->ops.statePurge) return HXK_FAILURE;
  return s->ops.statePurge(engine, arg);
}

HXK_ReturnStatus LUMOFWGetVersion(LumoSolution* s, void* engine, uint32_t* version) {
  if (!s || !s->ops.getVersion) return HXK_FAILURE;
  return s->ops.getVersion(engine, version);
}

HXK_ReturnStatus LUMOFWSetSlowPathKifFlag(LumoSolution* s, void* engine, uint32_t state) {
  // Only the firewall solution has a version, and only it keeps the flag.
  if (!s || !s->ops.getVersion || !s->ops.setKifFlags) return HXK_FAILURE;
  return s->ops.setKifFlags(engine, state);
}

HXK_ReturnStatus LUMOFWGetSavedStateLen(LumoSolution* s, void* engine, uint32_t* len) {
  if (!s || !s->ops.savedStateLen) return HXK_FAILURE;
  return s->ops.savedStateLen(engine, len);
}

HXK_ReturnStatus LUMOFWGetSavedState(LumoSolution* s, void* engine, void* buf, uint32_t* len) {
  if (!s || !s->ops.exportState) return HXK_FAILURE;
  return s->ops.exportState(engine, buf, len);
}

HXK_ReturnStatus LUMOFWRestoreState(LumoSolution* s, void* engine, const void* buf, uint32_t len) {
  if (!s || !s->ops.importState) return HXK_FAILURE;
  return s->ops.importState(engine, buf, len);
}

}  // namespace lumo
