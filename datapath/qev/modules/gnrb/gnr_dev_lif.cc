// Device commands on LIFs: add and remove on a switch connection, their
// records and counters, addresses, the designated-instance address, the
// overlay settings, and the up and down of sedimented LIFs.
#include "gnr_dev.h"
#include "ozn_fc.h"
#include "ozn_gnr_common.h"

namespace {

// The request's instance and LIF names, NUL-padded to their 64 bytes;
// false when either does not end within its field.
struct Names {
  char inst[GNR_NAME_LEN] = {};
  char lif[GNR_NAME_LEN] = {};
};
bool NamesOf(const GnrDevCall& c, Names* n) {
  const char* inst = GnrDevText(c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  const char* lif = GnrDevText(c, GNR_REQ_LIF_NAME, GNR_NAME_LEN);
  if (inst == nullptr || lif == nullptr) return false;
  std::memcpy(n->inst, inst, std::strlen(inst));
  std::memcpy(n->lif, lif, std::strlen(lif));
  return true;
}

// The id of the named instance; false when there is none.
bool InstanceId(const char* name, uint32_t* id) {
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst != nullptr) *id = inst->id;
  GnrReadUnlock(gnrListLock);
  return inst != nullptr;
}

bool ConnectionExists(const char* idText) {
  GnrReadLock(gnrConnectionLock);
  bool found = GnrFindConnectionInfoByMarrowId(idText) != nullptr;
  GnrReadUnlock(gnrConnectionLock);
  return found;
}

void FillRecord(const GnrLif* lif, GnrLifRecord* r);

}  // namespace

HXK_ReturnStatus GnrDevPutLifRecord(GnrDevCall* c, const GnrLif* lif) {
  if (c->out == nullptr || c->outLen - c->produced < sizeof(GnrLifRecord)) return HXK_LIMIT_EXCEEDED;
  FillRecord(lif, reinterpret_cast<GnrLifRecord*>(c->out + c->produced));
  c->produced += sizeof(GnrLifRecord);
  return HXK_OK;
}

namespace {

void FillRecord(const GnrLif* lif, GnrLifRecord* r) {
  *r = {};
  std::memcpy(r->name, lif->name, GNR_NAME_LEN);
  if (lif->conn != nullptr) std::memcpy(r->switchName, lif->conn->switchName, sizeof r->switchName - 1);
  r->addr = lif->addr;
  r->prefixLen = GnrMaskToLen(lif->mask);
  r->diOrMcastAddr = lif->type == kLifTypeVlan ? lif->diAddr : lif->type == kLifTypeOverlay ? lif->mcastAddr : 0;
  std::memcpy(r->mac, lif->mac, 6);
  r->type = lif->type;
  r->lifId = lif->lifId;
  r->flags = lif->flags;
  r->state = lif->state;
  r->designated = lif->designated;
  if (lif->flags & kLifRouting) r->dadMode = lif->inst->dad != nullptr ? lif->inst->dad->mode : 0;
  if ((lif->flags & kLifDhcpRelay) && lif->dhcpRelay != nullptr) {
    r->relayServers = lif->dhcpRelay->count;
    std::memcpy(r->relay, lif->dhcpRelay->server, lif->dhcpRelay->count * sizeof(GnrLifRelayServer));
  }
}

struct Walk {
  GnrDevCall* call;
  HXK_ReturnStatus status;
};

bool PutRecord(GnrLif* lif, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  return (w->status = GnrDevPutLifRecord(w->call, lif)) == HXK_OK;
}

// Runs fn on the named LIF under the instance lock for writing; `missing`
// when the LIF is not there.
template <typename Fn>
HXK_ReturnStatus WithLif(GnrDevCall* c, HXK_ReturnStatus missing, Fn fn) {
  Names n;
  if (!NamesOf(*c, &n)) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(n.inst);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  GnrWriteLock(inst->lock);
  GnrReadUnlock(gnrListLock);
  GnrLif* lif = GnrGetLifByName(n.lif, inst);
  HXK_ReturnStatus st = missing;
  if (lif != nullptr) st = fn(lif);
  GnrWriteUnlock(inst->lock);
  return st;
}

// A named LIF operation by instance id.
template <typename Fn>
HXK_ReturnStatus ByInstanceId(GnrDevCall* c, Fn fn) {
  Names n;
  if (!NamesOf(*c, &n)) return HXK_BAD_PARAM;
  uint32_t id = 0;
  if (!InstanceId(n.inst, &id)) return HXK_NOT_FOUND;
  return fn(n.lif, id);
}

// The unicast transmit counters of the record add in the policy-routed
// ones; these are not counted at all.
constexpr uint32_t kLifRxMcastBytes = 14, kUnlabelled[] = {70, 73};

}  // namespace

