// Port configuration and activation: the per-port data, the two hooks of a
// port, the per-switch data made with the first active port, and the
// uplinks that carry hooks while vNIC ports are followed onto them.
#include <cstdio>
#include <cstring>
#include <string>

#include "hxk/gns.h"
#include "ipfix_int.h"
#include "ipfix_prop.h"

namespace ozn::ipfix {
namespace {

hxk_GNSClient gGranularClient = nullptr;
hxk_PortsetMessageHandle gMsgHandle = nullptr;

std::string RankName(const char* base) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s.%u", base, OZN_BUILD_NUMBER);
  return buf;
}

bool IsUplinkPort(hxk_PortID port) {
  int up = 0;
  return hxk_PortIsUplink(port, &up) == HXK_OK && up != 0;
}

void LogCounts(IpfixSwitchData* sw) {
  if (sw == nullptr) return;
  IPFIX_LOG(2, "gnsPortCount %u refUplinkPortCount %u nonUplinkCount %u portCount %u\n", sw->gnsPortCount,
            sw->refUplinkPortCount, sw->nonUplinkCount, sw->portCount);
}

HXK_ReturnStatus Activate(hxk_PortID port, IpfixPortData* pd);
void Deactivate(hxk_PortID port, IpfixPortData* pd);
void PostDeactivate(IpfixPortData* pd, bool now);
void ClearOnDisconnect(IpfixPortData* pd);

// Runs for each of the two hooks, ours or the platform's removal (the port
// disconnecting); the port is deactivated once both are gone.
void HookPreRemove(hxk_IOChainHandle self, hxk_PortID port, void* priv) {
  auto* pd = static_cast<IpfixPortData*>(priv);
  if (self == pd->inHook) {
    pd->inHook = nullptr;
  } else if (self == pd->outHook) {
    pd->outHook = nullptr;
  } else {
    return;
  }
  if (pd->inHook != nullptr || pd->outHook != nullptr || pd->activations == 0) return;
  const bool disconnect = pd->removing == 0;
  const bool uplinkOnly = pd->uplinkOnly != 0;
  Deactivate(port, pd);  // frees uplink-only data
  // The port goes without a clean-up of its property: clear it here.
  if (disconnect && !uplinkOnly) ClearOnDisconnect(pd);
}

HXK_ReturnStatus InsertHooks(IpfixPortData* pd, bool uplink) {
  const std::string outRank = RankName(uplink ? "IPFIX_UPLINK_OUTPUT" : "IPFIX_LEAF_OUTPUT");
  const std::string inRank = RankName("IPFIX_INPUT");
  hxk_IOChainInsertProps out{};
  out.moduleID = gModuleID;
  out.portID = pd->portID;
  out.name = uplink ? "oznt-ipfix-Uplink-Output" : "oznt-ipfix-Leaf-Output";
  out.chain = HXK_IOCHAIN_OUTPUT;
  out.rank = outRank.c_str();
  out.fn = uplink ? UplinkOutputHook : LeafOutputHook;
  out.preRemove = HookPreRemove;
  out.priv = pd;
  hxk_IOChainInsertProps in = out;
  in.name = uplink ? "oznt-ipfix-Uplink-Input" : "oznt-ipfix-Leaf-Input";
  in.chain = HXK_IOCHAIN_INPUT;
  in.rank = inRank.c_str();
  in.fn = uplink ? UplinkInputHook : LeafInputHook;
  pd->removing = 1;  // removals here are ours
  HXK_ReturnStatus st = hxk_IOChainInsert(&out, &pd->outHook);
  if (st != HXK_OK) {
    pd->outHook = nullptr;
    return st;
  }
  if ((st = hxk_IOChainInsert(&in, &pd->inHook)) != HXK_OK) {
    pd->inHook = nullptr;
    hxk_IOChainRemove(pd->outHook);
    return st;
  }
  // A hook is active once it is on a connected port.
  if ((st = Activate(pd->portID, pd)) != HXK_OK) {
    hxk_IOChainRemove(pd->inHook);
    hxk_IOChainRemove(pd->outHook);
    return st;
  }
  pd->removing = 0;
  return HXK_OK;
}

// The second removal deactivates the port, which frees uplink-only data:
// pd is not touched after it.
void RemoveHooks(IpfixPortData* pd) {
  pd->removing = 1;
  hxk_IOChainHandle in = pd->inHook, out = pd->outHook;
  if (in) hxk_IOChainRemove(in);
  if (out) hxk_IOChainRemove(out);
}

void FreePortData(IpfixPortData* pd) {
  Free(pd->prop);
  Free(pd->obsID);
  Free(pd->stats);
  Free(pd);
}

// ---- switch data ----

void SwitchFreeCB(void* data);

void SwitchFreeRetry(void* data) {
  if (hxk_HelperSubmitRequest(gHelper, SwitchFreeCB, data, nullptr) != HXK_OK)
    hxk_TimerSchedule(gTimerQueue[1], SwitchFreeRetry, data, 10000, HXK_TIMER_TOLERANCE_DEFAULT, 0,
                      HXK_INVALID_LOCK_DOMAIN_ID, 0, nullptr);
}

void SwitchFreeCB(void* data) {
  auto* sw = static_cast<IpfixSwitchData*>(data);
  ExportWorldDestroy(sw);
  OZN_RCUDomainBarrier();  // hooks that still read the switch have left
  if (sw->tableLock != 0 && sw->tableLock != OZN_INVALID_LOCK) hxk_SpinlockWriteLock(L(sw->tableLock));
  FlowTableDestroy(sw);
  if (sw->tableLock != 0 && sw->tableLock != OZN_INVALID_LOCK) {
    hxk_SpinlockWriteUnlock(L(sw->tableLock));
    ozn_SpinlockDestroy(&sw->tableLock);
  }
  SocketDestroy(sw);
  Free(sw->byIndex);
  IPFIX_LOG(2, "Free resoure for %s async\n", sw->name);
  IPFIX_LOG(2, "PS %s: Dec IPFIX module usecount\n", sw->name);
  Free(sw);
  UseDec();
}

void SwitchDeactivate(IpfixSwitchData* sw) {
  IPFIX_LOG(1, "Deactivating vSwitch '%s'\n", sw->name);
  sw->freeing.store(1);
  QuillanEventsCleanup(sw);
  PortCacheDestroy(sw);
  if (sw->ps) {
    hxk_NCSHandle ncs;
    if (hxk_PortsetGetNCS(sw->ps, &ncs) == HXK_OK) hxk_NCSDataUnset(ncs, gNcs);
  }
  SwitchFreeRetry(sw);
}

HXK_ReturnStatus SwitchActivate(hxk_Portset* ps, IpfixSwitchData** out) {
  const char* name = hxk_PortsetName(ps);
  IPFIX_LOG(1, "Activating vSwitch '%s'\n", name);
  auto* sw = static_cast<IpfixSwitchData*>(Alloc(sizeof(IpfixSwitchData)));
  if (sw == nullptr) return HXK_NO_MEMORY;
  hxk_Strlcpy(sw->name, name, sizeof sw->name);
  ozn_ListInit(&sw->ports);
  sw->ps = ps;
  sw->size = hxk_PortsetSize(ps);
  // This platform keeps no management port of a portset: 0, none.
  sw->mgmtPort = 0;
  HXK_ReturnStatus st;
  hxk_NCSHandle ncs;
  auto fail = [&](HXK_ReturnStatus s) {
    IPFIX_FAIL(s, "Activation failed for '%s': %s\n", name, IPFIX_STATUS(s));
    if (sw->world) ExportWorldDestroy(sw);
    Free(sw->byIndex);
    if (sw->tableLock != 0) ozn_SpinlockDestroy(&sw->tableLock);
    SocketDestroy(sw);
    QuillanEventsCleanup(sw);
    PortCacheDestroy(sw);
    FlowTableDestroy(sw);
    if (hxk_PortsetGetNCS(ps, &ncs) == HXK_OK) hxk_NCSDataUnset(ncs, gNcs);
    Free(sw);
    return s;
  };
  if ((st = hxk_PortsetGetNCS(ps, &ncs)) != HXK_OK || (st = hxk_NCSDataSet(ncs, gNcs, reinterpret_cast<uint64_t>(sw))) != HXK_OK)
    return fail(st);
  if ((st = FlowTableCreate(sw)) != HXK_OK) return fail(st);
  if ((st = PortCacheInit(sw, ps)) != HXK_OK) return fail(st);
  if ((st = SocketInit(sw)) != HXK_OK) return fail(st);
  if ((st = LockCreate("oznt-ipfix hashtable", kRankHashTable, true, &sw->tableLock)) != HXK_OK) {
    IPFIX_FAIL(st, "Fail to init Ipfix hashtable rwlock withstatus %s\n", IPFIX_STATUS(st));
    sw->tableLock = 0;
    return fail(st);
  }
  sw->byIndex = static_cast<IpfixPortData**>(AllocAligned(sizeof(IpfixPortData*) * (sw->size ? sw->size : 1)));
  if (sw->byIndex == nullptr) return fail(HXK_NO_MEMORY);
  if ((st = ExportWorldInit(sw)) != HXK_OK) {
    IPFIX_FAIL(st, "Failed to create the timeout world(s): %s\n", IPFIX_STATUS(st));
    return fail(st);
  }
  if ((st = QuillanEventsInit(sw, ps)) != HXK_OK) return fail(st);
  UseInc();
  IPFIX_LOG(2, "PS %s: Inc IPFIX module usecount\n", name);
  *out = sw;
  return HXK_OK;
}

HXK_ReturnStatus SamplingCreate(IpfixPortData* pd) {
  auto* s = static_cast<IpfixSampling*>(AllocAligned(sizeof(IpfixSampling)));
  if (s == nullptr) return HXK_NO_MEMORY;
  new (&s->freeing) std::atomic<uint8_t>(0);
  HXK_ReturnStatus st = ATInit(&s->at, pd->prop->idleFlowTimeout, pd->prop->activeFlowTimeout);
  if (st != HXK_OK) {
    Free(s);
    return st;
  }
  SamplerProgram(&s->sampler, pd->prop->samplingRate);
  pd->sampling = s;
  st = hxk_TimerSchedule(gTimerQueue[0], TimerCB, pd, 1000000, HXK_TIMER_TOLERANCE_DEFAULT, 1,
                         HXK_INVALID_LOCK_DOMAIN_ID, 0, &s->timer);
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Fail to register ipfix timer : %s\n", IPFIX_STATUS(st));
    pd->sampling = nullptr;
    ATFree(s->at);
    Free(s);
  }
  return st;
}

