// A burst of one filter: each packet is decided alone by the agent's
// solution and the decision carried out; what stays in the caller's list
// goes on its way.
#include <cstring>

#include "lumo_gre.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pktfil.h"
#include "lumo_si.h"
#include "ozn_zero_record.h"

namespace lumo {

namespace {

// The lists of one call, on its stack.
struct Lists {
  hxk_PktList work, forward, punt, copy, divert, decapsulated, towardSwitch, towardVnic, response;
  Lists() {
    for (hxk_PktList* l : {&work, &forward, &punt, &copy, &divert, &decapsulated, &towardSwitch, &towardVnic, &response})
      hxk_PktListInit(l);
  }
};

uint32_t Reverse(uint32_t dir) { return dir == HXK_PKTFIL_DIR_TO_SWITCH ? HXK_PKTFIL_DIR_TO_VNIC : HXK_PKTFIL_DIR_TO_SWITCH; }

// The reject answers of the work list go back the way the packets came.
void Reject(LumoPktfilFilter* f, Lists& l, uint32_t dir, const lumo_pkt_result& result) {
  LumoRejectValues given{};
  const LumoRejectValues* with = nullptr;
  if (result.ack_on_syn) {
    given = {result.challenge_seq, result.challenge_ack, result.challenge_win};  // network order already
    with = &given;
  }
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&l.work)) {
    hxk_Pkt* r = nullptr;
    LUMOCreateResponsePkt(f, p, with, &r, 1, kLumoResponseReject);
    if (r) {
      hxk_PktListAppendPkt(&l.response, r);
    } else {
      hxk_LogLevel(gLumo.logDatapathThr, 6, "No reject pkt for, just dropping\n");
    }
    hxk_PktRelease(p);
  }
  if (hxk_PktListGetCount(&l.response) == 0) return;
  HXK_ReturnStatus st = hxk_PktfilIssuePackets(f->handle, &l.response, Reverse(dir));
  if (st == HXK_OK) {
    hxk_LogLevel(gLumo.logDatapathThr, 6, "Issued rejects for filter %s\n", f->name);
  } else {
    hxk_LogLevel(gLumo.logDatapathThr, 6, "Failed to issue rejects for filter %s, %s\n", f->name,
                 hxk_StatusToString(st));
  }
}

// Type 5 or 10 metadata from the engine's service target, or false (the
// packet to be released) when none can be attached.
bool AttachMetadata(hxk_Pkt* p, uint8_t type, const lumo_flow_record& meta) {
  void* room = nullptr;
  HXK_ReturnStatus st = hxk_PktfilPktAllocMetadata(p, sizeof(LumoSlowPathMetadata), &room);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.logDatapathThr, 3, "hxk_PktfilPktAllocMetadata failed (%s)\n", hxk_StatusToString(st));
    return false;
  }
  LumoSlowPathMetadata m{type,           meta.svc_flag_b, meta.svc_flag_a, meta.svc_id,
                         meta.svc_word1, meta.svc_word2,  meta.svc_word3,  meta.svc_word4,
                         {meta.svc_match[0], meta.svc_match[1]}};
  memcpy(room, &m, sizeof m);
  return true;
}

// Punted packets carry metadata when the engine named a service target
// and there is a slow path to read it.
void PuntWork(LumoPktfilFilter* f, Lists& l, const lumo_flow_record& meta) {
  if (meta.svc_id == 0 || f->slowPath == nullptr) {
    hxk_PktListAppend(&l.punt, &l.work);
    return;
  }
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&l.work)) {
    if (AttachMetadata(p, kLumoMetadataPunt, meta)) {
      hxk_PktListAppendPkt(&l.punt, p);
    } else {
      hxk_PktRelease(p);
    }
  }
}

