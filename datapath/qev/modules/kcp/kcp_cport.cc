// Container ports: created, changed, restored and removed behind VM ports,
// on the switch's zvPorts; the container property written on both ports
// attaches the packet hooks.
#include <cstdio>

#include "kcp_cont.h"

namespace ozn::kcp {
namespace {

const char* const kContainerProp = "com.talvor.net.container";
const char* const kVifIdProp = "com.talvor.port.extraConfig.vnic.external.id";
const char* const kPersistProp = "com.talvor.common.port.volatile.persist";
const char* const kVifUpdateEvent = "com.talvor.ozn.kcp.port.vif.update";
constexpr hxk_uint32 kOpt8 = HXK_GNS_PROP_POLICY;
constexpr hxk_uint32 kContainerClient = HXK_PORT_CLIENT_CONTAINER;

bool ZeroMac(const hxk_uint8 m[6]) {
  static const hxk_uint8 z[6] = {};
  return std::memcmp(m, z, 6) == 0;
}

// A zero MAC stands for the VM port's own.
HXK_ReturnStatus ResolveMac(hxk_uint32 vmPort, hxk_uint32 named, const hxk_uint8 in[6], hxk_uint8 out[6]) {
  if (!ZeroMac(in)) {
    std::memcpy(out, in, 6);
    return HXK_OK;
  }
  HXK_ReturnStatus st = hxk_PortClientFixedEthAddrGet(vmPort, out);
  if (st != HXK_OK) KCP_ERR(st, "Failed to get container [%u] host's fixed eth addr : %s", named, hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus KCPContainerGetPortGNSID(hxk_uint32 port, char gns[KCP_GNS_ID_LEN + 1]) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetFindByPortID(port, &ps);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to find portset for port 0x%x : %s", port, hxk_StatusToString(st));
    return st;
  }
  if ((st = hxk_PortsetLookupGNSID(ps, gns, KCP_GNS_ID_LEN + 1)) != HXK_OK)
    KCP_ERR(st, "Failed to get the marrowID from portset : %s", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus KCPQuillanPortSetConfig(hxk_uint32 vmPort, hxk_uint8 flag) {
  struct __attribute__((packed)) {
    char name[128];
    hxk_uint32 valueLen;
    hxk_uint8 pad[4];
    hxk_uint8 value;
  } r{};
  static_assert(sizeof r == 137, "port command record");
  std::snprintf(r.name, sizeof r.name, "%s", "ozn.quillan.port.kcp.conf");
  r.valueLen = 1;
  r.value = flag;
  hxk_uint32 out = 0;
  HXK_ReturnStatus st = hxk_QuillanPortCommand(vmPort, 0xfff, 0, &r, sizeof r, nullptr, &out);
  if (st == HXK_OK) KCP_LOG(3, "Set KCP config flag to %u on QUILLAN VM Port 0x%x", flag, vmPort);
  else KCP_ERR(st, "Failed to set KCP config flag to %u for QUILLAN VM Port 0x%x : %s", flag, vmPort, hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus KCPSetContainerVmPort(hxk_uint32 vmPort, char gns[KCP_GNS_ID_LEN + 1]) {
  HXK_ReturnStatus st = KCPContainerGetPortGNSID(vmPort, gns);
  if (st != HXK_OK) return st;
  if (KCP_ContainerHashFindEntry(vmPort, 4095) == nullptr) {
    KCP_LOG(3, "Addind VM Port 0x%x", vmPort);
    KCPContainerPropValue marker{0xFFF0, {}};
    if ((st = hxk_GNSPortDataSet(vmPort, kContainerProp, &marker, sizeof marker, kOpt8)) != HXK_OK) return st;
  }
  hxk_Portset* ps = nullptr;
  if ((st = hxk_PortsetFindByPortID(vmPort, &ps)) != HXK_OK || !hxk_QuillanIsEnabled(ps)) return st;
  if (!KCP_QuillanSlowpathKnown() && (st = KCP_QuillanGetSlowpathIOChainFn(ps)) != HXK_OK) return st;
  st = KCPQuillanPortSetConfig(vmPort, 1);
  return st == HXK_NOT_SUPPORTED ? HXK_ReturnStatus(HXK_OK) : st;
}

HXK_ReturnStatus KCPSetContainerPort(hxk_uint32 vmPort, hxk_uint16 vlan, const hxk_uint8 macIn[6], hxk_uint32 port) {
  hxk_uint8 mac[6];
  HXK_ReturnStatus st = ResolveMac(vmPort, port, macIn, mac);
  if (st != HXK_OK) return st;
  hxk_EthFRP frp{};
  frp.flags = 0x0B;
  std::memcpy(frp.unicastAddr, mac, 6);
  frp.multicastCount = 2;
  const hxk_uint8 m4[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, m6[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  std::memcpy(frp.multicastAddrs[0], m4, 6);
  std::memcpy(frp.multicastAddrs[1], m6, 6);
  if ((st = hxk_PortUpdateEthFRP(port, &frp)) != HXK_OK) {
    KCP_ERR(st, "Failed set container port EthFRP 0x%x : %s", port, hxk_StatusToString(st));
    return st;
  }
  if ((st = KCP_SetBlockProperty(port, "true")) != HXK_OK) {
    KCP_ERR(st, "Failed to block container port 0x%x : %s", port, hxk_StatusToString(st));
    return st;
  }
  KCPContainerPropValue v{static_cast<hxk_uint16>(vlan << 4), {}};
  std::memcpy(v.mac, mac, 6);
  if ((st = hxk_GNSPortDataSet(port, kContainerProp, &v, sizeof v, kOpt8)) != HXK_OK) {
    KCP_ERR(st, "Failed to map container port 0x%x : %s", port, hxk_StatusToString(st));
    return st;
  }
  const hxk_uint8 zero = 0;
  if ((st = hxk_GNSPortDataSet(port, kPersistProp, &zero, 1, kOpt8)) != HXK_OK)
    KCP_ERR(st, "Failed to set persist path for container port 0x%x : %s", port, hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus KCPContainerCreateContainerPort(const char* gns, const char* zvPortId, const char* cifId,
                                                 const hxk_uint8 macIn[6], hxk_uint32 vmPort, hxk_uint16 vlan,
                                                 hxk_uint32* out) {
  *out = 0;
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetFindByPortID(vmPort, &ps);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to find portset for port 0x%x : %s", vmPort, hxk_StatusToString(st));
    return st;
  }
  if (KCPContainerEntry* e = KCP_ContainerHashFindEntry(vmPort, vlan)) {
    hxk_uint32 existing = e->containerPortId;
    char zv[KCP_ID_LEN + 1] = {};
    if ((st = hxk_PortLookupGNSPortID(existing, zv, sizeof zv)) != HXK_OK) {
      KCP_ERR(st, "Failed to get the marrow port ID for %u : %s", existing, hxk_StatusToString(st));
      return st;
    }
    if (std::strncmp(zv, zvPortId, KCP_ID_LEN) == 0) {
      // The container is there already: its port is the one to link.
      *out = existing;
      return HXK_EXISTS;
    }
    KCP_ERR(HXK_BAD_PARAM, "Duplicate VLAN ID %d found on vm port %u during container portcreation : %s", vlan, vmPort,
            hxk_StatusToString(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  hxk_uint8 mac[6];
  if ((st = ResolveMac(vmPort, vmPort, macIn, mac)) != HXK_OK) return st;
  char name[1040] = {};
  if (hxk_PortClientNameGet(vmPort, name, sizeof name) != HXK_OK) std::snprintf(name, sizeof name, "unknown");
  char client[1040];
  std::snprintf(client, sizeof client, "%.1000s.%d", name, vlan);
  st = hxk_GNSAddZVPort(gns, zvPortId);
  if (st == HXK_EXISTS) {
    KCP_LOG(3, "Removing old container zvport %s", zvPortId);
    if ((st = hxk_GNSRemoveZVPort(gns, zvPortId)) != HXK_OK) {
      KCP_ERR(st, "Failed to remove old zvport %s : %s", zvPortId, hxk_StatusToString(st));
      return st;
    }
    if ((st = hxk_GNSAddZVPort(gns, zvPortId)) != HXK_OK) {
      KCP_ERR(st, "Failed to add marrow port %s %s on gns : %s", zvPortId, gns, hxk_StatusToString(st));
      return st;
    }
  } else if (st != HXK_OK) {
    KCP_ERR(st, "Failed to add marrow port %s %s on gns : %s", gns, zvPortId, hxk_StatusToString(st));
    return st;
  }
  hxk_uint32 port = 0;
  if ((st = hxk_GNSConnectZVPort(gns, zvPortId, kContainerClient, client, mac, &port)) != HXK_OK) {
    KCP_ERR(st, "Failed to connect port %s:%s : %s", gns, zvPortId, hxk_StatusToString(st));
  } else if ((st = hxk_PortAssociate(port, vmPort)) != HXK_OK) {
    KCP_ERR(st, "Failed to associate ports 0x%x 0x%x : %s", port, vmPort, hxk_StatusToString(st));
  } else {
    if (cifId != nullptr && cifId[0] != '\0') {
      char text[KCP_ID_LEN];
      CopyText(text, cifId, sizeof text);
      st = hxk_GNSPortDataSet(port, kVifIdProp, text, static_cast<hxk_uint32>(std::strlen(text) + 1), kOpt8);
      if (st != HXK_OK) {
        KCP_ERR(st, "Failed to set externalID property on port 0x%x : %s", port, hxk_StatusToString(st));
      } else {
        hxk_uint32 data = port;
        HXK_ReturnStatus pst = hxk_NetEventPortsetEventPost(ps, kVifUpdateEvent, &data);
        if (pst != HXK_OK)
          KCP_ERR(pst, "Failed to post event %s for port 0x%x : %s", kVifUpdateEvent, port, hxk_StatusToString(pst));
      }
    }
    if (st == HXK_OK && (st = KCPSetContainerPort(vmPort, vlan, mac, port)) != HXK_OK)
      KCP_ERR(st, "Failed to configure container port 0x%x : %s", port, hxk_StatusToString(st));
  }
  *out = port;
  if (st == HXK_OK) return HXK_OK;
  if (port != 0) hxk_GNSDisconnectZVPort(port);
  hxk_GNSRemoveZVPort(gns, zvPortId);
  return st;
}

}  // namespace

HXK_ReturnStatus KCP_CreateContainer(hxk_uint32 vmPort, const char* zvPortId, const char* cifId, hxk_uint16 vlan,
                                     const hxk_uint8 mac[6], hxk_uint32* out) {
  char gns[KCP_GNS_ID_LEN + 1] = {};
  *out = 0;
  HXK_ReturnStatus st = KCPSetContainerVmPort(vmPort, gns);
  if (st != HXK_OK) return st;
  return KCPContainerCreateContainerPort(gns, zvPortId, cifId, mac, vmPort, vlan, out);
}

HXK_ReturnStatus KCP_RestoreContainerProp(hxk_uint32 vmPort, hxk_uint16 vlan, const hxk_uint8 mac[6],
                                          hxk_uint32 containerPort) {
  char gns[KCP_GNS_ID_LEN + 1] = {};
  HXK_ReturnStatus st = KCPSetContainerVmPort(vmPort, gns);
  if (st != HXK_OK) return st;
  return KCPSetContainerPort(vmPort, vlan, mac, containerPort);
}

HXK_ReturnStatus KCP_UpdateContainer(hxk_uint32 port, const char* zvPortId, hxk_uint16 vlan, const hxk_uint8 mac[6],
                                     hxk_uint32 vmPort) {
  const void* cur = nullptr;
  hxk_uint32 len = 0;
  HXK_ReturnStatus st = hxk_GNSPortDataGet(port, kContainerProp, &cur, &len);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to read container port [%u:%s] data during update : %s", port, zvPortId, hxk_StatusToString(st));
    return st;
  }
  if (cur == nullptr || len < sizeof(KCPContainerPropValue)) {
    KCP_ERR(HXK_FAILURE, "Update failed: container port [%u:%s] data is NULL : %s", port, zvPortId,
            hxk_StatusToString(HXK_FAILURE));
    return HXK_FAILURE;
  }
  KCPContainerPropValue v;
  std::memcpy(&v, cur, sizeof v);
  if (ZeroMac(mac) || std::memcmp(mac, v.mac, 6) != 0) {
    hxk_uint8 eff[6];
    if ((st = ResolveMac(vmPort, port, mac, eff)) != HXK_OK) return st;
    hxk_EthFRP frp{};
    hxk_PortGetFRP(port, &frp);
    std::memcpy(frp.unicastAddr, eff, 6);
    if ((st = hxk_PortUpdateEthFRP(port, &frp)) != HXK_OK) {
      KCP_ERR(st,
              "Failed to update container port [%u:%s] EthFRP with mac:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx during "
              "update : %s",
              port, zvPortId, eff[0], eff[1], eff[2], eff[3], eff[4], eff[5], hxk_StatusToString(st));
      return st;
    }
    KCP_LOG(3, "Updated container port [%u:%s] on vm port %u with  mac%02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx", port,
            zvPortId, vmPort, eff[0], eff[1], eff[2], eff[3], eff[4], eff[5]);
    std::memcpy(v.mac, eff, 6);
  }
  v.vlanField = static_cast<hxk_uint16>((vlan << 4) | (v.vlanField & 0xF));
  if ((st = hxk_GNSPortDataSet(port, kContainerProp, &v, sizeof v, kOpt8)) != HXK_OK) {
    KCP_LOG(3, "Failed to set container port [%u:%s] prop \n [vm port:%u vlan:%d]", port, zvPortId, vmPort, vlan);
    return st;
  }
  return HXK_OK;
}

HXK_ReturnStatus KCPContainer_RemoveVmPort(hxk_uint32 vmPort) {
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(vmPort, &ps) == HXK_OK && hxk_QuillanIsEnabled(ps)) {
    HXK_ReturnStatus st = KCPQuillanPortSetConfig(vmPort, 0);
    if (st != HXK_OK && st != HXK_NOT_SUPPORTED) return st;
  }
  return hxk_GNSPortDataClear(vmPort, kContainerProp);
}

HXK_ReturnStatus KCP_DeleteContainer(hxk_uint32 port) {
  hxk_uint32 vmPort = 0, left = 0;
  HXK_ReturnStatus st = hxk_PortGetAssociatedPort(port, &vmPort);
  bool counted = false;
  if (st != HXK_OK) KCP_ERR(st, "Failed to find vm port for container 0x%x : %s", port, hxk_StatusToString(st));
  else counted = hxk_PortGetNumAssociatingPorts(vmPort, &left) == HXK_OK;
  char gns[KCP_GNS_ID_LEN + 1] = {}, zv[KCP_ID_LEN + 1] = {};
  bool haveGns = KCPContainerGetPortGNSID(port, gns) == HXK_OK;
  if (!haveGns) KCP_ERR(HXK_NOT_FOUND, "Failed to get gns for port 0x%x : %s", port, hxk_StatusToString(HXK_NOT_FOUND));
  HXK_ReturnStatus zst = hxk_PortLookupGNSPortID(port, zv, sizeof zv);
  if (zst != HXK_OK) KCP_ERR(zst, "Failed to get the marrow port id 0x%x : %s", port, hxk_StatusToString(zst));
  hxk_GNSPortDataClear(port, kContainerProp);
  hxk_GNSDisconnectZVPort(port);
  if (haveGns && zst == HXK_OK) {
    HXK_ReturnStatus rst = hxk_GNSRemoveZVPort(gns, zv);
    KCP_ERR(rst, "Removed zvport %s from gns %s for port 0x%x : %s", zv, gns, port, hxk_StatusToString(rst));
  }
  // The count was read with the container port still associated: the last
  // container leaves a count of one.
  if (counted && left <= 1) {
    KCP_LOG(3, "All containers gone, remove VM Port 0x%x", vmPort);
    KCPContainer_RemoveVmPort(vmPort);
  }
  return HXK_OK;
}

}  // namespace ozn::kcp
