// The four measuring filters. They never drop or change a packet beyond its
// latency attribute, and always return 0; every failure is counted and the
// packet passed on.
#include <cstring>

#include "lat_int.h"

namespace ozn::latency {
namespace {

// Turns timer stamps carried in packet attributes into latency samples in microseconds. The two
// input filters write the stamps: vNIC input marks sampled packets and, for a reply to a recorded
// request, attaches the request's echoed stamp and the time spent in this host. The two output
// filters read the stamps and gather samples in a SampleBatch, which stores them when the call
// ends. vNIC output also records requests that came through an uplink in the switch's flow table,
// where vNIC input later finds them. All four work inside an RCU section and count outcomes in the
// port's counters.
constexpr uint64_t kStampMask = ~(uint64_t{1} << 63);
constexpr uint8_t kMirrorOption = 0x82;

// The filters count the two refusals apart: kUnsupported goes to counter 4 at vNIC input and 2 at
// uplink input, kSkip to 5 and 3.
enum class Check { kKey, kUnsupported, kSkip };

// n bytes at offset, in place or copied into buf.
const uint8_t* Read(hxk_Pkt* pkt, uint32_t offset, uint32_t n, uint8_t* buf) {
  // Mapped bytes are read in place; otherwise buf must hold n bytes and outlive the returned
  // pointer. A failed copy gives null.
  if (offset + n <= hxk_PktFrameMappedLenGet(pkt)) return hxk_PktFrameMappedPointerGet(pkt) + offset;
  return hxk_PktCopyBytesOut(buf, n, offset, pkt) == HXK_OK ? buf : nullptr;
}

// An entry whose nextOffset is not past its offset has no known end, so the full length is
// assumed. With most 20, offset 14 and nextOffset 38 give 24, cut to 20; nextOffset 26 gives 12,
// which the IPv4 caller rejects as too short.
uint32_t HeaderLen(const hxk_PktHeaderEntry& e, uint32_t most) {
  uint32_t len = e.nextOffset > e.offset ? e.nextOffset - e.offset : most;
  return len < most ? len : most;
}

// The packet check; with a key, the far address is the destination when
// farIsDst (a sent packet), else the source (a delivered one).
Check PktCheck(hxk_Pkt* pkt, const LatPortData* pd, hxk_PortID port, bool farIsDst, LatFlowKey* key) {
  hxk_PktHeaderEntry l2, l3;
  uint32_t l3Index = 0;
  HXK_ReturnStatus st = hxk_PktHeaderFind(pkt, 0, HXK_PKT_HDR_CLASS_L2, 1, &l2, nullptr);
  if (st != HXK_OK) {
    LAT_THROTTLED(st, "Failed to find L2 header : %s\n", LAT_STATUS(st));
    return Check::kUnsupported;
  }
  // Shared by the Ethernet and IP reads, so eth must not be used once the IP header is read. It is
  // sized for the 40-byte IPv6 header.
  uint8_t buf[40];
  uint32_t len = HeaderLen(l2, 14);
  const uint8_t* eth = len >= 6 ? Read(pkt, l2.offset, len, buf) : nullptr;
  if (eth == nullptr) {
    LAT_THROTTLED(HXK_FAILURE, "Failed to parse L2 header : %s\n", LAT_STATUS(HXK_FAILURE));
    return Check::kUnsupported;
  }
  // The low bit of the first address byte marks multicast and broadcast, which have no single peer
  // to time.
  if (eth[0] & 1) return Check::kSkip;
  // Put together byte by byte because the field is in network order: bytes 08 00 give 0x0800 on
  // any host.
  uint16_t proto = static_cast<uint16_t>(reinterpret_cast<const uint8_t*>(&l2.nextProto)[0] << 8 |
                                         reinterpret_cast<const uint8_t*>(&l2.nextProto)[1]);
  if (proto != 0x0800 && proto != 0x86dd) return Check::kUnsupported;
  // l3Index is kept so that the IPv6 fragment search below starts after this header.
  if ((st = hxk_PktHeaderFind(pkt, 1, HXK_PKT_HDR_CLASS_L3, 1, &l3, &l3Index)) != HXK_OK) {
    LAT_THROTTLED(st, "Failed to find L3 header : %s\n", LAT_STATUS(st));
    return Check::kUnsupported;
  }
  uint16_t kind;
  const uint8_t *src, *dst;
  size_t alen;
  if (proto == 0x0800) {
    len = HeaderLen(l3, 20);
    const uint8_t* ip = len == 20 ? Read(pkt, l3.offset, 20, buf) : nullptr;
    if (ip == nullptr) {
      LAT_THROTTLED(HXK_FAILURE, "Failed to parse IPv4 header : %s\n", LAT_STATUS(HXK_FAILURE));
      return Check::kUnsupported;
    }
    dst = ip + 16;
    src = ip + 12;
    uint32_t d = uint32_t{dst[0]} << 24 | uint32_t{dst[1]} << 16 | uint32_t{dst[2]} << 8 | dst[3];
    if ((d >> 28) == 0xe || d == 0 || d == 0xffffffffu) return Check::kSkip;
    switch (ip[9]) {
      case 6: kind = 0; break;
      case 17: kind = 1; break;
      case 1: kind = 2; break;
      default: return Check::kUnsupported;
    }
    alen = 4;
  } else {
    len = HeaderLen(l3, 40);
    const uint8_t* ip = len == 40 ? Read(pkt, l3.offset, 40, buf) : nullptr;
    if (ip == nullptr) {
      LAT_THROTTLED(HXK_FAILURE, "Failed to parse IPv6 header : %s\n", LAT_STATUS(HXK_FAILURE));
      return Check::kUnsupported;
    }
    src = ip + 8;
    dst = ip + 24;
    static const uint8_t zero[16] = {};
    if (dst[0] == 0xff || std::memcmp(dst, zero, 16) == 0) return Check::kSkip;
    uint8_t next = ip[6];
    hxk_PktHeaderEntry frag;
    // In a fragment the fixed header's next field is 44, not the transport. The first byte of the
    // fragment header has the real one: 44 followed by 17 gives kind 17.
    if (hxk_PktHeaderFind(pkt, l3Index + 1, HXK_PKT_HDR_IPV6_FRAG, 1, &frag, nullptr) == HXK_OK) {
      // Needs its own buffer, as src and dst may still point into buf.
      uint8_t fb[8];
      const uint8_t* f = Read(pkt, frag.offset, HeaderLen(frag, 8), fb);
      if (f == nullptr) {
        LAT_THROTTLED(HXK_FAILURE, "Failed to parse IPv6 fragment header : %s\n", LAT_STATUS(HXK_FAILURE));
        return Check::kUnsupported;
      }
      next = f[0];
    }
    switch (next) {
      case 6: kind = 16; break;
      case 17: kind = 17; break;
      case 58: kind = 18; break;
      default: return Check::kUnsupported;
    }
    alen = 16;
  }
  // Uplink input wants only the verdict, so it stops before the key and the associated-port call.
  if (key == nullptr) return Check::kKey;
  // The table compares all 44 bytes, so the padding and the 12 unused bytes of an IPv4 address
  // must be zero or equal flows would not match.
  std::memset(key, 0, sizeof *key);
  key->kind = kind;
  std::memcpy(key->far, farIsDst ? dst : src, alen);
  std::memcpy(key->near, farIsDst ? src : dst, alen);
  key->vlan = hxk_PktVlanIDGet(pkt);
  key->port = port;
  // Recording and look-up both pass through here, so the substituted port id is the same on both
  // sides.
  if (pd->associated) {
    hxk_PortID assoc = 0;
    if ((st = hxk_PortGetAssociatedPort(port, &assoc)) != HXK_OK)
      return st == HXK_NOT_SUPPORTED ? Check::kUnsupported : Check::kSkip;
    key->port = assoc;
  }
  return Check::kKey;
}

// The result is at least 1: a stamp ahead of now gives 1, and so does a gap that converts to 0
// microseconds.
uint64_t StampLatency(uint64_t now, uint64_t stamp) {
  if (now < stamp) return 1;
  uint64_t us = hxk_TimerUnsignedTCToUS(now - stamp);
  return us ? us : 1;
}

// Looks at the first byte of the word as it lies in memory. A packet without a Geneve header is
// not mirrored.
bool Mirrored(hxk_Pkt* pkt) {
  hxk_uint64 word = 0;
  if (ozn_PktGetGeneveHeader(pkt, &word) != HXK_OK) return false;
  uint8_t type;
  std::memcpy(&type, &word, 1);
  return type == kMirrorOption;
}

// The samples of one filter call, summed per key and stored at its end:
// the per-CPU table is looked up once per key and batch, not per packet.
class SampleBatch {
 public:
  // Filters declare the batch after their RcuSection, so this runs first and the samples are
  // stored inside the section.
  ~SampleBatch() { Flush(); }
  // A sample joins an entry only if ids, idFlags, vifIds and type all match. Latencies 5, 9 and 7
  // of one key become sum 21, min 5, max 9, count 3.
  void Add(const LatSample& s) {
    for (int i = 0; i < n_; ++i) {
      Acc& a = acc_[i];
      if (a.s.vifIds == s.vifIds && a.s.type == s.type && a.s.idFlags == s.idFlags &&
          std::memcmp(a.s.ids, s.ids, sizeof s.ids) == 0) {
        a.sum += s.latency;
        if (s.latency < a.min) a.min = s.latency;
        if (s.latency > a.max) a.max = s.latency;
        ++a.count;
        return;
      }
    }
    // A fifth distinct key stores the four held ones and starts again at slot 0.
    if (n_ == kKeys) Flush();
    acc_[n_++] = Acc{s, s.latency, s.latency, s.latency, 1};
  }
  void Flush() {
    for (int i = 0; i < n_; ++i) LAT_StoreLatencyData(acc_[i].s, acc_[i].sum, acc_[i].min, acc_[i].max, acc_[i].count);
    // Makes a later Flush, such as the destructor's, store nothing twice.
    n_ = 0;
  }

