// The datapath of mirroring: which frames of a batch each light session
// copies, and where the copies go (destination ports and uplinks, the
// overlay through the source port's team, the mirror agent). Originals are
// only read; every copy is a private, marked frame, so a failure anywhere
// loses copies, never traffic.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "hxk/pkt.h"
#include "vs_mirror_port.h"

namespace ozn::vswitch::mirror {

namespace {

void CopyLog(const char* line) { VS_TLOG(1, HXK_OK, "MirrorDoDispatch", "%s", line); }
void RspanLog(const char* line) { VS_TLOG(1, HXK_OK, "Mirror_DispatchFromPort", "%s", line); }
void FilterLog(int urgency, const char* line) { VS_LOG_AS("MirrorDoDispatch", urgency, "%s", line); }
bool IsMirrored(hxk_Pkt* p) { return PktIsMirrored(p); }
HXK_ReturnStatus MarkPlain(hxk_Pkt* p) { return PktSetMirrorAttr(p, nullptr); }

// A frame's filter keys, read once per batch however many sessions filter
// it; sessions visit the frames in order, so the next one is found first.
// It also knows which frames are copies already and which frames the last
// rule set asked about passes, so that sessions with the same rules (often
// many on one port) ask once per batch, and one whose rules pass nothing
// only moves its sampling counter.
uint32_t Popcount(uint64_t v) { return static_cast<uint32_t>(__builtin_popcountll(v)); }

// Lives for one batch. The masks have, mirrored and pass all use bit i for pkt[i], so n must stay
// within 64. It points into the caller's frame array, which has to outlive it.
struct KeyCache {
  static constexpr uint32_t kMax = 64;
  hxk_Pkt* const* pkt;
  // Filled as asked (`have`): a batch whose sessions filter nothing never
  // pays for clearing them.
  union Keyed {
    // Leaves k unconstructed; Keys() builds it in place on first use. Nothing destroys it again,
    // which works because a union member with a non-trivial destructor would not compile here.
    Keyed() {}
    FrameKeys k;
  } keys[kMax];
  uint64_t have = 0;
  uint64_t mirrored = 0;
  uint32_t n = 0, next = 0;
  bool whole = true;  // the batch fits: pkt[] is all of it
  // Compared by address, not by text: sessions share the pass bits only when their rulesKey points
  // to the same string. Null means that no rule set has been asked about yet.
  const std::string* passKey = nullptr;
  uint64_t pass = 0;
  uint32_t plain = 0;
  // The first `count` frames of the batch; `all` when that is the batch.
  KeyCache(hxk_Pkt* const* frames, uint32_t count, bool all) : pkt(frames), n(count), whole(all) {}
  // The same with the copies among them already known (bit i: frame i).
  KeyCache(hxk_Pkt* const* frames, uint32_t count, uint64_t copies)
      : pkt(frames), mirrored(copies), n(count), plain(count - Popcount(copies)), checkedMirrored(true) {}
  // Frames that are not copies, the ones each session's sampling counts;
  // asked only for a whole batch.
  uint32_t Plain() {
    // Runs at most once per cache. The constructor that is given the copies mask sets the flag, so
    // this loop is skipped for it.
    if (!checkedMirrored) {
      for (uint32_t i = 0; i < n; ++i)
        if (PktIsMirrored(pkt[i])) mirrored |= uint64_t{1} << i;
      plain = n - Popcount(mirrored);
      checkedMirrored = true;
    }
    return plain;
  }
  // Bit i: frame i is no copy and the rules of `s` mirror it.
  uint64_t Pass(const LightSession& s) {
    if (passKey == nullptr || passKey != s.rulesKey.get()) {
      // Called for its side effect: the loop below reads mirrored, which may not be filled before
      // this.
      Plain();
      pass = 0;
      for (uint32_t i = 0; i < n; ++i)
        if (!(mirrored >> i & 1) && FilterDecide(*Keys(i), s.rules)) pass |= uint64_t{1} << i;
      passKey = s.rulesKey.get();
    }
    return pass;
  }
  const FrameKeys* Keys(uint32_t i) {
    // A set bit in have is the only sign that keys[i] was constructed, so the bit and the
    // placement new have to stay together.
    if (!(have >> i & 1)) {
      new (&keys[i].k) FrameKeys(FrameKeysGet(pkt[i]));
      have |= uint64_t{1} << i;
    }
    return &keys[i].k;
  }
  const FrameKeys* Get(hxk_Pkt* p) {
    // Tries the frame after the last one found, then searches from the start. After frame 1,
    // asking for frame 2 hits at once; asking for frame 5 because sampling skipped some, or for
    // frame 0 in the next session, takes the search.
    const uint32_t i =
        next < n && pkt[next] == p ? next : static_cast<uint32_t>(std::find(pkt, pkt + n, p) - pkt);
    // The frame is not among the first n of the batch; RulesPass then reads its keys without the
    // cache.
    if (i == n) return nullptr;
    next = i + 1;
    return Keys(i);
  }

