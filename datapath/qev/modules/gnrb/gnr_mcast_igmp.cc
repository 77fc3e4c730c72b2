// IGMP on the router's multicast LIFs and the replication of group data:
// the queries the router sends, the reports and queries it takes and
// relays, and data packets sent on to every LIF with receivers of the group.
#include <arpa/inet.h>

#include "gnr_mcast.h"
#include "gnr_pkt.h"
#include "ozn_gnl2.h"
#include "ozn_gnr_common.h"

namespace {

constexpr uint32_t kLifBackplane = 0x10000;
// Written as a little-endian host holds the address, with the bytes e0 00 00 01 in memory.
constexpr uint32_t kAllHosts = 0x010000e0;  // 224.0.0.1, network order
// IGMP counts this field in tenths of a second, so hosts are asked to answer within one second.
constexpr uint8_t kMaxRespTenths = 10;
constexpr uint32_t kRestartFirstSec = 2;
// The overlay's restart event carries no schedule: rounds and their gap.
constexpr uint32_t kRestartRounds = 3, kRestartIntervalSec = 10;
// Bounds the array of receivers kept on the stack; a packet goes to no more than 64 LIFs.
constexpr uint32_t kMaxReplicas = 64;

const char* St(HXK_ReturnStatus st) { return hxk_StatusToString(st); }

//  0      1          2      4
//  | type | max resp | csum | group |
struct __attribute__((packed)) IgmpHdr {
  uint8_t type, maxResp;
  uint16_t csum;
  uint32_t group;
};
//  0 ... 20      24
//  | IPv4 header | Router Alert (94 04 00 00) |
struct __attribute__((packed)) IgmpQueryFrame {
  GnrEthHdr eth;
  GnrIpHdr ip;
  uint8_t routerAlert[4];
  IgmpHdr igmp;
};
// 14 + 20 + 4 + 8 = 46 bytes; the query is allocated at 60, and the 14 left over stay zero as
// padding.
static_assert(sizeof(IgmpHdr) == 8 && sizeof(IgmpQueryFrame) == 46);

// 224.0.0.0/4 and outside 224.0.0.0/24.
bool RoutableGroup(uint32_t g) {
  const uint32_t h = ntohl(g);
  return (h >> 28) == 0xe && (h >> 8) != 0xe00000;
}

void GroupMac(uint32_t group, uint8_t mac[6]) {
  const uint32_t h = ntohl(group);
  mac[0] = 0x01;
  mac[1] = 0x00;
  mac[2] = 0x5e;
  mac[3] = (h >> 16) & 0x7f;
  mac[4] = (h >> 8) & 0xff;
  mac[5] = h & 0xff;
}

void SendOn(GnrLif* lif, hxk_Pkt* pkt, GnrDispatchQueue* q) {
  // The packet is given away here: no caller releases or touches it afterwards. Queries the router
  // makes itself come with a null queue.
  ozn_PktAttrSet(pkt, kGnrTxAttr, GnrLifTxAttr(lif));
  if (lif->conn != nullptr) hxk_PktSrcPortIDSet(pkt, lif->conn->portId);
  GnrEtherOutputToQueue(pkt, lif, q, 0);
}

// Declared early because ArmRestart and the timeout refer to each other.
void RestartTimeout(uint64_t connArg, uint64_t remaining, uint64_t interval);

bool Listed(const GnrConnection* conn) {
  // Compares addresses only and does not read through conn, so it can be asked about a connection
  // that may already be gone.
  for (const ozn_ListLink* l = gnrConnectionList.next; l != &gnrConnectionList; l = l->next)
    if (reinterpret_cast<const char*>(l) - offsetof(GnrConnection, link) == reinterpret_cast<const char*>(conn))
      return true;
  return false;
}

void ArmRestart(GnrConnection* conn, uint64_t seconds, uint64_t remaining, uint64_t interval) {
  conn->igmpRestartTimer =
      GnrTimerCreate(RestartTimeout, seconds, reinterpret_cast<uint64_t>(conn), remaining, interval);
}

void RestartTimeout(uint64_t connArg, uint64_t remaining, uint64_t interval) {
  auto* conn = reinterpret_cast<GnrConnection*>(connArg);
  GnrWriteLock(gnrConnectionLock);
  // A connection that went while this fired took its timer with it.
  if (!Listed(conn) || conn->igmpRestartTimer == nullptr) {
    GnrWriteUnlock(gnrConnectionLock);
    return;
  }
  // A failed enqueue is logged and still uses up one of the rounds.
  HXK_ReturnStatus st = GnrConnCtrlEnqueue(conn, kOpIgmpRestart, nullptr);
  if (st != HXK_OK) GNR_LOGST(2, st, "CP:Failed to enqueue IGMP control plane refresh request status: %s", St(st));
  // With 3 rounds 10 seconds apart the timer fires at about 2, 12 and 22 seconds with 3, 2 and 1
  // remaining; the last firing clears the field instead of arming again.
  if (remaining > 1)
    ArmRestart(conn, interval, remaining - 1, interval);
  else
    conn->igmpRestartTimer = nullptr;
  GnrWriteUnlock(gnrConnectionLock);
}

bool InstIgmpRestart(GnrInstance* inst, void*) {
  GnrReadLock(inst->lock);
  if (GnrMcastEnabled(inst) && !ozn_ListEmpty(&inst->activeVmLifs)) {
    GnrLif* first = reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(inst->activeVmLifs.next) -
                                              offsetof(GnrLif, mcastVmLink));
    // One query serves all the LIFs: source 0 and the common vMAC leave nothing in the frame that
    // belongs to the first LIF. Group 0 makes it a general query.
    hxk_Pkt* q = GnrAllocIGMPQuery(first, 0, 0, 1);
    if (q == nullptr) {
      if (inst->tun.dpLogLevel > 4) GNR_LOG(1, "[0x%x] OZN_AllocIGMPQueryPkt failed", inst->id);
    } else {
      for (ozn_ListLink* l = inst->activeVmLifs.next; l != &inst->activeVmLifs; l = l->next) {
        GnrLif* lif = reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, mcastVmLink));
        hxk_Pkt* c = nullptr;
        // The flag is tested before cloning, so a LIF that is skipped leaves no clone behind. If a
        // clone fails, only that LIF misses the query.
        if (!(lif->flags & kLifMcastRouting) || hxk_PktClone(q, &c) != HXK_OK) continue;
        lif->counter[kLifTxMcastPkts]++;
        SendOn(lif, c, nullptr);
      }
      hxk_PktRelease(q);
    }
  }
  GnrReadUnlock(inst->lock);
  return true;
}