// The packets go on; their copies go to the slow path only with a service
// target to name, for a filter of a known kind with a slow path attached.
void CopyWork(LumoPktfilFilter* f, Lists& l, const lumo_flow_record& meta) {
  const bool wanted = meta.svc_id != 0 && f->kind != 0 && f->slowPathState == kSlowPathAttached;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(&l.work, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* copy = nullptr;
    if (hxk_PktCopy(hxk_PktListIterGetPkt(&it), &copy) != HXK_OK || copy == nullptr) {
      hxk_LogLevel(gLumo.logDatapathThr, 6, "Failed to copy packet for slowpath\n");
      continue;
    }
    if (wanted && AttachMetadata(copy, kLumoMetadataCopy, meta)) {
      hxk_PktListAppendPkt(&l.copy, copy);
    } else {
      hxk_PktRelease(copy);
    }
  }
  hxk_PktListAppend(&l.forward, &l.work);
}

// The work list's packets, as if sent from the filter's port, to `to`. A
// packet that cannot be changed in place is duplicated; once a duplicate
// cannot be had the rest stay in the work list.
void Resource(LumoPktfilFilter* f, hxk_PktList* work, hxk_PktList* to) {
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(work)) {
    HXK_ReturnStatus st = hxk_PktfilPktSetSourcePort(f->handle, p);
    if (st == HXK_NOT_SUPPORTED) {
      hxk_Pkt* dup = nullptr;
      st = hxk_PktDup(p, &dup);
      hxk_PktRelease(p);
      if (st != HXK_OK || !dup) {
        hxk_LogLevel(gLumo.log, 3, "Pkt dup failed (%s), droppping src pkt\n", hxk_StatusToString(st));
        return;
      }
      p = dup;
      st = hxk_PktfilPktSetSourcePort(f->handle, p);
    }
    hxk_PktListAppendPkt(to, p);
  }
}

// Frames of a redirect rule go to the filter's appliance: frames toward the
// vNIC go back into the switch as the vNIC's, frames from it go on their way.
void Divert(LumoPktfilFilter* f, Lists& l, uint32_t dir) {
  LumoGreTunnel* t = LUMOSPGetInstanceControlBlock(f->name);
  HXK_ReturnStatus st = LUMOGREProcessPkts(t, &l.work, dir, 0, nullptr, nullptr, nullptr, nullptr);
  LUMOGRERelease(t);
  if (st != HXK_OK) hxk_LogLevel(gLumo.logDatapath, 5, "Divert handling failed : %s\n", hxk_StatusToString(st));
  if (dir == HXK_PKTFIL_DIR_TO_VNIC) {
    Resource(f, &l.work, &l.divert);
  } else {
    hxk_PktListAppend(&l.forward, &l.work);
  }
}

// Frames toward the vNIC that come back from its appliance are unwrapped
// before the engine sees them; what is not the session's stays in `list`.
void FromAppliance(LumoPktfilFilter* f, Lists& l, hxk_PktList* list) {
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    hxk_PktListReleaseAllPkts(&l.work);
    hxk_PktListAppendPkt(&l.work, p);
    bool decapsulated = false, toSwitch = false;
    LumoGreTunnel* t = LUMOSPGetInstanceControlBlock(f->name);
    HXK_ReturnStatus st = LUMOGREProcessPkts(t, &l.work, HXK_PKTFIL_DIR_TO_VNIC, 1, f, f->agent->solution,
                                             &decapsulated, &toSwitch);
    LUMOGRERelease(t);
    if (st != HXK_OK) {
      hxk_PktListReleaseAllPkts(&l.work);
    } else if (!decapsulated) {
      hxk_PktListAppend(&l.forward, &l.work);
    } else if (!toSwitch) {
      hxk_PktListAppend(&l.decapsulated, &l.work);
    } else {
      Resource(f, &l.work, &l.towardSwitch);
    }
  }
  hxk_PktListReleaseAllPkts(&l.work);
  hxk_PktListAppend(list, &l.forward);
}

