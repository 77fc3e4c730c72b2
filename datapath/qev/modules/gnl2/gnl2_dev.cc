// The "ozn_gnl2" device: its heap, registration, the one ioctl entry that
// copies a call's buffers in and out, and the commands that read or set a
// single setting.
#include "gnl2_dev.h"

#include <arpa/inet.h>

#include <cinttypes>

#include "hxk/chardev.h"
#include "hxk/heap.h"
#include "hxk/util.h"
#include "ozn_heap.h"

hxk_HeapID gnl2CharDevHeapID = HXK_INVALID_HEAP_ID;
hxk_CharDev gnl2CharDevHandle = nullptr;

namespace gnl2dev {

bool QueryIn(const Call& c) {
  if (c.d.dataInLen >= GNL2_IOCTL_IN_MAX) return true;
  GNL2_ERR(HXK_BAD_PARAM, "Wrong dataIn length[%d] for query command", int(c.d.dataInLen));
  return false;
}

bool OutAtLeast(const Call& c, uint32_t size) {
  if (c.d.dataOutLen >= size) return true;
  GNL2_ERR(HXK_LIMIT_EXCEEDED, "dataOut length [%d] too small", int(c.d.dataOutLen));
  return false;
}

HXK_ReturnStatus FindInstance(const uint8_t* rec, size_t off, InstanceRef* out, bool always, const char* what) {
  Text<GNL2_Q_SWITCH_NAME_LEN> name(rec, off);
  out->p = GNL2_GetInstanceByName(name.s, 1);
  if (out->p) return HXK_OK;
  if (always) GNL2_ALWAYS_ERR(HXK_NOT_FOUND, "Fail to find %s by name %s", what, name.s);
  else if (GNL2_LogLevel(gnl2LogHandle) > 4)
    GNL2_LogLine(gnl2LogHandle, 5, false, true, HXK_NOT_FOUND, __func__, __LINE__, "Fail to find %s by name %s", what,
                 name.s);
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus FindNetwork(GNL2_Instance* in, uint32_t id, NetworkRef* out, const char* fmt) {
  out->p = GNL2_GetNetworkByGNL2ID(in, id);
  if (out->p) return HXK_OK;
  char line[160];
  std::snprintf(line, sizeof line, fmt, id);
  GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] %s", in->psName, line);
  return HXK_NOT_FOUND;
}

HXK_ReturnStatus FindHxknic(const uint8_t* q, GNL2_Hxknic** out) {
  *out = nullptr;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(q, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  Text<GNL2_Q_HXKNIC_NAME_LEN> name(q, GNL2_Q_HXKNIC_NAME);
  uint32_t ip = U32(q, GNL2_Q_HXKNIC_IP);
  uint16_t ep = U16(q, GNL2_Q_ENDPOINT_ID);
  if (!name.empty()) {
    if ((*out = GNL2_GetHxknicByName(in.p, name.s)) == nullptr)
      GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Fail to find GNL2 hxknic by name %s", in.p->psName, name.s);
  } else if (ip != 0) {
    if ((*out = GNL2_GetHxknicByIP(in.p, ip)) == nullptr)
      GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Fail to find GNL2 hxknic by IP " GNL2_IPFMT, in.p->psName, GNL2_IPARG(ip));
  } else if (ep != GNL2_ENDPOINT_NONE) {
    if ((*out = GNL2_GetHxknicByEndpointID(in.p, ep)) == nullptr)
      GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Fail to find GNL2 hxknic by endpoint ID %d", in.p->psName, int(ep));
  } else {
    return HXK_BAD_PARAM;
  }
  return *out ? HXK_OK : HXK_NOT_FOUND;
}

GNL2_RoutingDomain* FindRoutingDomainLocked(GNL2_Instance* in, const uint8_t* q, HXK_ReturnStatus* st) {
  *st = HXK_NOT_FOUND;
  if (q[GNL2_Q_GLOBAL_RD] != 0) {
    if (in->globalRD == nullptr) {
      GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] GNL2 global routing domain not found", in->psName);
      return nullptr;
    }
    *st = HXK_OK;
    return in->globalRD;
  }
  const uint8_t* uuid = q + GNL2_Q_RD_UUID;
  GNL2_RoutingDomain* rd = GNL2_GetRoutingDomainByIDLocked(in, uuid);
  if (rd == nullptr) {
    GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] GNL2 RoutingDomain[" GNL2_UUIDFMT "] not found", in->psName,
             GNL2_UUIDARG(uuid));
    return nullptr;
  }
  *st = HXK_OK;
  return rd;
}

}  // namespace gnl2dev