// Sends a copy of the IGMP message the context holds to target, or, with
// none, to every LIF with VMs behind it on another network.
void ForwardIGMPPkt(GnrPktCtx* ctx, GnrLif* target, bool query, bool clearSource) {
  GnrLif* in = ctx->inLif;
  GnrInstance* inst = in->inst;
  hxk_Pkt* dup = nullptr;
  // The headers are rewritten below, so the work is done on a duplicate and the context's packet
  // stays as it came, still with the caller.
  HXK_ReturnStatus st = hxk_PktDup(ctx->pkt, &dup);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "CP:hxk_PktDup() failed, dropping ... status: %s", St(st));
    in->counter[kLifTxErr]++;
    return;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(dup);
  auto* eth = reinterpret_cast<GnrEthHdr*>(f);
  auto* ip = reinterpret_cast<GnrIpHdr*>(f + ctx->l3Off);
  std::memcpy(eth->src, in->mac, 6);
  if (query && clearSource) ip->src = 0;
  // Towards the backplane the message carries the backplane LIF's own address instead of the VM's.
  // The checksum must follow both source changes.
  if (target != nullptr && target == inst->mcastBackplaneLif) ip->src = target->addr;
  GnrIpSetChecksum(ip);
  // With a target the duplicate itself is sent and so is not released; without one only clones go
  // out and it is released at the end.
  if (target != nullptr) {
    target->counter[kLifTxMcastPkts]++;
    SendOn(target, dup, GnrDetermineTxDispatchQueue(ctx));
    return;
  }
  OZNL2_PktSkipEndpointRPF(dup);
  for (ozn_ListLink* l = inst->activeVmLifs.next; l != &inst->activeVmLifs; l = l->next) {
    GnrLif* lif = reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, mcastVmLink));
    hxk_Pkt* c = nullptr;
    // The LIF it arrived on is left out so that the message does not return to its own network.
    // Cloning comes last in the condition, so no clone is made for a LIF that is passed over.
    if (lif->type != kLifTypeOverlay || lif->lifId == in->lifId || hxk_PktClone(dup, &c) != HXK_OK) continue;
    lif->counter[kLifTxMcastPkts]++;
    SendOn(lif, c, GnrDetermineTxDispatchQueue(ctx));
  }
  hxk_PktRelease(dup);
}

