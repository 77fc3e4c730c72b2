// Classification of a guest vNIC's packets: the connection's path through
// its chain, chosen when the connection is made, and the NSH that sends a
// redirected packet on to the chain's first hop.
#include <cstring>

#include "lumo_log.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_si_class.h"
#include "ozn_zero_record.h"

namespace lumo {

namespace {

// Set in the ids given to connections, so such an id cannot be 0, the value that means no flow id.
constexpr uint32_t kFlowIdMark = 0x80000000;
constexpr uint32_t kFlowCounterMask = 0x7FFFFFFF;
constexpr uint8_t kGeneveOptMirror = 0x82;  // a mirrored copy, not guest traffic

// True from level 6 up, the level of the messages it guards; callers use it to avoid preparing
// arguments for a line that would not be printed.
bool Verbose() { return hxk_LogGetCurrentLogLevel(LUMOPelixLogDatapathThrottled) > 5; }

void Copy16(uint8_t* key, uint64_t first, uint64_t second) {
  for (int i = 0; i < 8; ++i) {
    // Shifting makes the result independent of the host's byte order: a first of
    // 0x0807060504030201 gives bytes 01 to 08 in key[0] to key[7].
    key[i] = uint8_t(first >> (8 * i));
    key[8 + i] = uint8_t(second >> (8 * i));
  }
}

uint32_t NextFlowId(uint32_t* counter) {
  uint32_t c = (*counter + 1) & kFlowCounterMask;
  // Both ends of the 31-bit range are skipped. A counter at 0 gives 1 and the id 0x80000001; one
  // at 0x7FFFFFFE would reach 0x7FFFFFFF and starts again at 1.
  if (c == 0 || c == kFlowCounterMask) c = 1;
  *counter = c;
  return kFlowIdMark | c;
}

bool Mirrored(hxk_Pkt* pkt) {
  uint64_t value = 0;
  // A packet whose header value cannot be read counts as not mirrored and is filtered as usual.
  if (LumoSiCoreGeneveHeader(pkt, &value) != HXK_OK) return false;
  uint8_t b[8];
  memcpy(b, &value, 8);
  return b[0] == kGeneveOptMirror;
}

HXK_ReturnStatus SetAttr(hxk_Pkt* pkt, const uint8_t* nextHop, const LumoSiNsh& nsh) {
  return LumoSiPktNshSet(pkt, nextHop, reinterpret_cast<const uint8_t*>(&nsh), kNshLen);
}

}  // namespace

HXK_ReturnStatus LUMOPelixClassifierSelectPath(uint64_t first, uint64_t second, int, LumoSIState* s,
                                               uint32_t* counter, PelixClassifierInstance* ci) {
  // Callers may pass a reused state. Clearing it means an unknown chain returns with zero service
  // paths, hops and flow id beside the two fields set below.
  memset(s, 0, sizeof *s);
  uint8_t uuid[kSiUuidLen];
  Copy16(uuid, first, second);
  SIChainLookupResult r{};
  // The result is copied into the connection's state, so the connection keeps the path it was
  // given even if the chain's entry changes afterwards.
  LUMOSI_LookupChainTableByUUID(uuid, &r);
  if (r.status == kSiChainUnknown) {
    if (Verbose()) {
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: unable to find chain 0x%lx-0x%lx\n",
                   (unsigned long)second, (unsigned long)first);
    }
    s->kind = kSiStateNoChain;
    // An unknown chain lets traffic through, although the call reports failure.
    s->failureAction = kSiActionAllow;
    return HXK_FAILURE;
  }
  if (r.pathFound) {
    s->kind = kSiStatePath;
    // The chain's policy and the state's action use different numbers: policy 2 becomes action 1,
    // allow, and any other policy becomes action 2, drop.
    s->failureAction = r.failurePolicy == 2 ? kSiActionAllow : kSiActionDrop;
  } else {
    s->kind = kSiStateNoPath;
    // Without a path the lookup status, not the policy field, carries the choice. The remaining
    // fields are still filled in below, and a connection still uses up a flow id.
    s->failureAction = r.status == kSiChainNoPathAllow ? kSiActionAllow : kSiActionDrop;
    hxk_LogLevel(gLumo.log, 4, "Pelix Classifier: unable to find path applying fp 0x%lx-0x%lx\n",
                 (unsigned long)second, (unsigned long)first);
  }
  s->scid = r.fwdScid ? r.fwdScid : r.revScid;
  s->fwdSpi = r.fwdSpi;
  s->revSpi = r.revSpi;
  s->fwdSi = r.fwdSi;
  s->revSi = r.revSi;
  memcpy(s->fwdNextHop, r.fwdMac, 6);
  memcpy(s->revNextHop, r.revMac, 6);
  // The TTL is twice the service index, so an index of 5 gives 10. LumoPelixBuildNsh puts only the
  // low six bits in the header.
  s->fwdTtl = uint8_t(r.fwdSi * 2);
  s->revTtl = uint8_t(r.revSi * 2);
  // Swapped so that on a little-endian host 0x80000001 lies in memory as 80 00 00 01, network
  // order. Without a counter the id is 0 and no programmed action can be matched to it.
  uint32_t flowId = counter ? __builtin_bswap32(NextFlowId(counter)) : 0;
  memcpy(s->flowId, &flowId, 4);
  // Starting from the current number means only actions stored from now on cause a lookup:
  // selected at 12, the connection first searches at 13. failedSpiGeneration stays 0, so unless
  // the module's number is also 0, the first use checks both service paths.
  if (ci) s->programmedGeneration = __atomic_load_n(&ci->flowProgGeneration, __ATOMIC_ACQUIRE);
  if (Verbose()) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: selected SPIs for flow %x: %u/%u\n", flowId,
                 s->fwdSpi, s->revSpi);
  }
  return HXK_OK;
}