 private:
  static constexpr int kKeys = 4;
  struct Acc {
    LatSample s;
    uint64_t sum, min, max, count;
  };
  Acc acc_[kKeys];
  int n_ = 0;
};

// The ports fill ids bytes 0 to 7 and the rest stays zero, which the whole-array compare in Add
// needs. Type 1 is port to port in this host, 2 is up to the uplink's output, 3 is from the pNIC
// stamp to the vNIC.
void StorePorts(SampleBatch& batch, hxk_PortID src, hxk_PortID dst, uint64_t latency, uint8_t type) {
  LatSample s{};
  std::memcpy(s.ids, &src, 4);
  std::memcpy(s.ids + 4, &dst, 4);
  s.latency = latency;
  s.vifIds = 0;
  s.type = type;
  batch.Add(s);
}

bool Sampled(LatPortData* pd, Batch batch) { return batch == Batch::kAll || (batch == Batch::kDraw && LATSampleDraw(pd)); }

// Filters run on the packet path: a record or table they read is freed
// only after they leave this section.
struct RcuSection {
  hxk_RCUCookie cookie;
  RcuSection() { hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &cookie); }
  ~RcuSection() { hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), cookie); }
};

}  // namespace

// Does two separate jobs per packet: answering a recorded request, which does not depend on
// sampling, and stamping the packet if it is sampled.
HXK_ReturnStatus LAT_VNICInputFilter(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* pd = static_cast<LatPortData*>(priv);
  RcuSection rcu;
  LatSwitchData* sw = pd->sw;
  uint64_t* c = pd->counters;
  if (sw == nullptr || c == nullptr) return HXK_OK;
  Batch batch = LATSampleBatch(pd);
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    __atomic_add_fetch(&c[0], 1, __ATOMIC_RELAXED);
    LatFlowKey key;
    Check check = PktCheck(pkt, pd, port, true, &key);
    if (check != Check::kKey) {
      __atomic_add_fetch(&c[check == Check::kUnsupported ? 4 : 5], 1, __ATOMIC_RELAXED);
      continue;
    }
    bool failed = false;
    // One clock reading serves both the responder time and the local stamp.
    uint64_t now = hxk_GetTimerCycles();
    // Most switches hold no request from another host: no look-up then.
    LatFlowRecord* r = ozn_HashCount(sw->flowTable) ? LAT_FindFlowRecordNonPreempt(sw, key) : nullptr;
    // The look-up has already taken the record out, so one request is answered by one reply at
    // most, even if a step below fails. The record stays readable until the RCU section ends.
    if (r != nullptr) {
      uint64_t responder = StampLatency(now, r->deliveryTime);
      uint8_t vif[16];
      uint8_t isUuid = 0;
      // The responder time travels in 32 bits, so more than 4294967295 microseconds, about 71
      // minutes, is a failure.
      if (responder > 0xffffffffu || LAT_PortCacheFindVIF(sw, r->recvPort, vif, &isUuid) != HXK_OK) {
        failed = true;
      } else {
        // Bytes 0 to 7 hold the echoed stamp with bit 63 telling a UUID from a text id, 8 to 11
        // the responder time, 12 to 27 the VIF id. vNIC output reads the same order at attribute
        // offsets 9, 17 and 21.
        uint8_t remote[28];
        uint64_t word = (r->echoed & kStampMask) | (uint64_t{isUuid ? 1u : 0u} << 63);
        uint32_t resp = static_cast<uint32_t>(responder);
        std::memcpy(remote, &word, 8);
        std::memcpy(remote + 8, &resp, 4);
        std::memcpy(remote + 12, vif, 16);
        if (ozn_PktSetLatRemoteVnicData(pkt, remote) == HXK_OK) {
          __atomic_add_fetch(&c[2], 1, __ATOMIC_RELAXED);
        } else {
          failed = true;
        }
      }
    }
    if (Sampled(pd, batch)) {
      // Bit 63 carries this port's pnic setting; uplink output makes a sample only when it is set.
      uint64_t word = (now & kStampMask) | (uint64_t{pd->pnic ? 1u : 0u} << 63);
      if (ozn_PktSetLatLocalVnicData(pkt, word) == HXK_OK) {
        __atomic_add_fetch(&c[1], 1, __ATOMIC_RELAXED);
      } else {
        failed = true;
      }
    }
    // One count per packet, even if both jobs failed.
    if (failed) __atomic_add_fetch(&c[3], 1, __ATOMIC_RELAXED);
  }
  return HXK_OK;
}