HXK_ReturnStatus Activate(hxk_PortID port, IpfixPortData* pd) {
  if (pd == nullptr) return HXK_NOT_FOUND;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetFindByPortID(port, &ps);
  if (st != HXK_OK) return st;
  IpfixSwitchData* sw = SwitchDataGet(ps);
  bool made = false;
  if (sw == nullptr) {
    if ((st = SwitchActivate(ps, &sw)) != HXK_OK) return st;
    made = true;
  }
  if (pd->activations > 0) {
    ++pd->activations;
    return HXK_OK;
  }
  IPFIX_LOG(1, "Activating port %#x\n", port);
  pd->sw = sw;
  pd->stats = static_cast<IpfixStats*>(AllocAligned(sizeof(IpfixStats)));
  st = pd->stats ? HXK_OK : HXK_NO_MEMORY;
  if (st == HXK_OK && !pd->uplinkOnly) st = SamplingCreate(pd);
  uint32_t index = 0;
  if (st == HXK_OK) st = hxk_PortsetPortIndex(port, &index);
  if (st == HXK_OK && index >= sw->size) st = HXK_LIMIT_EXCEEDED;
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Configuration failed for switch %s port %#x : %s\n", sw->name, port, IPFIX_STATUS(st));
    if (pd->sampling) {
      hxk_TimerCancel(pd->sampling->timer, 1);
      ATFree(pd->sampling->at);
      Free(pd->sampling);
      pd->sampling = nullptr;
    }
    Free(pd->stats);
    pd->stats = nullptr;
    pd->sw = nullptr;
    if (made) SwitchDeactivate(sw);
    return st;
  }
  hxk_SpinlockWriteLock(L(sw->tableLock));
  sw->byIndex[index] = pd;
  ozn_ListAppend(&sw->ports, &pd->link);
  hxk_SpinlockWriteUnlock(L(sw->tableLock));
  ++sw->portCount;
  if (!pd->isUplink) ++sw->nonUplinkCount;
  // The enhanced datapath samples the port itself; a refusal is logged and
  // the port stays configured for the standard path.
  if (!pd->uplinkOnly && !pd->quillan && hxk_QuillanIsEnabled(ps) &&
      QuillanPortUpdate(port, kQuillanApply, pd->prop->samplingRate) == HXK_OK)
    pd->quillan = 1;
  ++pd->activations;
  UseInc();
  IPFIX_LOG(2, "Port %#x: inc IPFIX module usecount\n", port);
  return HXK_OK;
}

