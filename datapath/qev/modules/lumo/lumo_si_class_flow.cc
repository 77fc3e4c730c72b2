// What comes back from a chain: the actions service VMs ask for their
// connections (stored per flow id and handed to the engine once), failed
// service paths, and the checks that drop returned packets whose NSH is not
// well-formed user traffic.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_class.h"

namespace lumo {

namespace {

// Updated with relaxed atomic adds and handed out by reference, so a reader sees live counters,
// not a consistent snapshot.
PelixReturnedStats gReturned;

void DpLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void DpLog(const char* fmt, ...) {
  // Tested before any formatting, so a quiet log level costs the packet path little more than this
  // call.
  if (hxk_LogGetCurrentLogLevel(LUMOPelixLogDatapathThrottled) < 6) return;
  va_list ap;
  va_start(ap, fmt);
  char line[200];
  hxk_Vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // The text is already expanded; passing it through "%s" keeps a percent sign in it from being
  // taken as a conversion.
  hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "%s", line);
}

// The packet's NSH block; false when it carries none.
bool GetNsh(hxk_Pkt* pkt, uint8_t** nsh, uint8_t* len) {
  uint8_t* nextHop = nullptr;
  *nsh = nullptr;
  *len = 0;
  // A successful call that leaves the pointer null also counts as no block. The length is only
  // passed on, so callers must compare it with kNshLen before reading header fields.
  return LumoSiPktNshRef(pkt, &nextHop, nsh, len) == HXK_OK && *nsh;
}

void LogLength(uint32_t len) {
  if (len < kNshLen) DpLog("metadata too short (%u vs %zu)\n", len, size_t(kNshLen));
  if (len > kNshLen) DpLog("metadata too long (%u vs %zu)\n", len, size_t(kNshLen));
}

PelixFlowProgEntry* FindFlow(PelixClassifierInstance* ci, uint32_t flowId) {
  // The cast holds only while link is the first member of PelixFlowProgEntry. Callers hold
  // flowLock, and the entry may be used only until they release it.
  return reinterpret_cast<PelixFlowProgEntry*>(ozn_HashFind(ci->flowProg, &flowId));
}

void RemoveFlow(PelixClassifierInstance* ci, PelixFlowProgEntry* e) {
  // Needs flowLock held. The bucket is computed from the entry's own key, so unlinking comes
  // before the free.
  ozn_HashListRemove(ci->flowProg, ozn_HashListBucketOf(ci->flowProg, &e->flowId), &e->link);
  LUMOFree(e);
}

uint32_t FlowIdOf(const uint8_t* nsh) {
  uint32_t id;
  // Copied bytewise because the field has no promised alignment, and not swapped. The connection
  // side copies its flowId the same way, so both give the same table key.
  memcpy(&id, reinterpret_cast<const LumoSiNsh*>(nsh)->flowId, 4);
  return id;
}

}  // namespace

LumoSiNshVerdict LumoSiNshCheck(const uint8_t* nsh, uint32_t length) {
  // Length comes first because the later tests read inside the block. The first failed test
  // decides the verdict, so a packet with several faults is counted under one.
  if (!nsh || length != kNshLen) return kNshBadLength;
  const auto* h = reinterpret_cast<const LumoSiNsh*>(nsh);
  if (h->verTtl & kNshVersionMask) return kNshBadVersion;
  if (h->verTtl & kNshOamBit) return kNshOam;
  // This byte is shared: the low six bits are the header length in words, the top two belong to
  // the TTL.
  if ((h->ttlLen & 0x3F) != kNshLenWords) return kNshBadWords;
  if ((h->mdType & 0x0F) != kNshMdType1) return kNshNotMd1;
  if (h->nextProto != kNshNextEthernet) return kNshBadNext;
  // Kept last so that kNshNotUser means the tests above have passed; LumoPelixProgramFlow relies
  // on that when it accepts this verdict.
  if (h->ctl & kNshFlcMask) return kNshNotUser;
  return kNshOk;
}