void Act(LumoPktfilFilter* f, Lists& l, uint32_t dir, const lumo_pkt_result& result, const lumo_flow_record& meta) {
  switch (result.disposition) {
    case PF_DISP_PASS:
      if (result.syncache.reply_flags) {
        if (hxk_Pkt* p = hxk_PktListGetFirstPkt(&l.work)) {
          hxk_PktListAppend(&l.forward, &l.work);
          LUMOPktfilSendTcp(f, p, result.syncache, &l.forward, &l.towardVnic);
          break;
        }
      }
      hxk_PktListAppend(&l.forward, &l.work);
      break;
    case PF_DISP_DROP:
      hxk_PktListReleaseAllPkts(&l.work);
      break;
    case PF_DISP_REJECT:
      if (result.send_rst) {
        LUMOL7ResponsePackets(f, dir, result, &l.work);
      } else {
        Reject(f, l, dir, result);
      }
      break;
    case PF_DISP_PUNT:
      PuntWork(f, l, meta);
      break;
    case PF_DISP_COPY:
      CopyWork(f, l, meta);
      break;
    case PF_DISP_REDIRECT:
      Divert(f, l, dir);
      break;
    default:
      hxk_LogLevel(gLumo.logDatapath, 5, "Unsupported action (%d) received from PF\n", int(result.disposition));
      hxk_PktListReleaseAllPkts(&l.work);
      break;
  }
}

// Punts go to the slow path; without one, or when it refuses them, the
// filter's failure policy passes or drops them.
void Punt(LumoPktfilFilter* f, Lists& l, uint32_t dir) {
  uint32_t d = dir - 1;
  f->stats[kStatPunted + d] += hxk_PktListGetCount(&l.punt);
  if (f->slowPathState == kSlowPathAttached && f->slowPath) {
    HXK_ReturnStatus st = hxk_PktfilFaultPackets(f->handle, &l.punt, dir, 0);
    if (st == HXK_OK) return;
    hxk_LogLevel(gLumo.log, 4, "Slowpath conn is down, trigger Failure Policy: %s\n", hxk_StatusToString(st));
  } else {
    hxk_LogLevel(gLumo.logDatapathThr, 6, "Slowpath is missing for filter %s\n", f->name);
  }
  if (f->failurePolicy == 0)
    hxk_LogLevel(gLumo.logDatapathThr, 6, "Failure policy is set to false for filter %s,\ndropping packets\n", f->name);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&l.punt)) {
    hxk_PktfilPktReleaseMetadata(p);
    ++f->stats[kStatFailurePolicy + d];
    if (f->failurePolicy) {
      hxk_PktListAppendPkt(&l.forward, p);
    } else {
      hxk_PktRelease(p);
    }
  }
}

// Copies without a slow path that takes them are dropped; the packets
// themselves went on already.
void Copy(LumoPktfilFilter* f, Lists& l, uint32_t dir) {
  f->stats[kStatCopied + dir - 1] += hxk_PktListGetCount(&l.copy);
  if (f->slowPath == nullptr) {
    hxk_LogLevel(gLumo.logDatapath, 5, "Slowpath is missing for filter %s, dropping packets\n", f->name);
  } else {
    HXK_ReturnStatus st = hxk_PktfilFaultPackets(f->handle, &l.copy, dir, 0);
    if (st == HXK_OK) return;
    hxk_LogLevel(gLumo.log, 4, "Faulting packets to slowpath failed : %s\n", hxk_StatusToString(st));
  }
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(&l.copy)) {
    hxk_PktfilPktReleaseMetadata(p);
    hxk_PktRelease(p);
  }
}

void Issue(LumoPktfilFilter* f, hxk_PktList* list, uint32_t dir) {
  if (hxk_PktListGetCount(list) == 0) return;
  HXK_ReturnStatus st = hxk_PktfilIssuePackets(f->handle, list, dir);
  if (st != HXK_OK)
    hxk_LogLevel(gLumo.log, 3, "Failed to issue packets in reverse direction : %s\n", hxk_StatusToString(st));
}

}  // namespace