 private:
  bool checkedMirrored = false;
};

// Serves as context for both the rules hook and the uplink hook. It sits on the stack of Copies(),
// which is long enough because CopyBatch calls the hooks only while it runs.
struct FilterCtx {
  const std::vector<MirrorFilterRule>* rules;
  uint32_t uplinkFilter;
  KeyCache* cache;
  bool usePass;  // the cache's pass bits are this session's rules'
};
bool RulesPass(void* ctx, hxk_Pkt* p) {
  auto* c = static_cast<FilterCtx*>(ctx);
  // Answers from the bits that Pass() computed, so neither keys nor rules are read again. A frame
  // that is not found falls through to the slower ways below.
  if (c->usePass) {
    KeyCache& k = *c->cache;
    const uint32_t i = k.next < k.n && k.pkt[k.next] == p ? k.next
                                                           : static_cast<uint32_t>(std::find(k.pkt, k.pkt + k.n, p) - k.pkt);
    if (i < k.n) {
      k.next = i + 1;
      return k.pass >> i & 1;
    }
  }
  if (const FrameKeys* k = c->cache ? c->cache->Get(p) : nullptr) return FilterDecide(*k, *c->rules);
  return FilterDecide(FrameKeysGet(p), *c->rules);
}
// Runs as the pre hook, ahead of the sampling counter, so frames that the uplink filter refuses do
// not count for sampling.
bool UplinkPass(void* ctx, hxk_Pkt* p) {
  return UplinkFilterPass(p, static_cast<FilterCtx*>(ctx)->uplinkFilter, FilterLog);
}

void DoNotCache(hxk_PktList* list, const char* why) {
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
    FC_FastpathActionDoNotCache(hxk_PktListIterGetPkt(&it), why);
}

void AddStats(LightSession* s, uint64_t n, uint64_t delivered, uint64_t failed, uint64_t discarded) {
  // The switch covers these four counters only; Copies() adds to kPktFailCnt whether it is on or
  // not.
  if (!StatsOn()) return;
  s->stats[kDiscardedPkts].fetch_add(discarded, std::memory_order_relaxed);
  s->stats[kFailedPkts].fetch_add(failed, std::memory_order_relaxed);
  s->stats[kMirroredPkts].fetch_add(delivered, std::memory_order_relaxed);
  s->stats[kPktCnt].fetch_add(n, std::memory_order_relaxed);
}

// The copy steps of one session over `batch`; with `take` the selected
// bytes go there instead of into packet copies.
HXK_ReturnStatus Copies(LightSession* s, const std::vector<MirrorFilterRule>& rules, hxk_PktList* batch,
                        uint64_t* counter, hxk_PktList* copies, uint8_t* bitmap, KeyCache* cache = nullptr,
                        bool usePass = false, HXK_ReturnStatus (*take)(void*, hxk_Pkt*, uint32_t) = nullptr,
                        void* takeCtx = nullptr, const KeyCache* whole = nullptr) {
  CopySession cs;
  cs.dname = s->dname;
  cs.type = s->type;
  cs.samplingRate = s->cfg.samplingRate;
  cs.snapLen = s->cfg.snapLen;
  cs.hasRules = !rules.empty();
  FilterCtx ctx{&rules, s->cfg.uplinkFilter, cache, usePass};
  CopyHooks h;
  h.take = take;
  h.takeCtx = takeCtx;
  h.isMirrored = IsMirrored;
  h.mark = MarkPlain;
  h.filter = RulesPass;
  h.filterCtx = &ctx;
  if (s->cfg.uplinkFilter != 0) h.pre = UplinkPass;
  h.log = CopyLog;
  // With frames set, CopyBatch walks this array and not the list, so the cache passed here must
  // hold the entire batch; a partial one would silently skip the rest.
  if (whole != nullptr) {
    h.frames = whole->pkt;
    h.nFrames = whole->n;
    h.mirrored = whole->mirrored;
  }
  uint64_t failed = 0;
  HXK_ReturnStatus st = CopyBatch(cs, batch, counter, h, copies, bitmap, &failed);
  if (failed) s->stats[kPktFailCnt].fetch_add(failed, std::memory_order_relaxed);
  return st;
}

bool DstMac(hxk_Pkt* f, uint8_t* mac) {
  // The destination address is the first 6 bytes of an Ethernet frame. A frame whose start is not
  // mapped that far is read through the copying call, which may fail.
  if (hxk_PktFrameMappedLenGet(f) >= 6) {
    std::memcpy(mac, hxk_PktFrameMappedPointerGet(f), 6);
    return true;
  }
  return hxk_PktCopyBytesOut(mac, 6, 0, f) == HXK_OK;
}

// The frame `f` is not for destination `pd` (port number `dst`).
bool NotFor(MirrorPsState* m, LightSession* s, hxk_Pkt* f, uint32_t dst, VSwitchPortData* pd, uint32_t* src) {
  // A source of 0 means not known yet. The port of the first frame is stored through the pointer
  // and then serves for the following frames and destinations of the same MirrorToPorts call.
  if (*src == 0) *src = hxk_PktSrcPortIDGet(f);
  if (*src == dst) return true;
  if (!(s->cfg.flags & (kFlagDeliverAlways | kFlagEncapVlan))) {
    uint8_t mac[6];
    const bool have = DstMac(f, mac);
    const bool accepts = have && VSwitch_RunFilterNoPromisc(&pd->ethFRP, mac);
    // An uplink gets only unicast frames that its filter accepts: bit 0 of the first address byte
    // marks group addresses, so ff:ff:ff:ff:ff:ff is refused. For other ports acceptance is the
    // reason to refuse. A frame whose address cannot be read is refused by an uplink and taken by
    // other ports.
    if (pd->flags.load(std::memory_order_relaxed) & VSP_UPLINK) {
      if (!accepts || (have && (mac[0] & 1))) return true;
    } else if (accepts) {
      return true;  // normal forwarding brings it there
    }
  }
  // Only the promiscuous session asks the forwarding policy, and only for frames that the checks
  // above let through.
  return s == m->promisc && !VSwitch_FwdPolicyCheck(m->vs, pd, f, true);
}

}  // namespace

// Moves the VLAN tag of the frame's metadata into its data, so that a new
// outer VLAN does not replace it.
HXK_ReturnStatus MirrorPush8021pq(hxk_PktList* list) {
  // Frames are drained from the list, sorted into out and drop, and the survivors put back in
  // their old order. Since a frame can be lost on the way, callers must count the list after the
  // call, not before.
  hxk_PktList out, drop;
  hxk_PktListInit(&out);
  hxk_PktListInit(&drop);
  while (hxk_Pkt* f = hxk_PktListPopFirstPkt(list)) {
    if (!hxk_PktMustVlanTag(f)) {
      hxk_PktListAppendPkt(&out, f);
      continue;
    }
    HXK_ReturnStatus st = hxk_PktVlanTagInsert(f, hxk_PktVlanIDGet(f), hxk_PktPriorityGet(f));
    if (st == HXK_OK) {
      hxk_PktListAppendPkt(&out, f);
      continue;
    }
    hxk_Pkt* copy = nullptr;
    // These two results are worth a retry on a private partial copy with 4 bytes of headroom, the
    // size of one 802.1Q tag. Other errors drop the frame.
    if (st == HXK_READ_ONLY || st == HXK_LIMIT_EXCEEDED) {
      const uint32_t len = hxk_PktVlanTargetMappedLen(f, 1);
      if (len != 0 && hxk_PktPartialCopyWithHeadroom(f, len, 4, &copy) == HXK_OK &&
          hxk_PktVlanTagInsert(copy, hxk_PktVlanIDGet(copy), hxk_PktPriorityGet(copy)) == HXK_OK) {
        // The tagged copy takes the frame's place in the order, and the frame it was made from is
        // released at the end.
        hxk_PktListAppendPkt(&out, copy);
        hxk_PktListAppendPkt(&drop, f);
        continue;
      }
    }
    if (copy) hxk_PktListAppendPkt(&drop, copy);
    hxk_PktListAppendPkt(&drop, f);
  }
  while (hxk_Pkt* f = hxk_PktListPopFirstPkt(&out)) hxk_PktListAppendPkt(list, f);
  hxk_PktListReleaseAllPkts(&drop);
  return HXK_OK;
}

// Takes over the frames: the list is emptied on the way out whatever happened. Destinations come
// from dsts or, when that is null, from portDsts. The result is HXK_OK in every case, so output
// failures are visible only in the session's counters and the log.
HXK_ReturnStatus MirrorToPorts(MirrorPsState* m, uint32_t src, LightSession* s, const std::vector<MirrorEntity>* dsts,
                               const std::vector<uint32_t>* portDsts, hxk_PktList* copies) {
  // Taken up front, because the last destination may remove frames from the list itself.
  const uint64_t n = hxk_PktListGetCount(copies);
  uint64_t delivered = 0, failed = 0, discarded = 0;
  const size_t count = dsts ? dsts->size() : portDsts ? portDsts->size() : 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t dst = VS_PORT_ID_NONE;
    if (dsts) {
      const MirrorEntity& e = (*dsts)[i];
      if (e.type == kEntZVPort) dst = e.portNumber;
      else if (e.type == kEntPort) std::memcpy(&dst, e.value, 4);
      else {
        discarded += n;
        continue;
      }
    } else {
      dst = (*portDsts)[i];
    }
    hxk_Bool active = HXK_FALSE;
    VSwitchPortData* pd = dst == VS_PORT_ID_NONE || dst == 0 ? nullptr : VSPort(dst);
    // A port that is missing or whose output is not active costs only its own share: the n copies
    // count as discarded and the other destinations are still served.
    if (pd == nullptr || hxk_PortIsOutputActive(dst, &active) != HXK_OK || !active) {
      discarded += n;
      continue;
    }
    // The last entity is sent the copies themselves, which saves one clone per frame: three
    // entities need two rounds of clones. Nothing may use the list's frames for another
    // destination after that round. Plain port numbers get clones throughout.
    const bool own = dsts && i + 1 == count;
    hxk_PktList clones;
    hxk_PktListInit(&clones);
    hxk_PktListFlagSet(&clones, 1);
    hxk_PktList* target = own ? copies : &clones;
    hxk_PktListIter it;
    hxk_PktListIterStart(copies, &it);
    while (!hxk_PktListIterIsAtEnd(&it)) {
      hxk_Pkt* f = hxk_PktListIterGetPkt(&it);
      if (NotFor(m, s, f, dst, pd, &src)) {
        ++discarded;
        if (own) {
          // Removing the packet also steps the iterator, hence the continue without a move. The
          // frame has left the list, so it must be released here.
          hxk_PktListIterRemovePkt(&it, nullptr);
          hxk_PktRelease(f);
          continue;
        }
        hxk_PktListIterMove(&it);
        continue;
      }
      hxk_Pkt* taken = f;
      if (!own) {
        taken = nullptr;
        HXK_ReturnStatus st = hxk_PktClone(f, &taken);
        if (st != HXK_OK) {
          VS_TLOG(1, st, "MirrorToPorts", "Failed to clone mirror packet for port %#x, %#x", dst,
                  static_cast<unsigned>(st));
          hxk_PktListIterMove(&it);
          continue;
        }
        hxk_PktListAppendPkt(&clones, taken);
      }
      if (s->type == kRMirrorDst) hxk_PktVlanIDClear(taken);  // the source VLAN stays behind
      hxk_PktListIterMove(&it);
    }
    if (s->cfg.flags & kFlagEncapVlan) {
      if (s->cfg.flags & kFlagKeepVlanTag) MirrorPush8021pq(target);
      for (hxk_PktListIterStart(target, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
        hxk_PktVlanIDSet(hxk_PktListIterGetPkt(&it), s->cfg.encapVlan);
    }
    if ((s->cfg.flags & kFlagUplinkSession) && s->cfg.uplinkFilter == 1) MirrorPush8021pq(target);
    // Counted after the tag pushes, which can drop frames, and before the output, which takes the
    // list.
    if (const uint32_t k = hxk_PktListGetCount(target)) {
      HXK_ReturnStatus st = hxk_PortOutput(dst, target, 1);
      if (st == HXK_OK) {
        delivered += k;
      } else {
        failed += k;
        VS_TLOG(1, st, "MirrorToPorts", "session %s: failed to output %d pkts to dst 0x%d during mirroring: %s",
                s->dname, static_cast<int>(k), static_cast<int>(dst), hxk_StatusToString(st));
      }
    }
    // Frees what the output left behind. In the last round of entities this is the copies list
    // itself.
    hxk_PktListReleaseAllPkts(target);
  }
  hxk_PktListReleaseAllPkts(copies);
  // kPktCnt counts copies, the other three count copies times destinations. Five copies for two
  // ports, one of them inactive and the other taking all, give 5 packets, 5 mirrored and 5
  // discarded.
  AddStats(s, n, delivered, failed, discarded);
  return HXK_OK;
}

HXK_ReturnStatus MirrorToUplink(MirrorPsState*, VSwitchPortData* port, LightSession* s, hxk_PktList* copies) {
  const uint64_t n = hxk_PktListGetCount(copies);
  uint64_t delivered = 0, failed = 0, discarded = 0;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(copies, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* f = hxk_PktListIterGetPkt(&it);
    // The copies take on the network and port of the source before any cloning, so this is done
    // once and not for each destination.
    hxk_PktVNISet(f, port->vni);
    hxk_PktSrcPortIDSet(f, port->portID);
  }
  const LightDsts* d = s->dsts.load(std::memory_order_acquire);
  // Without destinations the loop does not run and the copies are simply released below.
  const size_t count = d ? d->e.size() : 0;
  for (size_t i = 0; i < count; ++i) {
    const MirrorEntity& e = d->e[i];
    if (e.type != kEntMac) {
      discarded += n;
      continue;
    }
    const bool own = i + 1 == count;
    hxk_PktList clones;
    hxk_PktListInit(&clones);
    hxk_PktListFlagSet(&clones, 1);
    hxk_PktList* target = own ? copies : &clones;
    hxk_PktListIterStart(copies, &it);
    while (!hxk_PktListIterIsAtEnd(&it)) {
      hxk_Pkt* f = hxk_PktListIterGetPkt(&it);
      uint8_t mac[6];
      // The attribute is written on the shared frame anew for each destination, so it has to
      // happen before the clone is made or the frame is sent. Frames already addressed to this
      // endpoint's MAC are left out: memcmp gives 0 for them.
      const bool take = PktSetMirrorAttr(f, e.value) == HXK_OK && DstMac(f, mac) && std::memcmp(mac, e.value, 6);
      if (!take) {
        ++discarded;
        if (own) {
          hxk_PktListIterRemovePkt(&it, nullptr);
          hxk_PktRelease(f);
          continue;
        }
      } else if (!own) {
        hxk_Pkt* c = nullptr;
        HXK_ReturnStatus st = hxk_PktClone(f, &c);
        if (st == HXK_OK) hxk_PktListAppendPkt(&clones, c);
        else VS_TLOG(1, st, "MirrorToUplink", "Failed to clone mirror packet for dest port: %#x", static_cast<unsigned>(st));
      }
      hxk_PktListIterMove(&it);
    }
    if (const uint32_t k = hxk_PktListGetCount(target)) {
      HXK_ReturnStatus st = TeamVS_Output(port, target);
      if (st == HXK_OK) {
        delivered += k;
      } else {
        failed += k;
        VS_TLOG(1, st, "MirrorToUplink", "session %s: failed to output %d pkts to tunnel endpoint during mirroring: %s",
                s->dname, static_cast<int>(k), hxk_StatusToString(st));
      }
    }
    hxk_PktListReleaseAllPkts(target);
  }
  hxk_PktListReleaseAllPkts(copies);
  AddStats(s, n, delivered, failed, discarded);
  return HXK_OK;
}

namespace {

// The two flags are only ever set, so callers start them at false. Entities that are not IP
// addresses are passed over; a first value byte other than 0 marks IPv6.
uint32_t AgentDsts(const LightDsts* d, bool* v4, bool* v6) {
  uint32_t numDst = 0;
  for (const MirrorEntity& e : d->e)
    if (e.type == kEntIP) {
      ++numDst;
      (e.value[0] ? *v6 : *v4) = true;
    }
  return numDst;
}

void AgentRequestFill(AgentRequest* r, LightSession* s, const LightDsts* d, int direction, uint32_t n, uint8_t* bitmap,
                      bool v4, bool v6) {
  r->direction = static_cast<uint32_t>(direction);
  r->p.encapType = s->cfg.encapType;
  r->p.greKey = s->cfg.greKey;
  r->p.erspanID = s->cfg.erspanID;
  r->p.erspanCOS = s->cfg.erspanCOS;
  r->p.erspanGra = s->cfg.erspanGra;
  // Reserves n sequence numbers in one step: with the total at 100 and n of 3, this request starts
  // at 100 and the next one at 103. The value is cut to 32 bits and so wraps.
  r->seq = static_cast<uint32_t>(s->erspanSeqTotal.fetch_add(n, std::memory_order_relaxed));
  r->truncatedBitMap = bitmap;
  r->flags = (s->cfg.stack ? uint32_t{kAgentMirrorStack} : 0u) | (v4 ? uint32_t{kAgentHaveIPv4} : 0u) |
             (v6 ? uint32_t{kAgentHaveIPv6} : 0u);
  uint32_t i = 0;
  // Uses the same test as AgentDsts, whose count sized the request. Both must see the same
  // destination list, or this would write past the room for dst.
  for (const MirrorEntity& e : d->e)
    if (e.type == kEntIP) std::memcpy(&r->dst[i++], e.value, sizeof(MirrorIP));
}

// Queues a filled request; the request and its bitmap are freed when the
// agent does not take it.
HXK_ReturnStatus AgentHandOver(LightSession* s, AgentRequest* r) {
  // Read before the request is queued: once the agent has it, it may be freed at any time.
  const uint64_t n = r->numFrames, numDst = r->numDst;
  HXK_ReturnStatus st = AgentWorldAppendRequest(r);
  if (st != HXK_OK) {
    AgentFreeRequest(r);
    AddStats(s, n, 0, n * numDst, 0);
  } else {
    AddStats(s, n, n * numDst, 0, 0);
  }
  return st;
}

HXK_ReturnStatus TakeForAgent(void* r, hxk_Pkt* frame, uint32_t len) {
  return AgentRequestAddFrame(static_cast<AgentRequest*>(r), frame, len);
}

// Encapsulated remote mirroring: the copies go to the agent's queue.
HXK_ReturnStatus ToAgent(LightSession* s, const LightDsts* d, int direction, hxk_PktList* copies, uint8_t* bitmap) {
  const uint32_t n = hxk_PktListGetCount(copies);
  // Both start false because AgentDsts only sets them.
  bool v4 = false, v6 = false;
  const uint32_t numDst = AgentDsts(d, &v4, &v6);
  uint64_t bytes = 0;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(copies, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
    bytes += hxk_PktFrameLenGet(hxk_PktListIterGetPkt(&it)) + 16;
  // The size is summed in 64 bits so that a total beyond 32 bits is noticed here and not wrapped
  // into a request that is too small.
  AgentRequest* r = numDst && bytes <= UINT32_MAX ? AgentRequestAlloc(numDst, static_cast<uint32_t>(bytes)) : nullptr;
  // Two cases meet here. Without an IP destination the copies count as discarded and the result is
  // HXK_OK; when the request is too big or cannot be allocated, they count as failed for each
  // destination. Either way the bitmap has no other owner yet and is freed here.
  if (r == nullptr) {
    hxk_PktListReleaseAllPkts(copies);
    std::free(bitmap);
    AddStats(s, n, 0, uint64_t{n} * numDst, numDst ? 0 : n);
    return numDst ? HXK_NO_MEMORY : HXK_OK;
  }
  HXK_ReturnStatus st = HXK_OK;
  for (hxk_PktListIterStart(copies, &it); st == HXK_OK && !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it))
    st = AgentRequestAddFrame(r, hxk_PktListIterGetPkt(&it));
  hxk_PktListReleaseAllPkts(copies);
  // Done even when adding a frame failed, since it hands the bitmap to the request, and
  // AgentFreeRequest below then frees both.
  AgentRequestFill(r, s, d, direction, n, bitmap, v4, v6);
  if (st != HXK_OK) {
    AgentFreeRequest(r);
    AddStats(s, n, 0, uint64_t{n} * numDst, 0);
    return st;
  }
  return AgentHandOver(s, r);
}

struct RspanCtx {
  MirrorPsState* m;
  VSwitchPortData* port;
  MirrorPortState* mp;
};

// One run of frames of one VLAN, for every temporary session of it.
void RspanServeRun(void* ctxp, uint16_t, std::vector<RspanTempSession>& temps, hxk_PktList* clones) {
  auto* ctx = static_cast<RspanCtx*>(ctxp);
  // A port without mirror state has no stored sampling counter, so counting starts at 0 for each
  // run.
  uint64_t local = 0;
  uint64_t* counter = &local;
  uint64_t shared = 0;
  if (ctx->mp) {
    shared = ctx->mp->sampleCount[0].load(std::memory_order_relaxed);
    counter = &shared;
  }
  for (auto t = temps.rbegin(); t != temps.rend(); ++t) {
    if (t->dsts.empty()) {
      VS_LOG_AS("MirrorRspanDstDoDispatch", 2, "There is no active destinations, skip this session");
      continue;
    }
    // A throwaway session built from the image, so that Copies() and MirrorToPorts() can be used
    // unchanged. Its counters start afresh and are added to the temporary session's after each
    // step.
    LightSession s;
    std::memcpy(s.sid, t->image->sid, sizeof s.sid);
    std::memcpy(s.dname, t->image->dname, sizeof s.dname);
    s.type = t->image->type;
    s.cfg = t->image->cfg;
    // Switches off both the uplink hook in Copies() and the tag push that MirrorToPorts() does for
    // filter 1.
    s.cfg.uplinkFilter = 0;
    hxk_PktList copies;
    hxk_PktListInit(&copies);
    hxk_PktListFlagSet(&copies, 1);
    Copies(&s, t->image->rules, clones, counter, &copies, nullptr);
    // Has to come before the check for an empty list, or the failures of a run that yielded no
    // copies would be lost.
    t->stats[kPktFailCnt] += s.stats[kPktFailCnt].load();
    if (hxk_PktListIsEmpty(&copies)) break;  // the sessions not served yet get nothing from this run
    MirrorToPorts(ctx->m, ctx->port->portID, &s, &t->dsts, nullptr, &copies);
    for (int i : {kPktCnt, kMirroredPkts, kDiscardedPkts, kFailedPkts}) t->stats[i] += s.stats[i].load();
  }
  // Written back before the port's own input sessions run, as MirrorDoDispatch loads the same
  // counter for direction 0.
  if (ctx->mp) ctx->mp->sampleCount[0].store(shared, std::memory_order_relaxed);
}

bool HasVlan(const std::vector<RspanDstSession>& list, uint16_t vlan) {
  // Binary search: the list must be sorted by ascending vlan.
  auto it = std::lower_bound(list.begin(), list.end(), vlan,
                             [](const RspanDstSession& d, uint16_t v) { return d.vlan < v; });
  return it != list.end() && it->vlan == vlan;
}

}  // namespace

// Serves the sessions of one direction from the back of the list to the front. The result is the
// status of the last session that set one, so an earlier failure may not show in it.
HXK_ReturnStatus MirrorDoDispatch(MirrorPsState* m, VSwitchPortData* port, hxk_PktList* list, int direction) {
  if (direction != 0 && direction != 1) return HXK_BAD_PARAM;
  MirrorPortState* mp = port->mirror.load(std::memory_order_acquire);
  const LightList* ll = mp ? mp->lists[direction].load(std::memory_order_acquire) : nullptr;
  if (ll == nullptr) return HXK_OK;
  // One walk over the batch marks its frames and keeps them for the
  // sessions' filters.
  // A batch that fits also learns here which of its frames are copies,
  // once for all sessions.
  hxk_Pkt* frames[KeyCache::kMax];
  uint32_t nFrames = 0;
  uint64_t copiesIn = 0;
  bool allFrames = true;
  hxk_PktListIter mi;
  for (hxk_PktListIterStart(list, &mi); !hxk_PktListIterIsAtEnd(&mi); hxk_PktListIterMove(&mi)) {
    hxk_Pkt* f = hxk_PktListIterGetPkt(&mi);
    FC_FastpathActionDoNotCache(f, "mirroring configured");
    if (nFrames < KeyCache::kMax) {
      if (PktIsMirrored(f)) copiesIn |= uint64_t{1} << nFrames;
      frames[nFrames++] = f;
    } else {
      allFrames = false;
    }
  }
  // One counter runs through all sessions of the direction and is stored once at the end. Three
  // plain frames and two sessions without an uplink filter move it by 6, so the second session's
  // sampling goes on where the first stopped.
  uint64_t counter = mp->sampleCount[direction].load(std::memory_order_relaxed);
  const VLANTrunkPolicy& tp = port->vlanPolicy;
  const bool retag = direction == 1 && port->portID != 0 && (tp.flags & VS_VLAN_TP_FLAG_OVERWRITE_VID);
  HXK_ReturnStatus last = HXK_OK;
  // Made in place, its keys left unset until asked: an optional would
  // clear all of them on every batch.
  KeyCache cache = allFrames ? KeyCache(frames, nFrames, copiesIn) : KeyCache(frames, nFrames, false);
  // When the batch did not fit, the cache is used only from the first session with rules on, and
  // only for the frames it holds.
  bool haveCache = allFrames;
  for (auto it = ll->rbegin(); it != ll->rend(); ++it) {
    LightSession* s = *it;
    const LightDsts* d = s->dsts.load(std::memory_order_acquire);
    if (d == nullptr) continue;
    uint8_t* bitmap = nullptr;
    if (s->type == kERMirrorSrc && (s->cfg.encapType == kEncapERSPAN2 || s->cfg.encapType == kEncapERSPAN3)) {
      // Zeroed, and sized for the full list, since a frame yields at most one copy. A clear bit
      // means that the copy was not cut.
      bitmap = static_cast<uint8_t*>(std::calloc(TruncBitmapLen(hxk_PktListGetCount(list)), 1));
      if (bitmap == nullptr) {
        VS_LOG_AS("MirrorDoDispatch", 1, "Failed to alloc memory for truncatedBitMap");
        last = HXK_NO_MEMORY;
        // Ends the remaining sessions too, not just this one; the counter is still stored below.
        break;
      }
    }
    bool usePass = false;
    if (s->rulesKey) {  // the session has rules
      haveCache = true;
      // The shortcut counts all frames that are no copies. With an uplink filter, refused frames
      // must not count, so such a session goes through CopyBatch.
      if (cache.whole && s->cfg.uplinkFilter == 0) {
        // Rules that pass no frame of the batch: every frame not a copy
        // still counts for sampling, nothing is copied.
        if (cache.Pass(*s) == 0) {
          counter += cache.Plain();
          if (bitmap) std::free(bitmap);
          last = HXK_OK;
          continue;
        }
        usePass = true;
      }
    }
    // Copies of frames leaving to an access port carry the port's VLAN.
    // Frames are put back exactly: untagged ones stay untagged. A platform
    // batch fits the stack; longer lists spill.
    union Tagged {
      Tagged() {}
      std::pair<hxk_Pkt*, bool> w;
    } onStack[64];
    std::vector<std::pair<hxk_Pkt*, bool>> spill;
    size_t nTagged = 0;
    hxk_PktListIter fi;
    if (retag)
      for (hxk_PktListIterStart(list, &fi); !hxk_PktListIterIsAtEnd(&fi); hxk_PktListIterMove(&fi)) {
        hxk_Pkt* f = hxk_PktListIterGetPkt(&fi);
        if (hxk_PktVlanIDGet(f) != 0) continue;
        // Remembers whether a frame with VLAN 0 carried a tag, for instance one with just a
        // priority. After the copying it gets ID 0 back, while an untagged frame has its VLAN
        // cleared.
        const std::pair<hxk_Pkt*, bool> was{f, hxk_PktMustVlanTag(f) != 0};
        if (nTagged < 64) onStack[nTagged++].w = was;
        else spill.push_back(was);
        hxk_PktVlanIDSet(f, tp.defaultVID);
      }
    hxk_PktList copies;
    hxk_PktListInit(&copies);
    hxk_PktListFlagSet(&copies, 1);
    // The agent keeps only the bytes of a copy: they go straight from the
    // frame into the request, sized for the whole batch.
    AgentRequest* direct = nullptr;
    bool v4 = false, v6 = false;
    if (s->type == kERMirrorSrc)
      if (const uint32_t numDst = AgentDsts(d, &v4, &v6)) {
        // Upper limit for the request: cut length plus 16 bytes for each frame. With snapLen 128,
        // frames of 60 and 1500 bytes give 76 + 144 = 220. If the total is too large or the
        // allocation fails, direct stays null and the session uses packet copies and ToAgent().
        uint64_t bytes = 0;
        hxk_PktListIter bi;
        for (hxk_PktListIterStart(list, &bi); !hxk_PktListIterIsAtEnd(&bi); hxk_PktListIterMove(&bi))
          bytes += std::min(hxk_PktFrameLenGet(hxk_PktListIterGetPkt(&bi)), s->cfg.snapLen) + 16;
        if (bytes <= UINT32_MAX) direct = AgentRequestAlloc(numDst, static_cast<uint32_t>(bytes));
      }
    last = Copies(s, s->rules, list, &counter, &copies, bitmap, haveCache ? &cache : nullptr, usePass,
                  direct ? TakeForAgent : nullptr, direct, haveCache && cache.whole ? &cache : nullptr);
    auto untag = [](const std::pair<hxk_Pkt*, bool>& w) {
      if (w.second) hxk_PktVlanIDSet(w.first, 0);
      else hxk_PktVlanIDClear(w.first);
    };
    // The originals carry the port's VLAN only while Copies() runs. They must be restored before
    // anything is output and before the next session looks at them.
    for (size_t i = 0; i < nTagged; ++i) untag(onStack[i].w);
    std::for_each(spill.begin(), spill.end(), untag);
    if (direct) {
      // Nothing was selected. The bitmap is not attached to the request before AgentRequestFill,
      // so it needs its own free here; after that call it goes with the request.
      if (direct->numFrames == 0) {
        AgentFreeRequest(direct);
        std::free(bitmap);
        continue;
      }
      AgentRequestFill(direct, s, d, direction, direct->numFrames, bitmap, v4, v6);
      last = AgentHandOver(s, direct);
      continue;
    }
    if (hxk_PktListIsEmpty(&copies)) {
      std::free(bitmap);
      continue;
    }
    if (s->type == kERMirrorSrc) {
      // Takes over both the copies and the bitmap, on failure as well.
      last = ToAgent(s, d, direction, &copies, bitmap);
    } else {
      std::free(bitmap);
      last = s->type == kLogicalSPAN ? MirrorToUplink(m, port, s, &copies)
                                     : MirrorToPorts(m, port->portID, s, &d->e, nullptr, &copies);
    }
  }
  mp->sampleCount[direction].store(counter, std::memory_order_relaxed);
  return last;
}

}  // namespace ozn::vswitch::mirror

namespace mirror = ozn::vswitch::mirror;

HXK_ReturnStatus Mirror_DispatchFromPort(hxk_Portset*, VSwitch* vs, VSwitchPortData* port, hxk_PktList* list,
                                         int fromOutput) {
  MirrorPsState* m = mirror::PsState(vs);
  if (m == nullptr) return HXK_OK;
  MirrorPortState* mp = port->mirror.load(std::memory_order_acquire);
  const bool attached = mp && mp->entity.load(std::memory_order_acquire);
  // Frames on their way out serve only the port's output sessions; the promiscuous and RSPAN steps
  // below are for input.
  if (fromOutput) return attached ? mirror::MirrorDoDispatch(m, port, list, 1) : static_cast<HXK_ReturnStatus>(HXK_OK);
  if (const std::vector<uint32_t>* dsts = m->promiscDsts.load(std::memory_order_acquire)) {
    mirror::DoNotCache(list, "Active promiscSessions present");
    hxk_PktList clones;
    hxk_PktListInit(&clones);
    // The promiscuous session works on clones of the full batch, without sampling or rules. The
    // list itself stays as it is for the steps that follow.
    if (hxk_PktListClone(&clones, list, 0) == HXK_OK) {
      hxk_PktListFlagSet(&clones, 1);
      hxk_PktListIter it;
      hxk_PktListIterStart(&clones, &it);
      while (!hxk_PktListIterIsAtEnd(&it)) {
        hxk_Pkt* c = hxk_PktListIterGetPkt(&it);
        // An unmarked clone could be mirrored again further on, so one that cannot be marked is
        // released.
        if (mirror::PktSetMirrorAttr(c, nullptr) != HXK_OK) {
          hxk_PktListIterRemovePkt(&it, nullptr);
          hxk_PktRelease(c);
          continue;
        }
        hxk_PktListIterMove(&it);
      }
      // The session's result is not passed on: a failure here must not keep the RSPAN and port
      // sessions from running.
      mirror::MirrorToPorts(m, port->portID, m->promisc, nullptr, dsts, &clones);
    } else {
      hxk_PktListReleaseAllPkts(&clones);
    }
  }
  if (std::vector<mirror::RspanDstSession>* rspan = m->rspan.load(std::memory_order_acquire)) {
    hxk_PktListIter it;
    for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
      hxk_Pkt* f = hxk_PktListIterGetPkt(&it);
      const uint16_t vlan = hxk_PktVlanIDGet(f);
      // Only frames whose VLAN has an RSPAN session are kept out of the cache; VLAN 0 does not
      // match one.
      if (vlan != 0 && mirror::HasVlan(*rspan, vlan)) FC_FastpathActionDoNotCache(f, "mirroring configured");
    }
    mirror::RspanCtx ctx{m, port, mp};
    mirror::RspanDstDispatch(*rspan, list, mirror::RspanServeRun, &ctx, mirror::RspanLog);
  }
  if (!attached) return HXK_OK;
  // With inIoc set, an uplink's input sessions are skipped here, but the promiscuous and RSPAN
  // steps above have already run.
  if ((port->flags.load(std::memory_order_relaxed) & VSP_UPLINK) && mp->inIoc.load(std::memory_order_relaxed))
    return HXK_OK;
  return mirror::MirrorDoDispatch(m, port, list, 0);
}