void Deactivate(hxk_PortID port, IpfixPortData* pd) {
  if (pd->activations == 0) return;
  if (--pd->activations == 0) {
    IPFIX_LOG(1, "Deactivating port %#x\n", port);
    if (!pd->uplinkOnly && pd->quillan) {
      HXK_ReturnStatus st = QuillanPortUpdate(port, kQuillanRemove, 0);
      if (st != HXK_OK) IPFIX_FAIL(st, "Deactivate ipfix failed for quillan port %#x : %s\n", port, IPFIX_STATUS(st));
      pd->quillan = 0;
    }
    IpfixSwitchData* sw = pd->sw;
    if (sw != nullptr) {
      uint32_t index = 0;
      hxk_SpinlockWriteLock(L(sw->tableLock));
      if (hxk_PortsetPortIndex(port, &index) == HXK_OK && index < sw->size && sw->byIndex[index] == pd)
        sw->byIndex[index] = nullptr;
      if (sw->resume == &pd->link) sw->resume = pd->link.next;
      if (ozn_ListLinked(&pd->link)) ozn_ListUnlink(&pd->link);
      hxk_SpinlockWriteUnlock(L(sw->tableLock));
      --sw->portCount;
      if (!pd->isUplink) --sw->nonUplinkCount;
      IPFIX_LOG(1, "On %s, IPFIX enabled portCount is:%d, nonUplinkPortCount is :%d.\n", sw->name,
                static_cast<int>(sw->portCount), static_cast<int>(sw->nonUplinkCount));
    }
    if (pd->uplinkOnly) {
      // Uplink-only data goes with its hooks, and the use its insertion took.
      IPFIX_LOG(2, "Clear port data on %#x, dec IPFIX module usecount\n", port);
      PostDeactivate(pd, true);
      UseDec();
    }
  }
  IPFIX_LOG(2, "Port %#x: dec IPFIX module usecount\n", port);
  UseDec();
}

