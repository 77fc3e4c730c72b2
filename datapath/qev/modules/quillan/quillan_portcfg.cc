// Port settings the host sends as keyed passthrough records. Anything the
// fast paths read changes under the switch's lock and is followed by a
// generation bump, so the lcores re-check the flows it touches.
#include <bit>
#include <cstring>

#include "quillan_int.h"
#include "quillan_offload.h"

namespace ozn::quillan {
namespace {

constexpr uint32_t kIpfixBits = 1024;

bool KeyIs(const void* record, const char* key) { return std::strncmp(static_cast<const char*>(record), key, 128) == 0; }

uint32_t DataLen(const void* record) {
  uint32_t n = 0;
  std::memcpy(&n, static_cast<const uint8_t*>(record) + 128, 4);
  return n;
}
uint8_t* Data(void* record) { return static_cast<uint8_t*>(record) + QUILLAN_PASSTHRU_HDR; }
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool IsGroup(const uint8_t* mac) { return mac[0] & 1u; }
bool IsZero(const uint8_t* mac) {
  static const uint8_t z[6] = {};
  return std::memcmp(mac, z, 6) == 0;
}
bool IsBroadcast(const uint8_t* mac) {
  static const uint8_t b[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return std::memcmp(mac, b, 6) == 0;
}

// Flags: bit 0 one static MAC at 4; bit 1 a group list of n at 10 (entries
// from 12); bit 2 excludes bits 1 and 5; bit 5 needs bit 1 and a non-zero
// value at 204 or 208.
HXK_ReturnStatus StaticMac(QuillanPort* port, const uint8_t* d, uint32_t len) {
  if (len < 212) return HXK_BAD_PARAM;
  uint32_t flags = U32(d);
  uint16_t n;
  std::memcpy(&n, d + 10, 2);
  if ((flags & 4u) && (flags & 0x22u)) return HXK_BAD_PARAM;
  if ((flags & 0x20u) && !(flags & 2u)) return HXK_BAD_PARAM;
  if ((flags & 1u) && (IsZero(d + 4) || IsGroup(d + 4))) return HXK_BAD_PARAM;
  if (flags & 2u) {
    if (n > 32) return HXK_BAD_PARAM;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = d + 12 + 6 * i;
      if (!IsGroup(e) || IsBroadcast(e)) return HXK_BAD_PARAM;
      for (uint32_t j = 0; j < i; ++j)
        if (std::memcmp(e, d + 12 + 6 * j, 6) == 0) return HXK_BAD_PARAM;
    }
    if (n == 0 && !(flags & 0x20u)) return HXK_BAD_PARAM;
  }
  if ((flags & 0x20u) && U32(d + 204) == 0 && U32(d + 208) == 0) return HXK_BAD_PARAM;
  if ((flags & 1u) && std::memcmp(port->staticMac, d + 4, 6) != 0) Quillan_SetStaticMAC(port, d + 4);
  return HXK_OK;
}

HXK_ReturnStatus UntaggedVlan(QuillanPort* port, const uint8_t* d, uint32_t len) {
  if (len < 520) return HXK_BAD_PARAM;
  uint16_t vlan;
  std::memcpy(&vlan, d, 2);
  uint32_t trunks = U32(d + 4);
  const uint8_t* bitmap = d + 8;
  if (vlan != 0) {
    if (trunks != 0 || vlan >= 4095) return HXK_BAD_PARAM;
  } else if (trunks != 0) {
    uint32_t pop = 0;
    for (uint32_t i = 0; i < 512; ++i) pop += static_cast<uint32_t>(std::popcount(bitmap[i]));
    if (pop != trunks || (bitmap[0] & 1u) || (bitmap[511] & 0x80u)) return HXK_BAD_PARAM;
  }
  QuillanSwitch* sw = port->sw;
  hxk_SpinlockLock(sw->lock);
  if (trunks == 0 && vlan != 0)
    Quillan_SetUntaggedVlan(port, vlan);
  else
    Quillan_ClearUntaggedVlan(port);
  Quillan_BumpGen(sw, port->index, false);
  hxk_SpinlockUnlock(sw->lock);
  return HXK_OK;
}

HXK_ReturnStatus TxUplinksSet(QuillanPort* port, const uint8_t* d, uint32_t len, uint32_t* outLen) {
  if (len < 8) return HXK_BAD_PARAM;
  uint8_t n = d[4];
  if (len < 8u + 4u * n) return HXK_BAD_PARAM;
  QuillanTxUplinkRequest r{};
  r.swID = port->sw->swID;
  r.slot = port->index;
  r.mode = d[0];
  for (uint32_t i = 0; i < n && r.count < 8; ++i) {
    uint32_t swID = 0, slot = 0;
    if (Quillan_SwitchPortID2FCID(U32(d + 8 + 4 * i), &swID, &slot) != HXK_OK || swID != r.swID) continue;
    r.uplinkSlots[r.count++] = slot;
  }
  uint32_t dummy = 0;
  return Quillan_SetPortTxUplink(&r, sizeof r, outLen ? outLen : &dummy);
}

HXK_ReturnStatus BlockStatus(QuillanPort* port, const uint8_t* d, uint32_t len, uint32_t* outLen) {
  if (len == 0 || outLen == nullptr) return HXK_BAD_PARAM;
  *outLen = 0;
  uint8_t want = d[0] & 1u;
  if (port->kind == QUILLAN_PORT_UPLINK || want == (port->flags & QUILLAN_PF_BLOCKING)) return HXK_OK;
  QuillanSwitch* sw = port->sw;
  Quillan_FastpathWriteLock();
  hxk_SpinlockLock(sw->lock);
  port->flags = static_cast<uint8_t>((port->flags & ~QUILLAN_PF_BLOCKING) | want);
  if (port->state == PORT_ENABLED && port->kind == QUILLAN_PORT_GENERIC) {
    port->readerOps = want ? &rte_port_generic_reader_ops_block : &rte_port_generic_reader_ops;
    port->writerOps = want ? &rte_port_generic_writer_ops_block : &rte_port_generic_writer_ops;
  } else if (port->state == PORT_ENABLED && port->kind == QUILLAN_PORT_VNIC) {
    port->readerOps = want ? &rte_port_vnic_reader_ops_block : &rte_port_vnic_reader_ops;
    port->writerOps = want ? &rte_port_vnic_writer_ops_block : &rte_port_vnic_writer_ops;
  }
  if (port->state == PORT_ENABLED && port->kind != QUILLAN_PORT_UPLINK) {
    for (uint32_t n = 0; n < QUILLAN_MAX_FASTPATHS; ++n) {
      if (!(sw->fastpathMask & (1ull << n)) || sw->fastpaths[n] == nullptr) continue;
      QuillanFastpath* fp = sw->fastpaths[n];
      fp->slots[port->index].readerOps = port->readerOps;
      fp->slots[port->index].writerOps = port->writerOps;
    }
  }
  hxk_SpinlockUnlock(sw->lock);
  Quillan_FastpathWriteUnlock();
  return HXK_OK;
}

HXK_ReturnStatus Vni(QuillanPort* port, const uint8_t* d, uint32_t len, uint32_t* outLen) {
  if (len < 12 || outLen == nullptr) return HXK_BAD_PARAM;
  *outLen = 0;
  uint32_t event = U32(d + 4), vni = U32(d + 8);
  if (vni > 0xFFFFFFu) return HXK_BAD_PARAM;
  QuillanSwitch* sw = port->sw;
  if (event == 1) {
    hxk_SpinlockLock(sw->lock);
    bool had = port->hasVni;
    if (had && port->vni != vni) {
      uint32_t cur = port->vni;
      hxk_SpinlockUnlock(sw->lock);
      QLOG("VNI %u had been set on port %#x\n", cur, port->portID);
      return HXK_OK;
    }
    if (!had) {
      port->vni = vni;
      port->hasVni = 1;
      port->flags |= QUILLAN_PF_OVERLAY;
      ++sw->numVniPorts;
    }
    Quillan_BumpGen(sw, port->index, true);
    hxk_SpinlockUnlock(sw->lock);
  } else if (event == 0) {
    hxk_SpinlockLock(sw->lock);
    if (!port->hasVni || port->vni != vni) {
      uint32_t cur = port->vni;
      hxk_SpinlockUnlock(sw->lock);
      QLOG("VNI %u is not on port %#x, it VNI is %u\n", vni, port->portID, cur);
      return HXK_OK;
    }
    port->vni = 0;
    port->hasVni = 0;
    if (port->kind != QUILLAN_PORT_UPLINK) port->flags &= static_cast<uint8_t>(~QUILLAN_PF_OVERLAY);
    --sw->numVniPorts;
    Quillan_BumpGen(sw, port->index, true);
    hxk_SpinlockUnlock(sw->lock);
  } else {
    QLOG("Unknown VNI change event on port %d\n", port->portID);
  }
  return HXK_OK;
}

HXK_ReturnStatus DfwFilter(QuillanPort* port, const uint8_t* d, uint32_t len) {
  if (len == 0) return HXK_BAD_PARAM;
  if (d[0] & 1u) {
    port->cfgFlags |= 1u;
  } else {
    port->cfgFlags &= static_cast<uint8_t>(~1u);
    // no lcore may still be inside the filter once this returns
    Quillan_WaitForGracePeriod(port->sw);
  }
  return HXK_OK;
}

// r from 100 up: r * 1024 / 100000 bits spread evenly from bit 0; below
// 100: one packet in 100000 / r.
void IpfixFill(QuillanPort* port, uint32_t r) {
  std::memset(port->ipfixSampleBits, 0, kIpfixBits / 8);
  std::memset(port->ipfixProgress, 0, sizeof port->ipfixProgress);
  port->ipfixInterval = 0;
  if (r < 100) {
    port->ipfixInterval = 100000 / r;
    return;
  }
  uint32_t left = r * kIpfixBits / 100000;
  uint32_t step = kIpfixBits / left;
  for (uint32_t pos = 0; left > 0 && pos < kIpfixBits;) {
    if (kIpfixBits - pos == left) {
      for (; pos < kIpfixBits; ++pos) port->ipfixSampleBits[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
      break;
    }
    port->ipfixSampleBits[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
    --left;
    pos += step;
  }
}

HXK_ReturnStatus Ipfix(QuillanPort* port, const uint8_t* d, uint32_t len, uint32_t* outLen) {
  if (len < 12 || outLen == nullptr) return HXK_BAD_PARAM;
  *outLen = 0;
  if (U32(d) != 1) {
    QLOG("Unknown IPFIX change event version %u on port %#x\n", U32(d), port->portID);
    return HXK_BAD_PARAM;
  }
  QuillanSwitch* sw = port->sw;
  uint32_t event = U32(d + 4);
  bool counted;
  if (event == 1) {
    uint32_t r = U32(d + 8);
    if (r < 1 || r > 100000) {
      QLOG("Bad IPFIX change event version %u on port %#x\n", 1u, port->portID);
      return HXK_BAD_PARAM;
    }
    bool wasOn = port->flags & 0x8u;
    if (!wasOn) {
      auto* bits = static_cast<uint8_t*>(hxk_HeapAlloc(qHeap, kIpfixBits / 8));
      if (bits == nullptr) return HXK_NO_MEMORY;
      hxk_SpinlockLock(sw->lock);
      port->ipfixSampleBits = bits;
      port->flags |= 0x8u;
      hxk_SpinlockUnlock(sw->lock);
    }
    if (r != port->ipfixRate) {
      hxk_SpinlockLock(sw->lock);
      port->ipfixRate = r;
      IpfixFill(port, r);
      hxk_SpinlockUnlock(sw->lock);
    }
    if (wasOn) return HXK_OK;
    counted = true;
  } else if (event == 0) {
    if (!(port->flags & 0x8u)) return HXK_OK;
    hxk_SpinlockLock(sw->lock);
    uint8_t* bits = port->ipfixSampleBits;
    port->ipfixRate = 0;
    port->flags &= static_cast<uint8_t>(~0x8u);
    port->ipfixSampleBits = nullptr;
    hxk_SpinlockUnlock(sw->lock);
    // lcores may be reading the vector until they pass a grace period
    Quillan_WaitForGracePeriod(sw);
    hxk_HeapFree(qHeap, bits);
    counted = false;
  } else {
    QLOG("Unknown IPFIX change event on port %#x\n", port->portID);
    return HXK_BAD_PARAM;
  }
  hxk_SpinlockLock(sw->lock);
  if (port->kind != QUILLAN_PORT_UPLINK) {
    if (counted)
      ++sw->numIpfixPorts;
    else
      --sw->numIpfixPorts;
  }
  Quillan_BumpGen(sw, port->index, true);
  hxk_SpinlockUnlock(sw->lock);
  return HXK_OK;
}

}  // namespace

void Quillan_SetUntaggedVlan(QuillanPort* port, uint16_t vlan) {
  if (port->untaggedVlan != vlan) port->untaggedVlan = vlan;
}
void Quillan_ClearUntaggedVlan(QuillanPort* port) {
  if (port->untaggedVlan != 0) port->untaggedVlan = 0;
}

void Quillan_SetStaticMAC(QuillanPort* port, const uint8_t* mac) {
  if (port->kind != QUILLAN_PORT_UPLINK)
    port->sw->staticMacChangedMask[port->index / 64].fetch_or(1ull << (port->index % 64));
  std::memcpy(port->staticMac, mac, 6);
}

namespace {

bool HasCap(const uint64_t* mask, uint32_t cap) { return (mask[cap / 64] >> (cap % 64)) & 1u; }

// The capability's data into `into` when the kernel gives it; a failure
// leaves what was kept before.
template <typename T>
HXK_ReturnStatus FetchCap(QuillanPort* port, uint32_t cap, T* into) {
  T got{};
  HXK_ReturnStatus st = hxk_QuillanUplinkGetCapabilityData(port->portID, cap, &got, sizeof got);
  if (st == HXK_OK) *into = got;
  return st;
}

}  // namespace

HXK_ReturnStatus Quillan_UplinkCapQueryHwCap(QuillanPort* port) {
  static const uint32_t kCaps[] = {4, 5, 9, 10, 18, 21, 26, 38};
  uint64_t mask[2] = {0, 0};
  HXK_ReturnStatus st = HXK_OK;
  for (uint32_t cap : kCaps) {
    hxk_Bool has = 0;
    st = hxk_QuillanUplinkCheckCapability(port->portID, cap, &has);
    if (st == HXK_OK && has) mask[cap / 64] |= 1ull << (cap % 64);
  }
  auto fresh = [&](uint32_t cap) { return HasCap(mask, cap) && !HasCap(port->uplinkCaps, cap); };
  QuillanUplinkCapData* caps = rte_port_uplink_writer_caps(port->writer);
  if (fresh(HXK_QUILLAN_CAP_TX_PARAMS_A)) st = FetchCap(port, HXK_QUILLAN_CAP_TX_PARAMS_A, &caps->txParams[0]);
  if (fresh(HXK_QUILLAN_CAP_TX_PARAMS_B)) st = FetchCap(port, HXK_QUILLAN_CAP_TX_PARAMS_B, &caps->txParams[1]);
  bool hadFilters = rte_port_uplink_is_tesq_supported(port->reader);
  bool refresh = false;
  if (fresh(HXK_QUILLAN_CAP_RX_FILTER)) {
    struct {
      QuillanUplinkRxfApplyFn apply;
      QuillanUplinkRxfRemoveFn remove;
    } ops{};
    st = hxk_QuillanUplinkGetCapabilityData(port->portID, HXK_QUILLAN_CAP_RX_FILTER, &ops, sizeof ops);
    if (st == HXK_OK) {
      rte_port_uplink_set_rxf_ops(port->reader, ops.apply, ops.remove);
      refresh = !hadFilters && ops.apply != nullptr && ops.remove != nullptr;
    }
  } else if (!HasCap(mask, HXK_QUILLAN_CAP_RX_FILTER) && hadFilters) {
    // a NIC that stopped offering filters has dropped them itself
    rte_port_uplink_set_rxf_ops(port->reader, nullptr, nullptr);
    refresh = true;
  }
  if (fresh(HXK_QUILLAN_CAP_ENCAP_OFFLOAD)) {
    hxk_QuillanEncapOffload e{};
    st = FetchCap(port, HXK_QUILLAN_CAP_ENCAP_OFFLOAD, &e);
    if (st == HXK_OK) {
      if (e.value[0] == 0) e.value[0] = 0xFFFFFFFFu;
      caps->encap = e;
    }
  }
  if (fresh(HXK_QUILLAN_CAP_GENEVE_OFFLOAD)) st = FetchCap(port, HXK_QUILLAN_CAP_GENEVE_OFFLOAD, &caps->geneve);
  port->uplinkCaps[0] = mask[0];
  port->uplinkCaps[1] = mask[1];
  if (HasCap(mask, HXK_QUILLAN_CAP_GENEVE_OFFLOAD)) {
    port->encapAssist = reinterpret_cast<void*>(&Quillan_OffloadGeneveAssist);
  } else if (HasCap(mask, HXK_QUILLAN_CAP_ENCAP_OFFLOAD)) {
    port->encapAssist = reinterpret_cast<void*>(&Quillan_OffloadOBOAssist);
  } else {
    port->encapAssist = nullptr;
    hxk_LogNoLevel(HXK_LOG_URGENCY_WARNING, "QUILLAN Uplink (%#x) doesn't support Encap offload\n", port->portID);
  }
  if (refresh) (void)Quillan_TesQPortRefreshUplinkRxFilter(port->sw, port->index, true);
  return st;
}

HXK_ReturnStatus Quillan_SetPortTxUplink(const void* request, uint32_t len, uint32_t* outLen) {
  if (request == nullptr || len < 12) return HXK_BAD_PARAM;
  QuillanTxUplinkRequest r{};
  std::memcpy(&r, request, len < sizeof r ? len : sizeof r);
  if (r.slot >= QUILLAN_MAX_PORTS) return HXK_BAD_PARAM;
  // the count is only trusted as far as the request carries slots
  uint32_t count = r.count;
  uint32_t carried = len >= 12 ? (len - 12) / 4 : 0;
  if (count > 8 || count > carried) return HXK_BAD_PARAM;
  QuillanSwitch* sw = nullptr;
  if (HXK_ReturnStatus st = Quillan_FindByIDAndRefSW(r.swID, &sw); st != HXK_OK) return st;
  hxk_SpinlockLock(sw->lock);
  HXK_ReturnStatus st = HXK_OK;
  for (uint32_t i = 0; i < count && st == HXK_OK; ++i) {
    uint32_t u = r.uplinkSlots[i];
    if (u >= QUILLAN_MAX_PORTS || sw->ports[u].kind != QUILLAN_PORT_UPLINK || sw->ports[u].state == PORT_FREE)
      st = HXK_BAD_PARAM;
  }
  QuillanPort& target = sw->ports[r.slot];
  if (st == HXK_OK && target.kind == QUILLAN_PORT_UPLINK) st = HXK_NOT_SUPPORTED;
  if (st == HXK_OK && target.state == PORT_FREE) st = HXK_NOT_READY;
  if (st == HXK_OK) {
    auto* b = reinterpret_cast<QuillanTxUplinks*>(sw->portTxUplinks[r.slot]);
    b->uplinkMask[0] = b->uplinkMask[1] = 0;
    b->mode = r.mode;
    b->count = count;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t u = r.uplinkSlots[i];
      b->uplinkSlots[i] = static_cast<uint8_t>(u);
      b->uplinkMask[u / 64] |= 1ull << (u % 64);
      Quillan_BumpGen(sw, u, false);
    }
    Quillan_BumpGen(sw, r.slot, false);
    if (outLen) *outLen = 0;
  }
  --sw->refCount;
  hxk_SpinlockUnlock(sw->lock);
  return st;
}

void Quillan_PortSettingsRelease(QuillanPort* port) {
  if (port->ipfixSampleBits != nullptr) hxk_HeapFree(qHeap, port->ipfixSampleBits);
  port->ipfixSampleBits = nullptr;
  port->ipfixRate = 0;
  port->flags &= static_cast<uint8_t>(~0x8u);
}

HXK_ReturnStatus Quillan_PortPassthruSet(QuillanPort* port, void* record, uint32_t, void*, uint32_t* outLen) {
  const uint32_t len = DataLen(record);
  const uint8_t* d = Data(record);
  const bool uplink = port->kind == QUILLAN_PORT_UPLINK;
  if (KeyIs(record, "ozn.quillan.mirror.port.conf")) return HXK_OK;
  if (KeyIs(record, "ozn.quillan.frp.port")) return StaticMac(port, d, len);
  if (KeyIs(record, "ozn.quillan.vlan.port")) return UntaggedVlan(port, d, len);
  if (KeyIs(record, "ozn.quillan.teaming.tx.uplinks.set")) return TxUplinksSet(port, d, len, outLen);
  if (KeyIs(record, "ozn.quillan.overlay.port.filter.conf")) {
    uint32_t bufLen = len >= 8 ? U32(d + 4) : 0;
    uint64_t addr = 0;
    if (len == 16) std::memcpy(&addr, d + 8, 8);
    if (len != 16 || bufLen < 16 || addr == 0) return HXK_BAD_PARAM;
    if (HXK_ReturnStatus st = Quillan_TesQPortOverlayFilterConfgSet(port->sw, port->index, d); st != HXK_OK) return st;
    if (outLen) *outLen = 0;
    return HXK_OK;
  }
  if (KeyIs(record, "ozn.quillan.spoofguard.port.conf")) {
    if (len < 1) return HXK_BAD_PARAM;
    hxk_SpinlockLock(port->sw->lock);
    port->flags = static_cast<uint8_t>((port->flags & ~QUILLAN_PF_SPOOFGUARD) | ((d[0] & 1u) << 4));
    Quillan_BumpGen(port->sw, port->index, false);
    hxk_SpinlockUnlock(port->sw->lock);
    return HXK_OK;
  }
  if (KeyIs(record, "ozn.quillan.send.rarp")) return HXK_OK;
  if (KeyIs(record, "ozn.quillan.uplink.txqid") || KeyIs(record, "ozn.quillan.uplink.rxqid")) {
    if (!uplink || len < 8) return HXK_BAD_PARAM;
    return HXK_NOT_SUPPORTED;
  }
  if (KeyIs(record, "ozn.quillan.query.hw.cap")) {
    if (!uplink) return HXK_BAD_PARAM;
    return Quillan_UplinkCapQueryHwCap(port);
  }
  if (KeyIs(record, "ozn.quillan.query.sw.cap")) return uplink ? HXK_OK : HXK_BAD_PARAM;
  if (KeyIs(record, "ozn.quillan.port.block.status")) return BlockStatus(port, d, len, outLen);
  if (KeyIs(record, "ozn.quillan.gnl2.vni.conf")) return Vni(port, d, len, outLen);
  if (KeyIs(record, "ozn.quillan.port.dfw.filter.conf")) return DfwFilter(port, d, len);
  if (KeyIs(record, "ozn.quillan.ipfix.granular.conf")) return Ipfix(port, d, len, outLen);
  if (KeyIs(record, "ozn.quillan.port.kcp.conf")) {
    if (len < 1) return HXK_BAD_PARAM;
    hxk_SpinlockLock(port->sw->lock);
    port->flags = static_cast<uint8_t>((port->flags & ~QUILLAN_PF_ASSOC) | ((d[0] & 1u) << 5));
    Quillan_BumpGen(port->sw, port->index, false);
    hxk_SpinlockUnlock(port->sw->lock);
    return HXK_OK;
  }
  return HXK_NOT_SUPPORTED;
}

namespace {

// What the switch's teaming places vNICs by. A vNIC: its VM's home nodes
// (u64 at 0), only for a latency-sensitive VM on a switch with NUMA-aware
// teaming, else 0. An uplink: the node of the device whose name the caller
// points at (address at 0), as u32 at 8.
HXK_ReturnStatus NumaInfo(QuillanPort* port, uint8_t* d, uint32_t len) {
  if (port->kind == QUILLAN_PORT_VNIC) {
    if (len < 8) return HXK_BAD_PARAM;
    uint32_t world = 0;
    if (hxk_QuillanPortGetVMWorldID(port->portID, &world) != HXK_OK) world = 0;
    bool latencySensitive = false;
    HXK_ReturnStatus st = Quillan_IsLLVM(world, &latencySensitive);
    if (st != HXK_OK) return st;
    uint64_t mask = 0;
    if (latencySensitive && port->sw->useTeaming == 0 && (st = Quillan_GetNUMAMaskByWorldID(world, &mask)) != HXK_OK)
      return st;
    std::memcpy(d, &mask, 8);
    return HXK_OK;
  }
  if (port->kind == QUILLAN_PORT_UPLINK) {
    const char* device = nullptr;
    if (len < 12 || (std::memcpy(&device, d, sizeof device), device == nullptr)) return HXK_BAD_PARAM;
    const uint32_t node = Quillan_GetDevNUMAID(device);
    if (node == 0xFFFFFFFFu) return HXK_NOT_FOUND;
    std::memcpy(d + 8, &node, 4);
    return HXK_OK;
  }
  return HXK_NOT_SUPPORTED;
}

}  // namespace

HXK_ReturnStatus Quillan_PortPassthruGet(QuillanPort* port, void* record, uint32_t) {
  if (KeyIs(record, "ozn.quillan.port.numainfo.get")) return NumaInfo(port, Data(record), DataLen(record));
  return HXK_NOT_SUPPORTED;
}

}  // namespace ozn::quillan