const char* LumoSiNshVerdictText(LumoSiNshVerdict v) {
  switch (v) {
    case kNshOk: return "ok";
    case kNshBadLength: return "bad metadata length";
    case kNshBadVersion: return "bad version";
    case kNshOam: return "OAM";
    case kNshBadWords: return "bad header length";
    case kNshNotMd1: return "non-MD1";
    case kNshBadNext: return "bad next protocol";
    case kNshNotUser: return "non-user";
    default: return "unknown";
  }
}

const PelixReturnedStats& LumoPelixReturnedStats() { return gReturned; }

// ---- flow programming --------------------------------------------------------------

void LumoPelixProgramFlow(PelixClassifierInstance* ci, const uint8_t* nsh, uint32_t len) {
  if (len != kNshLen) {
    LogLength(len);
    DpLog("Pelix Classifier:  no NSH attribute\n");
    return;
  }
  // Only a block whose header is sound says anything about its flow; the
  // FLC field is judged below (a non-user packet may still program). The O
  // bit does not disqualify: the proxy marks the copies it returns for a
  // service VM that is down with it, and they carry the failure action.
  LumoSiNshVerdict v = LumoSiNshCheck(nsh, len);
  if (v != kNshOk && v != kNshNotUser && v != kNshOam) {
    DpLog("Pelix Classifier:  %s NSH not used for flow programming\n", LumoSiNshVerdictText(v));
    return;
  }
  const auto* h = reinterpret_cast<const LumoSiNsh*>(nsh);
  uint32_t flowId = FlowIdOf(nsh);
  uint32_t action = h->ctl & kNshActionMask;
  if (h->ctl & kNshFlcNoProgram) {
    DpLog("Pelix Classifier:  wrong FLC for flow programming\n");
    return;
  }
  // Zero marks traffic without a connection of its own. LUMOPelixClassifierFlowUse does not look
  // up id 0, so an entry stored under it would not be collected.
  if (flowId == 0) {
    DpLog("Pelix Classifier:  no flow id\n");
    return;
  }
  if (action == kFlowActionNone) return;
  // Allocated before the spinlock is taken, to keep the allocator out of the locked section. A
  // null result matters only if the flow has no entry yet.
  auto* made = static_cast<PelixFlowProgEntry*>(LUMOAlloc(sizeof(PelixFlowProgEntry)));
  hxk_SpinlockWriteLock(ci->flowLock);
  PelixFlowProgEntry* e = FindFlow(ci, flowId);
  if (e) {
    DpLog("Pelix Classifier: fpe found for flow_id: 0x%x\n", flowId);
  } else if (made) {
    DpLog("Pelix Classifier: fpe not found for flow 0x%x, using allocated %p\n", flowId, (void*)made);
  } else {
    DpLog("Pelix Classifier: fpe still null, out of memory\n");
    hxk_SpinlockWriteUnlock(ci->flowLock);
    return;
  }
  bool fresh = !e;
  if (fresh) e = made;
  // A repeated action changes nothing and leaves the generation alone, so a chain that marks many
  // packets of a flow alike does not send the connections back to the table for each one.
  if (fresh || e->action != action) {
    DpLog("Pelix Classifier: action is different, %d vs %d saved\n", int(action), int(e->action));
    e->action = action;
    if (fresh) {
      e->flowId = flowId;
      e->age = 0;
      ozn_HashListInsertHead(ci->flowProg, ozn_HashListBucketOf(ci->flowProg, &flowId), &e->link);
      // The table owns the entry now; clearing the pointer keeps the free below from releasing it.
      made = nullptr;
    }
    DpLog("Pelix Classifier:  programmed action %d for flow 0x%0x\n", int(action), flowId);
    // Advanced after the entry is in place and still under the lock. A connection that last saw 7
    // now reads 8, takes the lock and finds the action. The number is shared by the instance, so
    // its other connections with a flow id also make one lookup.
    __atomic_add_fetch(&ci->flowProgGeneration, 1, __ATOMIC_ACQ_REL);
  }
  hxk_SpinlockWriteUnlock(ci->flowLock);
  if (made) {
    DpLog("Pelix Classifier: freeing allocd_fpe %p\n", (void*)made);
    LUMOFree(made);
  }
}