bool LumoPelixBuildNsh(const LumoSIState& s, int dir, const uint8_t returnMac[6], LumoSiNsh* nsh,
                       const uint8_t** nextHop) {
  bool fromGuest = dir == kSiDirFromGuest;
  // Rejected before anything is written, so on false neither the block nor nextHop has been set.
  if (!fromGuest && dir != kSiDirToGuest) return false;
  uint8_t ttl = uint8_t((fromGuest ? s.fwdTtl : s.revTtl) & 0x3F);
  uint32_t spi = fromGuest ? s.fwdSpi : s.revSpi;
  memset(nsh, 0, sizeof *nsh);
  // The six TTL bits straddle two bytes, the upper four here and the lower two at the top of the
  // next. A TTL of 10 gives 2 here and 0x80 there, beside the header length.
  nsh->verTtl = uint8_t(ttl >> 2);
  nsh->ttlLen = uint8_t((ttl & 3) << 6 | kNshLenWords);
  nsh->mdType = kNshMdType1;
  nsh->nextProto = kNshNextEthernet;
  // The low 24 bits are written lowest byte first: a stored 0x030201 becomes 01 02 03.
  for (int i = 0; i < 3; ++i) nsh->spi[i] = uint8_t(spi >> (8 * i));
  nsh->si = fromGuest ? s.fwdSi : s.revSi;
  nsh->ctl = fromGuest ? kNshFromGuest : kNshToGuest;
  memcpy(nsh->returnMac, returnMac, 6);
  // Ten bits, left-aligned over two bytes: 0x155 gives 0x55 and then 0x40.
  nsh->scid[0] = uint8_t(s.scid >> 2);
  nsh->scid[1] = uint8_t((s.scid & 3) << 6);
  memcpy(nsh->flowId, s.flowId, 4);
  *nextHop = fromGuest ? s.fwdNextHop : s.revNextHop;
  return true;
}

namespace {

// Every traced packet of the work list reported by `send` with its round
// identifier; one whose identifier cannot be read leaves the list.
template <typename Send>
void ReportTraced(hxk_PktList* work, const char* failed, Send&& send) {
  hxk_PktListIter it;
  // The loop header does not advance, because removing a packet already leaves the iterator on the
  // next one.
  for (hxk_PktListIterStart(work, &it); !hxk_PktListIterIsAtEnd(&it);) {
    if (!LumoSiTraced(hxk_PktListIterGetPkt(&it))) {
      hxk_PktListIterMove(&it);
      continue;
    }
    uint8_t tag[kSiTfTagLen];
    HXK_ReturnStatus st = LumoSiTfTagInList(&it, tag);
    if (st != HXK_OK) {
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 3, failed, hxk_StatusToString(st));
      hxk_Pkt* gone = nullptr;
      hxk_PktListIterRemovePkt(&it, &gone);
      hxk_PktRelease(gone);
      continue;
    }
    // The tag lives in this loop's buffer and is overwritten for the next packet, so `send` must
    // use it before returning.
    send(tag);
    hxk_PktListIterMove(&it);
  }
}

