// Service path module: the six IOChain elements that take tagged packets of
// a guest through the service VMs of its switch and back into its chain.
#include <cstring>

#include "hxk/portset_class.h"
#include "ozn_gnl2.h"
#include "spf_int.h"

namespace ozn::spf {

namespace {

// Steers a guest's tagged frames by rewriting the MACs in the Ethernet header and keeping the
// overwritten pair in the packet's service-path data. Departure has SPFGVMProcessPkts move tagged
// packets of a guest port to a second list, which it sends in at the instance's service-path port.
// SPFSVMPortOutput puts the kept MACs back for the service VM; SPFSVMPortInput keeps them again
// and addresses the next hop. SPFPortOutput finds the guest by key, restores the MACs and injects
// the packets into its chain. The next-hop slot changes meaning on the way, so the hop must be
// read before a destination is saved over it.
constexpr uint32_t kEthHdr = 14;

// For log text only: every direction but 1 prints as output, even 0 and 3.
const char* DirName(uint32_t dir) { return dir == SPF_DIR_INPUT ? "input" : "output"; }

// Ties the RCU section to a scope, so that every return path leaves it with the cookie it was
// entered with. SPFPortOutput holds one for its whole body, because a guest found in guestTable is
// used until the last Inject.
struct RcuSection {
  RcuSection() { hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &cookie); }
  ~RcuSection() { hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), cookie); }
  hxk_RCUCookie cookie;
};

// Both tests must hold before the MACs are written in place. The 14 bytes are the two MACs and the
// EtherType, so a frame with only 12 bytes mapped fails although both MACs would fit.
bool Writable(hxk_Pkt* pkt) { return hxk_PktIsBufDescWritable(pkt) && hxk_PktFrameMappedLenGet(pkt) >= kEthHdr; }

// Makes the current packet's first 14 bytes private and mapped, replacing it
// in the list by a partial copy when they are not; *spf is fetched again.
HXK_ReturnStatus WritableHeader(hxk_PortID port, hxk_PktListIter* it, hxk_Pkt** pkt, uint8_t** spf, bool* copied) {
  *copied = false;
  // In this case *pkt and *spf stay as the caller fetched them.
  if (Writable(*pkt)) return HXK_OK;
  uint32_t mapped = hxk_PktFrameMappedLenGet(*pkt);
  SPF_LOG(10, "Copy packet %p: headroom %u, encapLen: %u, descWritable: %u, mappedLen: %u, mappedLenNeeded: %u",
          static_cast<void*>(*pkt), hxk_PktGetHeadroomLen(*pkt), 0u, hxk_PktIsBufDescWritable(*pkt) ? 1u : 0u,
          mapped, kEthHdr);
  hxk_Pkt* copy = nullptr;
  // The length asked for is what was mapped, but at least 14: a frame with 10 bytes mapped asks
  // for 14, one with 60 behind a descriptor that is not writable asks for 60.
  HXK_ReturnStatus st = hxk_PktPartialCopy(*pkt, mapped > kEthHdr ? mapped : kEthHdr, &copy);
  if (st != HXK_OK) {
    SPF_ERR_T("Could not copy pkt : %s", St(st));
    return st;
  }
  SPF_LOG(10, "New packet is %p", static_cast<void*>(copy));
  // The replacement comes before the fetch below, so if that fails the caller's packet and
  // iterator both stand on the copy, and its Drop removes the right one.
  hxk_PktListIterReplace(it, copy);
  *pkt = copy;
  *copied = true;
  // Until this fetch *spf points at the data of the original packet; MACs or flags written through
  // the old pointer would miss the copy.
  if ((st = ozn_PktGetSpfData(copy, spf)) != HXK_OK) SPF_ERR_T("Got non tag packet on port %#x : %s", port, St(st));
  return st;
}

// The sources are a copy, a port's record or the service-path data, never
// the frame itself.
void SetMacs(uint8_t* f, const uint8_t* dst, const uint8_t* src) {
  std::memcpy(f, dst, 6);
  std::memcpy(f + 6, src, 6);
}

// The in-service-path flag of a packet whose service-path data is at spf.
void MarkInSpf(uint8_t* spf, uint8_t value) { spf[SPF_DATA_IN_SPF_OFF] = value; }