void PortFreeCB(void* data);

void PortFreeRetry(void* data) {
  if (hxk_HelperSubmitRequest(gHelper, PortFreeCB, data, nullptr) != HXK_OK)
    hxk_TimerSchedule(gTimerQueue[1], PortFreeRetry, data, 10000, HXK_TIMER_TOLERANCE_DEFAULT, 0,
                      HXK_INVALID_LOCK_DOMAIN_ID, 0, nullptr);
}

void PortFreeCB(void* data) {
  auto* pd = static_cast<IpfixPortData*>(data);
  if (pd->sampling) {
    hxk_TimerCancel(pd->sampling->timer, 1);
    OZN_RCUDomainBarrier();  // hooks still holding the port have left
    ATCleanup(pd->sw, pd->sampling->at);
    ATFree(pd->sampling->at);
    Free(pd->sampling);
  }
  IPFIX_LOG(2, "Free resoure for port %#x async\n", pd->portID);
  FreePortData(pd);
}

// Decided here, in the configuration thread, so that no activation can
// find a switch the helper is about to free; the helper frees the ports
// of a switch before the switch.
void SwitchDeactivateIfIdle(IpfixSwitchData* sw) {
  if (sw == nullptr || sw->portCount != 0 || sw->freeing.load()) return;
  IPFIX_LOG(1, "Last port in %s, deactivate ps\n", sw->name);
  SwitchDeactivate(sw);
}