namespace {

using namespace gnl2dev;

// The BFD body of the channel: switch identifier (48), flags, enable,
// latency enable, interval and multiplier (big-endian).
constexpr size_t kBfdMsgLen = 59;

// Single values: the output must hold the value ("get notify" wording).
bool ValueOut(const Call& c, uint32_t size, bool exact = false) {
  if (exact ? c.d.dataOutLen == size : c.d.dataOutLen >= size) return true;
  GNL2_ERR(HXK_BAD_PARAM, "Wrong dataOut length[%d] for get notify command", int(c.d.dataOutLen));
  return false;
}
bool ValueIn(const Call& c, uint32_t size, bool exact = false, const char* what = "query") {
  if (exact ? c.d.dataInLen == size : c.d.dataInLen >= size) return true;
  GNL2_ERR(HXK_BAD_PARAM, "Wrong dataIn length[%d] for %s command", int(c.d.dataInLen), what);
  return false;
}

HXK_ReturnStatus SetBFDCfg(Call& c) {
  if (!ValueIn(c, GNL2_BFD_CFG_REC_LEN)) return HXK_BAD_PARAM;
  const uint8_t op = c.in[0];
  SwitchName name(c.in, 13);
  if (op < 1 || op > 6 || name.empty()) return HXK_BAD_PARAM;
  uint8_t msg[kBfdMsgLen] = {};
  uint8_t& flags = msg[48];
  switch (op) {
    case 1:
      msg[49] = 1;
      flags = 0x01;
      break;
    case 2:
      flags = 0x01;
      break;
    case 3: {
      flags = 0x02;
      uint32_t be = htonl(U32(c.in, 1));
      std::memcpy(msg + 51, &be, 4);
      break;
    }
    case 4:
      msg[50] = 1;
      flags = 0x04;
      break;
    case 5:
      flags = 0x04;
      break;
    case 6: {
      flags = 0x08;
      uint32_t be = htonl(U32(c.in, 9));
      std::memcpy(msg + 55, &be, 4);
      break;
    }
  }
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, 13, &in); st != HXK_OK) return st;
  return GNL2_BFDUpdateInstanceCfg(in.p, msg);
}

HXK_ReturnStatus SetNetworkCfg(Call& c) {
  if (!ValueIn(c, GNL2_NETWORK_CFG_REC_LEN, false, "network set")) return HXK_BAD_PARAM;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, 4, &in); st != HXK_OK) return st;
  NetworkRef n;
  if (HXK_ReturnStatus st = FindNetwork(in.p, U32(c.in, 85), &n, "Fail to find GNL2 network by gnl2ID[%d]");
      st != HXK_OK)
    return st;
  const uint32_t v = U32(c.in, 89);
  n.p->encapType = static_cast<uint8_t>(v == 0 ? GNL2_ENCAP_VXLAN : v == 1 ? GNL2_ENCAP_STT : GNL2_ENCAP_GENEVE);
  // Cached flows carry the old headers.
  FC_InvalidateFlows(FC_INVAL_OVERLAY_NETWORK, reinterpret_cast<uint64_t>(in.p->psName));
  return HXK_OK;
}

HXK_ReturnStatus SetCDOCfg(Call& c) {
  if (!ValueIn(c, GNL2_CDO_CFG_REC_LEN, false, "cdo set")) return HXK_BAD_PARAM;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, 1, &in); st != HXK_OK) return st;
  HXK_ReturnStatus st;
  GNL2_InstanceLockExcl(in.p);
  switch (c.in[0]) {
    case 0:
      st = GNL2_SetCDOModeEnable(in.p, true);
      break;
    case 1:
      st = GNL2_SetCDOModeEnable(in.p, false);
      break;
    case 2:
      st = GNL2_SetCDOModeActivate(in.p, true);
      break;
    case 3:
      st = GNL2_SetCDOModeActivate(in.p, false);
      break;
    default:
      st = HXK_BAD_PARAM;
  }
  GNL2_InstanceUnlockExcl(in.p);
  return st;
}

