// The device's table and membership changes: table resets, a manual ND or
// MAC entry, VTEPs of networks and routing domains, VTEP groups, an
// hxknic's segment ID and network references of trunk ports.
#include "gnl2_arpnd.h"
#include "gnl2_dev.h"

namespace gnl2dev {
namespace {

// Operator-added VTEPs are served by head-end replication, which needs the
// network's multicast proxy.
void EnableMcastProxy(GNL2_Network* n) {
  hxk_SpinlockWriteLock(GNL2_L(n->stateLock));
  n->cp.flags |= GNL2_CP_MCAST_PROXY;
  hxk_SpinlockWriteUnlock(GNL2_L(n->stateLock));
}

GNL2VTEPDesc VtepFromQuery(const uint8_t* q, bool reduceEncap) {
  GNL2VTEPDesc d{};
  d.ip = U32(q, GNL2_Q_VTEP_IP);
  std::memcpy(d.mac, q + GNL2_Q_VTEP_MAC, 6);
  d.label = U32(q, GNL2_Q_VTEP_LABEL);
  d.segmentID = U32(q, GNL2_Q_SEGMENT_ID);
  const uint32_t e = U32(q, GNL2_Q_ENCAP_TYPE);
  d.encapType = static_cast<int32_t>(!reduceEncap ? e : e == 0 ? GNL2_ENCAP_VXLAN : e == 1 ? GNL2_ENCAP_STT : GNL2_ENCAP_GENEVE);
  return d;
}

void LogVtep(const char* what, const GNL2VTEPDesc& d) {
  GNL2_LOG(5,
           "%s VTEP IP: " GNL2_IPFMT ", VTEP MAC: " GNL2_MACFMT ", VTEP Label:%X, Segment ID: " GNL2_IPFMT
           ", Encap Type: %d",
           what, GNL2_IPARG(d.ip), GNL2_MACARG(d.mac), d.label, GNL2_IPARG(d.segmentID), int(d.encapType));
}

HXK_ReturnStatus SwitchAndNetwork(const Call& c, InstanceRef* in, NetworkRef* n, const char* fmt) {
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, in); st != HXK_OK) return st;
  return FindNetwork(in->p, U32(c.in, GNL2_Q_NETWORK_ID), n, fmt);
}

constexpr const char* kNetFmt = "Fail to find GNL2 network by gnl2ID[%d]";

HXK_ReturnStatus ResetTable(Call& c, uint32_t cmd) {
  InstanceRef in;
  NetworkRef n;
  if (HXK_ReturnStatus st = SwitchAndNetwork(c, &in, &n, "GNL2 network[%u] not found"); st != HXK_OK) return st;
  if (cmd == GNL2_IOC_RESET_BRIDGE_TABLE) GNL2_SwResetBridgeTable(n.p);
  else if (cmd == GNL2_IOC_RESET_ARP_TABLE) GNL2_SwResetARPTable(n.p);
  else GNL2_SwResetNDTable(n.p);
  return HXK_OK;
}