void PostDeactivate(IpfixPortData* pd, bool now) {
  if (pd->activations > 0) {
    IPFIX_LOG(0, "Port %#x Reference count is not zero\n", pd->portID);
    return;
  }
  uint64_t current = 0;
  if (ozn_PortVoltaliteDataGet(pd->portID, kPortDataSlot, &current) == HXK_OK &&
      current == reinterpret_cast<uint64_t>(pd))
    ozn_PortVoltaliteDataUnset(pd->portID, kPortDataSlot);
  IpfixSwitchData* sw = pd->sw;
  if (now) {
    OZN_RCUDomainBarrier();
    FreePortData(pd);
  } else {
    if (pd->sampling) pd->sampling->freeing.store(1);
    PortFreeRetry(pd);
  }
  SwitchDeactivateIfIdle(sw);
}

// The property is gone with its port; what the clean-up would have done.
void ClearOnDisconnect(IpfixPortData* pd) {
  IpfixSwitchData* sw = pd->sw;
  bool lastFollowed = false;
  if (sw) {
    if (pd->fromSwitch && !pd->isUplink && sw->gnsPortCount > 0) --sw->gnsPortCount;
    if (!pd->fromSwitch && !pd->isUplink && !(pd->prop->flags & IPFIX_PROP_FLAG_NO_UPLINK) &&
        sw->refUplinkPortCount > 0)
      lastFollowed = --sw->refUplinkPortCount == 0;
  }
  hxk_Portset* ps = sw ? sw->ps : nullptr;
  hxk_PortID port = pd->portID;
  if (lastFollowed && ps) UplinkUpdate(ps, false);
  PostDeactivate(pd, false);
  IPFIX_LOG(2, "Port %#x: dec IPFIX module usecount\n", port);
  UseDec();
}

HXK_ReturnStatus CopyProp(IpfixPortData* pd, const IpfixOznPortProp* prop, const uint8_t* obs) {
  auto* copy = static_cast<IpfixOznPortProp*>(Alloc(sizeof(IpfixOznPortProp)));
  if (copy == nullptr) return HXK_NO_MEMORY;
  std::memcpy(copy, prop, sizeof *copy);
  uint8_t* id = nullptr;
  if (prop->virtualObsLen > 0) {
    id = static_cast<uint8_t*>(Alloc(prop->virtualObsLen));
    if (id == nullptr) {
      Free(copy);
      return HXK_NO_MEMORY;
    }
    std::memcpy(id, obs, prop->virtualObsLen);
  }
  Free(pd->prop);
  Free(pd->obsID);
  pd->prop = copy;
  pd->obsID = id;
  pd->obsLen = prop->virtualObsLen;
  return HXK_OK;
}

// ---- granular path ----