bool SVTEPValidationCB(GNL2_Instance* in, void* flag) {
  GNL2_SVTEPValidationSet(in, static_cast<const uint8_t*>(flag));
  return true;
}

HXK_ReturnStatus MacTableSize(Call& c, bool set) {
  if (!QueryIn(c)) return HXK_BAD_PARAM;
  if (!set && !ValueOut(c, 4)) return HXK_BAD_PARAM;
  const uint32_t raw = U32(c.in, GNL2_Q_MAC_TABLE_SIZE);
  // Only the low 16 bits count: 67584 is 2048.
  if (set && static_cast<uint16_t>(raw - 2048) > 6144) return HXK_BAD_PARAM;
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  NetworkRef n;
  if (HXK_ReturnStatus st = FindNetwork(in.p, U32(c.in, GNL2_Q_NETWORK_ID), &n, "GNL2 network[%d] not found");
      st != HXK_OK)
    return st;
  if (!set) {
    Put32(c.out, 0, GNL2_SwGetMacTableLimit(n.p));
    c.produced = 4;
    return HXK_OK;
  }
  const uint16_t size = static_cast<uint16_t>(raw);
  GNL2_SwSetMacTableLimit(n.p, size);
  if (GNL2_LogLevel(gnl2LogHandle) >= 0)
    GNL2_LogLine(gnl2LogHandle, 0, false, false, HXK_OK, __func__, __LINE__,
                 "[network:%d switch:%s] Set MAC Table Size as %u", int(n.p->networkID), in.p->psName, unsigned(size));
  return HXK_OK;
}

HXK_ReturnStatus SettingCommand(uint32_t cmd, Call& c, bool* handled) {
  *handled = true;
  switch (cmd) {
    case GNL2_IOC_GET_LOG_LEVEL:
      if (!ValueOut(c, 4)) return HXK_BAD_PARAM;
      Put32(c.out, 0, static_cast<uint32_t>(hxk_LogGetCurrentLogLevel(gnl2LogHandle)));
      c.produced = 4;
      return HXK_OK;
    case GNL2_IOC_SET_LOG_LEVEL: {
      if (!ValueIn(c, 4)) return HXK_BAD_PARAM;
      const int32_t level = static_cast<int32_t>(U32(c.in, 0));
      if (HXK_ReturnStatus st = hxk_LogSetCurrentLogLevel(gnl2LogHandle, level); st != HXK_OK) {
        GNL2_ERR(st, "Set log level %d fail", level);
        return st;
      }
      GNL2_LOG(3, "IOCTL log level:%d set", level);
      return HXK_OK;
    }
    case GNL2_IOC_GET_STATS_LEVEL:
      if (!ValueOut(c, 4)) return HXK_BAD_PARAM;
      Put32(c.out, 0, gnl2StatsLevel);
      c.produced = 4;
      return HXK_OK;
    case GNL2_IOC_SET_STATS_LEVEL:
      if (!ValueIn(c, 4)) return HXK_BAD_PARAM;
      gnl2StatsLevel = U32(c.in, 0);
      return HXK_OK;
    case GNL2_IOC_GET_VTEP_EXP_TIME:
      if (!ValueOut(c, 8, true)) return HXK_BAD_PARAM;
      Put64(c.out, 0, static_cast<uint64_t>(gnl2VTEPExpTime));
      c.produced = 8;
      return HXK_OK;
    case GNL2_IOC_SET_VTEP_EXP_TIME: {
      if (!ValueIn(c, 8, true)) return HXK_BAD_PARAM;
      uint64_t v;
      std::memcpy(&v, c.in, 8);
      gnl2VTEPExpTime = static_cast<int64_t>(v);
      GNL2_LOG(3, "IOCTL VTEP Expiration Time:%" PRIu64 "ms set", v);
      return HXK_OK;
    }
    case GNL2_IOC_GET_GLOBAL_STATES:
      if (c.d.dataOutLen < 5) {
        GNL2_ERR(HXK_LIMIT_EXCEEDED, "Buffer size[%d] is smaller than %d", int(c.d.dataOutLen), 5);
        return HXK_LIMIT_EXCEEDED;
      }
      Put16(c.out, 0, hxk_VXLANConfiguredPortGetPrimary());  // already network order
      Put16(c.out, 2, htons(GNL2_STT_PORT));
      c.out[4] = GNL2_CPIsOutOfSync();
      c.produced = 5;
      return HXK_OK;
    case GNL2_IOC_SET_PKT_LEARNING:
      if (!ValueIn(c, 4, true, "SetPktLearning")) return HXK_BAD_PARAM;
      if (U32(c.in, 0) != 0) GNL2_PktEnableLearning();
      else GNL2_PktDisableLearning();
      return HXK_OK;
    case GNL2_IOC_SET_BFD_CFG:
      return SetBFDCfg(c);
    case GNL2_IOC_GET_ARP_SUPPRESSION:
      if (c.d.dataOutLen < 1) {
        GNL2_ERR(HXK_BAD_PARAM, "Wrong dataOut length[%d] for query command", int(c.d.dataOutLen));
        return HXK_BAD_PARAM;
      }
      c.out[0] = gnl2ArpSuppressionEnabled;
      c.produced = 1;
      return HXK_OK;
    case GNL2_IOC_SET_ARP_SUPPRESSION:
      if (!ValueIn(c, 1)) return HXK_BAD_PARAM;
      gnl2ArpSuppressionEnabled = c.in[0];
      return HXK_OK;
    case GNL2_IOC_SET_SVTEP_VALIDATION: {
      if (!ValueIn(c, 1)) return HXK_BAD_PARAM;
      if (c.in[0] != 1 && c.in[0] != 2) return HXK_BAD_PARAM;
      uint8_t flag = c.in[0] == 1 ? 1 : 0;
      GNL2_InstanceForEach(SVTEPValidationCB, &flag);
      return HXK_OK;
    }
    case GNL2_IOC_SET_NETWORK_CFG:
      return SetNetworkCfg(c);
    case GNL2_IOC_SET_CDO_CFG:
      return SetCDOCfg(c);
    case GNL2_IOC_GET_MAC_TABLE_SIZE:
      return MacTableSize(c, false);
    case GNL2_IOC_SET_MAC_TABLE_SIZE:
      return MacTableSize(c, true);
    default:
      *handled = false;
      return HXK_INVALID_IOCTL;
  }
}