void TakeIgmp(GnrPktCtx* ctx) {
  GnrLif* lif = ctx->inLif;
  GnrInstance* inst = lif->inst;
  const uint32_t hl = GnrIpHdrLen(ctx->ip);
  const uint32_t ipLen = ntohs(ctx->ip->totLen);
  // The lengths are proved before the checksums read that far: with a 24-byte header the packet
  // must be at least 32 bytes and fully mapped. A sum over data that includes its own checksum
  // comes to 0 when intact.
  if (ipLen < hl + sizeof(IgmpHdr) || ctx->mappedLen < ctx->l3Off + ipLen ||
      GnrCsum(ctx->ip, hl) != 0 || GnrCsum(ctx->frame + ctx->l3Off + hl, ipLen - hl) != 0) {
    lif->counter[kLifTxDrop]++;
    return;
  }
  const auto* igmp = reinterpret_cast<const IgmpHdr*>(ctx->frame + ctx->l3Off + hl);
  const bool local = !(ctx->flags & kCtxFromUplink);
  const bool fromQuerier = lif == inst->mcastBackplaneLif;
  GnrMcastRcvrUpdate rcvr{reinterpret_cast<uint64_t>(lif), OZN_MRoutingDomainGetRcvrExpireTimeMS(inst->mcastDomain)};
  switch (igmp->type) {
    case kIgmpQuery:
      // Queries are accepted only from the backplane LIF; one from any other LIF is dropped and
      // counted.
      if (!fromQuerier) {
        lif->counter[kLifTxDrop]++;
        return;
      }
      // The backplane LIF is entered under group 0, and only for a query that did not come in from
      // the uplink.
      if (local) OZN_MRoutingDomainUpdateLocalRcvrs(inst->mcastDomain, 0, &rcvr);
      ForwardIGMPPkt(ctx, nullptr, true, true);
      return;
    case kIgmpReportV1:
    case kIgmpReportV2:
    case kIgmpLeave:
      // Nothing from the backplane LIF or the uplink becomes a local receiver here, nor does a
      // group that MRoutePkt would refuse to route.
      if (fromQuerier || !local || !RoutableGroup(igmp->group)) return;
      OZN_MRoutingDomainUpdateLocalRcvrs(inst->mcastDomain, igmp->group, &rcvr);
      if (inst->mcastBackplaneLif != nullptr) ForwardIGMPPkt(ctx, inst->mcastBackplaneLif, false, false);
      return;
    default:
      return;
  }
}

struct Replicas {
  GnrLif* lif[kMaxReplicas];
  uint32_t n;
};

// The receiving LIFs of the group other than the one it came in on.
void CollectReceivers(const OZNL2_VTEPInfo* set, const GnrLif* in, Replicas* out) {
  out->n = 0;
  for (auto* r = static_cast<const GnrMcastRcvr*>(set->first); r != nullptr && out->n < kMaxReplicas; r = r->next) {
    auto* lif = reinterpret_cast<GnrLif*>(r->key);
    // The arrival LIF is left out so that the sender's network does not get the packet twice.
    if (lif != in && lif->type == kLifTypeOverlay) out->lif[out->n++] = lif;
  }
}

