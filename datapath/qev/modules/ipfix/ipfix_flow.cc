// The four packet hooks: sampling, reading the packet into flow data and
// counting it into the switch's flow table and the port's active table.
#include <cstring>

#include "ipfix_int.h"

namespace ozn::ipfix {
namespace {

// The flow attribute ties two hooks together: UplinkInputHook attaches it to a tunnel packet, and
// the vNIC hooks read it when that packet is delivered after decapsulation. A layout change must
// come with a new version, as FlowAttrInit checks the version alone.
constexpr const char* kFlowAttrName = "com.talvor.net.ipfix.flow";
constexpr uint32_t kFlowAttrVersion = 1;
constexpr uint32_t kFlowAttrSize = 77;

// The outer facts of a tunnel packet, from the uplink input hook to the
// vNIC hook that delivers its inner packet.
#pragma pack(push, 1)
struct FlowAttr {
  uint32_t outerSrc4, outerDst4;
  uint16_t outerSrcPort, outerDstPort;
  uint8_t outerProtocol, outerTos, outerTtl, innerProtocol;
  // Already the tunnel type, one above the inner packet's own type, so the reader copies it into
  // the record as it stands.
  uint32_t flowType;
  uint32_t vni;
  uint32_t innerSrc4, innerDst4;
  uint8_t innerSrc6[16], innerDst6[16];
  uint16_t innerSrcPort, innerDstPort;
  uint32_t ingressPort;
  uint32_t octets;
};
#pragma pack(pop)
// Packed, the fields add up to 76 bytes, so there is one byte to spare. A larger new field stops
// the build here until the registered size grows too.
static_assert(sizeof(FlowAttr) <= kFlowAttrSize);

// Callback through which a FrameView reads packet bytes that are not mapped. ctx is the hxk_Pkt
// that ViewOf stored, so a view must not outlive its packet.
bool CopyOut(const void* ctx, uint32_t offset, uint32_t len, uint8_t* out) {
  return hxk_PktCopyBytesOut(out, len, offset, static_cast<const hxk_Pkt*>(ctx)) == HXK_OK;
}

FrameView ViewOf(hxk_Pkt* pkt) {
  FrameView v;
  v.mapped = hxk_PktFrameMappedPointerGet(pkt);
  v.mappedLen = hxk_PktFrameMappedLenGet(pkt);
  v.frameLen = hxk_PktFrameLenGet(pkt);
  v.copy = CopyOut;
  v.ctx = pkt;
  return v;
}

// Records and tables a hook reads are freed only after it leaves this.
struct RcuSection {
  // Handed back on exit, which the destructor does on each return path, so enter and exit stay
  // paired.
  hxk_RCUCookie cookie;
  RcuSection() { hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &cookie); }
  ~RcuSection() { hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), cookie); }
};

// Whether ports are uplinks, asked once per port and batch: the packets
// of a batch mostly share their ports.
struct UplinkCache {
  hxk_PortID port[2] = {0, 0};
  bool uplink[2] = {false, false};
  bool failed[2] = {false, false};
  unsigned next = 0;
  // Port 0 never hits, because 0 also marks an empty slot. A failed query is kept with its slot,
  // so later packets of the batch report it again without asking. bad is only raised and never
  // cleared, which lets a caller collect the result for source and destination in one flag.
  bool Get(hxk_PortID p, bool* bad) {
    for (unsigned i = 0; i < 2; ++i) {
      if (port[i] == p && p != 0) {
        if (failed[i]) *bad = true;
        return uplink[i];
      }
    }
    int up = 0;
    // The slots are replaced in turn: with ports A, B and C, A takes slot 0, B takes slot 1 and C
    // overwrites A.
    unsigned i = next++ & 1;
    port[i] = p;
    failed[i] = hxk_PortIsUplink(p, &up) != HXK_OK;
    uplink[i] = up != 0;
    if (failed[i]) *bad = true;
    return uplink[i];
  }
};

