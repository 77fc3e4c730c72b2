// Port security: the security word applied to a port's receive filter, the
// forged-source filter element and the block of violating ports.
#include "ozn_wire_eth.h"
#include "vswitch_int.h"

namespace {

const char kSecurityKey[] = "com.talvor.vswitch.port.security";

void L2Sec_ForgedMacIOChainRemoveCB(hxk_IOChainHandle self, hxk_PortID portID, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return;
  hxk_IOChainHandle expected = self;
  port->l2secIoc.compare_exchange_strong(expected, nullptr);
}

HXK_ReturnStatus L2Sec_FilterSrcMACForgeries(hxk_IOChainHandle, hxk_PortID portID, hxk_PktList* list, void*) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) return HXK_OK;
  uint8_t own[6];
  std::memcpy(own, port->ethFRP.unicastAddr, 6);
  hxk_PktList drops;
  hxk_PktListInit(&drops);
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    uint8_t buf[OZN_ETH_ALEN];
    const uint8_t* src = nullptr;
    // A frame too short to carry a source address cannot carry ours.
    if (ozn_PktFrameDataGet(pkt, offsetof(OZN_EthHdr, src), OZN_ETH_ALEN, &src, buf, sizeof buf) != HXK_OK ||
        std::memcmp(src, own, OZN_ETH_ALEN) != 0) {
      hxk_Pkt* p = nullptr;
      hxk_PktListIterRemovePkt(&it, &p);
      hxk_PktListAppendPkt(&drops, p);
      continue;
    }
    hxk_PktListIterMove(&it);
  }
  if (hxk_PktListGetCount(&drops)) {
    if (hxk_PktCapIsEnabled())
      hxk_PktCapPktlist(&drops, HXK_PKTCAP_POINT_DROP, "L2Sec_FilterSrcMACForgeries", VS_CAP_FORGED_DROP);
    hxk_PktListReleaseAllPkts(&drops);
  }
  return HXK_OK;
}

void LogMacLine(const char* fmt, const char* client, const uint8_t* m, uint32_t portID) {
  VS_LOG_AS("L2Sec_EnforcePortCompliance", 1, fmt, client, m[0], m[1], m[2], m[3], m[4], m[5], portID);
}

}  // namespace