HXK_ReturnStatus GranularWrite(hxk_Portset* ps, hxk_PortID port, const char* key, const void* value, uint32_t len) {
  IPFIX_LOG(2, "IpfixOZNZVPortGranularParamWrite(%#x, %s)\n", port, key ? key : "");
  const char* why = "";
  HXK_ReturnStatus st = CheckPortProp(value, len, &why);
  if (st == HXK_OK) {
    IpfixOznPortProp prop;
    std::memcpy(&prop, value, sizeof prop);
    bool changed = false, insert = false;
    st = PortPropSet(ps, port, &prop, static_cast<const uint8_t*>(value) + sizeof prop, false, &changed, &insert);
    if (st == HXK_OK && changed) UplinkUpdate(ps, insert);
  } else {
    IPFIX_FAIL(st, "Invalid value of %s on %#x: %s\n", IPFIX_PORT_PROP_KEY, port, why);
  }
  if (st != HXK_OK) IPFIX_FAIL(st, "Configuration failed for '%s(%#x)' : %s\n", hxk_PortsetName(ps), port, IPFIX_STATUS(st));
  return st;
}

void GranularCleanup(hxk_Portset* ps, hxk_PortID port, const char*) {
  bool changed = false, insert = false;
  if (PortPropClear(ps, port, false, &changed, &insert) == HXK_OK && changed) UplinkUpdate(ps, insert);
}

const hxk_GNSPortPropOps kGranularOps = {GranularWrite, nullptr, nullptr, GranularCleanup};

struct UplinkVisit {
  bool insert;
};

HXK_ReturnStatus UplinkVisitCB(hxk_Portset* ps, hxk_PortID port, void* data) {
  if (!IsUplinkPort(port)) return HXK_OK;
  if (static_cast<UplinkVisit*>(data)->insert) {
    UplinkHold(ps, port);
  } else {
    UplinkDrop(port);
  }
  return HXK_OK;
}

void PortsetMsgCB(hxk_PortID port, uint64_t, const void*, void*) {
  // A port that joins late: an uplink gets its hooks while vNICs are followed.
  if (port == 0 || !IsUplinkPort(port) || PortDataGet(port) != nullptr) return;
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(port, &ps) != HXK_OK) return;
  IpfixSwitchData* sw = SwitchDataGet(ps);
  if (sw != nullptr && sw->refUplinkPortCount > 0) UplinkInsert(ps, port);
}

}  // namespace

IpfixPortData* PortDataGet(hxk_PortID port) {
  uint64_t v = 0;
  if (ozn_PortVoltaliteDataGet(port, kPortDataSlot, &v) != HXK_OK) return nullptr;
  return reinterpret_cast<IpfixPortData*>(v);
}

IpfixSwitchData* SwitchDataGet(hxk_Portset* ps) {
  hxk_NCSHandle ncs;
  uint64_t v = 0;
  if (ps == nullptr || hxk_PortsetGetNCS(ps, &ncs) != HXK_OK || hxk_NCSDataGet(ncs, gNcs, &v) != HXK_OK)
    return nullptr;
  return reinterpret_cast<IpfixSwitchData*>(v);
}