// An unsupported protocol bumps its own counter and returns, so it is not a sample error. The
// other errors count twice or three times: by kind, as a sample error, and by address family where
// the kind tells it.
void CountParseError(LocalStats& s, ParseError e, bool v6) {
  switch (e) {
    case ParseError::kUnsupported: StatInc(s, IPFIX_STAT(unsupportedproto)); return;
    case ParseError::kEther: StatInc(s, IPFIX_STAT(etherrors)); break;
    case ParseError::kV4Header: StatInc(s, IPFIX_STAT(ipv4headererrors)); break;
    case ParseError::kV6Header: StatInc(s, IPFIX_STAT(ipv6headererrors)); break;
    case ParseError::kV4Proto: StatInc(s, IPFIX_STAT(ipv4unsupportedproto)); break;
    case ParseError::kV6Proto: StatInc(s, IPFIX_STAT(ipv6unsupportedproto)); break;
    case ParseError::kV4MissingFrag: StatInc(s, IPFIX_STAT(ipv4missingfrags)); break;
    case ParseError::kV6MissingFrag: StatInc(s, IPFIX_STAT(ipv6missingfrags)); break;
    case ParseError::kSttMissingFrag: StatInc(s, IPFIX_STAT(sttmissingfrags)); break;
    case ParseError::kOk: return;
  }
  StatInc(s, IPFIX_STAT(sampleerrors));
  if (e == ParseError::kV4Header || e == ParseError::kV4Proto || e == ParseError::kV4MissingFrag) {
    StatInc(s, IPFIX_STAT(ipv4errors));
  } else if (e == ParseError::kV6Header || e == ParseError::kV6Proto || e == ParseError::kV6MissingFrag) {
    StatInc(s, IPFIX_STAT(ipv6errors));
  } else if (e == ParseError::kSttMissingFrag) {
    // This error does not name its family, so the outer header's decides. v6 matters for no other
    // kind.
    StatInc(s, v6 ? IPFIX_STAT(ipv6errors) : IPFIX_STAT(ipv4errors));
  }
}

// Our own export packets to this port's collectors.
bool IsOwnExport(const IpfixOznPortProp& p, const IpFacts& o) {
  if (o.protocol != 17) return false;
  for (uint32_t i = 0; i < p.collectorCount && i < IPFIX_MAX_COLLECTORS; ++i) {
    const IpfixCollector& c = p.collectors[i];
    if (c.collectorPort != o.dstPort) continue;
    if (!o.v6 && !c.isIPv6) {
      uint32_t dst;
      std::memcpy(&dst, c.address, 4);
      // The configured addresses are kept in the opposite byte order to the parsed ones, hence the
      // swaps; the port needs none.
      if (__builtin_bswap32(dst) == o.dst4 && __builtin_bswap32(p.srcIPv4) == o.src4) return true;
    } else if (o.v6 && c.isIPv6 && std::memcmp(c.address, o.dst6, 16) == 0) {
      return true;
    }
  }
  return false;
}

// Writes only the address fields of the packet's own family, so the caller must pass a zeroed fd.
// Leftover bytes could make one flow look like two, since keys are hashed and compared as raw
// memory.
void FillOuter(IpfixFlowData* fd, const IpFacts& o, bool enhanced) {
  if (o.v6) {
    std::memcpy(fd->srcIPv6, o.src6, 16);
    std::memcpy(fd->dstIPv6, o.dst6, 16);
    fd->trafficClass = enhanced ? 0 : o.trafficClass;
  } else {
    fd->srcIPv4 = o.src4;
    fd->dstIPv4 = o.dst4;
    fd->tos = enhanced ? 0 : o.tos;
  }
  fd->srcPort = o.srcPort;
  fd->dstPort = o.dstPort;
  fd->protocol = o.protocol;
  fd->tcpFlags = enhanced ? 0 : o.tcpFlags;
  fd->ttl = enhanced ? 0 : o.ttl;
}

void FillInner(IpfixFlowData* fd, const IpFacts& in) {
  if (in.v6) {
    std::memcpy(fd->innerSrcIPv6, in.src6, 16);
    std::memcpy(fd->innerDstIPv6, in.dst6, 16);
  } else {
    fd->innerSrcIPv4 = in.src4;
    fd->innerDstIPv4 = in.dst4;
  }
  fd->innerSrcPort = in.srcPort;
  fd->innerDstPort = in.dstPort;
  fd->innerProtocol = in.protocol;
}

// The top byte is 1 and the low 24 bits hold the VNI: 5001 (0x1389) gives 0x0100000000001389.
// Higher bits of vni are cut off so they cannot reach the bytes above.
uint64_t Segment(uint32_t vni) { return (uint64_t{1} << 56) | (vni & 0xffffff); }