HXK_ReturnStatus L2Sec_EnforcePortCompliance(VSwitchPortData* port, const hxk_EthFRP* newFRP, hxk_EthFRP* outFRP) {
  const char* fn = "L2Sec_EnforcePortCompliance";
  const uint32_t portID = port->portID;
  const uint32_t word = port->security;
  port->violations = 0;
  hxk_EthFRP frp{};
  if (newFRP) {
    frp = *newFRP;
  } else {
    if (!(port->flags & VSP_FRP_SET)) {
      VS_LOG_AS(fn, 1, "FRP is not yet set on port %x\n", portID);
      return HXK_OK;
    }
    if (hxk_PortGetFRP(portID, &frp) != HXK_OK) {
      VS_LOG_AS(fn, 1, "Could not get FRP of port 0x%x\n", portID);
      return HXK_OK;
    }
  }
  if ((word & VSPORT_SECURITY_DISALLOW_PROMISC) && (frp.flags & HXK_ETH_FILTER_PROMISC)) {
    VS_LOG_AS(fn, 1, "client %s requested promiscuous mode on port 0x%x, disallowed by vswitch policy \n",
              port->clientName, portID);
    frp.flags &= ~HXK_ETH_FILTER_PROMISC;
  }
  if (word & VSPORT_SECURITY_DISALLOW_MAC_CHANGE) {
    uint8_t fixed[6] = {};
    hxk_PortClientFixedEthAddrGet(portID, fixed);
    if ((frp.flags & HXK_ETH_FILTER_UNICAST) && std::memcmp(frp.unicastAddr, fixed, 6) != 0) {
      LogMacLine(
          "client %s requested mac address change to %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx on port 0x%x, "
          "disallowed by vswitch policy\n",
          port->clientName, frp.unicastAddr, portID);
      port->violations |= 0x2;
      std::memcpy(frp.unicastAddr, fixed, 6);
    }
  }
  uint16_t kept = 0, n = frp.multicastCount > 32 ? 32 : frp.multicastCount;
  for (uint16_t i = 0; i < n; ++i) {
    if (frp.multicastAddrs[i][0] & 1) {
      if (kept != i) std::memcpy(frp.multicastAddrs[kept], frp.multicastAddrs[i], 6);
      ++kept;
      continue;
    }
    const uint8_t* m = frp.multicastAddrs[i];
    VS_LOG_AS(fn, 1,
              "Reject non-multicast address %02hhx:%02hhx:%02hhx:%02hhx:%02hhx:%02hhx from client %s with port ID "
              "%#x\n",
              m[0], m[1], m[2], m[3], m[4], m[5], port->clientName, portID);
  }
  frp.multicastCount = kept;
  if (hxk_IOChainHandle h = port->l2secIoc.load()) {
    port->l2secIoc = nullptr;
    if (HXK_ReturnStatus st = hxk_IOChainRemove(h); st != HXK_OK) {
      port->l2secIoc = h;
      VS_LOG_AS(fn, 1, "Failed to remove vswitch IOChain link %s on port %d : %s\n", "l2secIoc", portID,
                hxk_StatusToString(st));
    }
  }
  if ((word & VSPORT_SECURITY_DISALLOW_FORGED_SRC) && port->l2secIoc.load() == nullptr) {
    hxk_IOChainInsertProps p{};
    p.moduleID = vswitchModID;
    p.portID = portID;
    p.name = "vswitch-l2sec";
    p.chain = HXK_IOCHAIN_INPUT;
    p.flags = 3;
    p.rank = "FILTER";
    p.fn = L2Sec_FilterSrcMACForgeries;
    p.preRemove = L2Sec_ForgedMacIOChainRemoveCB;
    hxk_IOChainHandle h = nullptr;
    if (hxk_IOChainInsert(&p, &h) == HXK_OK) port->l2secIoc = h;
    else port->violations |= 0x4;
  }
  if (port->violations) {
    VS_LOG_AS(fn, 1, "client %s has policy violations on port 0x%x. Port is blocked\n", port->clientName, portID);
    if (!(port->flags & VSP_L2SEC_BLOCKED)) {
      if (HXK_ReturnStatus st = hxk_PortCustomBlock(portID, 2, 0); st != HXK_OK) return st;
      port->flags |= VSP_L2SEC_BLOCKED;
    }
  } else if (port->flags & VSP_L2SEC_BLOCKED) {
    if (HXK_ReturnStatus st = hxk_PortCustomUnblock(portID, 2, 0); st != HXK_OK) return st;
    port->flags &= ~VSP_L2SEC_BLOCKED;
  }
  const bool wasAllMulti = port->ethFRP.flags & HXK_ETH_FILTER_ALLMULTI;
  if (outFRP) {
    *outFRP = frp;
    port->flags |= VSP_FRP_SET;
    port->ethFRP = frp;
  } else {
    port->ethFRP.flags = frp.flags;
    port->ethFRP.multicastCount = frp.multicastCount;
    std::memcpy(port->ethFRP.multicastAddrs, frp.multicastAddrs, sizeof frp.multicastAddrs);
    port->ethFRP.ladrf = frp.ladrf;
  }
  // A filter that newly asks for all multicast on a snooping switch is told
  // to the multicast filter, as port enable does.
  const bool nowAllMulti = port->ethFRP.flags & HXK_ETH_FILTER_ALLMULTI;
  if (!wasAllMulti && nowAllMulti && (port->flags & VSP_SNOOPING)) McastFilterAllMultiPost(portID, port->vni, 0);
  return HXK_OK;
}

HXK_ReturnStatus L2Sec_SetPolicy(uint32_t portID, uint32_t word) {
  VSwitchPortData* port = VSPort(portID);
  if (port == nullptr) {
    VS_LOG(1, "Failed to get portData for port 0x%x\n", portID);
    return HXK_NOT_FOUND;
  }
  port->security = word;
  HXK_ReturnStatus st = L2Sec_EnforcePortCompliance(port, nullptr, nullptr);
  if (st != HXK_OK) return st;
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(portID, &ps) == HXK_OK) {
    auto* vs = static_cast<VSwitch*>(hxk_PortsetPrivDataGet(ps));
    if (vs && (port->flags & VSP_FRP_SET)) {
      hxk_EthFRP rec[2] = {port->ethFRP, port->ethFRP};
      st = VSwitch_PortEthFRPUpdate(ps, vs, port, rec);
      if (st != HXK_OK) VS_LOG(1, "Could not update EthFRP: %s\n", hxk_StatusToString(st));
    }
  }
  (void)Quillan_PortUpdateFRP(port);
  return st;
}

HXK_ReturnStatus VSwitchPortForgedSrcPolicySet(uint32_t portID, bool allow) {
  const void* v = nullptr;
  uint32_t len = 0;
  HXK_ReturnStatus st = hxk_GNSPortDataGet(portID, kSecurityKey, &v, &len);
  if (st != HXK_OK || len < 4) {
    if (st == HXK_OK) st = HXK_BAD_PARAM;
    VS_LOG(1, "Unable to get l2sec prop: %s on port: 0x%x\n", hxk_StatusToString(st), portID);
    return st;
  }
  uint32_t word;
  std::memcpy(&word, v, 4);
  if (allow) word &= ~VSPORT_SECURITY_DISALLOW_FORGED_SRC;
  else word |= VSPORT_SECURITY_DISALLOW_FORGED_SRC;
  if ((st = hxk_GNSPortDataSet(portID, kSecurityKey, &word, 4, HXK_GNS_PROP_POLICY)) != HXK_OK)
    VS_LOG(1, "Unable to set l2sec prop: %s on port: 0x%x\n", hxk_StatusToString(st), portID);
  return st;
}
