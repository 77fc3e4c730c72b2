// A connection's teaming: the uplink names the control plane gives, each
// with the pMAC this host routes with on it, and the pMAC every uplink
// takes. A team entry's pMAC is made once, when the teaming is set, so an
// uplink that goes and comes back keeps the MAC its peers learned.
#include "gnr_int.h"
#include "hxk/clock.h"
#include "hxk/uplink.h"

namespace {

// The leading fields of the LACP service's 80-byte LAG record.
struct __attribute__((packed)) LagInfo {
  uint32_t member;
  uint32_t lagId;
  char name[HXK_LACP_LAG_INFO_LEN - 8];
};
static_assert(sizeof(LagInfo) == HXK_LACP_LAG_INFO_LEN);

constexpr uint32_t kLacpMaxEventType = HXK_LACP_EVENT_LAGID_UPDATE, kLacpMaxLinkState = HXK_LACP_LINK_DOWN;

uint32_t TeamClass(uint32_t type) {
  switch (type) {
    case kTeamSrcIp:
    case kTeamLacpV2:
      return 1;
    case kTeamSrcMac:
      return 2;
    default:
      return 3;
  }
}

bool ValidType(uint32_t type) { return type >= kTeamSrcIp && type <= kTeamNone; }

// The name a team entry knows the uplink by: its LAG's for a LAG member.
void TeamName(const GnrUplink* ul, char out[kTeamUplinkNameLen]) {
  LagInfo info{};
  std::memset(out, 0, kTeamUplinkNameLen);
  if (hxk_LACPGetLAGInfo(ul->portId, &info) == HXK_OK && info.member != 0)
    std::memcpy(out, info.name, std::min(sizeof info.name, static_cast<size_t>(kTeamUplinkNameLen - 1)));
  else
    std::memcpy(out, ul->alias, kTeamUplinkNameLen);
  out[kTeamUplinkNameLen - 1] = '\0';
}

GnrPmacEntry* OfMacLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrPmacEntry*>(reinterpret_cast<char*>(l) - offsetof(GnrPmacEntry, link));
}

GnrUplink* OfUplinkLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrUplink*>(reinterpret_cast<char*>(l) - offsetof(GnrUplink, link));
}

// The router MACs of the local-only instances with LIFs.
struct RouterMacs {
  uint8_t (*mac)[6];
  uint32_t count, max;
};

bool CollectLocal(GnrInstance* inst, void* arg) {
  auto* r = static_cast<RouterMacs*>(arg);
  if (inst->type != kInstTypeLocal || inst->lifCount.load() == 0) return true;
  if (r->count == r->max) return false;
  std::memcpy(r->mac[r->count++], inst->creationMac, 6);
  return true;
}

}  // namespace

void GnrGeneratePmac(uint8_t mac[6]) {
  const uint64_t c = hxk_GetTimerCycles();
  mac[0] = 0x02;
  mac[1] = 0x5A;
  mac[2] = 0x7E;
  mac[3] = static_cast<uint8_t>(0xE0 | ((c >> 16) & 0x1f));
  mac[4] = static_cast<uint8_t>(c >> 8);
  mac[5] = static_cast<uint8_t>(c);
}

bool GnrIsLAG(hxk_PortID port) {
  LagInfo info{};
  return hxk_LACPGetLAGInfo(port, &info) == HXK_OK && info.member != 0;
}

HXK_ReturnStatus GnrInitConnectionTeamInfo(GnrConnection* conn, const GnrTeamDesc* team) {
  GnrTeamInfo& t = conn->teamInfo;
  t.type = kTeamUnknown;
  if (team->numUplinks > kTeamMaxUplinks || team->numUplinks < team->numConfigured) {
    GNR_LOG(2, "CNXN:[C:%s,P:%u] Invalid config: %d %d", conn->switchName, conn->portId,
            static_cast<int>(team->numConfigured), static_cast<int>(team->numUplinks));
    return HXK_BAD_PARAM;
  }
  if (!ValidType(team->policy)) {
    GNR_LOG(2, "CNXN:[C:%s,P:%u] Invalid teamType: %d", conn->switchName, conn->portId,
            static_cast<int>(team->policy));
    return HXK_BAD_PARAM;
  }
  char first[kTeamUplinkNameLen];
  std::memcpy(first, team->uplink[0], kTeamUplinkNameLen);
  first[kTeamUplinkNameLen - 1] = '\0';
  if (team->policy == kTeamLacpV2) {
    if (!hxk_LACPIsLAG(first)) {
      GNR_LOG(2, "CNXN:[C:%s,P:%u] %s is not LAG v2", conn->switchName, conn->portId, first);
      return HXK_BAD_PARAM;
    }
    if (team->numUplinks != 1) {
      GNR_LOG(2, "CNXN:[C:%s,P:%u] %s: Invalid LAG v2 configuration(%d %d)", conn->switchName, conn->portId, first,
              static_cast<int>(team->numUplinks), static_cast<int>(team->numConfigured));
      return HXK_BAD_PARAM;
    }
  }
  t.type = team->policy;
  t.numUplinks = team->numUplinks;
  t.numSecond = team->numConfigured;
  t.teamClass = TeamClass(team->policy);
  std::memset(t.entry, 0, sizeof t.entry);
  for (uint32_t i = 0; i < team->numUplinks; ++i) {
    std::memcpy(t.entry[i].name, team->uplink[i], kTeamUplinkNameLen);
    t.entry[i].name[kTeamUplinkNameLen - 1] = '\0';
    GnrGeneratePmac(t.entry[i].pmac);
  }
  return HXK_OK;
}