HXK_ReturnStatus LAT_UplinkInputFilter(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* pd = static_cast<LatPortData*>(priv);
  RcuSection rcu;
  uint64_t* c = pd->counters;
  if (c == nullptr) return HXK_OK;
  Batch batch = LATSampleBatch(pd);
  if (batch == Batch::kNone) return HXK_OK;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    // The draw comes before counter 0, which therefore counts chosen packets, not all that pass.
    if (batch == Batch::kDraw && !LATSampleDraw(pd)) continue;
    __atomic_add_fetch(&c[0], 1, __ATOMIC_RELAXED);
    Check check = PktCheck(pkt, pd, port, false, nullptr);
    if (check != Check::kKey) {
      __atomic_add_fetch(&c[check == Check::kUnsupported ? 2 : 3], 1, __ATOMIC_RELAXED);
      continue;
    }
    // A failed write has no counter of its own; it shows as counter 0 less counters 1, 2 and 3.
    if (ozn_PktSetLatPnicData(pkt, hxk_GetTimerCycles()) == HXK_OK) __atomic_add_fetch(&c[1], 1, __ATOMIC_RELAXED);
  }
  return HXK_OK;
}

HXK_ReturnStatus LAT_UplinkOutputFilter(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* pd = static_cast<LatPortData*>(priv);
  RcuSection rcu;
  uint64_t* c = pd->counters;
  if (c == nullptr) return HXK_OK;
  SampleBatch samples;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    __atomic_add_fetch(&c[4], 1, __ATOMIC_RELAXED);
    bool produced = false;
    hxk_uint64 local = 0;
    if (!Mirrored(pkt) && (ozn_PktFlagGet(pkt) & OZN_PKT_FLAG_E2E_LATENCY)) {
      HXK_ReturnStatus st = ozn_PktGetLatLocalVnicData(pkt, &local);
      if (st != HXK_OK) {
        if (LogLevel() > 4) LAT_LOG(5, "Failed to extract LATLocalVnicPktAttr: %s\n", LAT_STATUS(st));
      } else if (!(local >> 63)) {
        // Such a packet is counted here and again in counter 6, as no sample comes of it.
        __atomic_add_fetch(&c[5], 1, __ATOMIC_RELAXED);
      } else {
        StorePorts(samples, hxk_PktSrcPortIDGet(pkt), port, StampLatency(hxk_GetTimerCycles(), local & kStampMask), 2);
        produced = true;
      }
    }
    if (!produced) __atomic_add_fetch(&c[6], 1, __ATOMIC_RELAXED);
  }
  return HXK_OK;
}

