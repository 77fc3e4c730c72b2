// Switch and port records, the four filters on the ports' chains, and the
// uplinks, measured with the aggregated sampling of the switch's vNICs
// while one of them asks for physical-NIC latency.
#include <cstdio>
#include <cstring>
#include <string>

#include "lat_int.h"

namespace ozn::latency {
namespace {

constexpr const char* kQuillanEvent = "talvor.quillan.portset.event";

std::string RankName(const char* base) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s.%u", base, OZN_BUILD_NUMBER);
  return buf;
}

bool IsUplink(hxk_PortID port) {
  uint32_t type = 0;
  return hxk_PortGetClientType(port, &type) == HXK_OK && type == HXK_PORT_CLIENT_UPLINK;
}

void QuillanEventCB(hxk_Portset* ps, void* eventData, void*) { LATQuillanPortsetEventCallback(ps, eventData); }

HXK_ReturnStatus InitSwitchData(hxk_Portset* ps, LatSwitchData** out) {
  auto* sw = static_cast<LatSwitchData*>(LAT_HeapAlloc(sizeof(LatSwitchData)));
  if (sw == nullptr) return HXK_NO_MEMORY;
  sw->cacheStale = 1;
  sw->ps = ps;
  ozn_ListInit(&sw->ports);
  hxk_NCSHandle ncs;
  HXK_ReturnStatus st = hxk_PortsetGetNCS(ps, &ncs);
  if (st == HXK_OK) st = hxk_NCSDataSet(ncs, latNcs, reinterpret_cast<uint64_t>(sw));
  if (st != HXK_OK) {
    LAT_HeapFree(sw);
    return st;
  }
  // The enhanced datapath's event exists only where it runs.
  if (hxk_QuillanIsEnabled(ps) &&
      (st = hxk_NetEventPortsetEventSubscribe(ps, kQuillanEvent, QuillanEventCB, nullptr, &sw->quillanSub)) != HXK_OK) {
    hxk_NCSDataUnset(ncs, latNcs);
    LAT_HeapFree(sw);
    return st;
  }
  *out = sw;
  return HXK_OK;
}

void ClearSwitchData(hxk_Portset* ps) {
  LatSwitchData* sw = LAT_GetSwitchData(ps);
  if (sw == nullptr) return;
  if (sw->quillanSub) hxk_NetEventPortsetEventUnsubscribe(sw->quillanSub);
  hxk_NCSHandle ncs;
  if (hxk_PortsetGetNCS(ps, &ncs) == HXK_OK) hxk_NCSDataUnset(ncs, latNcs);
  LAT_HeapFree(sw);
}

void SwitchDeactivate(hxk_Portset* ps, LatSwitchData** sw) {
  LAT_ClearPortCache(*sw);
  LAT_HeapFree((*sw)->counters);
  (*sw)->counters = nullptr;
  LAT_ClearFlowTable(*sw);
  ClearSwitchData(ps);
  *sw = nullptr;
  latActivatedPortset.fetch_sub(1);
  UseDec();
  if (LogLevel() > 2) LAT_LOG(3, "Portset %s: succeeded in deactivation\n", hxk_PortsetName(ps));
}

HXK_ReturnStatus SwitchActivate(hxk_Portset* ps) {
  LatSwitchData* sw = nullptr;
  HXK_ReturnStatus st = InitSwitchData(ps, &sw);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Portset %s: failed to initialize switch data : %s\n", hxk_PortsetName(ps), LAT_STATUS(st));
    return st;
  }
  sw->counters = static_cast<uint64_t*>(LAT_HeapAlign(64));
  if (sw->counters == nullptr) {
    LAT_FAIL(HXK_NO_MEMORY, "Portset %s: failed to allocate stats data : %s\n", hxk_PortsetName(ps),
             LAT_STATUS(HXK_NO_MEMORY));
    ClearSwitchData(ps);
    return HXK_NO_MEMORY;
  }
  if ((st = LAT_InitFlowTable(sw)) != HXK_OK) {
    LAT_FAIL(st, "Portset %s: failed to allocate flow table : %s\n", hxk_PortsetName(ps), LAT_STATUS(st));
    LAT_HeapFree(sw->counters);
    ClearSwitchData(ps);
    return st;
  }
  if ((st = LAT_InitPortCache(ps, sw)) != HXK_OK) {
    LAT_FAIL(st, "Portset %s: failed to clear port cache : %s\n", hxk_PortsetName(ps), LAT_STATUS(st));
    LAT_ClearFlowTable(sw);
    LAT_HeapFree(sw->counters);
    ClearSwitchData(ps);
    return st;
  }
  latActivatedPortset.fetch_add(1);
  UseInc();
  return HXK_OK;
}