HXK_ReturnStatus AddNDEntry(Call& c) {
  InstanceRef in;
  NetworkRef n;
  if (HXK_ReturnStatus st = SwitchAndNetwork(c, &in, &n, kNetFmt); st != HXK_OK) return st;
  const uint8_t* a = c.in + GNL2_Q_ND_IP6;
  const uint8_t* m = c.in + GNL2_Q_ND_MAC;
  GNL2_ALWAYS("Adding ND entry.\n");
  GNL2_ALWAYS("ND ipv6 addr- %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0], a[1], a[2],
              a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
  GNL2_ALWAYS("ND MAC addr- %02x:%02x:%02x:%02x:%02x:%02x\n", m[0], m[1], m[2], m[3], m[4], m[5]);
  return GNL2AddNDEntryManually(n.p, a, m);
}

HXK_ReturnStatus SetHxknicSegID(Call& c) {
  GNL2_Hxknic* h = nullptr;
  if (HXK_ReturnStatus st = FindHxknic(c.in, &h); st != HXK_OK) return st;
  const uint32_t seg = U32(c.in, GNL2_Q_SEGMENT_ID);
  if (GNL2_Instance* in = GNL2_GetExclLockedInstanceFromHxknic(h)) {
    h->segmentID = seg;
    GNL2_UpdateInstanceSegID(in, seg);
    GNL2_InstanceUnlockExcl(in);
  }
  GNL2_UnrefHxknic(h);
  return HXK_OK;
}

HXK_ReturnStatus NetworkVtep(Call& c, bool add) {
  InstanceRef in;
  NetworkRef n;
  if (HXK_ReturnStatus st = SwitchAndNetwork(c, &in, &n, kNetFmt); st != HXK_OK) return st;
  HXK_ReturnStatus st;
  if (add) {
    const GNL2VTEPDesc d = VtepFromQuery(c.in, true);
    LogVtep("GNL2DevAddNetworkVTEP", d);
    EnableMcastProxy(n.p);
    GNL2_InstanceLockExcl(in.p);
    st = GNL2_AddNetworkVTEP(n.p, &d);
    GNL2_InstanceUnlockExcl(in.p);
  } else {
    GNL2_InstanceLockNonexcl(in.p);
    st = GNL2_DelNetworkVTEP(n.p, U32(c.in, GNL2_Q_VTEP_IP));
    GNL2_InstanceUnlockNonexcl(in.p);
  }
  return st;
}

HXK_ReturnStatus RoutingDomainVtep(Call& c, bool add) {
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  GNL2_InstanceLockExcl(in.p);
  HXK_ReturnStatus st;
  GNL2_RoutingDomain* rd = FindRoutingDomainLocked(in.p, c.in, &st);
  if (rd != nullptr) {
    const bool global = c.in[GNL2_Q_GLOBAL_RD] != 0;
    if (add) {
      const GNL2VTEPDesc d = VtepFromQuery(c.in, true);
      LogVtep("GNL2DevAddRoutingDomainVTEP", d);
      st = GNL2_AddRoutingDomainVTEP(rd, &d, global);
    } else {
      st = GNL2_DelRoutingDomainVTEP(rd, U32(c.in, GNL2_Q_VTEP_IP));
    }
  }
  GNL2_InstanceUnlockExcl(in.p);
  return st;
}

HXK_ReturnStatus MacEntry(Call& c, bool add) {
  InstanceRef in;
  SwitchName name(c.in, GNL2_Q_SWITCH_NAME);
  if ((in.p = GNL2_GetInstanceByName(name.s, 1)) == nullptr) {
    Text<GNL2_Q_SWITCH_ID_LEN> id(c.in, GNL2_Q_SWITCH_ID);
    if ((in.p = GNL2_GetInstanceByName(id.s, 2)) == nullptr) {
      GNL2_ALWAYS_ERR(HXK_NOT_FOUND, "Failed to find GNL2 instance by MARROW ID: %s swName: %s", id.s, name.s);
      return HXK_NOT_FOUND;
    }
  }
  const uint8_t* e = c.in + GNL2_Q_MAC_ENTRY;
  const uint8_t* inner = e;
  const uint8_t* vtepMac = e + 6;
  const uint32_t vtepIP = U32(e, 12);
  const uint8_t flags = e[16];
  GNL2_InstanceLockNonexcl(in.p);
  GNL2_Network* n = GNL2_GetNetworkByGNL2IDLocked(in.p, U32(c.in, GNL2_Q_NETWORK_ID));
  if (n == nullptr) {
    GNL2_InstanceUnlockNonexcl(in.p);
    GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Failed to find GNL2 network by gnl2ID[%d]", in.p->psName,
             int(U32(c.in, GNL2_Q_NETWORK_ID)));
    return HXK_NOT_FOUND;
  }
  HXK_ReturnStatus st = HXK_OK;
  GNL2_NetworkLockNonexcl(n);
  if (flags == 0) {
    if (add) st = GNL2_SwLearn(n, nullptr, inner, vtepMac, vtepIP, true, false, nullptr);
    else GNL2_SwDelBTEEntry(n, inner, vtepMac, vtepIP);
  } else if (flags & GNL2_BTE_AUTO_REFRESH) {
    st = GNL2_SwAutoRefreshBridgeEntry(n, inner, add);
  }
  GNL2_NetworkUnlockNonexcl(n);
  GNL2_InstanceUnlockNonexcl(in.p);
  return st;
}