namespace {

// The names, the instance id and the switch of a LIF add or remove.
HXK_ReturnStatus LifTarget(const GnrDevCall& c, Names* n, uint32_t* id, const char** sw) {
  *sw = GnrDevText(c, GNR_REQ_CONN_SWITCH_ID, GNR_CONN_SWITCH_ID_LEN);
  if (!NamesOf(c, n) || *sw == nullptr) return HXK_BAD_PARAM;
  if (!InstanceId(n->inst, id)) return HXK_NOT_FOUND;
  if (!ConnectionExists(*sw)) return HXK_FAILURE;
  return HXK_OK;
}

}  // namespace

HXK_ReturnStatus GNRDevSetLif(GnrDevCall* c) {
  Names n;
  uint32_t id = 0;
  const char* sw = nullptr;
  if (HXK_ReturnStatus st = LifTarget(*c, &n, &id, &sw); st != HXK_OK) return st;
  const uint32_t addr = GnrDevU32(*c, GNR_REQ_LIF_ADDR), mask = GnrDevU32(*c, GNR_REQ_LIF_MASK);
  const uint32_t flags = ((addr == 0 || mask == 0) ? kLifEmpty : kLifRouting) | GnrDevU32(*c, GNR_REQ_LIF_FLAGS) |
                         kLifLocal;
  const uint8_t* mac = (flags & GNR_LIF_FLAG_LINK) ? c->in + GNR_REQ_LIF_MAC : GNR_COMMON_VMAC;
  const uint32_t di = GnrDevU32(*c, GNR_REQ_LIF_DI_ADDR);
  return GnrAddLif(n.lif, id, sw, addr, mask, GnrDevU32(*c, GNR_REQ_LIF_TYPE), GnrDevU32(*c, GNR_REQ_LIF_ID), di,
                   flags, di, mac, 0);
}

HXK_ReturnStatus GNRDevDelLif(GnrDevCall* c) {
  Names n;
  uint32_t id = 0;
  const char* sw = nullptr;
  if (HXK_ReturnStatus st = LifTarget(*c, &n, &id, &sw); st != HXK_OK) return st;
  return GnrRemoveLif(n.lif, id, kLifRemoveByDevice);
}

HXK_ReturnStatus GNRDevGetLifs(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  Walk w{c, inst != nullptr ? HXK_OK : HXK_NOT_FOUND};
  if (inst != nullptr) {
    GnrReadLock(inst->lock);
    GnrLifForEach(inst, PutRecord, &w);
    GnrReadUnlock(inst->lock);
  }
  GnrReadUnlock(gnrListLock);
  return w.status;
}

HXK_ReturnStatus GNRDevQueryLif(GnrDevCall* c) {
  Names n;
  if (!NamesOf(*c, &n)) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(n.inst);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (inst != nullptr) {
    GnrReadLock(inst->lock);
    GnrLif* lif = GnrGetLifByName(n.lif, inst);
    Walk w{c, HXK_OK};
    st = HXK_FAILURE;
    if (lif != nullptr) st = PutRecord(lif, &w) ? static_cast<HXK_ReturnStatus>(HXK_OK) : w.status;
    GnrReadUnlock(inst->lock);
  }
  GnrReadUnlock(gnrListLock);
  return st;
}

HXK_ReturnStatus GNRDevGetLifStats(GnrDevCall* c) {
  if (c->outLen < GNR_STATS_LEN) return HXK_LIMIT_EXCEEDED;
  FC_FlushModuleStats();
  return WithLif(c, HXK_NOT_FOUND, [c](GnrLif* lif) {
    uint64_t v[kLifCounters];
    for (uint32_t i = 0; i < kLifCounters; ++i) v[i] = lif->counter[i];
    v[kLifTxUcastPkts] += v[kLifTxPolicyPkts];
    v[kLifTxUcastBytes] += v[kLifTxPolicyBytes];
    v[kLifRxMcastBytes] = 0;
    for (uint32_t i : kUnlabelled) v[i] = 0;
    const uint32_t type = GNR_STATS_LIF;
    std::memcpy(c->out, &type, 4);
    std::memcpy(c->out + 4, v, sizeof v);
    c->produced = GNR_STATS_LEN;
    return HXK_OK;
  });
}