void MRoutePkt(GnrPktCtx* ctx) {
  GnrLif* in = ctx->inLif;
  GnrInstance* inst = in->inst;
  const uint32_t dst = ctx->ip->dst;
  if (!RoutableGroup(dst)) {
    in->counter[kLifTxDrop]++;
    if (inst->tun.dpLogLevel > 4)
      GNR_LOG(1, "[0x%x:%s:%d] Dropping pkt with Invalid/Reserved multicast Dest IP %u.%u.%u.%u", inst->id,
              in->name, static_cast<int>(in->type), dst & 0xff, (dst >> 8) & 0xff, (dst >> 16) & 0xff, dst >> 24);
    return;
  }
  OZN_MRoutingDomain* d = inst->mcastDomain;
  // Held from the lookup until the last copy is sent; each branch below runs on to the single
  // unlock at the end.
  OZN_MRoutingDomainRcvrReadLock(d);
  Replicas replicas;
  Replicas* rep = &replicas;
  rep->n = 0;
  if (const OZNL2_VTEPInfo* set = OZN_MRoutingDomainFindLocalRcvrs(d, dst)) CollectReceivers(set, in, rep);
  // Packets from a backplane LIF keep their TTL, neither tested nor lowered: with TTL 1 they are
  // still replicated, while from another LIF they are dropped.
  const bool backplane = (in->flags & kLifBackplane) != 0;
  if (rep->n == 0) {
    // Nothing to send to.
  } else if (!backplane && ctx->ip->ttl < 2) {
    in->counter[kLifTtlDrop]++;
    if (ctx->flags & kCtxTraceflow) GnrReportTFLDrop(ctx->pkt, in, kTfDropTtl);
  } else if (hxk_Pkt* pkt = GnrWritablePkt(ctx, in, ctx->l4Off)) {
    // The writable packet may not be the context's own, so the header pointers are taken from it
    // again. Rewriting before cloning gives all the copies the same headers.
    uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
    auto* ip = reinterpret_cast<GnrIpHdr*>(f + ctx->l3Off);
    std::memcpy(reinterpret_cast<GnrEthHdr*>(f)->src, in->mac, 6);
    if (!backplane) ip->ttl--;
    GnrIpSetChecksum(ip);
    GnrDispatchQueue* q = GnrDetermineTxDispatchQueue(ctx);
    // Clones first: the packet itself goes to the first receiver last.
    for (uint32_t i = 1; i < rep->n; ++i) {
      hxk_Pkt* c = nullptr;
      // A failed clone ends the copying, but the first receiver still gets the packet itself. With
      // 3 receivers, clones go to 1 and 2, then the packet to 0.
      if (hxk_PktClone(pkt, &c) != HXK_OK) break;
      rep->lif[i]->counter[kLifTxMcastPkts]++;
      SendOn(rep->lif[i], c, q);
    }
    rep->lif[0]->counter[kLifTxMcastPkts]++;
    SendOn(rep->lif[0], pkt, q);
    // Set only when the context's own packet was given away; if a separate one was sent, the
    // original is still the caller's.
    if (pkt == ctx->pkt) ctx->flags |= kCtxHandedOn;
  }
  OZN_MRoutingDomainRcvrReadUnlock(d);
}

}  // namespace

hxk_Pkt* GnrAllocIGMPQuery(const GnrLif* lif, uint32_t src, uint32_t group, uint8_t commonMac) {
  hxk_Pkt* pkt = nullptr;
  if (hxk_PktAlloc(kIgmpQueryLen, &pkt) != HXK_OK) return nullptr;
  if (hxk_PktFrameMappedLenGet(pkt) < kIgmpQueryLen) {
    hxk_PktRelease(pkt);
    return nullptr;
  }
  uint8_t* f = hxk_PktFrameMappedPointerGet(pkt);
  // Later steps rely on these zeros: both checksum fields, the last two Router Alert bytes and the
  // padding are not written before use.
  std::memset(f, 0, kIgmpQueryLen);
  auto* q = reinterpret_cast<IgmpQueryFrame*>(f);
  const uint32_t dst = group != 0 ? group : kAllHosts;
  GroupMac(dst, q->eth.dst);
  std::memcpy(q->eth.src, commonMac ? GNR_COMMON_VMAC : lif->mac, 6);
  q->eth.type = htons(kEthTypeIpv4);
  // Version 4 and a header of 6 words, 24 bytes: the usual 20 plus the Router Alert option.
  q->ip.verIhl = 0x46;
  // The whole type-of-service byte: a query carries no precedence.
  q->ip.tos = 0;
  q->ip.totLen = htons(sizeof(GnrIpHdr) + sizeof q->routerAlert + sizeof(IgmpHdr));
  q->ip.ttl = 1;
  q->ip.proto = kIpProtoIgmp;
  q->ip.src = src;
  q->ip.dst = dst;
  q->routerAlert[0] = 0x94;
  q->routerAlert[1] = 0x04;
  // Comes after the option is filled in, since the header checksum covers it.
  GnrIpSetChecksum(&q->ip);
  q->igmp.type = kIgmpQuery;
  q->igmp.maxResp = kMaxRespTenths;
  q->igmp.group = group;
  q->igmp.csum = GnrCsum(&q->igmp, sizeof q->igmp);
  return pkt;
}