void ReportDropped(hxk_PktList* work, uint32_t portId, uint32_t ruleId, const uint8_t* spi) {
  ReportTraced(work, "Pelix Classifier: get traceflow metadata failed : %s\n",
               [&](const uint8_t* tag) { LumoSiTfSendDrop(tag, ruleId, portId, spi); });
}

void ReportForwarded(hxk_PktList* work, uint32_t ruleId, const LumoSiNsh& nsh, const uint8_t* nextHop) {
  ReportTraced(work, "Pelix Classifier:  get traceflow metadata failed : %s\n", [&](const uint8_t* tag) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: Traceflow packets detected by SI\n");
    LumoSiTfSendIO(tag, {kSiTfForward, kSiTfClassifier, ruleId, &nsh, nextHop});
  });
}

// One packet through the filter; what the verdict leaves goes back in
// front of the iterator.
void ClassifyOne(uint32_t portId, PelixClassifierPort* cp, PelixClassifierInstance* ci, hxk_PktList* work, int dir) {
  bool verbose = Verbose();
  hxk_Pkt* first = hxk_PktListGetFirstPkt(work);
  // Tested before the filter runs, so a mirrored copy makes no connection state, gets no NSH and
  // goes back unchanged.
  if (first && Mirrored(first)) {
    if (verbose) hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: Mirrored packet just bypass SI\n");
    return;
  }
  if (verbose) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: classifying packet, size: %u, pad: %u\n",
                 first ? hxk_PktFrameLenGet(first) : 0u, 0u);
  }
  lumo_pkt_result result;
  // A field the filter does not fill in then reads as zero, and an unwritten service path has kind
  // kSiStateNoChain, which is dropped below if the disposition asks for redirection.
  OZN_ZeroRecord(&result);
  HXK_ReturnStatus st = PFFilterPacket(ci->filter, work, dir, 0, &result, 0, nullptr);
  if (st != HXK_OK) {
    if (verbose) {
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: packet filter failed, reason: %s\n",
                   hxk_StatusToString(st));
    }
    // A filter failure drops the packet. The work list is left empty, so nothing is put back for
    // it.
    hxk_PktListReleaseAllPkts(work);
    return;
  }
  if (result.disposition == PF_DISP_DROP) {
    if (verbose) hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: Classifier dropping packet\n");
    // Reported before the release, since the traced packets are found by walking the list. No
    // service path was involved, hence the null.
    ReportDropped(work, portId, result.rule_id, nullptr);
    hxk_PktListReleaseAllPkts(work);
    return;
  }
  if (result.disposition != PF_DISP_PBR) {
    if (verbose) hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: no action\n");
    return;
  }
  if (verbose) hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: ACTION_PBR hit\n");
  LumoSIState s;
  memcpy(&s, result.svc_path, sizeof s);
  // The kind has to be tested along with the index: a zeroed state has index 0 too, and without
  // the first test it would pass here instead of reaching the drop below.
  if (s.kind != kSiStateNoChain && (dir == kSiDirFromGuest ? s.fwdSi : s.revSi) == 0) {
    // No hop in this direction: the packet passes as it is.
    if (verbose) {
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Glue: skipping set spf attribute for empty fwd/rev path\n");
    }
    return;
  }
  if (s.kind == kSiStateNoChain) {
    if (verbose) hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: invalid Pelix flow state\n");
    uint8_t spi[3];
    // Needed only for the drop report, which takes the service path as three bytes.
    LumoSiSpiBytes(dir == kSiDirFromGuest ? s.fwdSpi : s.revSpi, spi);
    ReportDropped(work, portId, result.rule_id, spi);
    hxk_PktListReleaseAllPkts(work);
    return;
  }
  LumoSiNsh nsh;
  const uint8_t* nextHop = nullptr;
  if (!LumoPelixBuildNsh(s, dir, cp->mac, &nsh, &nextHop)) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: invalid direction");
    return;
  }
  hxk_PktListIter it;
  // The filter may have left several packets, such as fragments; they share one connection and
  // direction, so the block is built once and set on them all.
  for (hxk_PktListIterStart(work, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    if (SetAttr(hxk_PktListIterGetPkt(&it), nextHop, nsh) != HXK_OK && verbose) {
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: SPF_PelixPktAttrSet failed\n");
    }
  }
  ReportForwarded(work, result.rule_id, nsh, nextHop);
}

}  // namespace

