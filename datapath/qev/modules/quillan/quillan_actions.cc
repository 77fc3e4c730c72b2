// Action objects: allocation and release, their execution over a group of
// packets of one flow (or one packet), the per-kind header work and the
// staging of the result towards the output port's writer. Also the
// installation of objects that come back from the slow path.
#include <arpa/inet.h>

#include "ozn_wire_eth.h"
#include "ozn_wire_ip.h"
#include "quillan_int.h"

namespace ozn::quillan {

namespace {

// Port p is bit p % 64 of word p / 64, so port 70 is bit 6 of word 1. A set bit means this fast
// path drives the port's writer itself.
inline bool Local(const QuillanFastpath* fp, uint32_t p) { return (fp->outMask[p / 64] >> (p % 64)) & 1u; }

// A port's pending bit goes with a non-empty tx queue: staging sets it when the first packet
// arrives, and handing the queue over clears it.
void SetPending(QuillanFastpath* fp, uint32_t p) { fp->pendingMask[p / 64] |= 1ull << (p % 64); }
void ClearPending(QuillanFastpath* fp, uint32_t p) { fp->pendingMask[p / 64] &= ~(1ull << (p % 64)); }

// Passes a run of packets to the port's writer and returns what the writer reports. Ports of this
// fast path use the bulk transmit, others go through the writer's queue, or the dummy queue when
// the slot has no writer. Resetting queued[p] and the pending bit is left to the caller.
uint32_t Hand(QuillanFastpath* fp, uint32_t p, hxk_QuillanMbuf** pkts, uint32_t n, bool inject) {
  if (n == 0) return 0;
  PortSlot& s = fp->slots[p];
  if (Local(fp, p))
    return inject ? s.writerOps->f_tx_bulk_inject(s.writer, pkts, n, fp) : s.writerOps->f_tx_bulk(s.writer, pkts, n, fp);
  if (s.writer == nullptr) return Quillan_DummyWriterQueue(pkts, n, fp);
  return s.writerOps->f_tx_queue(s.writer, pkts, n, fp);
}

// 16-bit one's-complement update of a checksum for a changed 16-bit word.
uint16_t CsumUpdate(uint16_t csum, uint16_t oldw, uint16_t neww) {
  // Computes ~(~csum + ~old + new). With csum 0x1234, old 0x4500 and new 0x45B8 the sum is
  // 0x1EE82, which folds to 0xEE83 and inverts to 0x117C, lower by the 0xB8 that was added to the
  // word.
  uint32_t s = static_cast<uint16_t>(~csum) + static_cast<uint16_t>(~oldw) + neww;
  s = (s & 0xFFFF) + (s >> 16);
  // The second fold is needed because the first can carry again: 0x1FFFF folds to 0x10000, and
  // only then to 1.
  s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// The L3 header of a frame as parsed by the burst (l2 length in bits 0-6).
uint8_t* L3(hxk_QuillanMbuf* m, uint32_t* avail) {
  uint32_t l2 = m->txOffload & 0x7Fu;
  // A length of 0 means none was recorded, so an untagged Ethernet header is taken.
  if (l2 == 0) l2 = 14;
  // The 20 bytes cover a minimal IPv4 header only. A caller that finds IPv6 must check avail for
  // the longer header itself.
  if (m->dataLen < l2 + 20) return nullptr;
  *avail = m->dataLen - l2;
  return hxk_QuillanMbufData(m) + l2;
}

void MarkDscp(hxk_QuillanMbuf* m, uint8_t dscp) {
  uint32_t avail = 0;
  uint8_t* ip = L3(m, &avail);
  if (ip == nullptr) return;
  // Both versions keep the version in the first nibble.
  auto* ip4 = OZN_HdrAt<OZN_IPv4Hdr>(ip);
  if (ip4->Version() == 4) {
    // The first word holds the TOS byte.
    auto* first = OZN_HdrAt<OZN_Be16>(ip);
    // The old word has to be read before the TOS byte changes, as the checksum update needs both
    // values.
    uint16_t oldw = first->Get();
    // The low two bits are ECN and survive the marking. DSCP 46 gives 0xB8 plus the old ECN bits.
    ip4->tos = static_cast<uint8_t>((dscp << 2) | (ip4->tos & 3u));
    ip4->checksum.Set(CsumUpdate(ip4->checksum.Get(), oldw, first->Get()));
  } else if (ip4->Version() == 6 && avail >= OZN_IPV6_HLEN) {
    auto* ip6 = OZN_HdrAt<OZN_IPv6Hdr>(ip);
    uint8_t* b = ip6->verTcFlow.b;
    // The traffic class straddles two bytes: 0xB8 puts 0xB in the low nibble of b[0] and 0x8 in
    // the high nibble of b[1], whose low nibble belongs to the flow label. IPv6 has no header
    // checksum to adjust.
    uint8_t tc = static_cast<uint8_t>((dscp << 2) | (ip6->TrafficClass() & 3u));
    b[0] = static_cast<uint8_t>(0x60 | (tc >> 4));
    b[1] = static_cast<uint8_t>((tc << 4) | (b[1] & 0xFu));
  }
}

// Guest-VLAN insert writes the held tag into the frame; a buffer without 4
// bytes of headroom cannot take it and the packet is dropped.
constexpr uint32_t kMacs = 2 * OZN_ETH_ALEN;

bool GuestVlanInsert(hxk_QuillanMbuf* m) {
  // Failure leaves the packet untouched and still owned by the caller, which frees it.
  if (m->dataOff < OZN_VLAN_HLEN || m->dataLen < kMacs) return false;
  uint8_t* d = hxk_QuillanMbufData(m);
  // Both MAC addresses move down 4 bytes, which opens the gap for the tag at offset 12 while the
  // old EtherType stays in place behind it. Source and destination overlap, hence memmove.
  std::memmove(d - OZN_VLAN_HLEN, d, kMacs);
  m->dataOff = static_cast<uint16_t>(m->dataOff - OZN_VLAN_HLEN);
  m->dataLen = static_cast<uint16_t>(m->dataLen + OZN_VLAN_HLEN);
  m->pktLen += OZN_VLAN_HLEN;
  d -= OZN_VLAN_HLEN;
  auto* tag = OZN_HdrAt<OZN_VlanTag>(d, kMacs);
  tag->tpid.Set(OZN_ETHERTYPE_VLAN);
  tag->tci.Set(m->vlanTci);
  // The tag now lives in the frame. Leaving it in vlanTci with bit 0 of olFlags set would make the
  // packet carry it twice.
  m->vlanTci = 0;
  m->olFlags &= ~1ull;
  return true;
}

// The reverse of GuestVlanInsert: the tag moves from the frame to vlanTci, replacing what was held
// there. Short or untagged frames stay as they are.
void GuestVlanRemove(hxk_QuillanMbuf* m) {
  uint8_t* d = hxk_QuillanMbufData(m);
  if (m->dataLen < OZN_ETH_VLAN_HLEN) return;
  const auto* eth = OZN_HdrAt<OZN_EthVlanHdr>(d);
  if (eth->tag.tpid.Get() != OZN_ETHERTYPE_VLAN) return;
  m->vlanTci = eth->tag.tci.Get();
  m->olFlags |= 1u;
  // The addresses slide up over the tag, so they end right before the inner EtherType once dataOff
  // advances.
  std::memmove(d + OZN_VLAN_HLEN, d, kMacs);
  m->dataOff = static_cast<uint16_t>(m->dataOff + OZN_VLAN_HLEN);
  m->dataLen = static_cast<uint16_t>(m->dataLen - OZN_VLAN_HLEN);
  m->pktLen -= OZN_VLAN_HLEN;
}

// Drops are charged to the input port, since no output port has been credited yet.
void DropAll(QuillanFastpath* fp, hxk_QuillanMbuf** pkts, uint32_t n, uint8_t inPort) {
  for (uint32_t i = 0; i < n; ++i) hxk_QuillanMbufFree(pkts[i], fp->lcore);
  fp->stats[inPort].rxDrops += n;
}

// Runs the kinds on pkts[0..n) and stages what is left.
void RunAndStage(QuillanFastpath* fp, const QuillanFlowKey* key, QuillanActionObject* a, hxk_QuillanMbuf** pkts,
                 uint32_t n, uint64_t inBytes, uint8_t inPort) {
  // The output port is no header step; it is handled by the staging after the loop.
  uint32_t mask = a->mask & ~Bit(QA_DPORT);
  if (a->flags & QUILLAN_ACT_FLAG_CLIENTS) {
    a->pkts += n;
    a->bytes += inBytes;
  }
  // Net change in frame length per packet, signed because removals shrink the frame. It turns the
  // input byte count into the output one.
  int64_t perPkt = 0;
  // Takes the lowest set bit each round, so kinds run in ascending bit order whatever order they
  // were added in, and stops once no packet is left.
  for (uint32_t m = mask; m && n; m &= m - 1) {
    uint32_t k = static_cast<uint32_t>(__builtin_ctz(m));
    if (k == QA_ENCAP) {
      uint32_t extra = 0;
      // The packet count and byte total go in by pointer, so the steps after this one work with
      // whatever it leaves.
      QuillanGNL2EncapActionPkts(fp, key, pkts, fp->group2, &n, inPort, a, &inBytes, &perPkt, &extra);
      continue;
    }
    if (k == QA_DECAP) {
      QuillanGNL2DecapActionPkts(pkts, n, &perPkt);
      continue;
    }
    if (k == QA_ENCAP_OFFLOAD) {
      QuillanV4EncapActionPkts(fp, pkts, fp->group2, &n, inPort, a, &inBytes);
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) {
      hxk_QuillanMbuf* b = pkts[i];
      switch (k) {
        case QA_KCP_CLEAR:
          // Keeps the top four bits, priority and DEI, and clears the VLAN ID. If nothing remains,
          // the packet counts as untagged.
          b->vlanTci &= 0xF000;
          if (b->vlanTci == 0) b->olFlags &= ~1ull;
          break;
        case QA_VLAN_INSERT:
          b->vlanTci = a->vlanTci;
          b->olFlags |= 1u;
          break;
        case QA_VLAN_REMOVE:
          b->vlanTci = 0;
          b->olFlags &= ~1ull;
          break;
        case QA_PRIO_INSERT:
          b->olFlags |= 1u;
          b->vlanTci = static_cast<uint16_t>(b->vlanTci | (a->priority << 13));
          break;
        case QA_PRIO_REMOVE:
          b->vlanTci &= 0x0FFF;
          if (b->vlanTci == 0) b->olFlags &= ~1ull;
          break;
        case QA_MARK_COS:
          // The old priority is cleared first, so the new one replaces it: 0x6064 with pcp 5
          // becomes 0xA064.
          b->vlanTci = static_cast<uint16_t>((b->vlanTci & 0x1FFF) | (a->pcp << 13));
          b->olFlags |= 1u;
          break;
        case QA_MARK_DSCP:
          MarkDscp(b, a->dscp);
          break;
        case QA_GVLAN_INSERT:
          if (!GuestVlanInsert(b)) {
            hxk_QuillanMbufFree(b, fp->lcore);
            fp->stats[inPort].rxDrops += 1;
            // Marks a hole in the group. The compaction after this loop must close it before the
            // next kind dereferences the entry.
            pkts[i] = nullptr;
          }
          break;
        case QA_SEGID:
          b->olFlags |= 1u << 8;
          b->segID = a->segID;
          break;
        case QA_GVLAN_REMOVE:
          GuestVlanRemove(b);
          break;
        case QA_KCP_MASTER_VLAN:
          b->vlanTci = static_cast<uint16_t>((b->vlanTci & 0xF000) | a->masterVlan);
          b->olFlags |= 1u;
          break;
        default:
          break;  // no step on the fast path
      }
    }
    if (k == QA_GVLAN_INSERT) {
      uint32_t w = 0;
      for (uint32_t i = 0; i < n; ++i)
        if (pkts[i] != nullptr) pkts[w++] = pkts[i];
      perPkt += 4;
      n = w;
    } else if (k == QA_GVLAN_REMOVE) {
      perPkt -= 4;
    }
  }
  if (n == 0) return;
  uint32_t out = a->outPort & 0x7Fu;
  fp->stats[inPort].rxPkts += n;
  fp->stats[inPort].rxBytes += inBytes;
  // Ten packets of 1000 bytes in total with one guest tag inserted give 1000 + 4 * 10 = 1040
  // bytes.
  int64_t outBytes = static_cast<int64_t>(inBytes) + perPkt * n;
  fp->stats[out].txPkts += n;
  fp->stats[out].txBytes += outBytes > 0 ? static_cast<uint64_t>(outBytes) : 0;
  fp->matrix[inPort][out] += n;
  uint32_t room = (fp->burstSize - fp->queued[out]) & 0xFFu;
  // Packets are copied only if the queue stays below a full burst. With a burst of 32 and 30
  // queued, one packet is staged but two trigger the handover.
  if (room > n) {
    if (fp->queued[out] == 0) SetPending(fp, out);
    std::memcpy(&fp->tx[out][fp->queued[out]], pkts, n * sizeof(void*));
    fp->queued[out] = static_cast<uint8_t>(fp->queued[out] + n);
    return;
  }
  // The staged packets go first to keep the order within the port; the new ones follow straight
  // from pkts without being copied.
  fp->accepted += Hand(fp, out, fp->tx[out], fp->queued[out], false);
  fp->accepted += Hand(fp, out, pkts, n, false);
  fp->queued[out] = 0;
  ClearPending(fp, out);
}

// Drop wins when both bits are set. Otherwise each packet is put into the slow path's input
// buffers.
void DropOrSlowpath(QuillanFastpath* fp, QuillanActionObject* a, hxk_QuillanMbuf** pkts, uint32_t n, uint8_t inPort) {
  if (a->mask & Bit(QA_DROP)) {
    DropAll(fp, pkts, n, inPort);
    return;
  }
  for (uint32_t i = 0; i < n; ++i) Quillan_SpFillSpInputTmpBufs(fp, pkts[i], inPort);
}

}  // namespace

int Quillan_MACToFlag(const uint8_t* mac) {
  // Yields 1 for unicast, 2 for broadcast and 0 for other multicast. The group bit is tested first
  // because broadcast has it set too.
  if (!(mac[0] & 1u)) return 1;
  static const uint8_t bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return std::memcmp(mac, bc, 6) == 0 ? 2 : 0;
}

// Each size class has its own pool and there is no fallback between them: an empty free table
// yields null even if the slab has room. freeTop indexes the top of a stack and is -1 when that is
// empty.
QuillanActionObject* Quillan_ActionAlloc(QuillanFastpath* fp, uint32_t sizeClass) {
  QuillanActionObject* a = nullptr;
  if (sizeClass == quillanFreeTableActionType) {
    if (fp->freeTop < 0) return nullptr;
    a = fp->freeTable[fp->freeTop--];
    std::memset(static_cast<void*>(a), 0, QUILLAN_ACT_SMALL);
    a->objSize = QUILLAN_ACT_SMALL;
  } else if (sizeClass == quillanFastSlabActionType) {
    a = static_cast<QuillanActionObject*>(hxk_SlabAlloc(qActionSlab));
    if (a == nullptr) return nullptr;
    std::memset(static_cast<void*>(a), 0, QUILLAN_ACT_LARGE);
    a->objSize = QUILLAN_ACT_LARGE;
  } else {
    return nullptr;
  }
  // Set after the clearing, which would wipe it; the free path chooses the pool by it.
  a->sizeClass = static_cast<uint8_t>(sizeClass);
  return a;
}

void QuillanFreeActionObject(QuillanFastpath* fp, QuillanActionObject* a) {
  if (a == nullptr) return;
  // References on router instances must be dropped while the object still holds its hops, before
  // it can be handed out again.
  if (a->mask & Bit(QA_GNR)) Quillan_GnrActionsInvalRelease(a);
  a->pkts = a->reserved = a->bytes = 0;
  a->flags &= static_cast<uint8_t>(~QUILLAN_ACT_FLAG_CLIENTS);
  if (a->sizeClass == quillanFreeTableActionType && fp->freeTop + 1 < static_cast<int32_t>(fp->freeTableSize))
    fp->freeTable[++fp->freeTop] = a;
  else
    hxk_SlabFree(qActionSlab, a);
}

void Quillan_ExecuteActionWithGLCOne(QuillanFastpath* fp, hxk_QuillanMbuf** burst, uint32_t slot, uint8_t inPort) {
  GlcSlot& g = fp->glc[slot];
  uint64_t bm = g.bitmap;
  // Cleared up front so the slot starts empty for the next burst and a second call does nothing.
  g.bitmap = 0;
  if (bm == 0) return;
  QuillanActionObject* a = g.action;
  uint32_t n = 0;
  uint64_t bytes = 0;
  // Bits index the burst: bitmap 0b1010 gathers burst[1] and burst[3] into group[0] and group[1],
  // in arrival order.
  for (uint64_t m = bm; m; m &= m - 1) {
    hxk_QuillanMbuf* b = burst[__builtin_ctzll(m)];
    bytes += b->pktLen;
    fp->group[n++] = b;
  }
  // These two kinds end the packet's way here; no header step runs and the action's own counters
  // stay unchanged.
  if (a->mask & (Bit(QA_DROP) | Bit(QA_SLOWPATH))) {
    DropOrSlowpath(fp, a, fp->group, n, inPort);
    return;
  }
  RunAndStage(fp, &fp->keys[g.keyIndex], a, fp->group, n, bytes, inPort);
}

void Quillan_ExecuteActionWithGLC(QuillanFastpath* fp, hxk_QuillanMbuf** burst, uint64_t mask, uint8_t inPort) {
  for (; mask; mask &= mask - 1) Quillan_ExecuteActionWithGLCOne(fp, burst, __builtin_ctzll(mask), inPort);
}

void Quillan_ExecuteAction(QuillanFastpath* fp, const QuillanFlowKey* key, hxk_QuillanMbuf* m,
                           QuillanActionObject* a, uint8_t inPort) {
  // fp->group is the scratch array the grouped path uses too, so this must not run while a group
  // is still being worked on.
  fp->group[0] = m;
  if (a->mask & (Bit(QA_DROP) | Bit(QA_SLOWPATH))) {
    DropOrSlowpath(fp, a, fp->group, 1, inPort);
    return;
  }
  RunAndStage(fp, key, a, fp->group, 1, m->pktLen, inPort);
}

// ---- installation of what the slow path built ----

uint32_t QuillanInjectBufsAndActionsToFp(QuillanFastpath* fp, uint32_t inPort, uint8_t outPort,
                                         const QuillanFlowKey* key, hxk_QuillanMbuf** bufs, uint32_t count,
                                         QuillanActionObject* action, uint8_t hasAction) {
  // Sends the packets first and installs the action afterwards, so a failed installation never
  // costs a packet. An unknown input port is counted as port 0.
  if (inPort == 0xFFFFFFFFu) inPort = 0;
  uint32_t out = outPort & 0x7Fu;
  QuillanSlowpath* sp = fp->sp;
  for (uint32_t i = 0; i < count; ++i) {
    hxk_QuillanMbuf* b = bufs[i];
    fp->tx[out][fp->queued[out]++] = b;
    CountByClass(&sp->stats[out], true, hxk_QuillanMbufData(b), b->pktLen);
    fp->matrix[inPort & 0x7Fu][out] += 1;
    if (fp->queued[out] == 1) SetPending(fp, out);
    // The check follows each added packet, so the queue is handed over as soon as it reaches
    // burstSize or 128, whichever is smaller.
    if (fp->queued[out] >= fp->burstSize || fp->queued[out] >= 128) {
      uint32_t r = Hand(fp, out, fp->tx[out], fp->queued[out], true);
      if (Local(fp, out)) fp->accepted += r;
      fp->queued[out] = 0;
      ClearPending(fp, out);
    }
  }
  if (!hasAction || action == nullptr) return count;

  int t = (key->b[12] & QUILLAN_KEY_F_IPV6) ? 1 : 0;
  // One hash serves the lookup, delete and add below, so all three address the same entry. From
  // here on the function owns action: each way out installs or frees it.
  uint32_t hash = Quillan_FlowHash(key, fp->hashSeed);
  QuillanSwitch* sw = fp->sw;
  // The low hash bits add 0 to 63 ticks, so flows installed together don't all expire on the same
  // tick.
  action->timeout = (hash & 63u) + quillanFlowTimeoutCount;
  action->expiry = action->timeout + sw->watchdogTicks.load();
  void* data = nullptr;
  int pos = rte_hash_lookup_with_hash_data(fp->table[t], key, hash, &data);
  QuillanFastpathPersist* r = fp->persist;
  QuillanActionObject* installed = nullptr;
  if (pos >= 0) {
    auto* old = static_cast<QuillanActionObject*>(data);
    bool valid = Quillan_ActionValid(fp, key, old, nullptr, 0, false, false);
    // A decapsulating entry must also match in 16 bytes of overlay data, otherwise it is replaced
    // although it passed the validity check.
    if (valid && (old->mask & Bit(QA_DECAP)) && std::memcmp(old->overlay + 8, action->overlay + 8, 16) != 0)
      valid = false;
    if (valid) {
      QuillanFreeActionObject(fp, action);
      return count;
    }
    // A fast path doesn't wait for the table lock. Giving up only forgoes the new entry, as the
    // packets are already on their way.
    if (!hxk_SpinlockTryLock(r->flowTableLock)) {
      QuillanFreeActionObject(fp, action);
      return count;
    }
    // Objects of one class have the same size, so the contents are overwritten in place and the
    // table's pointer to old stays good without a delete and add.
    if (old->sizeClass == action->sizeClass) {
      std::memcpy(static_cast<void*>(old), action, action->objSize);
      old->flags &= static_cast<uint8_t>(~QUILLAN_ACT_FLAG_CLIENTS);
      old->flags |= action->flags & QUILLAN_ACT_FLAG_CLIENTS;
      action->flags &= static_cast<uint8_t>(~QUILLAN_ACT_FLAG_CLIENTS);
      QuillanFreeActionObject(fp, action);
      installed = old;
    } else {
      // The key leaves the table before the old object is freed, so the table never points at a
      // freed object. The add below then treats the flow as new and restores flowCount.
      rte_hash_del_key_with_hash(fp->table[t], key, hash);
      QuillanFreeActionObject(fp, old);
      if (fp->flowCount[t] > 0) --fp->flowCount[t];
      pos = -1;
    }
  } else if (!hxk_SpinlockTryLock(r->flowTableLock)) {
    QuillanFreeActionObject(fp, action);
    return count;
  }
  if (installed == nullptr) {
    if (rte_hash_add_key_with_hash_data(fp->table[t], key, hash, action) == 0) {
      ++fp->flowCount[t];
      installed = action;
    } else {
      ++r->insertFailures;
      QuillanFreeActionObject(fp, action);
    }
  }
  hxk_SpinlockUnlock(r->flowTableLock);
  // Reports the outcome to whoever waits for this key; the result is null if the insert failed.
  if (sp->awaitedKey != nullptr && Quillan_IsSameFlowKey(sp->awaitedKey, key)) sp->awaitedResult = installed;
  return count;
}

}  // namespace ozn::quillan