void GnrAssignPmac(GnrConnection* conn, GnrUplink* ul) {
  char name[kTeamUplinkNameLen];
  TeamName(ul, name);
  const GnrTeamInfo& t = conn->teamInfo;
  for (uint32_t i = 0; i < t.numUplinks && ValidType(t.type); ++i) {
    if (std::strncmp(t.entry[i].name, name, kTeamUplinkNameLen) == 0) {
      std::memcpy(ul->pmac, t.entry[i].pmac, 6);
      ul->pmacFromTeam = 1;
      return;
    }
  }
  ul->pmacFromTeam = 0;
  GnrGeneratePmac(ul->pmac);
}

HXK_ReturnStatus GnrUpdateTeaming(GnrConnection* conn) {
  GNR_LOG(1, "CNXN:[C:%s,P:%u] Update Teaming Information", conn->switchName, conn->portId);
  GnrLifGarpOnAllDI(conn, 0);
  BridgeSendAllRARPs(conn, 0);
  return HXK_OK;
}

void GnrFreePmacList(GnrUplink* ul) {
  while (!ozn_ListEmpty(&ul->routerMacs)) {
    GnrPmacEntry* e = OfMacLink(ul->routerMacs.next);
    ozn_ListUnlink(&e->link);
    GNR_Free(e);
  }
}

HXK_ReturnStatus GnrSetUplinkInfoPmacList(GnrConnection* conn) {
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(conn->portId, 1, &ps);
  if (st != HXK_OK) {
    GNR_LOGST(2, st, "%s: %s:%d: Failed to acquire %s lock for marrow=%s, portId[%d]: Status %s\n", "ozn_gnrb",
              __func__, __LINE__, "Portset", conn->switchName, static_cast<int>(conn->portId),
              hxk_StatusToString(st));
    return HXK_FAILURE;
  }
  // A disabled connection has no uplinks left, and at unload the instance
  // table goes once every connection is disabled: the portset held, the
  // disable waits for this run to end.
  if (conn->flags & kConnDisabled) {
    hxk_PortsetRelease(ps);
    return HXK_OK;
  }
  // The instances are read before the connection lock is taken, which
  // comes after the list lock.
  RouterMacs macs{static_cast<uint8_t(*)[6]>(GNR_Alloc(kMaxInstances * 6)), 0, kMaxInstances};
  if (macs.mac == nullptr) {
    hxk_PortsetRelease(ps);
    return HXK_NO_MEMORY;
  }
  GnrInstanceForEach(CollectLocal, &macs);
  GnrWriteLock(gnrConnectionLock);
  for (ozn_ListLink* l = conn->uplinks.next; l != &conn->uplinks && st == HXK_OK; l = l->next) {
    GnrUplink* ul = OfUplinkLink(l);
    GnrFreePmacList(ul);
    for (uint32_t i = 0; i < macs.count; ++i) {
      auto* e = static_cast<GnrPmacEntry*>(GNR_Align(sizeof(GnrPmacEntry)));
      if (e == nullptr) {
        st = HXK_NO_MEMORY;
        break;
      }
      std::memcpy(e->mac, macs.mac[i], 6);
      ozn_ListAppend(&ul->routerMacs, &e->link);
    }
  }
  GnrWriteUnlock(gnrConnectionLock);
  GNR_Free(macs.mac);
  hxk_PortsetRelease(ps);
  return st;
}

HXK_ReturnStatus GnrHandleLACPEvent(GnrConnection* conn, const char* name, const void* data) {
  if (name == nullptr || std::strcmp(name, HXK_PORTSET_EVENT_LACP_LAG) != 0) return HXK_NOT_FOUND;
  const auto* ev = static_cast<const hxk_LACPLagEvent*>(data);
  if (ev == nullptr || ev->eventType > kLacpMaxEventType || ev->lagLinkStatus > kLacpMaxLinkState ||
      ev->portLinkStatus > kLacpMaxLinkState)
    return HXK_BAD_PARAM;
  const GnrTeamInfo& t = conn->teamInfo;
  if (ev->eventType != HXK_LACP_EVENT_LAG_STATE || t.numUplinks == 0) return HXK_NOT_FOUND;
  char lag[kTeamUplinkNameLen] = {};
  std::memcpy(lag, ev->lagName, std::min(sizeof ev->lagName, static_cast<size_t>(kTeamUplinkNameLen - 1)));
  for (uint32_t i = 0; i < t.numUplinks; ++i)
    if (std::strncmp(t.entry[i].name, lag, kTeamUplinkNameLen) == 0) return GnrConnCtrlEnqueue(conn, kOpAnnounceAll, nullptr);
  return HXK_NOT_FOUND;
}