HXK_ReturnStatus PortPropSet(hxk_Portset* ps, hxk_PortID port, const IpfixOznPortProp* prop, const uint8_t* obs,
                             bool fromSwitch, bool* changed, bool* insert) {
  *changed = *insert = false;
  const bool uplink = IsUplinkPort(port);
  IpfixPortData* pd = PortDataGet(port);
  if (pd != nullptr && !pd->uplinkOnly) {
    IpfixSwitchData* sw = pd->sw;
    HXK_ReturnStatus st = HXK_OK;
    if (sw) hxk_SpinlockWriteLock(L(sw->tableLock));
    IpfixOznPortProp* old = pd->prop;
    if (pd->sampling) {
      if (old->idleFlowTimeout != prop->idleFlowTimeout) st = ATResize(&pd->sampling->at->idle, prop->idleFlowTimeout);
      if (st == HXK_OK && old->activeFlowTimeout != prop->activeFlowTimeout)
        st = ATResize(&pd->sampling->at->active, prop->activeFlowTimeout);
      if (st == HXK_OK && old->samplingRate != prop->samplingRate)
        st = SamplerProgram(&pd->sampling->sampler, prop->samplingRate) ? HXK_OK : HXK_BAD_PARAM;
    }
    const bool newRate = st == HXK_OK && pd->quillan && old->samplingRate != prop->samplingRate;
    if (st == HXK_OK && (pd->obsLen != prop->virtualObsLen ||
                         (prop->virtualObsLen && std::memcmp(pd->obsID, obs, prop->virtualObsLen) != 0))) {
      uint8_t* id = nullptr;
      if (prop->virtualObsLen) {
        id = static_cast<uint8_t*>(Alloc(prop->virtualObsLen));
        if (id == nullptr) st = HXK_NO_MEMORY;
        else std::memcpy(id, obs, prop->virtualObsLen);
      }
      if (st == HXK_OK) {
        Free(pd->obsID);
        pd->obsID = id;
        pd->obsLen = prop->virtualObsLen;
      }
    }
    if (st == HXK_OK) {
      IPFIX_LOG(2, "Updating flags from %#x to %#x\n", old->flags, prop->flags);
      bool wasFollowed = !(old->flags & IPFIX_PROP_FLAG_NO_UPLINK);
      bool followed = !(prop->flags & IPFIX_PROP_FLAG_NO_UPLINK);
      if (!uplink && !fromSwitch && sw && wasFollowed != followed) {
        if (followed) {
          *changed = *insert = ++sw->refUplinkPortCount == 1;
        } else {
          *changed = --sw->refUplinkPortCount == 0;
        }
      }
      std::memcpy(old, prop, sizeof *old);
    }
    if (sw) hxk_SpinlockWriteUnlock(L(sw->tableLock));
    if (st == HXK_OK && newRate) QuillanPortUpdate(port, kQuillanApply, prop->samplingRate);
    return st;
  }
  if (pd != nullptr) {
    // Uplink-only hooks give way to the port's own configuration.
    RemoveHooks(pd);
    pd = nullptr;
  }
  pd = static_cast<IpfixPortData*>(Alloc(sizeof(IpfixPortData)));
  if (pd == nullptr) return HXK_NO_MEMORY;
  pd->portID = port;
  pd->isUplink = uplink;
  pd->fromSwitch = fromSwitch;
  HXK_ReturnStatus st = CopyProp(pd, prop, obs);
  if (st == HXK_OK) st = ozn_PortVoltaliteDataSet(port, kPortDataSlot, reinterpret_cast<uint64_t>(pd), nullptr);
  if (st != HXK_OK) {
    FreePortData(pd);
    return st;
  }
  if ((st = InsertHooks(pd, uplink)) != HXK_OK) {
    ozn_PortVoltaliteDataUnset(port, kPortDataSlot);
    FreePortData(pd);
    return st;
  }
  UseInc();
  IPFIX_LOG(2, "Port %#x: inc IPFIX module usecount\n", port);
  IpfixSwitchData* sw = pd->sw;
  if (sw != nullptr) {
    if (fromSwitch) {
      if (!uplink) *changed = *insert = ++sw->gnsPortCount == 1;
    } else if (!uplink && !(prop->flags & IPFIX_PROP_FLAG_NO_UPLINK)) {
      *changed = *insert = ++sw->refUplinkPortCount == 1;
    }
  }
  LogCounts(sw);
  return HXK_OK;
}

HXK_ReturnStatus PortPropClear(hxk_Portset* ps, hxk_PortID port, bool fromSwitch, bool* changed, bool* insert) {
  *changed = *insert = false;
  IpfixPortData* pd = PortDataGet(port);
  if (pd == nullptr) return HXK_OK;
  if (pd->uplinkOnly) {
    RemoveHooks(pd);
    return HXK_OK;
  }
  IpfixSwitchData* sw = pd->sw;
  const bool uplink = pd->isUplink;
  RemoveHooks(pd);
  if (sw == nullptr) {
    IPFIX_LOG(0, "Switch data is released unexpectedly\n");
  } else if (fromSwitch) {
    if (!uplink && sw->gnsPortCount > 0) --sw->gnsPortCount;
  } else if (uplink) {
    *changed = *insert = sw->refUplinkPortCount > 0;
  } else if (!(pd->prop->flags & IPFIX_PROP_FLAG_NO_UPLINK) && sw->refUplinkPortCount > 0) {
    *changed = --sw->refUplinkPortCount == 0;
  }
  LogCounts(sw);
  PostDeactivate(pd, false);
  if (uplink && *insert) {
    UplinkInsert(ps, port);
    *changed = false;
  }
  IPFIX_LOG(2, "Port %#x: dec IPFIX module usecount\n", port);
  UseDec();
  return HXK_OK;
}