HXK_ReturnStatus VtepGroup(Call& c, uint32_t cmd) {
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, GNL2_Q_SWITCH_NAME, &in); st != HXK_OK) return st;
  const uint32_t label = U32(c.in, GNL2_Q_VG_LABEL);
  if (cmd == GNL2_IOC_ADD_VTEP_GROUP || cmd == GNL2_IOC_DEL_VTEP_GROUP) {
    const GNL2VTEPDesc d = VtepFromQuery(c.in, false);
    GNL2_InstanceLockExcl(in.p);
    if (cmd == GNL2_IOC_ADD_VTEP_GROUP) GNL2_VgAddWithMember(in.p, label, &d);
    else GNL2_VgDel(in.p, label);
    GNL2_InstanceUnlockExcl(in.p);
    return HXK_OK;
  }
  NetworkRef n;
  if (HXK_ReturnStatus st = FindNetwork(in.p, U32(c.in, GNL2_Q_NETWORK_ID), &n, kNetFmt); st != HXK_OK) return st;
  if (cmd == GNL2_IOC_NETWORK_REF_VTEP_GROUP) EnableMcastProxy(n.p);
  GNL2_NetworkLockExcl(n.p);
  if (cmd == GNL2_IOC_NETWORK_REF_VTEP_GROUP) GNL2_NetworkConnectVg(n.p, label);
  else GNL2_NetworkDisconnectVg(n.p, 0, false);
  GNL2_NetworkUnlockExcl(n.p);
  return HXK_OK;
}

bool TrunkMcastIPValid(uint32_t ip) {
  const uint8_t first = GNL2_IPBytes(ip)[0];
  return (first >= 224 && first <= 239) || ip == 0x01000000u || ip == 0x02000000u;
}

HXK_ReturnStatus Trunk(Call& c) {
  if (c.d.dataInLen <= GNL2_TRUNK_REC_LEN - 1) {
    GNL2_ERR(HXK_BAD_PARAM, "Wrong dataIn length[%d] for trunk command", int(c.d.dataInLen));
    return HXK_BAD_PARAM;
  }
  InstanceRef in;
  if (HXK_ReturnStatus st = FindInstance(c.in, 4, &in); st != HXK_OK) return st;
  PortsetHold ps;
  if (HXK_ReturnStatus st = hxk_PortsetAcquireByName(in.p->psName, 1, &ps.ps); st != HXK_OK) {
    ps.ps = nullptr;
    GNL2_ERR(st, "[switch:%s] Failed to find portset %s", in.p->psName, in.p->psName);
    return st;
  }
  const uint32_t sub = U32(c.in, 0);
  const uint32_t vni = U32(c.in, 133);
  Text<GNL2_Q_ZVPORT_ID_LEN> zv(c.in, 85);
  if (sub == 0 || sub == 1) {
    GNL2_Port* trunk = GNL2_GetTrunkPortByZVPortID(in.p, zv.s);
    if (trunk == nullptr) {
      GNL2_ERR(HXK_NOT_FOUND, "[switch:%s] Failed to find trunk port by ZVPort ID %s", in.p->psName, zv.s);
      return HXK_NOT_FOUND;
    }
    const uint8_t mode = c.in[141];
    HXK_ReturnStatus st;
    if (sub == 0) {
      if ((st = OZNL2_PortRefNetwork(ps.ps, trunk->portID, vni, mode != 0)) != HXK_OK)
        GNL2_ERR(st, "Failed to ref vxlan %d on trunk port %s", int(vni), zv.s);
    } else if ((st = OZNL2_PortUnrefNetwork(ps.ps, trunk->portID, vni, mode)) != HXK_OK) {
      GNL2_ERR(st, "Failed to unref vxlan %d on trunk port %s", int(vni), zv.s);
    }
    GNL2_UnrefPort(trunk);
    return st;
  }
  if (sub == 2) {
    const uint32_t ip = U32(c.in, 137);
    if (!TrunkMcastIPValid(ip)) {
      GNL2_ERR(HXK_BAD_PARAM, "Invalid multicast IP " GNL2_IPFMT " for ref'ed vxlan %d", GNL2_IPARG(ip), int(vni));
      return HXK_BAD_PARAM;
    }
    HXK_ReturnStatus st = OZNL2_SetNetworkMcastIP(ps.ps, vni, ip);
    if (st != HXK_OK) GNL2_ERR(st, "Failed to set multicast IP " GNL2_IPFMT " on vxlan %d", GNL2_IPARG(ip), int(vni));
    return st;
  }
  return HXK_NOT_SUPPORTED;
}

}  // namespace