HXK_ReturnStatus GnrSendIGMPQuery(GnrLif* lif, uint32_t src, uint32_t group, uint8_t flag) {
  hxk_Pkt* pkt = GnrAllocIGMPQuery(lif, src, group, flag);
  if (pkt == nullptr) {
    lif->counter[kLifAllocFail]++;
    return HXK_NO_MEMORY;
  }
  lif->counter[kLifTxMcastPkts]++;
  SendOn(lif, pkt, nullptr);
  return HXK_OK;
}

void GnrIgmpCPRestartCallback(GnrConnection* conn, uint32_t repetitions, uint32_t intervalSec) {
  if (conn == nullptr) {
    GNR_LOGST(2, HXK_NOT_FOUND, "CP:GNR Active connection doesnt exist  status: %s", St(HXK_NOT_FOUND));
    return;
  }
  if (conn->igmpRestartTimer != nullptr) {
    GNR_LOG(1, "CP:Restart GNR IGMP CP restart timer in marrow %s", conn->switchName);
    // A restart during a running series drops the old timer and counts its rounds afresh, so a
    // connection has at most one series.
    GnrTimerRemove(conn->igmpRestartTimer);
    conn->igmpRestartTimer = nullptr;
  } else {
    GNR_LOG(1, "CP:Start GNR IGMP CP restart timer in marrow %s", conn->switchName);
  }
  ArmRestart(conn, kRestartFirstSec, repetitions, intervalSec);
  if (conn->igmpRestartTimer == nullptr)
    GNR_LOGST(2, HXK_NO_MEMORY, "CP:Cannot create IGMP CP refresh timer in marrow %s  status: %s", conn->switchName,
              St(HXK_NO_MEMORY));
}

// The caller holds the connection lock for writing.
void GnrIgmpRestart(GnrConnection* conn) { GnrIgmpCPRestartCallback(conn, kRestartRounds, kRestartIntervalSec); }

void GnrMcastDispatchGone(GnrConnection* conn) {
  GnrWriteLock(gnrConnectionLock);
  // The timer is removed and its field cleared under one hold of the lock, so a timeout already
  // waiting for that lock finds the field null and does nothing.
  if (conn->igmpRestartTimer != nullptr) GnrTimerRemove(conn->igmpRestartTimer);
  conn->igmpRestartTimer = nullptr;
  GnrWriteUnlock(gnrConnectionLock);
}

HXK_ReturnStatus GnrMcastProcessIgmpRestart() {
  GnrInstanceForEach(InstIgmpRestart, nullptr);
  return HXK_OK;
}

// Returns 0 when the packet is not for multicast routing (no LIF, domain off, LIF not taking part)
// and 1 once it has been dealt with here, errors and drops included.
int GnrMcastIpInput(hxk_PortID, GnrPktCtx* ctx, GnrConnection* conn) {
  if (GnrLockPktLifByPortset(ctx) != 0) return 0;
  GnrLif* lif = ctx->inLif;
  if (!GnrMcastEnabled(lif->inst) || !(lif->flags & kLifMcastRouting)) return 0;
  // The fixed 20 bytes must be mapped before the header can be read; the length it then states is
  // checked in a second step.
  if (ctx->mappedLen < ctx->l3Off + kIpHdrLen) {
    conn->rxErrors.fetch_add(1);
    return 1;
  }
  ctx->ip = reinterpret_cast<GnrIpHdr*>(ctx->frame + ctx->l3Off);
  const uint32_t hl = GnrIpHdrLen(ctx->ip);
  if ((ctx->ip->verIhl >> 4) != 4 || hl < kIpHdrLen || ctx->ip->ttl == 0 || ctx->mappedLen < ctx->l3Off + hl) {
    conn->rxErrors.fetch_add(1);
    return 1;
  }
  ctx->l4Off = static_cast<uint16_t>(ctx->l3Off + hl);
  GnrCountLifRx(ctx);
  if (ctx->ip->proto == kIpProtoIgmp) {
    TakeIgmp(ctx);
    return 1;
  }
  lif->counter[kLifIpRx]++;
  // A failed trace report ends the packet before it is replicated.
  if ((ctx->flags & kCtxTraceflow) && GnrReportTF(ctx->pkt, lif, kTfDirReceived) != HXK_OK) return 1;
  MRoutePkt(ctx);
  return 1;
}