HXK_ReturnStatus SetSvcTx(hxk_Pkt* pkt, uint32_t port) {
  // The port fills the low 32 bits and the kind the high 32. The kind is widened before the shift
  // because shifting a 32-bit value by 32 is undefined.
  return ozn_PktAttrSet(pkt, gSvcTxHandle, static_cast<uint64_t>(port) | (static_cast<uint64_t>(kSvcTxKind) << 32));
}

// Removes and releases the current packet. The loops continue without hxk_PktListIterMove after
// it, relying on the removal to leave the iterator at the following packet; a move on top would
// skip one.
void Drop(hxk_PktListIter* it) {
  hxk_Pkt* p = nullptr;
  hxk_PktListIterRemovePkt(it, &p);
  hxk_PktRelease(p);
}

// A failure of one packet must not end the chain for the others left.
HXK_ReturnStatus ChainStatus(hxk_PktList* list, HXK_ReturnStatus st) {
  // With three packets of which one failed and two remain, the result is HXK_OK; once the list is
  // empty, st is returned.
  if (!hxk_PktListIsEmpty(list)) return HXK_OK;
  return st;
}

// Inlined into both packet loops: a call per packet for a few stores.
[[gnu::always_inline]] inline HXK_ReturnStatus Restore(hxk_PortID port, hxk_PktListIter* it, hxk_Pkt** pkt,
                                                       uint8_t** spf, const uint8_t* svmMac, bool* copied,
                                                       bool trace) {
  // Has to come first, since it may exchange both *pkt and *spf; a frame pointer taken earlier
  // could belong to the replaced packet.
  HXK_ReturnStatus st = WritableHeader(port, it, pkt, spf, copied);
  if (st != HXK_OK) return st;
  uint8_t* f = hxk_PktFrameMappedPointerGet(*pkt);
  // A null svmMac skips this test, as SPFPortOutput needs. On a mismatch the frame's MACs stay
  // unchanged, but the packet may already have been replaced by its copy.
  if (svmMac && std::memcmp(f, svmMac, 6) != 0) {
    SPF_TRACE(trace, "Packet %p on port[%x] was not destinated to SVM, dst " SPF_MAC_FMT " svm " SPF_MAC_FMT,
            static_cast<void*>(*pkt), port, SPF_MAC_ARGS(f), SPF_MAC_ARGS(svmMac));
    return HXK_NOT_FOUND;
  }
  SPF_TRACE(trace, "Before restore on port %#x dst " SPF_MAC_FMT " src " SPF_MAC_FMT, port, SPF_MAC_ARGS(f),
            SPF_MAC_ARGS(f + 6));
  // The next-hop slot holds the saved destination here, stored when the frame was last
  // re-addressed.
  SetMacs(f, *spf + SPF_DATA_NEXTHOP_OFF, *spf + SPF_DATA_SRC_OFF);
  SPF_TRACE(trace, "restored original macs on port %#x dst " SPF_MAC_FMT " src " SPF_MAC_FMT, port, SPF_MAC_ARGS(f),
          SPF_MAC_ARGS(f + 6));
  return HXK_OK;
}

}  // namespace

// Wraps Restore for callers outside the two packet loops. It tests the log level on each call,
// where the loops test it once per list.
HXK_ReturnStatus SPFRestoreOriginalPkt(hxk_PortID port, hxk_Pkt** pkt, hxk_PktListIter* it, uint8_t** spf,
                                       const uint8_t* svmMac, bool* copied) {
  return Restore(port, it, pkt, spf, svmMac, copied, LogOn(gLog, 10));
}