void FillAttr(FlowAttr* a, const Parsed& p, hxk_PortID ingress) {
  std::memset(a, 0, sizeof *a);
  a->outerSrc4 = p.outer.src4;
  a->outerDst4 = p.outer.dst4;
  a->outerSrcPort = p.outer.srcPort;
  a->outerDstPort = p.outer.dstPort;
  a->outerProtocol = p.outer.protocol;
  a->outerTos = p.outer.tos;
  a->outerTtl = p.outer.ttl;
  a->innerProtocol = p.inner.protocol;
  // Even types describe a plain packet and the odd type after each one a tunnel around such a
  // packet. An inner type 4 (IPv6 with ports) becomes 5, whose template has inner IPv6 addresses
  // and ports.
  a->flowType = p.inner.flowType + 1;
  a->vni = p.vni;
  a->innerSrc4 = p.inner.src4;
  a->innerDst4 = p.inner.dst4;
  std::memcpy(a->innerSrc6, p.inner.src6, 16);
  std::memcpy(a->innerDst6, p.inner.dst6, 16);
  a->innerSrcPort = p.inner.srcPort;
  a->innerDstPort = p.inner.dstPort;
  a->ingressPort = ingress;
  a->octets = static_cast<uint32_t>(p.outer.octets);
}

// Counts the packet into the record of fd's key, making it on a miss.
HXK_ReturnStatus CreateOrUpdate(IpfixPortData* pd, const IpfixFlowData& key, uint64_t octets, LocalStats& st) {
  // The bucket is first searched without its lock, which is enough for the common case of a known
  // flow. Only a miss allocates a record and takes the lock. HXK_STATUS_FREE means that a record
  // was found but was already being released, and the packet is then not counted.
  IpfixSwitchData* sw = pd->sw;
  const uint64_t now = hxk_GetTimerCycles();
  auto update = [&](IpfixFlowRecord_* r, const char* released) -> HXK_ReturnStatus {
    // A reference is taken only while the count is above zero. A plain increment could revive a
    // record whose last reference is gone; the loop retries when another CPU changed the count in
    // between.
    uint64_t refs = __atomic_load_n(&r->refs, __ATOMIC_ACQUIRE);
    do {
      if (refs == 0) {
        IPFIX_THROTTLED(HXK_STATUS_FREE, "%s", released);
        return HXK_STATUS_FREE;
      }
    } while (!__atomic_compare_exchange_n(&r->refs, &refs, refs + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
    IpfixFlowData& fd = r->fd;
    // The first packet after an export starts a new interval. The exchange lets just one of
    // several CPUs see the flag set and do the reset.
    if (__atomic_exchange_n(&fd.exported, 0, __ATOMIC_ACQ_REL)) {
      __atomic_store_n(&fd.octets, 0, __ATOMIC_RELAXED);
      __atomic_store_n(&fd.packets, 0, __ATOMIC_RELAXED);
      // The new interval begins at the last packet of the previous one, so successive exports of a
      // flow leave no gap in time.
      fd.firstSeen = __atomic_load_n(&fd.lastSeen, __ATOMIC_RELAXED);
    }
    __atomic_add_fetch(&fd.packets, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&fd.octets, octets, __ATOMIC_RELAXED);
    __atomic_store_n(&fd.lastSeen, now, __ATOMIC_RELAXED);
    RecordDecRef(r);
    return HXK_OK;
  };
  auto recordOf = [](ozn_HashRcuLink* l) {
    return reinterpret_cast<IpfixFlowRecord_*>(reinterpret_cast<char*>(l) - offsetof(IpfixFlowRecord_, hashLink));
  };

  // The hook holds the read section of the core's domain for its batch.
  const uint32_t hash = FlowHash(&key);
  ozn_HashRcuBucket* b = &ozn_HashRcuBuckets(sw->table)[hash & sw->table->mask];
  // The acquire loads pair with the release stores of the insertion below, so a reader that sees a
  // link also sees the record filled in behind it.
  for (ozn_HashRcuLink* l = __atomic_load_n(&b->head, __ATOMIC_ACQUIRE); l != nullptr;
       l = __atomic_load_n(&l->next, __ATOMIC_ACQUIRE)) {
    IpfixFlowRecord_* r = recordOf(l);
    // The hash is a cheap first test; equal hashes can belong to different flows, so the key bytes
    // decide.
    if (r->hash == hash && std::memcmp(&r->fd, &key, kFlowKeyLen) == 0)
      return update(r, "This record has been released\n");
  }
  // Allocated and filled before the lock is taken, which keeps the locked part down to the search
  // and the linking. The price is a record to throw away when another CPU wins.
  auto* r = static_cast<IpfixFlowRecord_*>(hxk_SlabAlloc(gFlowSlab));
  if (r == nullptr) {
    StatInc(st, IPFIX_STAT(allocerrors));
    return HXK_NO_MEMORY;
  }
  std::memset(r, 0, sizeof *r);
  r->fd = key;
  r->fd.packets = 1;
  r->fd.octets = octets;
  r->fd.firstSeen = r->fd.lastSeen = now;
  r->refs = 1;  // the table's
  r->hash = hash;

  // Again under the bucket lock: another CPU may have made it meanwhile.
  ozn_HashRcuLock(b);
  IpfixFlowRecord_* other = nullptr;
  for (ozn_HashRcuLink* l = b->head; l != nullptr; l = l->next) {
    if (recordOf(l)->hash == hash && std::memcmp(&recordOf(l)->fd, &key, kFlowKeyLen) == 0) {
      other = recordOf(l);
      break;
    }
  }
  if (other == nullptr) {
    // The end of the chain has to be set before the record is published, because lock-free readers
    // may follow it at once.
    r->hashLink.next = nullptr;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    // New records go to the tail. An empty bucket has no tail, so there the head is set instead.
    if (b->tail != nullptr) {
      __atomic_store_n(&b->tail->next, &r->hashLink, __ATOMIC_RELEASE);
    } else {
      __atomic_store_n(&b->head, &r->hashLink, __ATOMIC_RELEASE);
    }
    b->tail = &r->hashLink;
    b->count++;
    // The bucket lock guards the tail and the bucket's own count, but the table's count is shared
    // by all buckets and so needs an atomic add.
    __atomic_add_fetch(&sw->table->count, 1, __ATOMIC_RELAXED);
  }
  ozn_HashRcuUnlock(b);
  if (other != nullptr) {
    // This record was never linked, so no reader can hold it and it is freed directly instead of
    // after a grace period.
    hxk_SlabFree(gFlowSlab, r);
    return update(other, "This duplicate record has been released\n");
  }
  // Only the CPU that linked the record gets here, so it is added to the active table once.
  // pd->sampling must be set, which the hooks or FilterPacket have checked by then.
  ATAddRecord(pd->sampling->at, r);
  StatInc(st, IPFIX_STAT(flows));
  StatInc(st, IPFIX_STAT(currentFlows));
  return HXK_OK;
}

// HXK_STATUS_FREE is a lost race with a release and counts as an access error only; any other
// failure counts as a sample error and under its address family.
void CountResult(LocalStats& st, HXK_ReturnStatus s, bool v6) {
  if (s == HXK_OK) {
    StatInc(st, IPFIX_STAT(sampleok));
    StatInc(st, v6 ? IPFIX_STAT(ipv6ok) : IPFIX_STAT(ipv4ok));
  } else if (s == HXK_STATUS_FREE) {
    StatInc(st, IPFIX_STAT(accesserrors));
  } else {
    StatInc(st, IPFIX_STAT(sampleerrors));
    StatInc(st, v6 ? IPFIX_STAT(ipv6errors) : IPFIX_STAT(ipv4errors));
  }
}

// One packet: `pd` is the data whose configuration, sampler and tables are
// used, `observer` the port whose hook runs, `dest` the destination (0 on
// the input side). With tunnels the tunnel kinds are read (uplink hooks);
// `tag` attaches the outer facts of a tunnel packet, `tagOnly` stops there.
void FilterPacket(IpfixPortData* pd, hxk_PortID observer, hxk_PortID dest, hxk_Pkt* pkt, LocalStats& st,
                  UplinkCache& uplinks, bool tunnels, bool inputSide, bool tag, bool tagOnly) {
  IpfixSwitchData* sw = pd->sw;
  hxk_PortID src = hxk_PktSrcPortIDGet(pkt);
  // Without a source port the record would have no ingress side. Packets that are merely tagged
  // were not sampled, so they leave the error counters alone.
  if (src == 0) {
    if (!tagOnly) StatInc(st, IPFIX_STAT(inputiferrors));
    return;
  }
  if (src == sw->mgmtPort) return;
  // Uplink-only data has no configuration to apply, so its flags and collectors are not consulted.
  const bool full = !pd->uplinkOnly && pd->prop != nullptr;
  bool failed = false;
  bool srcUplink = uplinks.Get(src, &failed);
  bool dstUplink = dest != 0 && uplinks.Get(dest, &failed);
  if (full && !tagOnly && (pd->prop->flags & IPFIX_PROP_FLAG_INTERNAL_ONLY)) {
    // If a port's kind is unknown, the packet cannot be shown to be internal, so it is counted as
    // an error rather than recorded.
    if (failed) {
      StatInc(st, IPFIX_STAT(inputiferrors));
      return;
    }
    if (srcUplink || dstUplink) return;
  }
  Parsed p;
  ParseCaches* caches = pd->sampling ? &pd->sampling->caches : nullptr;
  ParseCaches scratch;
  if (caches == nullptr) {
    // Data without a sampler has no lasting caches. The zeroed one on the stack serves this packet
    // only, so whatever the parser stores in it is gone at the next packet.
    std::memset(&scratch, 0, sizeof scratch);
    caches = &scratch;
  }
  ParseError e = ParseFrame(ViewOf(pkt), tunnels, false, caches, &p);
  if (e != ParseError::kOk) {
    if (!tagOnly) CountParseError(st, e, p.outer.v6);  // only sampled packets count
    return;
  }
  // Needs the parsed outer header, so it cannot move ahead of the parse.
  if (full && IsOwnExport(*pd->prop, p.outer)) return;

  IpfixFlowData fd{};
  FillOuter(&fd, p.outer, false);
  fd.direction = inputSide ? 0 : 1;
  fd.observingPort = observer;
  uint64_t octets = p.outer.octets;
  const bool v6 = p.outer.v6;

  if (p.encap != kEncapNone) {
    fd.flowType = p.inner.flowType + 1;
    FillInner(&fd, p.inner);
    fd.overlay = 1;
    fd.segmentID = Segment(p.vni);
    // A tunnel packet from the wire ends at this host: it enters by the uplink and leaves to the
    // tunnel endpoint, which the management port stands for. The output side below records the
    // reverse.
    if (inputSide || tag) {
      fd.ingressPort = src;
      fd.ingressKind = kKindUplink;
      fd.egressPort = sw->mgmtPort;
      fd.egressKind = kKindTep;
    }
    if (tag) {
      void* addr = nullptr;
      HXK_ReturnStatus s = hxk_PktAttrCreateAndSet(pkt, gFlowAttr, &addr);
      // HXK_EXISTS is no failure, as the packet then already carries the attribute. FillAttr
      // clears the whole struct first, so nothing of the older content remains.
      if ((s == HXK_OK || s == HXK_EXISTS) && addr != nullptr) {
        FillAttr(static_cast<FlowAttr*>(addr), p, src);
      } else {
        StatInc(st, IPFIX_STAT(pktattrerrors));
      }
      if (tagOnly) return;
    }
    if (!inputSide) {
      fd.ingressPort = sw->mgmtPort;
      fd.ingressKind = kKindTep;
      fd.egressPort = dest;
      fd.egressKind = kKindUplink;
    }
  } else if (uint32_t vni = hxk_PktVNIGet(pkt)) {
    if (tagOnly) return;
    // No tunnel header was read from the frame, but the packet carries a VNI as metadata. The flow
    // is therefore an overlay flow with the plain type and no inner fields.
    fd.flowType = p.outer.flowType;
    fd.overlay = 1;
    fd.segmentID = Segment(vni);
    // A packet that has a VNI and came from an uplink was decapsulated on the way, so its ingress
    // is given as the tunnel endpoint and not as the uplink.
    if (srcUplink) {
      fd.ingressPort = sw->mgmtPort;
      fd.ingressKind = kKindTep;
      if (full && !(pd->prop->flags & IPFIX_PROP_FLAG_NO_UPLINK)) {
        FlowAttr a;
        if (hxk_PktAttrGet(pkt, gFlowAttr, &a, sizeof a) == HXK_OK) {
          // Cleared once read, so a later hook on the same packet does not count the tunnel flow
          // again.
          hxk_PktAttrClear(pkt, gFlowAttr);
          // The tunnel flow that carried it, seen here too.
          IpfixFlowData outer{};
          outer.srcIPv4 = a.outerSrc4;
          outer.dstIPv4 = a.outerDst4;
          outer.srcPort = a.outerSrcPort;
          outer.dstPort = a.outerDstPort;
          outer.protocol = a.outerProtocol;
          outer.tos = a.outerTos;
          outer.ttl = a.outerTtl;
          outer.flowType = a.flowType;
          outer.segmentID = Segment(a.vni);
          outer.innerSrcIPv4 = a.innerSrc4;
          outer.innerDstIPv4 = a.innerDst4;
          std::memcpy(outer.innerSrcIPv6, a.innerSrc6, 16);
          std::memcpy(outer.innerDstIPv6, a.innerDst6, 16);
          outer.innerSrcPort = a.innerSrcPort;
          outer.innerDstPort = a.innerDstPort;
          outer.innerProtocol = a.innerProtocol;
          outer.overlay = 1;
          outer.ingressPort = a.ingressPort;
          outer.ingressKind = kKindUplink;
          outer.egressPort = sw->mgmtPort;
          outer.egressKind = kKindTep;
          // Direction and observer are those of the port that delivers the packet, while the
          // ingress port is the uplink saved in the attribute.
          outer.direction = fd.direction;
          outer.observingPort = observer;
          // Counts the tunnel packet's octets, not those of the delivered one: 1450 outside and
          // 1400 inside add 1450 here and 1400 to the flow below. The attribute carries only IPv4
          // outer addresses, hence false.
          CountResult(st, CreateOrUpdate(pd, outer, a.octets, st), false);
        }
      }
    } else {
      fd.ingressPort = src;
      fd.ingressKind = kKindVnic;
    }
    if (!inputSide) {
      fd.egressPort = dest;
      fd.egressKind = kKindVnic;
    }
  } else {
    if (tagOnly) return;
    fd.flowType = p.outer.flowType;
    fd.ingressPort = src;
    fd.ingressKind = srcUplink ? kKindUplink : kKindVnic;
    if (!inputSide) {
      fd.egressPort = dest;
      fd.egressKind = dstUplink ? kKindUplink : kKindVnic;
    }
  }
  if (pd->sampling == nullptr) return;  // uplink-only data records nothing
  CountResult(st, CreateOrUpdate(pd, fd, octets, st), v6);
}

// The order of the tests matters, as each pointer is checked before it is used. Data without
// collectors is not recording, and neither is data whose sampling state is being freed.
bool Recording(const IpfixPortData* pd) {
  return pd != nullptr && pd->prop != nullptr && pd->prop->collectorCount > 0 && pd->sampling != nullptr &&
         !pd->sampling->freeing.load(std::memory_order_relaxed) && pd->sw != nullptr;
}

}  // namespace

HXK_ReturnStatus FlowAttrInit() {
  HXK_ReturnStatus st = hxk_PktAttrRegister(kFlowAttrName, kFlowAttrVersion, kFlowAttrSize, &gFlowAttr);
  if (st != HXK_OK) return st;
  uint32_t version = 0;
  // Reads the version back from the handle. On a mismatch the registration is undone and the
  // handle zeroed, so FlowAttrCleanup has nothing left to release.
  if (hxk_PktAttrVersionGet(gFlowAttr, &version) != HXK_OK || version != kFlowAttrVersion) {
    hxk_PktAttrDeregister(gFlowAttr);
    gFlowAttr = 0;
    return HXK_VERSION_MISMATCH_MAJOR;
  }
  return HXK_OK;
}

// Zeroing the handle makes a second call do nothing.
void FlowAttrCleanup() {
  if (gFlowAttr) hxk_PktAttrDeregister(gFlowAttr);
  gFlowAttr = 0;
}

// Packets entering from a port. Besides sampling, it marks packets with their source port so that
// UplinkOutputHook can find this port's data. Failures are logged or counted, and the packets go
// on regardless.
HXK_ReturnStatus LeafInputHook(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* pd = static_cast<IpfixPortData*>(priv);
  if (pd == nullptr || pd->prop == nullptr) return HXK_OK;
  const bool follow = !(pd->prop->flags & IPFIX_PROP_FLAG_NO_UPLINK);
  const bool record = Recording(pd);
  RcuSection rcu;
  UplinkCache uplinks;
  LocalStats st{};
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    // Done for unsampled packets too: the uplink hook draws its own sample and needs the source
    // port for whichever packets it picks.
    if (follow) {
      HXK_ReturnStatus s = ozn_PktAttrSet(pkt, gSrcPortAttr, port);
      if (s != HXK_OK)
        IPFIX_THROTTLED(s, "Failed to set srcPortID %d on pkt %p: %s\n", static_cast<int>(port),
                        static_cast<void*>(pkt), IPFIX_STATUS(s));
    }
    if (record && SamplerTake(&pd->sampling->sampler, kHookInput))
      FilterPacket(pd, port, 0, pkt, st, uplinks, false, true, false, false);
  }
  // Counters are gathered on the stack and added once per batch, which saves touching the shared
  // ones for each packet.
  if (pd->stats) StatsAdd(pd->stats, st);
  return HXK_OK;
}