// The platform removed one of an uplink's filters; the last one takes the
// uplink's record with it.
void UplinkRemoveCB(hxk_IOChainHandle self, hxk_PortID port, void* priv) {
  auto* pd = static_cast<LatPortData*>(priv);
  if (self == pd->inFilter) pd->inFilter = nullptr;
  if (self == pd->outFilter) pd->outFilter = nullptr;
  if (pd->uplinkRefs > 0) --pd->uplinkRefs;
  if (pd->uplinkRefs != 0) return;
  pd->inFilter = pd->outFilter = nullptr;
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(port, &ps) == HXK_OK) LATPortDeactivate(ps, port, pd);
  LAT_ClearPortData(port);
  UseDec();
}

// A vNIC's filters: when its port disconnects the property store runs no
// clean-up, so the last filter to go does it.
void VnicRemoveCB(hxk_IOChainHandle self, hxk_PortID port, void* priv) {
  auto* pd = static_cast<LatPortData*>(priv);
  if (self == pd->inFilter) pd->inFilter = nullptr;
  if (self == pd->outFilter) pd->outFilter = nullptr;
  if (pd->removing || pd->inFilter != nullptr || pd->outFilter != nullptr) return;
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(port, &ps) == HXK_OK) LATZVPortParamCleanup(ps, port);
}

HXK_ReturnStatus InsertFilter(LatPortData* pd, hxk_PortID port, bool input, hxk_IOChainHandle* out) {
  const std::string rank = RankName(input ? "LAT_INPUT" : "LAT_OUTPUT");
  hxk_IOChainInsertProps p{};
  p.moduleID = latModuleID;
  p.portID = port;
  p.chain = input ? HXK_IOCHAIN_INPUT : HXK_IOCHAIN_OUTPUT;
  p.flags = 1;
  p.rank = rank.c_str();
  p.priv = pd;
  if (pd->uplink) {
    p.name = input ? "oznt-latency-Uplink-Input" : "oznt-latency-Uplink-Output";
    p.fn = input ? LAT_UplinkInputFilter : LAT_UplinkOutputFilter;
    p.preRemove = UplinkRemoveCB;
  } else {
    p.name = input ? "oznt-latency-VNIC-Input" : "oznt-latency-VNIC-Output";
    p.fn = input ? LAT_VNICInputFilter : LAT_VNICOutputFilter;
    p.preRemove = VnicRemoveCB;
  }
  return hxk_IOChainInsert(&p, out);
}

struct UplinkVisit {
  const LatUplinkRequest* req;
};

HXK_ReturnStatus UplinkUpdateCB(hxk_Portset* ps, hxk_PortID port, void* data) {
  if (!IsUplink(port)) return HXK_OK;
  const LatUplinkRequest& req = *static_cast<UplinkVisit*>(data)->req;
  LatPortData* pd = LAT_GetPortData(port);
  if (pd != nullptr) {
    if (req.flags & kUplinkRemove) {
      if (pd->inFilter == nullptr && pd->outFilter == nullptr) {
        LATPortDeactivate(ps, port, pd);
        LAT_ClearPortData(port);
        UseDec();
        return HXK_OK;
      }
      // The remove callback finishes: the last filter takes the record.
      hxk_IOChainHandle in = pd->inFilter, out = pd->outFilter;
      if (in) hxk_IOChainRemove(in);
      if (out) hxk_IOChainRemove(out);
    } else if (req.flags & kUplinkUpdate) {
      LATPortSamplingParamToParam(pd, req.sampling);
    }
  } else if (req.flags & kUplinkInsert) {
    LATUplinkInsert(ps, port, req.sampling);
  }
  return HXK_OK;
}

}  // namespace

LatSwitchData* LAT_GetSwitchData(hxk_Portset* ps) {
  hxk_NCSHandle ncs;
  uint64_t v = 0;
  if (ps == nullptr || hxk_PortsetGetNCS(ps, &ncs) != HXK_OK || hxk_NCSDataGet(ncs, latNcs, &v) != HXK_OK)
    return nullptr;
  return reinterpret_cast<LatSwitchData*>(v);
}

LatPortData* LAT_GetPortData(hxk_PortID port) {
  uint64_t v = 0;
  if (ozn_PortVoltaliteDataGet(port, kPortSlot, &v) != HXK_OK) return nullptr;
  return reinterpret_cast<LatPortData*>(v);
}