// Sorts a guest's list three ways: untagged packets stay in list, good tagged ones move to steered
// with new MACs, and the rest are dropped and counted. The result is HXK_OK whatever became of
// single packets, so the caller has to look at the two lists.
HXK_ReturnStatus SPFGVMProcessPkts(SPFInstance* inst, SPFGVMPort* g, hxk_PktList* list, hxk_PktList* steered,
                                   uint32_t dir) {
  const bool trace = LogOn(gLog, 10);
  uint64_t untagged = 0;  // most of a guest's packets: one locked add per list
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint8_t* spf = nullptr;
    HXK_ReturnStatus st = ozn_PktGetSpfData(pkt, &spf);
    if (st != HXK_OK) {
      SPF_TRACE(trace, "Got non tag packet %p on port %#x dir %s: %s", static_cast<void*>(pkt), g->port,
                DirName(dir), St(st));
      ++untagged;
      hxk_PktListIterMove(&it);
      continue;
    }
    bool copied = false;
    st = WritableHeader(g->port, &it, &pkt, &spf, &copied);
    // Counted apart from the outcome, because the copy can succeed and the fetch of its
    // service-path data still fail.
    if (copied) Count(GvmStatOf(g, dir, kCopied));
    bool dropped = false;
    if (st != HXK_OK) {
      Count(GvmStatOf(g, dir, kCopyFail));
      dropped = true;
    } else if (spf[SPF_DATA_FLAGS_OFF] & SPF_FLAGS_BAD) {
      // Flags 0x48 end here on an input chain, although their direction bits give 1 and would
      // match.
      Count(GvmStatOf(g, dir, kBadFlags));
      st = HXK_BAD_PARAM, dropped = true;
    } else if (SPF_FLAGS_DIR(spf[SPF_DATA_FLAGS_OFF]) != dir) {
      // The tag must agree with the chain the packet is on: flags 0x08 give direction 1 and 0x10
      // give 2, while 0x00 and 0x18 give 0 and 3 and match neither chain.
      Count(GvmStatOf(g, dir, kDirMismatch));
      st = HXK_BAD_PARAM, dropped = true;
    }
    if (dropped) {
      SPF_ERR_T("Could not process packet %p on port %#x dir %s : %s", static_cast<void*>(pkt), g->port,
                dir == SPF_DIR_INPUT ? "intput" : "output", St(st));
      Count(GvmStatOf(g, dir, kDropped));
      Drop(&it);
      continue;
    }
    uint8_t nextHop[6];
    // The order of these copies matters. The hop goes to a local first because the frame's
    // destination is about to take its slot, and the frame is overwritten last, when both of its
    // MACs are saved.
    std::memcpy(nextHop, spf + SPF_DATA_NEXTHOP_OFF, 6);
    uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
    std::memcpy(spf + SPF_DATA_NEXTHOP_OFF, f, 6);
    std::memcpy(spf + SPF_DATA_SRC_OFF, f + 6, 6);
    SetMacs(f, nextHop, g->spMac);
    SPF_TRACE(trace,
            "Replace dst " SPF_MAC_FMT " src " SPF_MAC_FMT " -> dst " SPF_MAC_FMT " src " SPF_MAC_FMT " %s",
            SPF_MAC_ARGS(spf + SPF_DATA_NEXTHOP_OFF), SPF_MAC_ARGS(spf + SPF_DATA_SRC_OFF), SPF_MAC_ARGS(f),
            SPF_MAC_ARGS(f + 6), DirName(dir));
    // From here until the append the packet is on no list, so a failure releases it directly; Drop
    // would take whatever packet the iterator has reached.
    hxk_PktListIterRemovePkt(&it, nullptr);
    if ((st = SetSvcTx(pkt, inst->spfPort)) != HXK_OK) {
      SPF_ERR_T("Failed to set svc packet attribute on portID %#x : %s", g->port, St(st));
      Count(GvmStatOf(g, dir, kSvcTxFail));
      Count(GvmStatOf(g, dir, kDropped));
      hxk_PktRelease(pkt);
      continue;
    }
    OZNL2_PktSkipEndpointRPF(pkt);
    // On departure only the output direction clears this attribute; SPFPortOutput clears it for
    // both. A zero handle means there is nothing to clear.
    if (dir == SPF_DIR_OUTPUT && gFcAttr) hxk_PktAttrClear(pkt, gFcAttr);
    MarkInSpf(spf, 1);
    hxk_PktListAppendPkt(steered, pkt);
  }
  Count(GvmStatOf(g, dir, kUntagged), untagged);
  return HXK_OK;
}