void LUMOPelixClassifierHandleFlowProgramming(uint32_t portId, PelixClassifierPort* cp, hxk_PktList* list) {
  if (!cp) {
    DpLog("Pelix Classifier:  null classifier for port 0x%0x\n", portId);
    return;
  }
  hxk_RCUCookie c;
  // The port's instance can be withdrawn at any moment; the read section keeps the one loaded
  // below usable until the list is done.
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  PelixClassifierInstance* ci = __atomic_load_n(&cp->instance, __ATOMIC_ACQUIRE);
  if (!ci) {
    DpLog("Pelix Classifier:  null classifier instance for port 0x%0x\n", portId);
    hxk_RCUDomainExit(LumoSiRcu(), c);
    DpLog("Pelix Classifier: classifier not found for this port\n");
    return;
  }
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    uint8_t* nsh;
    uint8_t len;
    if (!GetNsh(hxk_PktListIterGetPkt(&it), &nsh, &len)) {
      DpLog("Pelix Classifier:  no NSH attribute\n");
      continue;
    }
    LumoPelixProgramFlow(ci, nsh, len);
  }
  hxk_RCUDomainExit(LumoSiRcu(), c);
}

uint32_t LUMOPelixClassifierFlowUse(PelixClassifierInstance* ci, LumoSIState* s, int) {
  uint32_t gen = LumoPelixFailedSpiGeneration();
  // The generation spares a lookup of both service paths on each packet: they are checked again
  // only after the set of failed paths has changed.
  if (s->failedSpiGeneration != gen) {
    s->failedSpiGeneration = gen;
    bool fwd = LumoPelixSpiFailed(s->fwdSpi), rev = LumoPelixSpiFailed(s->revSpi);
    // One failed direction fails the whole connection. The caller keeps the result, so a service
    // path that recovers later does not bring this connection back to its chain.
    if (fwd || rev) {
      DpLog("Pelix Classifier: failing flow because of failed SPI, fwd: %0x,  rev: %0x, fwd found: %d, rev found: "
            "%d\n",
            s->fwdSpi, s->revSpi, fwd, rev);
      DpLog("Pelix Classifier: setting fail action: %d\n", s->failureAction);
      return s->failureAction;
    }
  }
  uint32_t flowId;
  memcpy(&flowId, s->flowId, 4);
  uint32_t now = __atomic_load_n(&ci->flowProgGeneration, __ATOMIC_ACQUIRE);
  if (flowId == 0 || s->programmedGeneration == now) return 0;
  DpLog("Pelix Classifier: update needed %u vs %u\n", s->programmedGeneration, now);
  // The number was read before the lock, which makes a race harmless: if 8 was read and an action
  // stored meanwhile makes it 9, the entry is either found below or looked for at the next use,
  // when 8 differs from 9.
  s->programmedGeneration = now;
  hxk_SpinlockWriteLock(ci->flowLock);
  PelixFlowProgEntry* e = FindFlow(ci, flowId);
  if (!e) {
    hxk_SpinlockWriteUnlock(ci->flowLock);
    return 0;
  }
  // Copied out because RemoveFlow frees the entry.
  uint32_t action = e->action;
  DpLog("Pelix Classifier: flow program action: %d\n", int(action));
  RemoveFlow(ci, e);
  hxk_SpinlockWriteUnlock(ci->flowLock);
  // The failure action is not a verdict but a request for the chain's own policy: with
  // failureAction 2, a programmed 4 comes back as 2, drop.
  if (action == kFlowActionFailure) {
    DpLog("Pelix Classifier: setting fail action: %d\n", s->failureAction);
    return s->failureAction;
  }
  return action;
}