// Packets delivered to a port, which is both observer and destination here. Tunnels are not read,
// since their outer facts arrive in the flow attribute.
HXK_ReturnStatus LeafOutputHook(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* pd = static_cast<IpfixPortData*>(priv);
  if (!Recording(pd)) return HXK_OK;
  RcuSection rcu;
  UplinkCache uplinks;
  LocalStats st{};
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    if (SamplerTake(&pd->sampling->sampler, kHookOutput))
      FilterPacket(pd, port, port, hxk_PktListIterGetPkt(&it), st, uplinks, false, false, false, false);
  }
  if (pd->stats) StatsAdd(pd->stats, st);
  return HXK_OK;
}

// Packets leaving by an uplink are counted for the port they came from if that port can be found,
// else for the uplink itself. The data in use may thus change from packet to packet within a
// batch.
HXK_ReturnStatus UplinkOutputHook(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* own = static_cast<IpfixPortData*>(priv);
  if (own == nullptr || own->sw == nullptr) return HXK_OK;
  IpfixPortData* current = nullptr;
  RcuSection rcu;
  UplinkCache uplinks;
  LocalStats st{};
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    IpfixPortData* use = nullptr;
    hxk_uint64 srcPort = 0;
    if (ozn_PktAttrGet(pkt, gSrcPortAttr, &srcPort) == HXK_OK) {
      // The mark is used up here even if it leads to no usable data.
      ozn_PktAttrClear(pkt, gSrcPortAttr);
      IpfixPortData* spd = PortDataGet(static_cast<hxk_PortID>(srcPort));
      // Data of another switch or uplink-only data cannot record this packet, so the uplink's own
      // data is tried next.
      if (spd != nullptr && spd->sw == own->sw && !spd->uplinkOnly) use = spd;
    }
    if (use == nullptr && !own->uplinkOnly) use = own;
    if (use == nullptr || !Recording(use)) continue;
    // Counters belong to one port's data, so they are flushed when the data changes. Packets of A,
    // A, B, A are flushed three times, the last time after the loop.
    if (use != current) {
      if (current && current->stats) StatsAdd(current->stats, st);
      st = LocalStats{};
      current = use;
    }
    if (SamplerTake(&use->sampling->sampler, kHookUplinkOutput))
      FilterPacket(use, port, port, pkt, st, uplinks, true, false, false, false);
  }
  if (current && current->stats) StatsAdd(current->stats, st);
  return HXK_OK;
}