namespace {

// Counter example: of 10 packets, 6 are tagged and 1 of those has bad flags. Then kRx grows by 10,
// kDropped by 1, kPassed by 4 and kSteered by 5.
HXK_ReturnStatus Departure(hxk_PortID port, hxk_PktList* list, SPFGVMPort* g, uint32_t dir) {
  uint32_t n = hxk_PktListGetCount(list);
  SPF_LOG(10, dir == SPF_DIR_INPUT ? "VM on port[%x] is sending %u pkts" : "VM on port[%x] is receiving %u pkts",
          port, n);
  Count(GvmStatOf(g, dir, kRx), n);
  SPFInstance* inst = g->instance;
  // Without a service-path port no tag is looked at: the whole list stays in the chain and counts
  // as passed.
  if (inst == nullptr || inst->spfPort == 0) {
    SPF_ERR_T("No SPF port configured on port %#x", port);
    Count(GvmStatOf(g, dir, kPassed), n);
    return HXK_OK;
  }
  hxk_PktList steered;
  hxk_PktListInit(&steered);
  SPFGVMProcessPkts(inst, g, list, &steered, dir);
  Count(GvmStatOf(g, dir, kPassed), hxk_PktListGetCount(list));
  uint32_t s = hxk_PktListGetCount(&steered);
  // Also taken when every tagged packet was dropped, so such losses show in the counters and the
  // log but not in the status.
  if (s == 0) return HXK_OK;
  Count(GvmStatOf(g, dir, kSteered), s);
  uint32_t spfPort = inst->spfPort;
  hxk_Bool active = HXK_FALSE;
  HXK_ReturnStatus st = hxk_PortIsInputActive(spfPort, &active);
  if (st != HXK_OK) {
    SPF_ERR_T("SPF port %#x not found, dropping packets", spfPort);
  } else if (!active) {
    SPF_ERR_T("SPF port %#x is blocked, dropping packets", spfPort);
    // The query itself succeeded, so st must be set here or the loss would be returned as success.
    st = HXK_FAILURE;
  } else if ((st = hxk_PortInputFrom(spfPort, inst->spfIn, &steered, 0)) == HXK_OK) {
    Count(&inst->stats[kSteeredSent], s);
    return HXK_OK;
  }
  // The port may have taken part of the list before failing: with 5 steered and 2 left, 2 count as
  // dropped and 3 as sent. The rest must be released because steered lives only in this call.
  uint32_t left = hxk_PktListGetCount(&steered);
  Count(&inst->stats[kSteeredDropped], left);
  Count(&inst->stats[kSteeredSent], s - left);
  hxk_PktListReleaseAllPkts(&steered);
  return ChainStatus(list, st);
}

}  // namespace

HXK_ReturnStatus SPFGVMPortInput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  return Departure(port, list, static_cast<SPFGVMPort*>(priv), SPF_DIR_INPUT);
}

HXK_ReturnStatus SPFGVMPortOutput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  return Departure(port, list, static_cast<SPFGVMPort*>(priv), SPF_DIR_OUTPUT);
}

// Undoes the re-addressing for the service VM. Unlike on a guest's port, an untagged packet is
// dropped, and so is a frame whose destination is not s->mac.
HXK_ReturnStatus SPFSVMPortOutput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* s = static_cast<SPFSVMPort*>(priv);
  const bool trace = LogOn(gLog, 10);
  SPF_TRACE(trace, "SVM on port[%x] is receiving traffic with %u pkts", port, hxk_PktListGetCount(list));
  Count(&s->stats[kToSvm], hxk_PktListGetCount(list));
  // Follows the latest packet, good or bad. ChainStatus uses it only when the list is empty, and
  // then every packet was dropped, so it holds the last failure, or HXK_OK if the list came in
  // empty.
  HXK_ReturnStatus last = HXK_OK;
  uint64_t restored = 0;  // one locked add per list, not per packet
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint8_t* spf = nullptr;
    HXK_ReturnStatus st = ozn_PktGetSpfData(pkt, &spf);
    if (st != HXK_OK) {
      SPF_TRACE(trace, "Got non tag packet %p on port %#x: %s", static_cast<void*>(pkt), port, St(st));
      Count(&s->stats[kToSvmUntagged]);
    } else {
      SPF_TRACE(trace, "Original macs from attr dst " SPF_MAC_FMT " src " SPF_MAC_FMT,
              SPF_MAC_ARGS(spf + SPF_DATA_NEXTHOP_OFF), SPF_MAC_ARGS(spf + SPF_DATA_SRC_OFF));
      SPF_TRACE(trace, "FrameLen %u", hxk_PktFrameLenGet(pkt));
      bool copied = false;
      st = Restore(port, &it, &pkt, &spf, s->mac, &copied, trace);
      if (copied) Count(&s->stats[kToSvmCopied]);
      if (st == HXK_OK) {
        ++restored;
        hxk_PktListIterMove(&it);
        last = st;
        continue;
      }
      uint8_t dst[6] = {};
      // Read by copy and not through the mapped pointer, because Restore may have failed before
      // the header was made mapped.
      hxk_PktCopyBytesOut(dst, 6, 0, pkt);
      SPF_ERR_T("Failed restore original packet on port %#x, dst mac " SPF_MAC_FMT " : %s", port, SPF_MAC_ARGS(dst),
                St(st));
      Count(&s->stats[kToSvmRestoreFail]);
    }
    Count(&s->stats[kToSvmDropped]);
    Drop(&it);
    last = st;
  }
  Count(&s->stats[kToSvmRestored], restored);
  return ChainStatus(list, last);
}