// Each reset carries the sequence pair of its way.
void LUMOL7ResponsePackets(LumoPktfilFilter* f, uint32_t dir, const lumo_pkt_result& result, hxk_PktList* list) {
  hxk_PktList response;
  hxk_PktListInit(&response);
  int sent = 0;
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    for (int towardSender : {1, 0}) {
      uint32_t way = towardSender ? Reverse(dir) : dir;
      int pair = way == HXK_PKTFIL_DIR_TO_SWITCH ? 0 : 2;
      LumoRejectValues given{result.rst_seq[pair], result.rst_seq[pair + 1], 0};  // network order already
      hxk_Pkt* r = nullptr;
      LUMOCreateResponsePkt(f, p, &given, &r, towardSender, kLumoResponseL7);
      if (!r) {
        hxk_LogLevel(gLumo.log, 4, towardSender ? "No reject pkt to send in opposit direction\n"
                                                : "No reject pkt to send in same direction\n");
        continue;
      }
      hxk_PktListAppendPkt(&response, r);
      hxk_PktfilIssuePackets(f->handle, &response, way);
      ++sent;
    }
    hxk_PktRelease(p);
  }
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Number of rst sent = %d\n", sent);
}

HXK_ReturnStatus LUMOPktfilProcessPackets(void* filter, hxk_PktList* list, uint32_t dir) {
  auto* f = static_cast<LumoPktfilFilter*>(filter);
  if (dir != HXK_PKTFIL_DIR_TO_VNIC && dir != HXK_PKTFIL_DIR_TO_SWITCH) return HXK_OK;
  uint32_t d = dir - 1;
  hxk_TimerCycles start = hxk_GetTimerCycles();
  uint32_t received = hxk_PktListGetCount(list);
  f->stats[kStatReceived + d] += received;
  uint64_t accounted = received;
  if (__atomic_load_n(&f->rulesConfigured, __ATOMIC_RELAXED) == 0) {
    hxk_LogLevel(gLumo.logDatapathThr, 6, "no rule configured, bypassing packet processing\n");
  } else {
    Lists l;
    LumoSolution* solution = f->agent->solution;
    if (f->kind == 0 && dir == HXK_PKTFIL_DIR_TO_VNIC) FromAppliance(f, l, list);
    // The burst's connections lie far apart in the state table: their
    // buckets' loads overlap rather than wait one after another.
    LUMOFWPrefetchStates(solution, f, list, int(dir));
    while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
      hxk_PktListAppendPkt(&l.work, p);
      lumo_pkt_result result;
      lumo_flow_record meta;
      OZN_ZeroRecord(&result);
      OZN_ZeroRecord(&meta);
      if (LUMOFWProcessPackets(solution, f, &l.work, int(dir), 0, &result, 0, &meta) != HXK_OK) {
        hxk_LogLevel(gLumo.logDatapath, 5, "Failed to process packet list, executing default DROP action\n");
        hxk_PktListReleaseAllPkts(&l.work);
        continue;
      }
      Act(f, l, dir, result, meta);
      hxk_PktListReleaseAllPkts(&l.work);
    }
    accounted = hxk_PktListGetCount(&l.punt) + hxk_PktListGetCount(&l.divert) + hxk_PktListGetCount(&l.decapsulated) +
                hxk_PktListGetCount(&l.forward) + hxk_PktListGetCount(&l.towardSwitch);
    if (hxk_PktListGetCount(&l.punt)) Punt(f, l, dir);
    if (hxk_PktListGetCount(&l.copy)) Copy(f, l, dir);
    if (hxk_PktListGetCount(&l.divert)) hxk_PktfilIssuePackets(f->handle, &l.divert, HXK_PKTFIL_DIR_TO_SWITCH);
    hxk_PktListAppend(list, &l.forward);
    hxk_PktListAppend(list, &l.decapsulated);
    Issue(f, &l.towardSwitch, HXK_PKTFIL_DIR_TO_SWITCH);
    Issue(f, &l.towardVnic, HXK_PKTFIL_DIR_TO_VNIC);
  }
  f->stats[kStatCallbackUs + d] += uint64_t(hxk_TimerTCToUS(int64_t(hxk_GetTimerCycles() - start)));
  f->stats[kStatAccounted + d] += accounted;
  return HXK_OK;
}

HXK_ReturnStatus LUMOPktfilPelixProcessPackets(void*, hxk_PktList*, uint32_t) { return HXK_OK; }

}  // namespace lumo
