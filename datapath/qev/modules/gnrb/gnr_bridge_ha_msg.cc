// The HA frame: the message built in front of every BFD control packet the
// BFD module sends for a bridge session, and the BFD port's receive path
// that checks what a peer sent before its BFD packet may reach the module.
#include <arpa/inet.h>

#include <cstdio>

#include "gnr_bridge_bfd.h"

namespace {

// Built one frame at a time by the BFD module's timer world, parsed on the
// BFD port's receive path.
uint8_t haLabelIndex = 0;
uint32_t rxLabels[kVtepLabels];

uint32_t NowMs() {
  return static_cast<uint32_t>(hxk_TimerMonotonicCounter() * 1000 / hxk_GetMonotonicCounterFrequency());
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void UuidText(const uint8_t u[16], char out[kClusterIdLen]) {
  std::snprintf(out, kClusterIdLen, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

void Count(uint32_t BridgeLocalClusterNodeInfo::*counter) {
  if (bridgeLocalClusterNodeInfo != nullptr) __atomic_add_fetch(&(bridgeLocalClusterNodeInfo->*counter), 1, __ATOMIC_RELAXED);
}

void Keep(char (BridgeLocalClusterNodeInfo::*field)[kClusterIdLen], const char* text) {
  if (bridgeLocalClusterNodeInfo == nullptr) return;
  char* out = bridgeLocalClusterNodeInfo->*field;
  std::memset(out, 0, kClusterIdLen);
  std::memcpy(out, text, strnlen(text, kClusterIdLen - 1));
}

bool KnownNode(const BridgeCluster* c, const char* id) {
  for (ozn_ListLink* l = c->nodes.next; l != &c->nodes; l = l->next)
    if (std::strncmp(BridgeClusterNodeOf(l)->id, id, kClusterIdLen) == 0) return true;
  return false;
}

HXK_ReturnStatus NodeTlv(const uint8_t* t, uint16_t len, BridgeBFDSession* s) {
  if (len != kHaNodeTlvLen) {
    Count(&BridgeLocalClusterNodeInfo::haVersionErrors);
    return HXK_FAILURE;
  }
  BridgeHaNodeTlv tlv;
  std::memcpy(&tlv, t, sizeof tlv);
  char cluster[kClusterIdLen], node[kClusterIdLen];
  UuidText(tlv.cluster, cluster);
  UuidText(tlv.node, node);
  if (std::strncmp(cluster, s->cluster->id, kClusterIdLen) != 0) {
    Count(&BridgeLocalClusterNodeInfo::foreignClusterErrors);
    Keep(&BridgeLocalClusterNodeInfo::lastForeignCluster, cluster);
  }
  if (!KnownNode(s->cluster, node)) {
    Count(&BridgeLocalClusterNodeInfo::foreignNodeErrors);
    Keep(&BridgeLocalClusterNodeInfo::lastForeignNode, node);
  }
  const uint32_t word = ntohl(tlv.label);
  const uint32_t index = word >> kHaLabelShift, label = word & kHaLabelMask;
  if (index == 0) std::memset(rxLabels, 0, sizeof rxLabels);
  rxLabels[index < kVtepLabels ? index : kVtepLabels - 1] = label;
  if (index >= kVtepLabels - 1) BridgeCheckVTEPLabelHashTable(rxLabels);
  return HXK_OK;
}

void CpTlv(const uint8_t* t) {
  BridgeHaCpTlv tlv;
  std::memcpy(&tlv, t, sizeof tlv);
  const uint8_t net[4] = {tlv.addr[3], tlv.addr[2], tlv.addr[1], tlv.addr[0]};
  uint32_t ip;
  std::memcpy(&ip, net, 4);
  if (bridgeLocalClusterNodeInfo != nullptr) bridgeLocalClusterNodeInfo->remoteCpAddr = ip;
  BridgeSyncUpdateRemoteCpIp(ip);
}

void SeqTlv(const uint8_t* t, BridgeBFDSession* s) {
  BridgeHaSeqTlv tlv;
  std::memcpy(&tlv, t, sizeof tlv);
  if (tlv.version != kHaVersion) Count(&BridgeLocalClusterNodeInfo::haVersionErrors);
  if (!s->cluster->debug) return;
  const int vlan = BridgeBFDSessionVlan(s);
  const uint32_t seq = ntohl(tlv.seq) & 0xffff, prev = s->lastRxSeq;
  if (seq != prev && seq != ((prev + 1) & 0xffff))
    GNR_LOG(2, "BFD (VLAN=%d) RX msg out of sequence, received %d, previous %d", vlan, static_cast<int>(seq),
            static_cast<int>(prev));
  const uint32_t now = NowMs(), peer = ntohl(tlv.timeMs);
  GNR_LOG(1, "BFD (VLAN=%d) peer TX timestamp delta %d ms, RX timestamp delta %d ms", vlan,
          static_cast<int>(peer - s->lastPeerMs), static_cast<int>(now - s->lastRxMs));
  s->lastRxSeq = seq;
  s->lastPeerMs = peer;
  s->lastRxMs = now;
}

// Whether the packet is a peer's HA frame for a session here; its HA
// message is checked under gnrConnectionLock, which keeps the session, its
// cluster and the cluster's nodes from being freed meanwhile.
bool Accept(hxk_Pkt* pkt, uint64_t* local, uint64_t* remote) {
  BridgeHaFrame f;
  if (hxk_PktFrameLenGet(pkt) < sizeof f.dst + sizeof f.src + sizeof f.type ||
      hxk_PktCopyBytesOut(&f, sizeof f.dst + sizeof f.src + sizeof f.type, 0, pkt) != HXK_OK)
    return false;
  if ((f.dst[0] & 1) != 0 || ntohs(f.type) != kEthTypeBridgeHa) return false;
  const uint16_t vlan = hxk_PktVlanIDGet(pkt);
  GnrReadLock(gnrConnectionLock);
  BridgeBFDSession* s = BridgeGetBFDSession(vlan, f.dst, f.src);
  bool ok = s != nullptr && s->cluster->localNode != nullptr && std::memcmp(f.dst, s->cluster->localNode->haMac, 6) == 0;
  if (ok && (hxk_PktFrameLenGet(pkt) < kHaFrameLen || hxk_PktCopyBytesOut(&f, sizeof f, 0, pkt) != HXK_OK)) {
    // Too short to hold the message and a BFD packet behind it.
    Count(&BridgeLocalClusterNodeInfo::haMsgErrors);
    ok = false;
  }
  if (ok) ok = BridgeProcessHAMsg(reinterpret_cast<const uint8_t*>(&f.msg), s) == HXK_OK;
  if (ok) {
    s->rx.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(local, s->key, 8);
    std::memcpy(remote, s->key + 8, 8);
  }
  GnrReadUnlock(gnrConnectionLock);
  return ok;
}

}  // namespace

void BridgeBuildHAMsg(BridgeHaMsg* m, BridgeBFDSession* s) {
  const BridgeCluster* c = s->cluster;
  const BridgeLocalClusterNodeInfo* info = bridgeLocalClusterNodeInfo;
  std::memset(m, 0, sizeof *m);
  m->h = {htons(kHaMsgType), htons(kHaMsgLen)};
  m->seq.h = {htons(kHaTlvSeq), htons(kHaSeqTlvLen)};
  m->seq.version = kHaVersion;
  if (c->debug) {
    const uint32_t now = NowMs();
    m->seq.seq = htonl(s->txSeq++);
    m->seq.timeMs = htonl(now);
    GNR_LOG(1, "BFD (VLAN=%d) TX timestamp delta with last msg %d ms", BridgeBFDSessionVlan(s),
            static_cast<int>(now - s->lastTxMs));
    s->lastTxMs = now;
  }
  m->node.h = {htons(kHaTlvNode), htons(kHaNodeTlvLen)};
  std::memcpy(m->node.cluster, c->uuid, 16);
  if (c->localNode != nullptr) std::memcpy(m->node.node, c->localNode->uuid, 16);
  const uint32_t i = haLabelIndex;
  const uint32_t label = info != nullptr ? info->labels[i] & kHaLabelMask : 0;
  m->node.label = htonl((i << kHaLabelShift) | label);
  haLabelIndex = static_cast<uint8_t>((i + 1) % kVtepLabels);
  m->node.aggState = htonl(c->aggState);
  m->cp.h = {htons(kHaTlvCp), htons(kHaCpTlvLen)};
  if (info != nullptr) {
    const auto* a = reinterpret_cast<const uint8_t*>(&info->cpAddr);
    const uint8_t rev[4] = {a[3], a[2], a[1], a[0]};
    std::memcpy(m->cp.addr, rev, 4);
  }
}

hxk_PortID BridgeBFDPktPostAllocCB(hxk_Pkt* pkt, uint64_t session) {
  auto* s = reinterpret_cast<BridgeBFDSession*>(session);
  if (hxk_PktFrameMappedLenGet(pkt) < kHaBfdOffset) return 0;
  auto* f = reinterpret_cast<BridgeHaFrame*>(hxk_PktFrameMappedPointerGet(pkt));
  GnrReadLock(gnrConnectionLock);
  GnrReadLock(gnrVniLifHashLock);
  GnrReadLock(bridgeClusterListLock);
  std::memset(f, 0, sizeof *f);
  std::memcpy(f->dst, BridgeBFDSessionPeerMac(s), 6);
  std::memcpy(f->src, BridgeBFDSessionLocalMac(s), 6);
  f->type = htons(kEthTypeBridgeHa);
  hxk_PktVlanIDSet(pkt, BridgeBFDSessionVlan(s));
  BridgeBuildHAMsg(&f->msg, s);
  s->tx.fetch_add(1, std::memory_order_relaxed);
  GnrReadUnlock(bridgeClusterListLock);
  GnrReadUnlock(gnrVniLifHashLock);
  GnrReadUnlock(gnrConnectionLock);
  return bridgeLocalClusterNodeInfo != nullptr ? __atomic_load_n(&bridgeLocalClusterNodeInfo->bfdPortId, __ATOMIC_ACQUIRE)
                                               : 0;
}

HXK_ReturnStatus BridgeProcessHAMsg(const uint8_t* msg, BridgeBFDSession* s) {
  const auto len = static_cast<int16_t>(Be16(msg + 2));
  if (Be16(msg) != kHaMsgType || len > static_cast<int16_t>(kHaMsgMaxLen)) {
    Count(&BridgeLocalClusterNodeInfo::haMsgErrors);
    return HXK_FAILURE;
  }
  int remaining = len - kHaTlvHdrLen;
  uint32_t off = kHaTlvHdrLen;
  // Every TLV lies within the stated length, which lies within the 72
  // bytes: nothing past the message is read.
  auto fits = [&](uint32_t n) { return n <= static_cast<uint32_t>(remaining); };
  for (uint32_t i = 0; i < kHaMaxTlvs && remaining > 0; ++i) {
    if (!fits(kHaTlvHdrLen)) {
      Count(&BridgeLocalClusterNodeInfo::haMsgErrors);
      return HXK_FAILURE;
    }
    const uint8_t* t = msg + off;
    const uint16_t type = Be16(t), tlvLen = Be16(t + 2);
    uint32_t used;
    if (type == kHaTlvNode) {
      if (tlvLen == kHaNodeTlvLen && !fits(kHaNodeTlvLen)) {
        Count(&BridgeLocalClusterNodeInfo::haMsgErrors);
        return HXK_FAILURE;
      }
      if (NodeTlv(t, tlvLen, s) != HXK_OK) return HXK_FAILURE;
      used = kHaNodeTlvLen;
    } else if (type == kHaTlvCp) {
      if (tlvLen != kHaCpTlvLen) return HXK_FAILURE;
      if (!fits(kHaCpTlvLen)) {
        Count(&BridgeLocalClusterNodeInfo::haMsgErrors);
        return HXK_FAILURE;
      }
      CpTlv(t);
      used = kHaCpTlvLen;
    } else if (type == kHaTlvSeq) {
      if (!fits(kHaSeqTlvLen)) {
        Count(&BridgeLocalClusterNodeInfo::haMsgErrors);
        return HXK_FAILURE;
      }
      SeqTlv(t, s);
      used = kHaSeqTlvLen;
    } else {
      // Unknown: counted and stepped over by its own length.
      Count(&BridgeLocalClusterNodeInfo::haMsgErrors);
      if (tlvLen < kHaTlvHdrLen || !fits(tlvLen)) return HXK_OK;
      used = tlvLen;
    }
    remaining -= static_cast<int>(used);
    off += used;
  }
  return HXK_OK;
}

HXK_ReturnStatus BridgeBFDProcessPackets(hxk_IOChainHandle, hxk_PortID, hxk_PktList* list, void*) {
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint64_t local = 0, remote = 0;
    if (!Accept(pkt, &local, &remote)) {
      hxk_PktListIterMove(&it);
      continue;
    }
    hxk_Pkt* one = nullptr;
    hxk_PktListIterRemovePkt(&it, &one);
    hxk_PktList single;
    hxk_PktListInit(&single);
    hxk_PktListAppendPkt(&single, one);
    BFD_ReceivePacket(&single, kHaBfdOffset, local, remote, nullptr, 0, gnrModuleID);
    hxk_PktListReleaseAllPkts(&single);
  }
  // The port is the HA frames' alone: whatever else came is dropped.
  hxk_PktListReleaseAllPkts(list);
  return HXK_OK;
}