HXK_ReturnStatus ChangeCommand(uint32_t cmd, Call& c, bool* handled) {
  *handled = true;
  if (cmd == GNL2_IOC_TRUNK) return Trunk(c);
  switch (cmd) {
    case GNL2_IOC_RESET_BRIDGE_TABLE:
    case GNL2_IOC_RESET_ARP_TABLE:
    case GNL2_IOC_RESET_ND_TABLE:
    case GNL2_IOC_ADD_ND_ENTRY:
    case GNL2_IOC_SET_HXKNIC_SEG_ID:
    case GNL2_IOC_ADD_NETWORK_VTEP:
    case GNL2_IOC_DEL_NETWORK_VTEP:
    case GNL2_IOC_ADD_RD_VTEP:
    case GNL2_IOC_DEL_RD_VTEP:
    case GNL2_IOC_ADD_MAC_ENTRY:
    case GNL2_IOC_DEL_MAC_ENTRY:
    case GNL2_IOC_ADD_VTEP_GROUP:
    case GNL2_IOC_DEL_VTEP_GROUP:
    case GNL2_IOC_NETWORK_REF_VTEP_GROUP:
    case GNL2_IOC_NETWORK_UNREF_VTEP_GROUP:
      if (!QueryIn(c)) return HXK_BAD_PARAM;
      break;
    default:
      *handled = false;
      return HXK_INVALID_IOCTL;
  }
  switch (cmd) {
    case GNL2_IOC_RESET_BRIDGE_TABLE:
    case GNL2_IOC_RESET_ARP_TABLE:
    case GNL2_IOC_RESET_ND_TABLE:
      return ResetTable(c, cmd);
    case GNL2_IOC_ADD_ND_ENTRY:
      return AddNDEntry(c);
    case GNL2_IOC_SET_HXKNIC_SEG_ID:
      return SetHxknicSegID(c);
    case GNL2_IOC_ADD_NETWORK_VTEP:
    case GNL2_IOC_DEL_NETWORK_VTEP:
      return NetworkVtep(c, cmd == GNL2_IOC_ADD_NETWORK_VTEP);
    case GNL2_IOC_ADD_RD_VTEP:
    case GNL2_IOC_DEL_RD_VTEP:
      return RoutingDomainVtep(c, cmd == GNL2_IOC_ADD_RD_VTEP);
    case GNL2_IOC_ADD_MAC_ENTRY:
    case GNL2_IOC_DEL_MAC_ENTRY:
      return MacEntry(c, cmd == GNL2_IOC_ADD_MAC_ENTRY);
    default:
      return VtepGroup(c, cmd);
  }
}

}  // namespace gnl2dev