// Works in two roles: recording for the uplink itself, and tagging tunnel packets for ports that
// follow their traffic to the uplink. With neither wanted, it leaves before touching a packet.
HXK_ReturnStatus UplinkInputHook(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* pd = static_cast<IpfixPortData*>(priv);
  if (pd == nullptr || pd->sw == nullptr) return HXK_OK;
  // Read once, so the whole batch is treated alike even if the count changes meanwhile.
  const bool followers = __atomic_load_n(&pd->sw->refUplinkPortCount, __ATOMIC_RELAXED) > 0;
  const bool own = Recording(pd) && !pd->uplinkOnly;
  if (!followers && !own) return HXK_OK;
  RcuSection rcu;
  UplinkCache uplinks;
  LocalStats st{};
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    if (!own) {
      FilterPacket(pd, port, 0, pkt, st, uplinks, true, true, true, true);
      continue;
    }
    // A sampled packet is recorded and tagged in one parse. One that is not sampled is still
    // tagged while there are followers, because the vNIC hook samples independently and may pick
    // it.
    if (SamplerTake(&pd->sampling->sampler, kHookUplinkInput)) {
      FilterPacket(pd, port, 0, pkt, st, uplinks, true, true, followers, false);
    } else if (followers) {
      FilterPacket(pd, port, 0, pkt, st, uplinks, true, true, true, true);
    }
  }
  if (pd->stats) StatsAdd(pd->stats, st);
  return HXK_OK;
}

}  // namespace ozn::ipfix
