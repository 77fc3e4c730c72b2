// Device commands on router instances (list, read, create, delete,
// tunables) and on the module's log and status words.
#include <cstdio>

#include "gnr_dev.h"
#include "ozn_fc.h"

namespace {

constexpr uint32_t kRouteCountMax = 0xffff;
constexpr uint32_t kDadDefault = 1;

void FillRecord(GnrInstance* inst, GnrInstanceRecord* r) {
  *r = {};
  std::memcpy(r->name, inst->name, GNR_NAME_LEN);
  r->id = inst->id;
  r->type = inst->type;
  r->lifs = static_cast<uint16_t>(inst->lifCount.load());
  // A count above the field's range reads as its top, never wrapped.
  r->routes = static_cast<uint16_t>(std::min(inst->routeCount, kRouteCountMax));
  r->heldPkts = static_cast<uint32_t>(inst->heldPkts.load());
  r->controllerIp = inst->controllerIp;
  r->cpIp = GnrCpIpAddressGet(inst);
  r->state = static_cast<uint8_t>(inst->flags);
  r->uniqueNextHops = inst->nhCount;
  r->cpActive = inst->cpActive;
  r->edgeActive = inst->edgeActive;
  const GnrTunables& t = inst->tun;
  r->enableFLE = t.enableFLE;
  r->enableFrag = t.enableFrag;
  r->enableIcmpPMTU = t.enableIcmpPMTU;
  r->enableIcmpEcho = t.enableIcmpEcho;
  r->enableBcastIcmpEcho = t.enableBcastIcmpEcho;
  r->enableIcmpRateLimit = t.enableIcmpRateLimit;
  r->defaultTtl = t.defaultTtl;
  r->defaultDhcpTtl = t.defaultDhcpTtl;
  r->dpLogLevel = t.dpLogLevel;
  r->garpSupport = t.garpSupport;
  r->ecmpMethod = GnrRouteGetCurrentEcmpMethod();
  r->maxArpEntries = t.maxArpEntries;
  r->maxArpHoldPkts = t.maxArpHoldPkts;
  r->maxFLEntries = t.maxFLEntries;
  std::memcpy(r->mac, inst->creationMac, 6);
  r->enableDynResPool = t.enableDynResPool;
  r->resPoolTag = inst->resPoolTag;
}

// Writes one record at the cursor; false when it does not fit.
bool PutRecord(GnrDevCall* c, GnrInstance* inst) {
  if (c->outLen - c->produced < sizeof(GnrInstanceRecord)) return false;
  GnrReadLock(inst->lock);
  FillRecord(inst, reinterpret_cast<GnrInstanceRecord*>(c->out + c->produced));
  GnrReadUnlock(inst->lock);
  c->produced += sizeof(GnrInstanceRecord);
  return true;
}

struct Walk {
  GnrDevCall* call;
  HXK_ReturnStatus status;
};

}  // namespace

HXK_ReturnStatus GNRDevGetInstances(GnrDevCall* c) {
  Walk w{c, HXK_OK};
  GnrInstanceForEach(
      [](GnrInstance* inst, void* arg) {
        auto* walk = static_cast<Walk*>(arg);
        if (PutRecord(walk->call, inst)) return true;
        walk->status = HXK_LIMIT_EXCEEDED;
        return false;
      },
      &w);
  return w.status;
}

HXK_ReturnStatus GNRDevDumpInstance(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  HXK_ReturnStatus st = inst == nullptr ? HXK_NOT_FOUND : PutRecord(c, inst) ? HXK_OK : HXK_LIMIT_EXCEEDED;
  GnrReadUnlock(gnrListLock);
  return st;
}

HXK_ReturnStatus GNRDevSetGnrInstance(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  char text[19] = {};
  std::memcpy(text, c->in + GNR_REQ_CREATION_MAC, 18);
  uint8_t mac[6];
  bool hasMac = std::sscanf(text, "%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", &mac[0], &mac[1], &mac[2], &mac[3],
                            &mac[4], &mac[5]) == 6;
  char full[GNR_NAME_LEN] = {};
  std::memcpy(full, name, std::strlen(name));
  return GNRCreateInstance(full, GnrDevU32(*c, GNR_REQ_INSTANCE_ID), kDadDefault, htonl(kDadDefault),
                           htonl(kDadDefault), hasMac ? mac : nullptr, GnrDevU32(*c, GNR_REQ_INSTANCE_TYPE), false);
}

HXK_ReturnStatus GNRDevDelGnrInstance(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  GnrWriteLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst == nullptr) {
    GnrWriteUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  uint32_t id = inst->id;
  HXK_ReturnStatus st = GnrDestroyInstance(inst);
  GnrWriteUnlock(gnrListLock);
  FC_GNRInstanceRemove(&id, 1);
  return st;
}

HXK_ReturnStatus GNRDevSetGnrInstanceTunables(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  const char* tunable = GnrDevText(*c, GNR_REQ_TUNABLE_NAME, GNR_NAME_LEN);
  if (name == nullptr || tunable == nullptr) return HXK_BAD_PARAM;
  GnrWriteLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (inst != nullptr) {
    GnrWriteLock(inst->lock);
    st = GNRInstanceTunablesSet(inst, tunable, GnrDevU32(*c, GNR_REQ_TUNABLE_VALUE));
    GnrWriteUnlock(inst->lock);
  }
  GnrWriteUnlock(gnrListLock);
  return st;
}

HXK_ReturnStatus GNRDevGetLogLevel(GnrDevCall* c) {
  return GnrDevPutU32(c, static_cast<uint32_t>(hxk_LogGetCurrentLogLevel(gnrLogHandle)));
}

HXK_ReturnStatus GNRDevSetLogLevel(GnrDevCall* c) {
  return hxk_LogSetCurrentLogLevel(gnrLogHandle, static_cast<hxk_int32>(GnrDevU32(*c, 0)));
}

HXK_ReturnStatus GNRDevGetExtendedLog(GnrDevCall* c) { return GnrDevPutU32(c, gnrExtendedLog ? 1 : 0); }

HXK_ReturnStatus GNRDevSetExtendedLog(GnrDevCall* c) {
  gnrExtendedLog = GnrDevU32(*c, 0) != 0 ? 1 : 0;
  return HXK_OK;
}

HXK_ReturnStatus GNRDevGetStatsLevel(GnrDevCall* c) { return GnrDevPutU32(c, 1); }

HXK_ReturnStatus GNRDevSetStatsLevel(GnrDevCall*) { return HXK_OK; }

HXK_ReturnStatus GNRDevGetCfgStatus(GnrDevCall* c) { return GnrDevPutU32(c, GnrGetCfgStatus()); }

HXK_ReturnStatus GNRDevActivateCP(GnrDevCall* c) {
  if (GnrDevU32(*c, 0) == 0) {
    GnrCpDeactivate();
    return HXK_OK;
  }
  return GnrCpActivate();
}

HXK_ReturnStatus GNRDevSetInstanceCPIp(GnrDevCall* c) {
  const char* name = GnrDevText(*c, GNR_REQ_INSTANCE_NAME, GNR_NAME_LEN);
  if (name == nullptr) return HXK_BAD_PARAM;
  uint32_t addr;
  std::memcpy(&addr, c->in + GNR_REQ_CP_ADDR, 4);
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceByName(name);
  if (inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  GnrWriteLock(gnrConnectionLock);
  GnrWriteLock(inst->lock);
  GnrReadUnlock(gnrListLock);
  GnrCpIpAddressSet(inst, addr);
  GnrWriteUnlock(inst->lock);
  GnrWriteUnlock(gnrConnectionLock);
  return HXK_OK;
}