// Addresses what a service VM sends to the next hop, with the VM's own MAC as source. No copy is
// made here: a packet whose header cannot be written in place is dropped.
HXK_ReturnStatus SPFSVMPortInput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* s = static_cast<SPFSVMPort*>(priv);
  const bool trace = LogOn(gLog, 10);
  SPF_TRACE(trace, "SVM on port[%x] is sending traffic with %u pkts", port, hxk_PktListGetCount(list));
  Count(&s->stats[kFromSvm], hxk_PktListGetCount(list));
  HXK_ReturnStatus last = HXK_OK;
  uint64_t forwarded = 0;  // one locked add per list, not per packet
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint8_t* spf = nullptr;
    HXK_ReturnStatus st = ozn_PktGetSpfData(pkt, &spf);
    if (st != HXK_OK) {
      SPF_ERR_T("SPF data not populated on pkt port[%x]", port);
      Count(&s->stats[kFromSvmUntagged]);
    } else {
      MarkInSpf(spf, 1);
      SPF_TRACE(trace, "frame len: %u, mapped len: %u", hxk_PktFrameLenGet(pkt), hxk_PktFrameMappedLenGet(pkt));
      if (!Writable(pkt)) {
        Count(&s->stats[kFromSvmNotWritable]);
        st = HXK_FAILURE;
      } else {
        uint8_t nextHop[6];
        // Same order as on the guest's departure: hop out, frame MACs in, header last. The flags
        // are tested after the slots have changed, which does no harm because a packet that fails
        // is dropped.
        std::memcpy(nextHop, spf + SPF_DATA_NEXTHOP_OFF, 6);
        uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
        std::memcpy(spf + SPF_DATA_NEXTHOP_OFF, f, 6);
        std::memcpy(spf + SPF_DATA_SRC_OFF, f + 6, 6);
        if (spf[SPF_DATA_FLAGS_OFF] & SPF_FLAGS_BAD) {
          st = HXK_BAD_PARAM;
          SPF_ERR_T("Failed to get spmac/direction : %s", St(st));
          Count(&s->stats[kFromSvmBadFlags]);
        } else {
          SetMacs(f, nextHop, s->mac);
          SPF_TRACE(trace, "replaced macs with dst " SPF_MAC_FMT " src " SPF_MAC_FMT " is %s", SPF_MAC_ARGS(f),
                  SPF_MAC_ARGS(f + 6), DirName(SPF_FLAGS_DIR(spf[SPF_DATA_FLAGS_OFF])));
          ++forwarded;
          hxk_PktListIterMove(&it);
          last = HXK_OK;
          continue;
        }
      }
      SPF_ERR_T("Failed to process packet : %s", St(st));
    }
    Count(&s->stats[kFromSvmDropped]);
    Drop(&it);
    last = st;
  }
  Count(&s->stats[kFromSvmForwarded], forwarded);
  return ChainStatus(list, last);
}

// Only logs; the list goes on unchanged.
HXK_ReturnStatus SPFPortInput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void*) {
  SPF_LOG(10, "SPF port[%#x] is receiving input traffic with %u pkts", port, hxk_PktListGetCount(list));
  return HXK_OK;
}

