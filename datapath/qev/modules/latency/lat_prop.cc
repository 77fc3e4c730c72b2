// The port property "com.talvor.ozn.latency.param" and the sampling it
// carries: a write creates or updates a port's record, the clean-up takes
// it away; the filters ask here whether a batch is sampled.
#include <cstring>

#include "hxk/gns.h"
#include "lat_int.h"
#include "ozn_fc.h"

namespace ozn::latency {
namespace {

hxk_GNSClient latZVPortParamClient = nullptr;
hxk_PortsetMessageHandle latPortsetMsgHandle = nullptr;

bool Supported(hxk_PortID port, uint32_t* type) {
  if (hxk_PortGetClientType(port, type) != HXK_OK) *type = 0;
  return *type == HXK_PORT_CLIENT_VNIC || *type == HXK_PORT_CLIENT_CONTAINER;
}

uint64_t IntervalCycles(uint32_t ms) { return uint64_t{ms} * hxk_TimerCyclesPerSecond() / 1000; }

HXK_ReturnStatus Write(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value, uint32_t len) {
  return LATZVPortParamWrite(ps, port, key, value, len);
}
void Cleanup(hxk_Portset* ps, hxk_PortID port, const char*) { LATZVPortParamCleanup(ps, port); }

const hxk_GNSPortPropOps kOps = {Write, nullptr, nullptr, Cleanup};

}  // namespace

HXK_ReturnStatus LAT_ZVPropInit() {
  HXK_ReturnStatus st = hxk_GNSClientPortRegister(&latZVPortParamClient, nullptr, LAT_PORT_PROP_KEY, &kOps);
  if (st != HXK_OK) {
    LAT_FAIL(st, "Failed to register ZVProp client for %s : %s\n", LAT_PORT_PROP_KEY, LAT_STATUS(st));
    latZVPortParamClient = nullptr;
    return st;
  }
  if ((st = hxk_PortsetRegisterMessageCB(nullptr, nullptr, 0x20, LATPortsetMsgEventCB, &latPortsetMsgHandle)) !=
      HXK_OK) {
    LAT_FAIL(st, "Failed to register portset event CB : %s\n", LAT_STATUS(st));
    hxk_GNSClientPortUnregister(latZVPortParamClient);
    latZVPortParamClient = nullptr;
    latPortsetMsgHandle = nullptr;
  }
  return st;
}

HXK_ReturnStatus LAT_ZVPropCleanup() {
  if (latZVPortParamClient) {
    HXK_ReturnStatus st = hxk_GNSClientPortUnregister(latZVPortParamClient);
    if (st != HXK_OK) {
      LAT_FAIL(st, "Failed to unregister ZVProp client for %s : %s\n", LAT_PORT_PROP_KEY, LAT_STATUS(st));
    } else {
      latZVPortParamClient = nullptr;
    }
  }
  HXK_ReturnStatus st = HXK_OK;
  if (latPortsetMsgHandle) st = hxk_PortsetUnregisterMessageCB(latPortsetMsgHandle);
  latPortsetMsgHandle = nullptr;
  return st;
}

HXK_ReturnStatus LATZVPortParamWrite(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value,
                                     uint32_t len) {
  uint32_t type = 0;
  if (!Supported(port, &type)) {
    if (LogLevel() > 2) LAT_LOG(3, "PortID %u: unsupported port client type %d\n", port, static_cast<int>(type));
    return HXK_BAD_PARAM;
  }
  if (value == nullptr || len != sizeof(LatPortProp)) {
    LAT_FAIL(HXK_BAD_PARAM, "PortID %u: incorrect dataLen for %s : %s\n", port, key ? key : LAT_PORT_PROP_KEY,
             LAT_STATUS(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  LatPortProp prop;
  std::memcpy(&prop, value, sizeof prop);
  uint8_t request = 0;
  LatPortData* pd = LAT_GetPortData(port);
  LatSwitchData* sw = nullptr;
  if (pd != nullptr) {
    sw = pd->sw;
    if (sw == nullptr) {  // a record between its creation and activation
      LATPortSamplingPropToParam(pd, prop);
      return HXK_OK;
    }
    uint8_t pnic = prop.pnic ? 1 : 0;
    if (pnic != pd->pnic) {
      pd->pnic = pnic;
      if (pnic) {
        request = sw->pnicPortCount++ == 0 ? kUplinkInsert : kUplinkUpdate;
      } else {
        request = sw->pnicPortCount-- == 1 ? kUplinkRemove : kUplinkUpdate;
      }
    }
    if (LATPortSamplingPropToParam(pd, prop) && pd->pnic && request == 0) request = kUplinkUpdate;
  } else {
    HXK_ReturnStatus st = LAT_InitPortData(port, &pd);
    if (st != HXK_OK) return st;
    pd->uplink = 0;
    pd->associated = type == HXK_PORT_CLIENT_CONTAINER ? 1 : 0;
    if (prop.method == LAT_SAMPLING_REJECTED) {
      LAT_FAIL(HXK_BAD_PARAM, "PortID %u: unknown sampling method : %s\n", port, LAT_STATUS(HXK_BAD_PARAM));
      LAT_ClearPortData(port);
      return HXK_BAD_PARAM;
    }
    LATPortSamplingPropToParam(pd, prop);
    pd->pnic = prop.pnic ? 1 : 0;
    pd->quillan = hxk_QuillanIsEnabled(ps) ? 1 : 0;
    if ((st = LAT_InstallIOChain(ps, port, pd)) != HXK_OK) {
      LAT_ClearPortData(port);
      return st;
    }
    if ((st = LATPortActivate(ps, port, pd)) != HXK_OK) {
      LAT_FAIL(st, "Port ID %u: failed to activate the port : %s\n", port, LAT_STATUS(st));
      LAT_UninstallIOChain(pd);
      LAT_ClearPortData(port);
      return st;
    }
    FC_HandleSourcePortLatencyConfigChanged(port, HXK_TRUE);
    UseInc();
    sw = pd->sw;
    if (pd->pnic) request = sw->pnicPortCount++ == 0 ? kUplinkInsert : kUplinkUpdate;
  }
  if (sw->cacheStale) {
    LAT_RefreshPortCache(ps, sw);
    sw->cacheStale = 0;
  }
  if (request) LATUplinkUpdate(ps, request);
  return HXK_OK;
}

void LATZVPortParamCleanup(hxk_Portset* ps, hxk_PortID port) {
  uint32_t type = 0;
  if (!Supported(port, &type)) {
    if (LogLevel() > 2) LAT_LOG(3, "PortID %u: unsupported port client type %d\n", port, static_cast<int>(type));
    return;
  }
  LatPortData* pd = LAT_GetPortData(port);
  if (pd == nullptr) return;
  LAT_UninstallIOChain(pd);
  const bool pnic = pd->pnic != 0;
  LATPortDeactivate(ps, port, pd);
  LatSwitchData* sw = LAT_GetSwitchData(ps);
  if (sw != nullptr && pnic) {
    if (sw->pnicPortCount == 1) {
      sw->pnicPortCount = 0;
      LAT_ClearPortData(port);
      FC_HandleSourcePortLatencyConfigChanged(port, HXK_FALSE);
      LATUplinkUpdate(ps, kUplinkRemove);
      UseDec();
      return;
    }
    --sw->pnicPortCount;
  }
  LAT_ClearPortData(port);
  FC_HandleSourcePortLatencyConfigChanged(port, HXK_FALSE);
  UseDec();
}

bool LATPortSamplingPropToParam(LatPortData* pd, const LatPortProp& prop) {
  if (prop.method == pd->method) {
    if (prop.method == LAT_SAMPLING_RATE) {
      if (pd->rate == prop.value) return false;
      pd->rate = prop.value;
      return true;
    }
    if (prop.method == LAT_SAMPLING_INTERVAL) {
      uint64_t interval = IntervalCycles(prop.value);
      if (interval == pd->interval) return false;
      pd->interval = interval;
      pd->next.store(hxk_GetTimerCycles() + interval);
      return true;
    }
    return false;
  }
  if (prop.method == LAT_SAMPLING_RATE) {
    pd->method = LAT_SAMPLING_RATE;
    pd->rate = prop.value;
    pd->seed.store(hxk_GetRandSeed());
    return true;
  }
  if (prop.method == LAT_SAMPLING_INTERVAL) {
    pd->method = LAT_SAMPLING_INTERVAL;
    pd->interval = IntervalCycles(prop.value);
    if (pd->interval != 0) pd->next.store(hxk_GetTimerCycles() + pd->interval);
    return true;
  }
  return false;
}

void LATPortSamplingParamToParam(LatPortData* pd, const LatSampling& s) {
  if (s.method == LAT_SAMPLING_RATE) {
    pd->method = LAT_SAMPLING_RATE;
    pd->rate = s.rate;
    pd->seed.store(hxk_GetRandSeed());
  } else if (s.method == LAT_SAMPLING_INTERVAL) {
    pd->method = LAT_SAMPLING_INTERVAL;
    pd->interval = s.interval;
    pd->next.store(hxk_GetTimerCycles() + s.interval);
  }
}

Batch LATSampleBatch(LatPortData* pd) {
  if (pd->method == LAT_SAMPLING_RATE) {
    if (pd->rate == 1) return Batch::kAll;
    if (pd->rate == 0) return Batch::kNone;
    return Batch::kDraw;
  }
  if (pd->method != LAT_SAMPLING_INTERVAL) return Batch::kNone;
  uint64_t now = hxk_GetTimerCycles();
  uint64_t interval = pd->interval;
  uint64_t next = pd->next.load(std::memory_order_relaxed);
  if (now >= next) {
    if (interval != 0) pd->next.store(interval * (now / interval + 1), std::memory_order_relaxed);
    return Batch::kAll;
  }
  if (interval == 0) return Batch::kAll;
  // A clock that went back must not hold sampling off for long.
  if (now + interval < next) pd->next.store(now + interval, std::memory_order_relaxed);
  return Batch::kNone;
}

bool LATSampleDraw(LatPortData* pd) {
  uint32_t seed = hxk_Rand(pd->seed.load(std::memory_order_relaxed));
  pd->seed.store(seed, std::memory_order_relaxed);
  return seed <= 0x7fffffffu / pd->rate;
}

}  // namespace ozn::latency