HXK_ReturnStatus GNRDevResetLifStats(GnrDevCall* c) {
  return WithLif(c, HXK_NOT_FOUND, [](GnrLif* lif) {
    for (GnrCounter& n : lif->counter) n.Reset();
    return HXK_OK;
  });
}

HXK_ReturnStatus GNRDevSetLifDIIp(GnrDevCall* c) {
  return ByInstanceId(c, [c](const char* lif, uint32_t id) {
    return GnrLifDesignatedIpSet(lif, id, GnrDevU32(*c, GNR_REQ_LIF_DI_ADDR));
  });
}

HXK_ReturnStatus GNRDevSetLifIp(GnrDevCall* c) {
  return ByInstanceId(c, [c](const char* lif, uint32_t id) {
    return GnrLifIpSet(lif, id, kLifIpAdd, GnrDevU32(*c, GNR_REQ_LIF_ADDR), GnrDevU32(*c, GNR_REQ_LIF_MASK));
  });
}

HXK_ReturnStatus GNRDevDelLifIp(GnrDevCall* c) {
  return ByInstanceId(c, [c](const char* lif, uint32_t id) {
    return GnrLifIpSet(lif, id, kLifIpDel, GnrDevU32(*c, GNR_REQ_LIF_ADDR), GnrDevU32(*c, GNR_REQ_LIF_MASK));
  });
}

HXK_ReturnStatus GNRDevSetLifVxlanCP(GnrDevCall* c) {
  return ByInstanceId(c, [](const char* lif, uint32_t id) { return GnrLifVxlanCPSet(lif, id, 1); });
}

HXK_ReturnStatus GNRDevDelLifVxlanCP(GnrDevCall* c) {
  return ByInstanceId(c, [](const char* lif, uint32_t id) { return GnrLifVxlanCPSet(lif, id, 0); });
}

HXK_ReturnStatus GNRDevSetLifVxlanMulticastIp(GnrDevCall* c) {
  return ByInstanceId(c, [c](const char* lif, uint32_t id) {
    return GnrLifVxlanMulticastIpSet(lif, id, GnrDevU32(*c, GNR_REQ_LIF_DI_ADDR));
  });
}

namespace {

HXK_ReturnStatus StatusChange(GnrDevCall* c, uint8_t down) {
  Names n;
  if (!NamesOf(*c, &n)) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(n.inst);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (inst != nullptr) st = GnrStatusChangeLif(inst, n.lif, down);
  GnrReadUnlock(gnrListLock);
  return st;
}

}  // namespace

HXK_ReturnStatus GNRDevEnableLif(GnrDevCall* c) { return StatusChange(c, 0); }
HXK_ReturnStatus GNRDevDisableLif(GnrDevCall* c) { return StatusChange(c, 1); }

HXK_ReturnStatus GNRDevConfigureLifDhcpRelay(GnrDevCall* c) {
  const uint32_t n = GnrDevU32(*c, GNR_REQ_RELAY_COUNT);
  if (n > GNR_RELAY_MAX) return HXK_BAD_PARAM;
  return ByInstanceId(c, [c, n](const char* lif, uint32_t id) -> HXK_ReturnStatus {
    if (n == 0) return GnrLifConfigDhcpRelay(lif, id, nullptr);
    auto* cfg = static_cast<GnrDhcpRelayConfig*>(GNR_Alloc(GnrDhcpRelaySize(n)));
    if (cfg == nullptr) return HXK_NO_MEMORY;
    std::memset(static_cast<void*>(cfg), 0, GnrDhcpRelaySize(n));
    cfg->count = n;
    std::memcpy(cfg->server, c->in + GNR_REQ_RELAY_SERVERS, n * sizeof(GnrDhcpRelayServer));
    HXK_ReturnStatus st = GnrLifConfigDhcpRelay(lif, id, cfg);
    if (st != HXK_OK) GNR_Free(cfg);
    return st;
  });
}