namespace {

// Consecutive packets with the same guest key and direction share one table lookup and one
// injection. Keys A A B A make three runs, so A is looked up twice.
struct Run {
  bool open = false;
  // A copy, because the packet it was read from may be replaced or released while the run goes on.
  uint8_t key[6] = {};
  uint32_t dir = 0;
  // Null while the run has no usable guest; its packets are then dropped one by one.
  SPFGVMPort* guest = nullptr;
  bool unconfigured = false;  // the key's guest is in the table, its port no longer has it
  // Not set up by the struct itself: SPFPortOutput initialises it once, and Inject leaves it empty
  // for the next run.
  hxk_PktList pkts;
  uint64_t returned = 0;  // counted on the guest once the run ends
};

// Must be called before the run's guest and direction change, since they select the counter. The
// reset keeps a run from being counted twice.
void CountReturned(Run& run) {
  if (run.guest != nullptr) Count(GvmStatOf(run.guest, run.dir, kReturned), run.returned);
  run.returned = 0;
}

HXK_ReturnStatus Inject(Run& run) {
  uint32_t n = hxk_PktListGetCount(&run.pkts);
  if (n == 0 || run.guest == nullptr) return HXK_OK;
  SPFGVMPort* g = run.guest;
  SPF_LOG(10, "Injecting %u packets back into %#x %s", n, g->port, DirName(run.dir));
  // Direction decides where the packets re-enter: input ones at the guest's input position, output
  // ones at its output position.
  HXK_ReturnStatus st = run.dir == SPF_DIR_INPUT ? hxk_PortInputFrom(g->port, g->in, &run.pkts, 1)
                                                 : hxk_PortOutputFrom(g->port, g->out, &run.pkts, 1, 1);
  uint32_t left = hxk_PktListGetCount(&run.pkts);
  if (st != HXK_OK)
    SPF_ERR_T("Could not send back packets on port %#x %s : %s", g->port, DirName(run.dir), St(st));
  // What the call leaves in the list was not taken: of 8 packets with 3 left, 5 count as passed
  // and 3 as dropped.
  Count(GvmStatOf(g, run.dir, kPassed), n - left);
  Count(GvmStatOf(g, run.dir, kDropped), left);
  hxk_PktListReleaseAllPkts(&run.pkts);
  return st;
}

}  // namespace