HXK_ReturnStatus LAT_VNICOutputFilter(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  auto* pd = static_cast<LatPortData*>(priv);
  RcuSection rcu;
  LatSwitchData* sw = pd->sw;
  uint64_t* c = pd->counters;
  if (sw == nullptr || c == nullptr) return HXK_OK;
  hxk_PortID typeOf = 0;
  uint32_t type = 0;
  SampleBatch samples;
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    __atomic_add_fetch(&c[6], 1, __ATOMIC_RELAXED);
    bool applied = false;
    hxk_uint8* attr = nullptr;
    if (Mirrored(pkt) || !(ozn_PktFlagGet(pkt) & OZN_PKT_FLAG_E2E_LATENCY)) {
      __atomic_add_fetch(&c[11], 1, __ATOMIC_RELAXED);
      continue;
    }
    if (HXK_ReturnStatus st = ozn_PktGetE2ELatData(pkt, &attr); st != HXK_OK) {
      if (LogLevel() > 4) LAT_LOG(5, "Failed to extract E2ELatPktAttr: %s\n", LAT_STATUS(st));
      __atomic_add_fetch(&c[11], 1, __ATOMIC_RELAXED);
      continue;
    }
    const uint64_t now = hxk_GetTimerCycles();
    // Attribute layout: flags at 0, local stamp at 1, echoed word at 9, responder time at 17, the
    // peer's VIF id at 21, pNIC stamp at 37. Flag 4 announces the pNIC stamp, 1 the local one, 2
    // the echoed group.
    const uint8_t flags = attr[0];
    hxk_PortID src = hxk_PktSrcPortIDGet(pkt);
    if (pd->pnic && (flags & 4)) {
      uint64_t pnic;
      std::memcpy(&pnic, attr + 37, 8);
      StorePorts(samples, src, port, StampLatency(now, pnic), 3);
      __atomic_add_fetch(&c[10], 1, __ATOMIC_RELAXED);
      applied = true;
    }
    if (flags & 1) {
      // With no source port there is no port pair or client type, so the packet's remaining work,
      // the echoed group included, is left out.
      if (src == 0) {
        if (!applied) __atomic_add_fetch(&c[11], 1, __ATOMIC_RELAXED);
        continue;
      }
      uint64_t local;
      std::memcpy(&local, attr + 1, 8);
      if (src != typeOf) {  // the packets of a batch mostly share their source
        typeOf = src;
        // Cleared first because the call's status is not looked at; the previous source's type
        // must not linger.
        type = 0;
        hxk_PortGetClientType(src, &type);
      }
      if (type == HXK_PORT_CLIENT_VNIC || type == HXK_PORT_CLIENT_CONTAINER) {
        StorePorts(samples, src, port, StampLatency(now, local & kStampMask), 1);
        __atomic_add_fetch(&c[7], 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&c[8], 1, __ATOMIC_RELAXED);
        applied = true;
      } else if (type == HXK_PORT_CLIENT_UPLINK) {
        // The stamp comes from another host's clock, so it is not compared with now but kept to be
        // echoed in the reply. Counters 7 and 9 rise even when no record is made.
        LatFlowKey key;
        if (PktCheck(pkt, pd, port, false, &key) == Check::kKey && pd->aging != nullptr)
          LAT_InsertFlowRecord(sw, pd, key, now, local & kStampMask);
        __atomic_add_fetch(&c[7], 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&c[9], 1, __ATOMIC_RELAXED);
        applied = true;
      }
    }
    if (flags & 2) {
      uint64_t word;
      uint32_t responder;
      std::memcpy(&word, attr + 9, 8);
      std::memcpy(&responder, attr + 17, 4);
      uint64_t echoed = word & kStampMask;
      // The echoed stamp is this host's own, so the difference is the full round trip. A trip of
      // 1000 with 300 spent in the responder leaves 700; the test below keeps the unsigned
      // subtraction above zero.
      uint64_t p = now >= echoed ? hxk_TimerUnsignedTCToUS(now - echoed) : 0;
      uint8_t vif[16];
      uint8_t isUuid = 0;
      if (p != 0 && p > responder && LAT_PortCacheFindVIF(sw, port, vif, &isUuid) == HXK_OK) {
        LatSample s{};
        std::memcpy(s.ids, vif, 16);
        std::memcpy(s.ids + 16, attr + 21, 16);
        // Bit 0 describes the local id in the first 16 bytes, bit 1 the peer's id in the second.
        s.idFlags = static_cast<uint8_t>((isUuid ? 1 : 0) | ((word >> 63) ? 2 : 0));
        s.latency = p - responder;
        s.vifIds = 1;
        s.type = 1;
        samples.Add(s);
      }
      applied = true;
    }
    if (!applied) __atomic_add_fetch(&c[11], 1, __ATOMIC_RELAXED);
  }
  return HXK_OK;
}

}  // namespace ozn::latency