HXK_ReturnStatus LAT_InitPortData(hxk_PortID port, LatPortData** out) {
  auto* pd = static_cast<LatPortData*>(LAT_HeapAlloc(sizeof(LatPortData)));
  if (pd == nullptr) return HXK_NO_MEMORY;
  new (&pd->seed) std::atomic<uint32_t>(0);
  new (&pd->next) std::atomic<uint64_t>(0);
  pd->portID = port;
  HXK_ReturnStatus st = ozn_PortVoltaliteDataSet(port, kPortSlot, reinterpret_cast<uint64_t>(pd), nullptr);
  if (st != HXK_OK) {
    LAT_HeapFree(pd);
    return st;
  }
  *out = pd;
  return HXK_OK;
}

void LAT_ClearPortData(hxk_PortID port) {
  LatPortData* pd = LAT_GetPortData(port);
  ozn_PortVoltaliteDataUnset(port, kPortSlot);
  if (pd == nullptr) return;
  OZN_RCUDomainBarrier();  // filters that still read the record have left
  LAT_HeapFree(pd);
}

HXK_ReturnStatus LATPortActivate(hxk_Portset* ps, hxk_PortID port, LatPortData* pd) {
  HXK_ReturnStatus st = HXK_OK;
  if (LAT_GetSwitchData(ps) == nullptr) st = SwitchActivate(ps);
  LatSwitchData* sw = LAT_GetSwitchData(ps);
  if (st == HXK_OK && pd->sw != nullptr) st = HXK_EXISTS;
  if (st == HXK_OK) {
    pd->sw = sw;
    if (pd->uplink) {
      pd->counters = static_cast<uint64_t*>(LAT_HeapAlign(64));
    } else {
      pd->counters = static_cast<uint64_t*>(LAT_HeapAlign(128));
      if (pd->counters != nullptr && (st = LAT_AgingDataActivate(pd, kAgingSlots)) != HXK_OK) {
        LAT_HeapFree(pd->counters);
        pd->counters = nullptr;
      }
    }
    if (st == HXK_OK && pd->counters == nullptr) st = HXK_NO_MEMORY;
    if (st == HXK_OK) {
      ozn_ListAppend(&sw->ports, &pd->link);
      ++sw->portCount;
      return HXK_OK;
    }
    pd->sw = nullptr;
  }
  LAT_FAIL(st, "Port ID %u: failed to activate port : %s\n", port, LAT_STATUS(st));
  if (st != HXK_EXISTS && sw != nullptr && sw->portCount == 0) SwitchDeactivate(ps, &sw);
  return st;
}

void LATPortDeactivate(hxk_Portset* ps, hxk_PortID port, LatPortData* pd) {
  if (pd == nullptr) {
    LAT_FAIL(HXK_BAD_PARAM, "Port ID %u: failed to deactivate port : %s\n", port, LAT_STATUS(HXK_BAD_PARAM));
    return;
  }
  LatSwitchData* sw = pd->sw;
  if (sw == nullptr) return;
  if (!pd->uplink) LAT_AgingDataDeactivate(pd);
  OZN_RCUDomainBarrier();  // filters may still count into the block
  LAT_HeapFree(pd->counters);
  pd->counters = nullptr;
  if (pd->link.next != nullptr) ozn_ListUnlink(&pd->link);
  pd->sw = nullptr;
  if (--sw->portCount == 0) SwitchDeactivate(ps, &sw);
}

HXK_ReturnStatus LAT_InstallIOChain(hxk_Portset*, hxk_PortID port, LatPortData* pd) {
  if (pd->quillan) return HXK_OK;
  HXK_ReturnStatus st;
  if (pd->uplink) {
    if ((st = InsertFilter(pd, port, true, &pd->inFilter)) != HXK_OK) {
      pd->inFilter = nullptr;
      return st;
    }
    ++pd->uplinkRefs;
    if ((st = InsertFilter(pd, port, false, &pd->outFilter)) != HXK_OK) {
      pd->outFilter = nullptr;
      hxk_IOChainRemove(pd->inFilter);
      return st;
    }
    ++pd->uplinkRefs;
    return HXK_OK;
  }
  pd->removing = 1;
  if ((st = InsertFilter(pd, port, false, &pd->outFilter)) != HXK_OK) {
    pd->outFilter = nullptr;
    pd->removing = 0;
    return st;
  }
  if (!pd->associated && (st = InsertFilter(pd, port, true, &pd->inFilter)) != HXK_OK) {
    pd->inFilter = nullptr;
    hxk_IOChainRemove(pd->outFilter);
    pd->outFilter = nullptr;
  }
  pd->removing = 0;
  return st;
}

void LAT_UninstallIOChain(LatPortData* pd) {
  pd->removing = 1;
  hxk_IOChainHandle in = pd->inFilter, out = pd->outFilter;
  if (pd->uplink) {
    // The uplink's remove callback clears its slots (and its record).
    if (in) hxk_IOChainRemove(in);
    if (out) hxk_IOChainRemove(out);
    return;
  }
  if (in) hxk_IOChainRemove(in);
  if (out) hxk_IOChainRemove(out);
  pd->inFilter = pd->outFilter = nullptr;
  pd->removing = 0;
}