// Takes every packet off the list, by injection into a guest's chain or by dropping it. It
// therefore returns the last status directly and has no use for ChainStatus.
HXK_ReturnStatus SPFPortOutput(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* inst = static_cast<SPFInstance*>(priv);
  const bool trace = LogOn(gLog, 10);
  SPF_TRACE(trace, "SPF port[%#x] is receiving traffic back with %u pkts", port, hxk_PktListGetCount(list));
  Count(&inst->stats[kReturnRx], hxk_PktListGetCount(list));
  RcuSection rcu;
  Run run;
  hxk_PktListInit(&run.pkts);
  HXK_ReturnStatus last = HXK_OK;
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint8_t* spf = nullptr;
    HXK_ReturnStatus st = ozn_PktGetSpfData(pkt, &spf);
    if (st != HXK_OK) {
      SPF_TRACE(trace, "Got non tag packet %p on port %#x: %s", static_cast<void*>(pkt), port, St(st));
      Count(&inst->stats[kReturnUntagged]);
      Count(&inst->stats[kReturnDropped]);
      Drop(&it);
      last = st;
      continue;
    }
    uint8_t flags = spf[SPF_DATA_FLAGS_OFF];
    if (flags & SPF_FLAGS_BAD) {
      st = HXK_BAD_PARAM;
      SPF_ERR_T("Could not get mac of original guest : %s", St(st));
      Count(&inst->stats[kReturnBadFlags]);
      Count(&inst->stats[kReturnDropped]);
      Drop(&it);
      last = st;
      continue;
    }
    const uint8_t* key = spf + SPF_DATA_GUEST_KEY_OFF;
    uint32_t dir = SPF_FLAGS_DIR(flags);
    if (!run.open || std::memcmp(run.key, key, 6) != 0 || run.dir != dir) {
      // The old run is closed before its key, direction and guest are overwritten. Sending its
      // packets now also keeps a guest's packets in arrival order across runs.
      CountReturned(run);
      last = Inject(run);
      run.open = true;
      std::memcpy(run.key, key, 6);
      run.dir = dir;
      run.guest = nullptr;
      run.unconfigured = false;
      SPF_TRACE(trace, "Received back packet %p, first packet " SPF_MAC_FMT, static_cast<void*>(pkt), SPF_MAC_ARGS(key));
      ozn_HashRcuLink* l = ozn_HashFindRcu(inst->guestTable, run.key);
      SPFGVMPort* found = l ? static_cast<SPFGVMPort*>(ozn_HashObjectOf(inst->guestTable, l)) : nullptr;
      // With no table entry the guest stays null and unconfigured stays false, so this packet goes
      // on to the kReturnNoGuest drop below.
      if (found == nullptr) {
        SPF_ERR_T("Could not find original vnic for mac " SPF_MAC_FMT " : %s", SPF_MAC_ARGS(run.key),
                  St(HXK_NOT_FOUND));
      } else if ((st = SPF_GetGVMPort(found->port, &run.guest)) != HXK_OK || run.guest != found) {
        SPF_ERR_T("PortID %#x is unconfigured : %s", found->port, St(st == HXK_OK ? static_cast<HXK_ReturnStatus>(HXK_NOT_FOUND) : st));
        // The lookup may have stored a different record for this port, so the pointer is cleared;
        // later packets of the run must not be sent to that one.
        run.guest = nullptr;
        run.unconfigured = true;
        Count(&inst->stats[kReturnUnconfigured]);
        Count(&inst->stats[kReturnDropped]);
        Drop(&it);
        last = HXK_NOT_FOUND;
        continue;
      }
    } else {
      SPF_TRACE(trace, "Received back packet %p, following packet", static_cast<void*>(pkt));
    }
    SPFGVMPort* g = run.guest;
    if (g == nullptr) {
      // Later packets of an unresolved run end here without a new lookup, counted under the reason
      // found for the first.
      Count(&inst->stats[run.unconfigured ? kReturnUnconfigured : kReturnNoGuest]);
      Count(&inst->stats[kReturnDropped]);
      Drop(&it);
      last = HXK_NOT_FOUND;
      continue;
    }
    // Counted before the restore, so a packet that fails below appears in both kReturned and
    // kDropped.
    ++run.returned;
    bool copied = false;
    // After this call key may point into the replaced packet's data; only run.key and the
    // refreshed spf may be used.
    st = Restore(port, &it, &pkt, &spf, nullptr, &copied, trace);
    if (copied) Count(GvmStatOf(g, dir, kCopied));
    if (st != HXK_OK) {
      uint8_t dst[6] = {};
      hxk_PktCopyBytesOut(dst, 6, 0, pkt);
      SPF_ERR_T("Failed restore original packet on port %#x, dst mac " SPF_MAC_FMT " : %s", port, SPF_MAC_ARGS(dst),
                St(st));
      Count(GvmStatOf(g, dir, kRestoreFail));
    } else if ((st = SetSvcTx(pkt, g->port)) != HXK_OK) {
      Count(GvmStatOf(g, dir, kSvcTxFail));
    } else {
      OZNL2_PktSkipEndpointRPF(pkt);
      if (gFcAttr) hxk_PktAttrClear(pkt, gFcAttr);
      // Takes back the flag set on departure, as the packet is about to rejoin the guest's chain.
      MarkInSpf(spf, 0);
      hxk_PktVNIClear(pkt);
      hxk_PktListIterRemovePkt(&it, nullptr);
      hxk_PktListAppendPkt(&run.pkts, pkt);
      continue;
    }
    Count(GvmStatOf(g, dir, kDropped));
    Drop(&it);
    last = st;
  }
  CountReturned(run);
  // Inject returns HXK_OK for an empty run, so without this test the status of a dropped last
  // packet would be lost.
  if (hxk_PktListGetCount(&run.pkts)) last = Inject(run);
  // Each branch of the loop removes its packet, so nothing should remain; anything that does is
  // counted and released here.
  if (uint32_t left = hxk_PktListGetCount(list)) {
    SPF_ERR_T("%u packet were not sent!", left);
    Count(&inst->stats[kReturnDropped], left);
    hxk_PktListReleaseAllPkts(list);
  }
  return last;
}

}  // namespace ozn::spf