HXK_ReturnStatus Dispatch(uint32_t cmd, Call& c) {
  bool handled = false;
  HXK_ReturnStatus st = SettingCommand(cmd, c, &handled);
  if (!handled) st = QueryCommand(cmd, c, &handled);
  if (!handled) st = TableCommand(cmd, c, &handled);
  if (!handled) st = ChangeCommand(cmd, c, &handled);
  return handled ? st : static_cast<HXK_ReturnStatus>(HXK_INVALID_IOCTL);
}

void* DevAlloc(uint32_t size) {
  void* p = ozn_HeapZallocWithRA(gnl2CharDevHeapID, size, __builtin_return_address(0));
  if (p == nullptr) GNL2_ERR(HXK_NO_MEMORY, "Fail to allocate %d bytes memory", int(size));
  return p;
}
void DevFree(void* p) { ozn_HeapFree(gnl2CharDevHeapID, p); }

HXK_ReturnStatus GNL2CharDevOpen(hxk_CharDevFile*) { return HXK_OK; }
HXK_ReturnStatus GNL2CharDevClose(hxk_CharDevFile*) { return HXK_OK; }
HXK_ReturnStatus GNL2CharDevUnregCleanup(uint64_t) { return HXK_OK; }

HXK_ReturnStatus GNL2CharDevIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t arg, int32_t* result) {
  *result = 0;
  Call c{};
  HXK_ReturnStatus st = hxk_CopyFromUser(&c.d, arg, sizeof c.d);
  if (st != HXK_OK) {
    GNL2_ERR(st, "Failed to copy out ioctl data from user. (%#x)", unsigned(st));
    return st;
  }
  GNL2_LOG(5, "cmd:0x%x", cmd);
  if (c.d.dataInLen != 0 && c.d.dataInPtr == 0) return HXK_BAD_PARAM;
  if (c.d.dataInLen > GNL2_IOCTL_IN_MAX) c.d.dataInLen = GNL2_IOCTL_IN_MAX;
  uint8_t* in = nullptr;
  if (c.d.dataInLen != 0) {
    if ((in = static_cast<uint8_t*>(DevAlloc(c.d.dataInLen))) == nullptr) return HXK_NO_MEMORY;
    if ((st = hxk_CopyFromUser(in, c.d.dataInPtr, c.d.dataInLen)) != HXK_OK) {
      GNL2_ERR(st, "Failed to copy out ioctl dataIn from user.(%#x)", unsigned(st));
      DevFree(in);
      return HXK_INVALID_ADDRESS;
    }
  }
  uint8_t* out = nullptr;
  if (c.d.dataOutLen != 0) {
    if (c.d.dataOutPtr == 0 || c.d.dataOutLen > GNL2_IOCTL_OUT_MAX) {
      DevFree(in);
      return HXK_BAD_PARAM;
    }
    if ((out = static_cast<uint8_t*>(DevAlloc(c.d.dataOutLen))) == nullptr) {
      DevFree(in);
      return HXK_NO_MEMORY;
    }
  }
  c.in = in;
  c.out = out;
  st = cmd < GNL2_IOC_COUNT ? Dispatch(cmd, c) : static_cast<HXK_ReturnStatus>(HXK_INVALID_IOCTL);
  if (st == HXK_OK) {
    // A handler never claims more than the buffer it was given.
    if (c.produced > c.d.dataOutLen) c.produced = c.d.dataOutLen;
    if (out && c.produced != 0) hxk_CopyToUser(c.d.dataOutPtr, out, c.produced);
    c.d.dataOutLen = c.produced;
    hxk_CopyToUser(arg, &c.d, sizeof c.d);
  }
  DevFree(in);
  DevFree(out);
  return st;
}