HXK_ReturnStatus LATUplinkInsert(hxk_Portset* ps, hxk_PortID port, const LatSampling& sampling) {
  LatPortData* pd = nullptr;
  HXK_ReturnStatus st = LAT_InitPortData(port, &pd);
  if (st != HXK_OK) return st;
  pd->uplink = 1;
  LATPortSamplingParamToParam(pd, sampling);
  pd->uplinkRefs = 1;  // held while inserting
  pd->quillan = hxk_QuillanIsEnabled(ps) ? 1 : 0;
  if ((st = LAT_InstallIOChain(ps, port, pd)) == HXK_OK) {
    if ((st = LATPortActivate(ps, port, pd)) == HXK_OK) {
      --pd->uplinkRefs;
      UseInc();
      return HXK_OK;
    }
    LAT_FAIL(st, "Port ID %u: failed to activate the port : %s\n", port, LAT_STATUS(st));
    pd->removing = 1;
    hxk_IOChainHandle in = pd->inFilter, out = pd->outFilter;
    pd->inFilter = pd->outFilter = nullptr;
    // The insertion's own reference keeps the record through these.
    if (in) hxk_IOChainRemove(in);
    if (out) hxk_IOChainRemove(out);
  }
  LAT_ClearPortData(port);
  return st;
}

void LATUplinkSamplingParamGet(hxk_Portset* ps, LatUplinkRequest* req) {
  LatSwitchData* sw = LAT_GetSwitchData(ps);
  uint64_t smallest = 0;
  uint64_t rates = 0, count = 0;
  bool interval = false;
  if (sw != nullptr) {
    for (ozn_ListLink* l = sw->ports.next; l != &sw->ports; l = l->next) {
      auto* pd = reinterpret_cast<LatPortData*>(l);
      if (pd->uplink || !pd->pnic) continue;
      if (pd->method == LAT_SAMPLING_INTERVAL) {
        if (!interval || pd->interval < smallest) smallest = pd->interval;
        interval = true;
      } else if (pd->method == LAT_SAMPLING_RATE) {
        rates += pd->rate;
        ++count;
      }
    }
  }
  if (interval) {
    req->sampling = {LAT_SAMPLING_INTERVAL, 0, smallest};
  } else if (count > 0) {
    req->sampling = {LAT_SAMPLING_RATE, static_cast<uint32_t>(rates / count), 0};
  } else {
    req->sampling = {LAT_SAMPLING_RATE, 10, 0};
  }
}

void LATUplinkUpdate(hxk_Portset* ps, uint8_t flags) {
  LatUplinkRequest req{};
  req.flags = flags;
  if (!(flags & kUplinkRemove)) LATUplinkSamplingParamGet(ps, &req);
  UplinkVisit visit{&req};
  hxk_PortsetForAllPorts(ps, UplinkUpdateCB, &visit);
}

void LATPortsetMsgEventCB(hxk_PortID port, uint64_t message, const void*, void*) {
  if (port == 0) return;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 0, &ps);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Event %lx: Port %u has been gone : %s\n", static_cast<unsigned long>(message), port, LAT_STATUS(st));
    return;
  }
  LatSwitchData* sw = LAT_GetSwitchData(ps);
  if (IsUplink(port) && sw != nullptr && sw->pnicPortCount > 0 && LAT_GetPortData(port) == nullptr) {
    LatUplinkRequest req{};
    LATUplinkSamplingParamGet(ps, &req);
    if ((st = LATUplinkInsert(ps, port, req.sampling)) != HXK_OK)
      LAT_FAIL(st, "Port ID %u: failed to activate the port : %s\n", port, LAT_STATUS(st));
  }
  hxk_PortsetRelease(ps);
}

HXK_ReturnStatus LATQuillanPortsetEventCallback(hxk_Portset* ps, const void* eventData) {
  if (eventData == nullptr) return HXK_BAD_PARAM;
  uint32_t ev[3];
  std::memcpy(ev, eventData, sizeof ev);
  if (ev[1] != 4) return HXK_NOT_SUPPORTED;
  LatPortData* pd = LAT_GetPortData(ev[2]);
  if (pd == nullptr) return HXK_OK;
  if (ev[0] == 3) {
    pd->quillan = 1;
    LAT_UninstallIOChain(pd);
    return HXK_OK;
  }
  if (ev[0] == 4) {
    pd->quillan = 0;
    return LAT_InstallIOChain(ps, ev[2], pd);
  }
  return HXK_OK;
}

}  // namespace ozn::latency