HXK_ReturnStatus UplinkHold(hxk_Portset* ps, hxk_PortID port) {
  if (IpfixPortData* pd = PortDataGet(port)) {
    ++pd->uplinkConfigCount;
    IPFIX_LOG(2, "Inc configCount on uplink %#x: %d.\n", port, pd->uplinkConfigCount);
    return HXK_OK;
  }
  return UplinkInsert(ps, port);
}

void UplinkDrop(hxk_PortID port) {
  IpfixPortData* pd = PortDataGet(port);
  if (pd == nullptr || !pd->uplinkOnly) return;
  if (pd->uplinkConfigCount > 0) --pd->uplinkConfigCount;
  IPFIX_LOG(2, "Dec configCount on uplink %#x: %d.\n", port, pd->uplinkConfigCount);
  if (pd->uplinkConfigCount == 0) RemoveHooks(pd);
}

void UplinkUpdate(hxk_Portset* ps, bool insert) {
  IPFIX_LOG(1, "Update IPFIX on uplinks of %s: %s IOCHAIN.\n", hxk_PortsetName(ps), insert ? "insert" : "remove");
  UplinkVisit visit{insert};
  hxk_PortsetForAllPorts(ps, UplinkVisitCB, &visit);
}

HXK_ReturnStatus UplinkInsert(hxk_Portset* ps, hxk_PortID port) {
  auto* pd = static_cast<IpfixPortData*>(Alloc(sizeof(IpfixPortData)));
  if (pd == nullptr) return HXK_NO_MEMORY;
  pd->uplinkOnly = 1;
  pd->portID = port;
  pd->isUplink = 1;
  pd->uplinkConfigCount = 1;
  pd->quillan = hxk_QuillanIsEnabled(ps) ? 1 : 0;
  HXK_ReturnStatus st = ozn_PortVoltaliteDataSet(port, kPortDataSlot, reinterpret_cast<uint64_t>(pd), nullptr);
  if (st == HXK_OK && (st = InsertHooks(pd, true)) != HXK_OK) ozn_PortVoltaliteDataUnset(port, kPortDataSlot);
  if (st != HXK_OK) {
    IPFIX_FAIL(st, "Failed to insert IPFIX IOChain on uplink '%s(%#x)' : %s\n", hxk_PortsetName(ps), port,
               IPFIX_STATUS(st));
    FreePortData(pd);
    return st;
  }
  UseInc();
  IPFIX_LOG(2, "Port %#x, Inc IPFIX module usecount\n", port);
  return HXK_OK;
}

HXK_ReturnStatus GranularClientInit() {
  return hxk_GNSClientPortRegister(&gGranularClient, nullptr, IPFIX_PORT_PROP_KEY, &kGranularOps);
}

void GranularClientCleanup() {
  if (gGranularClient) hxk_GNSClientPortUnregister(gGranularClient);
  gGranularClient = nullptr;
}

HXK_ReturnStatus PortsetMsgInit() {
  return hxk_PortsetRegisterMessageCB(nullptr, nullptr, ~uint64_t{0}, PortsetMsgCB, &gMsgHandle);
}

void PortsetMsgCleanup() {
  if (gMsgHandle) hxk_PortsetUnregisterMessageCB(gMsgHandle);
  gMsgHandle = nullptr;
}

}  // namespace ozn::ipfix