HXK_ReturnStatus LUMOPelixClassifierFlowDelete(PelixClassifierInstance* ci, const LumoSIState* s) {
  if (!ci->flowProgValid) {
    hxk_LogLevel(gLumo.log, 5, "Pelix Classifier: not cleaning up, flow programming invalid\n");
    return HXK_OK;
  }
  uint32_t flowId;
  memcpy(&flowId, s->flowId, 4);
  hxk_SpinlockWriteLock(ci->flowLock);
  // An action stored after the connection's last use is still here. Left behind, it would hold
  // memory and could hit a later connection once the flow counter has wrapped to the same id.
  if (PelixFlowProgEntry* e = FindFlow(ci, flowId)) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 4,
                 "Pelix Classifier:  dropping flow programming entry for flow id %x\n",
                 flowId);
    RemoveFlow(ci, e);
  }
  hxk_SpinlockWriteUnlock(ci->flowLock);
  return HXK_OK;
}

// ---- returned packets -------------------------------------------------------------

void LUMOPelixClassifierDropOAM(uint32_t, hxk_PktList* list) {
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    uint8_t* nsh;
    uint8_t len;
    // A packet without an NSH takes the kNshOk verdict and so stays in the list.
    LumoSiNshVerdict v = GetNsh(hxk_PktListIterGetPkt(&it), &nsh, &len) ? LumoSiNshCheck(nsh, len) : kNshOk;
    if (v == kNshOk) {
      hxk_PktListIterMove(&it);
      continue;
    }
    if (v == kNshBadLength) LogLength(len);
    DpLog("Pelix Classifier: dropping %s packet\n", LumoSiNshVerdictText(v));
    __atomic_add_fetch(&gReturned.dropped[v], 1, __ATOMIC_RELAXED);
    hxk_Pkt* gone = nullptr;
    // Removal leaves the iterator on the following packet, so this branch must not move it too.
    // The removed packet belongs to this function, which releases it.
    hxk_PktListIterRemovePkt(&it, &gone);
    if (gone) hxk_PktRelease(gone);
  }
}

HXK_ReturnStatus LUMOPelixStripNSH(hxk_Pkt* pkt) {
  HXK_ReturnStatus st = LumoSiCoreClearSpf(pkt);
  // HXK_NOT_FOUND is the ordinary answer for a packet with nothing to strip, so it is returned
  // without a log line.
  if (st != HXK_OK && st != HXK_NOT_FOUND) DpLog("cannot strip metadata\n");
  return st;
}

void LUMOPelixClassifierClearMetadata(uint32_t, hxk_PktList* list) {
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    HXK_ReturnStatus st = LUMOPelixStripNSH(hxk_PktListIterGetPkt(&it));
    if (st == HXK_OK || st == HXK_NOT_FOUND) {
      hxk_PktListIterMove(&it);
      continue;
    }
    // Nothing leaves with service-path data that could not be removed.
    __atomic_add_fetch(&gReturned.stripFailed, 1, __ATOMIC_RELAXED);
    hxk_Pkt* gone = nullptr;
    hxk_PktListIterRemovePkt(&it, &gone);
    if (gone) hxk_PktRelease(gone);
  }
}

HXK_ReturnStatus LUMOPelixGetNSH(hxk_Pkt* pkt, uint8_t** nextHop, uint8_t** nsh) {
  uint8_t len = 0;
  // Any nonzero status goes back unchanged. The pointers may already be set when the length test
  // fails, so callers must go by the status and not by them.
  if (HXK_ReturnStatus st = LumoSiPktNshRef(pkt, nextHop, nsh, &len)) return st;
  if (len != kNshLen) {
    LogLength(len);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

}  // namespace lumo