const hxk_CharDevOps charDevOps = {GNL2CharDevOpen, GNL2CharDevClose, GNL2CharDevIoctl, nullptr};

HXK_ReturnStatus GNL2CreateCharDevHeap() {
  // Two calls in flight, each with the largest input and output.
  const hxk_HeapAllocDesc descs[2] = {{GNL2_IOCTL_IN_MAX, 0, 2}, {GNL2_IOCTL_OUT_MAX, 0, 2}};
  hxk_uint64 size = 0;
  HXK_ReturnStatus st = hxk_HeapDetermineMaxSize(descs, 2, &size);
  if (st != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "heap size calculation failed");
    return st;
  }
  hxk_HeapCreateProps hp{};
  hxk_NameInitialize(&hp.name, "gnl2CharDev");
  hp.moduleID = gnl2ModuleID;
  hp.initial = size;
  hp.max = size;
  if ((st = hxk_HeapCreate(&hp, &gnl2CharDevHeapID)) != HXK_OK) {
    gnl2CharDevHeapID = HXK_INVALID_HEAP_ID;
    GNL2_ALWAYS_ERR(st, "failed to create heap");
  }
  return st;
}

void DestroyHeap() {
  if (gnl2CharDevHeapID != HXK_INVALID_HEAP_ID) hxk_HeapDestroy(gnl2CharDevHeapID);
  gnl2CharDevHeapID = HXK_INVALID_HEAP_ID;
}

}  // namespace

HXK_ReturnStatus GNL2_CharDevActivate(int upgrade) {
  HXK_ReturnStatus st;
  if (!upgrade && (st = GNL2CreateCharDevHeap()) != HXK_OK) {
    GNL2_ALWAYS_ERR(st, "Char device heap creation failed");
    return st;
  }
  const char* name = upgrade ? GNL2_DEV_UPGRADE_NAME : GNL2_DEV_NAME;
  st = hxk_CharDevRegister(gnl2ModuleID, name, &charDevOps, GNL2CharDevUnregCleanup, 0, &gnl2CharDevHandle);
  if (st != HXK_OK) {
    gnl2CharDevHandle = nullptr;
    GNL2_ALWAYS_ERR(st, "Failed to register character device[%s]", name);
    DestroyHeap();
  }
  return st;
}

void GNL2_CharDevDeactivate(int upgrade) {
  if (gnl2CharDevHandle != nullptr) {
    if (HXK_ReturnStatus st = hxk_CharDevUnregister(gnl2CharDevHandle); st != HXK_OK)
      GNL2_ALWAYS_ERR(st, "Failed to unregister char devices");
  }
  gnl2CharDevHandle = nullptr;
  if (!upgrade) DestroyHeap();
}

int GNL2_SVTEPValidationSet(GNL2_Instance* instance, const uint8_t* enable) {
  instance->svtepValidation = *enable;
  return 0;
}