void LUMOPelixClassifierReportReceived(hxk_PktList* list) {
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it);) {
    if (!LumoSiTraced(hxk_PktListIterGetPkt(&it))) {
      hxk_PktListIterMove(&it);
      continue;
    }
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier:  post classifier received a traceflow packet.\n");
    uint8_t tag[kSiTfTagLen];
    HXK_ReturnStatus st = LumoSiTfTagInList(&it, tag);
    if (st != HXK_OK) {
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 3, "Pelix Classifier: get traceflow metadata failed : %s\n",
                   hxk_StatusToString(st));
      hxk_Pkt* gone = nullptr;
      hxk_PktListIterRemovePkt(&it, &gone);
      hxk_PktRelease(gone);
      continue;
    }
    uint8_t *hop = nullptr, *nsh = nullptr, len = 0;
    // Only a block of the full length is reported as received. A traced packet without one stays
    // in the list and merely goes unreported.
    if (LumoSiPktNshRef(hxk_PktListIterGetPkt(&it), &hop, &nsh, &len) == HXK_OK && len == kNshLen) {
      LumoSiTfSendIO(tag, {kSiTfReceive, kSiTfClassifier, 0, nullptr, nullptr});
    } else {
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier: Do not report si traceflow if no nsh attribute\n");
    }
    hxk_PktListIterMove(&it);
  }
}

void LUMOPelixClassifierClassify(uint32_t portId, PelixClassifierPort* cp, hxk_PktList* list, int dir) {
  // An early return leaves the list as it came, so the packets go on unclassified; the same holds
  // for the missing port and the skipped instance below.
  if (!siConfigured) {
    if (Verbose()) {
      hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6,
                   "Pelix Classifier: Si not configured returning from Si iochain\n");
    }
    return;
  }
  if (!cp) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "Pelix Classifier:  null classifier for port %0x\n", portId);
    return;
  }
  hxk_RCUCookie c;
  // Held until the burst has been filtered and put back, so an instance withdrawn meanwhile stays
  // usable for the packets in hand.
  hxk_RCUDomainEnter(LumoSiRcu(), &c);
  PelixClassifierInstance* ci = __atomic_load_n(&cp->instance, __ATOMIC_ACQUIRE);
  // The null test must come first because the other two read through the pointer. Both detach
  // marks are loaded atomically, as they can be set while packets are passing.
  const char* skip = !ci ? "Pelix Classifier:  classifier not found, skipping this packet\n"
                     : __atomic_load_n(&ci->detached, __ATOMIC_ACQUIRE)
                         ? "Pelix Classifier: classifier instance is detached\n"
                     : __atomic_load_n(&ci->detachRequested, __ATOMIC_ACQUIRE)
                         ? "Pelix Classifier:  classifier instance is in detach requested state\n"
                         : nullptr;
  if (skip) {
    hxk_LogLevel(LUMOPelixLogDatapathThrottled, 6, "%s", skip);
    hxk_RCUDomainExit(LumoSiRcu(), c);
    return;
  }
  // Each packet is taken out and filtered alone; what comes back (the
  // packet, a copy or its fragments) takes its place in the list.
  hxk_PktList out;
  // Results gather in a list of their own. Appended to the one being emptied, they would be popped
  // and filtered a second time.
  hxk_PktListInit(&out);
  // Connections of a burst lie far apart in the state table: their buckets'
  // loads overlap rather than wait one after another.
  PFPrefetchStates(ci->filter, list, dir);
  while (hxk_Pkt* p = hxk_PktListPopFirstPkt(list)) {
    hxk_PktList work;
    hxk_PktListInit(&work);
    hxk_PktListAppendPkt(&work, p);
    ClassifyOne(portId, cp, ci, &work, dir);
    // Appending after each packet keeps the burst's order; a dropped packet leaves an empty work
    // list and adds nothing.
    hxk_PktListAppend(&out, &work);
  }
  // The caller's list is empty by now, so it ends up holding just the results.
  hxk_PktListAppend(list, &out);
  hxk_RCUDomainExit(LumoSiRcu(), c);
}

}  // namespace lumo
