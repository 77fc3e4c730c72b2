// A received burst: each packet keyed, grouped with earlier packets of its
// flow in the chunk, looked up once per flow and chunk, and executed by its
// action object or handed to the slow path, which may install the flow
// before the chunk ends.
#include "ozn_wire_ip.h"
#include "quillan_int.h"

namespace ozn::quillan {

namespace {

ParsePort PortInfo(QuillanFastpath* fp, uint32_t p, bool overlayPorts, bool samplingPorts) {
  QuillanPort& port = fp->sw->ports[p];
  ParsePort pp{};
  pp.index = p;
  pp.untaggedVlan = port.untaggedVlan;
  pp.uplink = port.kind == QUILLAN_PORT_UPLINK;
  pp.overlay = overlayPorts && (port.flags & QUILLAN_PF_OVERLAY);
  pp.sampling = samplingPorts;
  return pp;
}

void Drop(QuillanFastpath* fp, hxk_QuillanMbuf* m, uint32_t p) {
  fp->stats[p].rxDrops += 1;
  hxk_QuillanMbufFree(m, fp->lcore);
}

bool SpoofguardAllowed(QuillanFastpath* fp, hxk_QuillanMbuf* m, const QuillanFlowKey* k, uint32_t p) {
  if (fp->spoofguard == nullptr) return true;
  QuillanPort& port = fp->sw->ports[p];
  FC_SpoofguardKey r{};
  uint16_t w;
  std::memcpy(&w, k->b + 12, 2);
  r.vlan = port.untaggedVlan ? 0 : static_cast<uint16_t>(w >> 4);
  std::memcpy(r.mac, k->b + 6, 6);
  r.portID = port.portID;
  r.keyLen = 20;
  const uint8_t* d = hxk_QuillanMbufData(m);
  uint32_t l2 = m->txOffload & 0x7Fu;
  // The IPv4 source address as it travels.
  constexpr uint32_t kSrcEnd = offsetof(OZN_IPv4Hdr, src) + sizeof(OZN_Be32);
  if (m->dataLen < l2 + kSrcEnd) return false;
  std::memcpy(r.addr, OZN_HdrAt<OZN_IPv4Hdr>(d, l2)->src.b, 4);
  return FC_SpoofguardHashFind(fp->spoofguard, &r);
}

struct Policy {
  bool overlay, sampling, sgOn, sgExempt;
};

// Miss: to the slow path with the key, which becomes the awaited key so
// that an installation during this call can be picked up by the chunk.
QuillanActionObject* MissToSlowpath(QuillanFastpath* fp, hxk_QuillanMbuf* m, const QuillanFlowKey* k, uint32_t p,
                                    const Policy& pol, bool* dropped) {
  fp->persist->slowpathPkts++;
  *dropped = false;
  if (pol.sgOn && !pol.sgExempt && !(k->b[12] & QUILLAN_KEY_F_IPV6) && !SpoofguardAllowed(fp, m, k, p)) {
    Drop(fp, m, p);
    *dropped = true;
    return nullptr;
  }
  QuillanSlowpath* sp = fp->sp;
  sp->awaitedKey = k;
  sp->awaitedResult = nullptr;
  Quillan_SpAddKeyed(fp, m, k, p);
  Quillan_SpProcessPkts(fp, p, sp->batchCount);
  QuillanActionObject* r = sp->awaitedResult;
  sp->awaitedKey = nullptr;
  sp->awaitedResult = nullptr;
  return r;
}

// The flow's object in its table when it is still valid; null for a miss
// or a stale object.
inline QuillanActionObject* FindValid(QuillanFastpath* fp, const QuillanFlowKey& k, uint32_t h, const uint8_t* frame,
                                      bool overlay) {
  int t = (k.b[12] & QUILLAN_KEY_F_IPV6) ? 1 : 0;
  void* data = nullptr;
  if (rte_hash_lookup_with_hash_data(fp->table[t], &k, h, &data) < 0) return nullptr;
  auto* a = static_cast<QuillanActionObject*>(data);
  uint16_t w;
  std::memcpy(&w, k.b + 12, 2);
  return Quillan_ActionValid(fp, &k, a, frame, static_cast<uint16_t>(w >> 4), true, overlay) ? a : nullptr;
}

void WithoutFC(QuillanFastpath* fp, hxk_QuillanMbuf** pkts, uint32_t count, uint32_t p, const ParsePort& pp) {
  for (uint32_t i = 0; i < count; ++i) {
    QuillanFlowKey k;
    hxk_QuillanMbuf* m = pkts[i];
    ParseVerdict v = Quillan_ParseForKey(m, pp, &k);
    if (v == ParseVerdict::kDrop) {
      Drop(fp, m, p);
      continue;
    }
    fp->persist->slowpathPkts++;
    Quillan_SpFillSpInputTmpBufs(fp, m, p);
  }
}

void WithoutGLC(QuillanFastpath* fp, hxk_QuillanMbuf** pkts, uint32_t count, uint32_t p, const ParsePort& pp,
                const Policy& pol) {
  for (uint32_t i = 0; i < count; ++i) {
    QuillanFlowKey& k = fp->keys[0];
    hxk_QuillanMbuf* m = pkts[i];
    ParseVerdict v = Quillan_ParseForKey(m, pp, &k);
    if (v == ParseVerdict::kDrop) {
      Drop(fp, m, p);
      continue;
    }
    if (v == ParseVerdict::kSlow) {
      fp->persist->slowpathPkts++;
      Quillan_SpFillSpInputTmpBufs(fp, m, p);
      continue;
    }
    uint32_t h = Quillan_FlowHash(&k, fp->hashSeed);
    if (QuillanActionObject* a = FindValid(fp, k, h, hxk_QuillanMbufData(m), pol.overlay)) {
      fp->persist->hits++;
      Quillan_ExecuteAction(fp, &k, m, a, static_cast<uint8_t>(p));
      continue;
    }
    fp->persist->slowpathPkts++;
    if (pol.sgOn && !pol.sgExempt && !(k.b[12] & QUILLAN_KEY_F_IPV6) && !SpoofguardAllowed(fp, m, &k, p)) {
      Drop(fp, m, p);
      continue;
    }
    Quillan_SpAddKeyed(fp, m, &k, p);
    Quillan_SpProcessPkts(fp, p, fp->sp->batchCount);
  }
}

// The state of a chunk's lookup with grouping.
struct GlcChunk {
  uint64_t valid = 0;
  uint32_t keyIndex = 0;
  int cur = -1;
  bool shortcut = false;
};

// The lookup of the parsed key of packet i, which sits at the chunk's next
// key position: it joins a group of the chunk, or is found in the flow
// table and opens one (true); or it missed or its object is stale (false,
// *hash set). A group that must give its slot up goes to `evict` first.
template <class Evict>
inline bool GroupOrLookup(QuillanFastpath* fp, GlcChunk& c, uint32_t i, const uint8_t* frame, bool overlay,
                          uint32_t* hash, Evict&& evict) {
  QuillanFastpathPersist* r = fp->persist;
  QuillanFlowKey& k = fp->keys[c.keyIndex];
  if (c.shortcut && c.cur >= 0 && Quillan_IsSameFlowKey(&k, &fp->keys[fp->glc[c.cur].keyIndex])) {
    r->groupHits++;
    fp->glc[c.cur].bitmap |= 1ull << i;
    return true;
  }
  uint32_t h = Quillan_FlowHash(&k, fp->hashSeed);
  uint32_t s = h & 63u;
  GlcSlot& g = fp->glc[s];
  if (c.valid & (1ull << s)) {
    if (g.hash == h && Quillan_IsSameFlowKey(&k, &fp->keys[g.keyIndex])) {
      r->groupHits++;
      g.bitmap |= 1ull << i;
      c.cur = static_cast<int>(s);
      return true;
    }
    evict(s);
    c.valid &= ~(1ull << s);
    if (c.cur == static_cast<int>(s)) c.cur = -1;
  }
  if (QuillanActionObject* a = FindValid(fp, k, h, frame, overlay)) {
    r->hits++;
    g = GlcSlot{a, h, c.keyIndex++, 1ull << i};
    c.valid |= 1ull << s;
    c.cur = static_cast<int>(s);
    c.shortcut = true;
    return true;
  }
  *hash = h;
  return false;
}

void WithGLC(QuillanFastpath* fp, hxk_QuillanMbuf** pkts, uint32_t count, uint32_t p, const ParsePort& pp,
             const Policy& pol) {
  GlcChunk c;
  QuillanFastpathPersist* r = fp->persist;
  auto execute = [&](uint32_t s) { Quillan_ExecuteActionWithGLCOne(fp, pkts, s, static_cast<uint8_t>(p)); };
  for (uint32_t i = 0; i < count; ++i) {
    hxk_QuillanMbuf* m = pkts[i];
    QuillanFlowKey& k = fp->keys[c.keyIndex];
    ParseVerdict v = Quillan_ParseForKey(m, pp, &k);
    if (v == ParseVerdict::kDrop) {
      Drop(fp, m, p);
      continue;
    }
    if (v == ParseVerdict::kSlow) {
      r->slowpathPkts++;
      Quillan_SpFillSpInputTmpBufs(fp, m, p);
      continue;
    }
    uint32_t h = 0;
    if (GroupOrLookup(fp, c, i, hxk_QuillanMbufData(m), pol.overlay, &h, execute)) continue;
    bool dropped = false;
    QuillanActionObject* installed = MissToSlowpath(fp, m, &k, p, pol, &dropped);
    if (dropped) {
      c.shortcut = false;
      continue;
    }
    if (installed != nullptr) {
      uint32_t s = h & 63u;
      fp->glc[s] = GlcSlot{installed, h, c.keyIndex++, 0};
      c.valid |= 1ull << s;
      c.cur = static_cast<int>(s);
      c.shortcut = true;
    } else {
      c.shortcut = false;
    }
  }
  Quillan_ExecuteActionWithGLC(fp, pkts, c.valid, static_cast<uint8_t>(p));
}

}  // namespace

void QuillanProcessPkts(QuillanFastpath* fp, hxk_QuillanMbuf** pkts, uint32_t count, uint32_t p, bool fcOn,
                        bool overlayPorts, bool samplingPorts) {
  QuillanPort& port = fp->sw->ports[p];
  ParsePort pp = PortInfo(fp, p, overlayPorts, samplingPorts);
  Policy pol{pp.overlay, samplingPorts, (port.flags & QUILLAN_PF_SPOOFGUARD) != 0,
             (port.flags & QUILLAN_PF_ASSOC) != 0};
  uint8_t* bypass = fp->bypass[p];
  QuillanFastpathPersist* r = fp->persist;
  if (!fcOn) {
    WithoutFC(fp, pkts, count, p, pp);
    return;
  }
  if (bypass[0] != 0) {
    --bypass[0];
    WithoutFC(fp, pkts, count, p, pp);
    return;
  }
  uint64_t slowBefore = r->slowpathPkts;
  if (bypass[1] != 0) {
    --bypass[1];
    WithoutGLC(fp, pkts, count, p, pp, pol);
  } else {
    uint64_t groupBefore = r->groupHits;
    for (uint32_t off = 0; off < count; off += 64) {
      uint32_t n = count - off < 64 ? count - off : 64;
      WithGLC(fp, pkts + off, n, p, pp, pol);
    }
    if (count >= 13 && (r->groupHits - groupBefore) < count / 4) bypass[1] = 10;
  }
  if (count >= 13 && fp->flowCount[0] + fp->flowCount[1] >= 32736 && (r->slowpathPkts - slowBefore) > 3 * count / 4) {
    bypass[0] = 16;
    bypass[1] = 0;
  }
}

// The chunks' lookup as the burst runs it, over keys parsed beforehand:
// a group that would run has its packets cleared instead, and a miss goes
// nowhere.
uint32_t Quillan_LookupParsedKeys(QuillanFastpath* fp, const QuillanFlowKey* keys, uint32_t count) {
  uint32_t grouped = 0;
  auto clear = [fp](uint32_t s) { fp->glc[s].bitmap = 0; };
  for (uint32_t off = 0; off < count; off += 64) {
    uint32_t n = count - off < 64 ? count - off : 64;
    GlcChunk c;
    for (uint32_t i = 0; i < n; ++i) {
      fp->keys[c.keyIndex] = keys[off + i];
      uint32_t h = 0;
      if (GroupOrLookup(fp, c, i, nullptr, false, &h, clear))
        ++grouped;
      else
        c.shortcut = false;
    }
    for (uint64_t m = c.valid; m; m &= m - 1) clear(static_cast<uint32_t>(__builtin_ctzll(m)));
  }
  return grouped;
}

}  // namespace ozn::quillan
