// What ties a LIF to the world outside its instance and is set on its own:
// the designated-instance role of VLAN LIFs and their announcements, and
// the overlay control-plane and multicast settings of overlay LIFs.
#include "gnr_int.h"

namespace {

GnrLif* OfDiLink(ozn_ListLink* l) {
  return reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, diLink));
}

// The instance by id and its LIF by name, the instance locked for writing
// (and the connection lock when asked); HXK_NOT_FOUND for either missing.
HXK_ReturnStatus LockLif(const char* name, uint32_t instId, bool connLock, GnrInstance** inst, GnrLif** lif) {
  GnrReadLock(gnrListLock);
  *inst = GNRGetInstanceById(instId);
  if (*inst == nullptr) {
    GnrReadUnlock(gnrListLock);
    return HXK_NOT_FOUND;
  }
  if (connLock) GnrWriteLock(gnrConnectionLock);
  GnrWriteLock((*inst)->lock);
  GnrReadUnlock(gnrListLock);
  *lif = GnrGetLifByName(name, *inst);
  return HXK_OK;
}

void Unlock(GnrInstance* inst, bool connLock) {
  GnrWriteUnlock(inst->lock);
  if (connLock) GnrWriteUnlock(gnrConnectionLock);
}

// While the port's hooks are off (flags 0x1 and 0x2) nothing is sent.
bool CanAnnounce(const GnrConnection* conn) { return !(conn->flags & kConnDisabled); }

void BecomeDesignated(GnrLif* lif, bool be) {
  if (be) {
    lif->designated = 1;
    if (CanAnnounce(lif->conn)) GnrSendGARPRequest(lif->conn->portId, lif, 0, 0);
    GnrAddDiLifToList(lif, lif->conn);
  } else {
    lif->designated = 0;
    GnrRemoveDiLifFromList(lif);
  }
}

// The overlay settings are pushed from the dispatch world once the LIF
// holds its reference.
HXK_ReturnStatus PushOverlaySettings(GnrLif* lif) {
  if (!(lif->flags & kLifOverlayRef) || (lif->flags & kLifLink)) return HXK_OK;
  return GnrConnCtrlEnqueue(lif->conn, kOpUpdateVxlan, lif);
}

}  // namespace

HXK_ReturnStatus GnrLifDesignatedIpSet(const char* name, uint32_t instId, uint32_t addr) {
  GnrInstance* inst;
  GnrLif* lif;
  if (LockLif(name, instId, true, &inst, &lif) != HXK_OK) return HXK_NOT_FOUND;
  GnrCountCp(inst, kCpLifDiUpdate);
  HXK_ReturnStatus st = HXK_OK;
  if (lif == nullptr) {
    st = HXK_NOT_FOUND;
  } else if (lif->type != kLifTypeVlan) {
    st = HXK_FAILURE;
  } else {
    lif->diAddr = addr;
    uint32_t cp = GnrCpIpAddressGet(inst);
    BecomeDesignated(lif, addr != 0 && addr == cp);
  }
  Unlock(inst, true);
  return st;
}

void GnrLifRefreshDesignatedInstance(GnrInstance* inst, uint32_t cpAddr) {
  for (ozn_ListLink* l = inst->lifList.next; l != &inst->lifList; l = l->next) {
    auto* lif = reinterpret_cast<GnrLif*>(reinterpret_cast<char*>(l) - offsetof(GnrLif, instLink));
    if (lif->type == kLifTypeVlan && lif->conn != nullptr) BecomeDesignated(lif, cpAddr != 0 && cpAddr == lif->diAddr);
  }
}

void GnrLifGarpOnAllDI(GnrConnection* conn, uint8_t force) {
  GnrReadLock(gnrConnectionLock);
  const bool hashed = conn->hasTeam && (conn->team.policy == kTeamSrcIp || conn->team.policy == kTeamLacpV2);
  if (CanAnnounce(conn) && (force || !hashed)) {
    for (ozn_ListLink* l = conn->diLifList.next; l != &conn->diLifList; l = l->next) {
      GnrLif* lif = OfDiLink(l);
      if (!(lif->flags & kLifRouting)) continue;
      GnrReadLock(lif->inst->lock);
      GnrSendGARPRequest(conn->portId, lif, 0, 0);
      GnrReadUnlock(lif->inst->lock);
    }
  }
  GnrReadUnlock(gnrConnectionLock);
}

HXK_ReturnStatus GnrLifVxlanCPSet(const char* name, uint32_t instId, uint8_t enable) {
  GnrInstance* inst;
  GnrLif* lif;
  if (LockLif(name, instId, false, &inst, &lif) != HXK_OK) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = lif != nullptr ? HXK_OK : HXK_NOT_FOUND;
  if (lif != nullptr && lif->type == kLifTypeOverlay) {
    if (enable == 1)
      lif->flags |= kLifOverlayCP;
    else
      lif->flags &= ~kLifOverlayCP;
    PushOverlaySettings(lif);
  }
  Unlock(inst, false);
  return st;
}

HXK_ReturnStatus GnrLifVxlanMulticastIpSet(const char* name, uint32_t instId, uint32_t addr) {
  if (addr == 0) {
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    GNR_LOG(2, "[I:0x%x,L:%s]: Invalid mcastIP provided %u.%u.%u.%u", instId, name, b[0], b[1], b[2], b[3]);
    return HXK_BAD_PARAM;
  }
  GnrInstance* inst;
  GnrLif* lif;
  if (LockLif(name, instId, false, &inst, &lif) != HXK_OK) return HXK_NOT_FOUND;
  HXK_ReturnStatus st = HXK_OK;
  if (lif == nullptr) {
    st = HXK_NOT_FOUND;
  } else if (lif->type != kLifTypeOverlay) {
    st = HXK_FAILURE;
  } else {
    lif->mcastAddr = addr;
    st = PushOverlaySettings(lif);
    const auto* b = reinterpret_cast<const uint8_t*>(&addr);
    GNR_LIF_LOG(1, lif, "Setting Vxlan multicast address %u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  }
  Unlock(inst, false);
  return st;
}
