// The "kcp" character device: read-only views of ports, switches, teams,
// LAGs, VIFs, hxknics, uplinks, remembered switch properties and the
// channel's state. Module lists are read under kcpGlobalLock; copies to and
// from the caller happen without it.
#include <algorithm>
#include <vector>

#include "hxk/chardev.h"
#include "kcp_int.h"

namespace ozn::kcp {
namespace {

hxk_CharDev kcpCharHandle = nullptr;

const char* const kPortStatusProp = "com.talvor.common.port.volatile.status";
const char* const kPortStatsProp = "com.talvor.common.port.statistics";
const char* const kLacpProp = "com.talvor.etherswitch.lacp";

HXK_ReturnStatus FromUser(void* dst, hxk_uint64 src, hxk_uint32 len) { return hxk_CopyFromUser(dst, src, len); }
HXK_ReturnStatus ToUser(hxk_uint64 dst, const void* src, hxk_uint32 len) { return hxk_CopyToUser(dst, src, len); }

HXK_ReturnStatus BufferCheck(const KCP_IOCData& d, hxk_uint32 need) {
  if (d.dataPtr == 0 || d.dataLen < need) {
    KCP_ERR(HXK_BAD_PARAM, "Invalid Buffer dataPtr %lu dataLen %u expected at least dataLen %lu",
            static_cast<unsigned long>(d.dataPtr), d.dataLen, static_cast<unsigned long>(need));
    return HXK_BAD_PARAM;
  }
  return HXK_OK;
}

// The caller's capacity of a counted list, checked against its buffer.
HXK_ReturnStatus Capacity(const KCP_IOCData& d, hxk_uint32 entry, const char* fromLine, hxk_uint32* n) {
  HXK_ReturnStatus st = FromUser(n, d.dataPtr, 4);
  if (st != HXK_OK) {
    if (fromLine) KCP_ERR(st, fromLine, hxk_StatusToString(st));
    return st;
  }
  hxk_uint64 need = 4 + static_cast<hxk_uint64>(*n) * entry;
  if (need > 0xFFFFFFFFull || d.dataLen < need) {
    KCP_ERR(HXK_BAD_PARAM, "Invalid Buffer dataLen %u expected dataLen %u", d.dataLen,
            static_cast<unsigned>(need > 0xFFFFFFFFull ? 0xFFFFFFFFu : need));
    return HXK_BAD_PARAM;
  }
  return HXK_OK;
}

HXK_ReturnStatus SendList(const KCP_IOCData& d, std::vector<hxk_uint8>& out, hxk_uint32 count, hxk_uint32 entry,
                          const char* toLine) {
  std::memcpy(out.data(), &count, 4);
  HXK_ReturnStatus st = ToUser(d.dataPtr, out.data(), 4 + count * entry);
  if (st != HXK_OK) KCP_ERR(st, toLine, hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus SendCount(const KCP_IOCData& d, hxk_uint32 count, const char* toLine) {
  HXK_ReturnStatus st = ToUser(d.dataPtr, &count, 4);
  if (st != HXK_OK) KCP_ERR(st, toLine, hxk_StatusToString(st));
  return st;
}

// An answer buffer from the module heap (freed on every path).
struct Answer {
  hxk_uint8* p = nullptr;
  explicit Answer(size_t n) { p = static_cast<hxk_uint8*>(KCP_Alloc(n)); }
  ~Answer() { KCP_Free(p); }
};

HXK_ReturnStatus PortData(const KCP_IOCData& d, bool stats) {
  hxk_uint32 size = stats ? sizeof(KCP_ZVPortStats) : sizeof(KCP_ZVPortStatus);
  hxk_uint64 need = static_cast<hxk_uint64>(d.numRequests) * size;
  if (d.dataPtr == 0 || d.dataLen < need) {
    KCP_ERR(HXK_BAD_PARAM, "Invalid Buffer dataPtr %lu dataLen %u numReq %u expected dataLen %lu",
            static_cast<unsigned long>(d.dataPtr), d.dataLen, d.numRequests, static_cast<unsigned long>(need));
    return HXK_BAD_PARAM;
  }
  hxk_uint32 statusOff = stats ? 112 : 48, dataOff = stats ? 116 : 52, limit = stats ? 128 : 100;
  for (hxk_uint32 i = 0; i < d.numRequests; ++i) {
    hxk_uint64 at = d.dataPtr + static_cast<hxk_uint64>(i) * size;
    char zv[KCP_ID_LEN + 1] = {};
    HXK_ReturnStatus st = FromUser(zv, at, KCP_ID_LEN);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to copy zvpid from userdata : %s", hxk_StatusToString(st));
    } else {
      hxk_uint32 port = KCP_QueryVIFPortIDByZVPortID(zv);
      hxk_Portset* ps = nullptr;
      if (port == 0) {
        KCP_LOG(10, "Failed to get port ID: ZVPID %s", zv);
        st = HXK_NOT_FOUND;
      } else if ((st = hxk_PortsetAcquireByPortID(port, 1, &ps)) != HXK_OK) {
        KCP_ERR(st, "Failed to get portset lock ZVPID %s PID %u : %s", zv, port, hxk_StatusToString(st));
      } else {
        const void* v = nullptr;
        hxk_uint32 len = 0;
        st = hxk_GNSPortDataGet(port, stats ? kPortStatsProp : kPortStatusProp, &v, &len);
        std::vector<hxk_uint8> bytes;
        if (st == HXK_OK) bytes.assign(static_cast<const hxk_uint8*>(v), static_cast<const hxk_uint8*>(v) + len);
        hxk_PortsetRelease(ps);
        if (st != HXK_OK) {
          KCP_ERR(st, "GNSPortDataGet failed ZVPID %s PID %u : %s", zv, port, hxk_StatusToString(st));
        } else if (len > limit) {
          KCP_ERR(HXK_BAD_PARAM, "Error: expected length %lu GNS returned len %u", static_cast<unsigned long>(limit), len);
          st = HXK_BAD_PARAM;
        } else if ((st = ToUser(at + dataOff, bytes.data(), len)) != HXK_OK) {
          KCP_ERR(st, "Failed to copy to userdata ZVPID %s : %s", zv, hxk_StatusToString(st));
        }
      }
    }
    ToUser(at + statusOff, &st, 4);
  }
  return HXK_OK;
}

HXK_ReturnStatus PsCountCB(hxk_Portset* ps, void* data) {
  hxk_Bool hidden = 0;
  if (hxk_PortsetIsHidden(ps, &hidden) == HXK_OK && !hidden) ++*static_cast<hxk_uint32*>(data);
  return HXK_OK;
}

struct PsListWalk {
  std::vector<hxk_uint8>* out;
  hxk_uint32 cap;
  hxk_uint32 n;
};

HXK_ReturnStatus PsListCB(hxk_Portset* ps, void* data) {
  auto* w = static_cast<PsListWalk*>(data);
  hxk_Bool hidden = 0;
  if (hxk_PortsetIsHidden(ps, &hidden) != HXK_OK || hidden) return HXK_OK;
  if (w->n == w->cap) {
    KCP_ERR(HXK_BUF_TOO_SMALL, "Buffer too small: %u portsets given", w->cap);
    return HXK_BUF_TOO_SMALL;
  }
  CopyText(reinterpret_cast<char*>(w->out->data() + 4 + KCP_PORTSET_NAME_LEN * w->n), hxk_PortsetName(ps),
           KCP_PORTSET_NAME_LEN);
  ++w->n;
  return HXK_OK;
}

HXK_ReturnStatus UplinkCount(hxk_Portset* ps, hxk_uint32* n) {
  HXK_ReturnStatus st = hxk_PortsetGetUplinks(ps, nullptr, 0, n);
  return st == HXK_NO_MEMORY ? HXK_ReturnStatus(HXK_OK) : st;
}

HXK_ReturnStatus LagCount(hxk_Portset* ps, hxk_uint32* n) {
  *n = 0;
  hxk_uint32 version;
  if (hxk_PortsetLookupGNSVersion(ps, &version) != HXK_OK) return HXK_OK;
  const void* v = nullptr;
  hxk_uint32 len = 0;
  HXK_ReturnStatus st = hxk_GNSGlobalPropLookup(kLacpProp, &v, &len);
  if (st == HXK_NOT_FOUND) return HXK_OK;
  if (st != HXK_OK && st != HXK_BUF_TOO_SMALL) {
    KCP_ERR(st, "Could not get lacp info : %s", hxk_StatusToString(st));
    return st;
  }
  *n = len >= 4 ? (len - 4) / KCP_LACP_ENTRY_LEN : 0;
  return HXK_OK;
}

HXK_ReturnStatus PsTeamCount(const KCP_IOCData& d) {
  KCP_PSTeamHead head;
  HXK_ReturnStatus st = FromUser(&head, d.dataPtr, sizeof head);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to copy psTeam from userdata : %s", hxk_StatusToString(st));
    return st;
  }
  head.ps[KCP_PORTSET_NAME_LEN - 1] = '\0';
  hxk_Portset* ps = nullptr;
  if ((st = hxk_PortsetAcquireByName(head.ps, 0, &ps)) != HXK_OK) {
    KCP_ERR(st, "Failed to acquire PS %s : %s", head.ps, hxk_StatusToString(st));
    return st;
  }
  hxk_uint32 nUplinks = 0, nLags = 0;
  st = UplinkCount(ps, &nUplinks);
  if (st == HXK_OK) st = LagCount(ps, &nLags);
  head.numUplinks = nUplinks;
  head.numLAGs = nLags;
  hxk_PortsetRelease(ps);
  if (st != HXK_OK) return st;
  if ((st = ToUser(d.dataPtr, &head, sizeof head)) != HXK_OK)
    KCP_ERR(st, "Failed to copy psTeam to userdata : %s", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus KcpIoctlPsTeamListLAG(const char* psName, KCP_LAGs* rec, const hxk_uint8* entry) {
  hxk_uint32 members;
  std::memcpy(&members, entry + 89, 4);
  // The record has room for 32 member names.
  if (members > KCP_LAG_MAX_UPLINKS) {
    KCP_ERR(HXK_LIMIT_EXCEEDED, "LAG %s has %u member ports, more than %u : %s", rec->name, members,
            static_cast<unsigned>(KCP_LAG_MAX_UPLINKS), hxk_StatusToString(HXK_LIMIT_EXCEEDED));
    return HXK_LIMIT_EXCEEDED;
  }
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(psName, 0, &ps);
  if (st != HXK_OK) {
    KCP_ERR(st, "Could not get porset lock on ps %s : %s", psName, hxk_StatusToString(st));
    return st;
  }
  hxk_uint8 list[KCP_LAG_MAX_UPLINKS * HXK_LACP_LAG_UPLINK_LEN] = {};
  hxk_uint32 count = 0;
  st = hxk_LACPGetLAGUplinks(ps, rec->name, list, members, &count);
  if (st != HXK_OK) {
    KCP_ERR(st, "Could not get uplins for lag %s : %s", rec->name, hxk_StatusToString(st));
    hxk_PortsetRelease(ps);
    return st;
  }
  hxk_uint32 up = 0;
  rec->numUplinks = 0;
  for (hxk_uint32 i = 0; i < count && i < KCP_LAG_MAX_UPLINKS; ++i) {
    hxk_uint32 port;
    std::memcpy(&port, list + i * HXK_LACP_LAG_UPLINK_LEN + 84, 4);
    if (port == 0) continue;
    hxk_Uplink u = nullptr;
    st = hxk_PortGetUplink(port, &u);
    if (st == HXK_BAD_PARAM || st == HXK_NOT_FOUND) continue;
    if (st != HXK_OK) {
      KCP_ERR(st, "Could not get uplink from port %#x : %s", port, hxk_StatusToString(st));
      hxk_PortsetRelease(ps);
      return st;
    }
    hxk_Name name{};
    hxk_UplinkNameGet(u, &name);
    CopyText(rec->uplinks[rec->numUplinks], name.string, 32);
    rec->numUplinks++;
    if (hxk_UplinkLinkStatusGet(u) == HXK_UPLINK_LINK_UP) ++up;
    hxk_UplinkRelease(u);
  }
  rec->state = rec->numUplinks == 0 || up == 0 ? 0 : up == rec->numUplinks ? 2 : 1;
  hxk_PortsetRelease(ps);
  return HXK_OK;
}

HXK_ReturnStatus PsTeamList(const KCP_IOCData& d) {
  KCP_PSTeamHead head;
  HXK_ReturnStatus st = FromUser(&head, d.dataPtr, sizeof head);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to copy psTeam from userdata : %s", hxk_StatusToString(st));
    return st;
  }
  head.ps[KCP_PORTSET_NAME_LEN - 1] = '\0';
  hxk_uint64 need = sizeof head + static_cast<hxk_uint64>(head.numUplinks) * sizeof(KCP_Uplinks) +
                    static_cast<hxk_uint64>(head.numLAGs) * sizeof(KCP_LAGs);
  if (need > 0xFFFFFFFFull || d.dataLen < need) {
    KCP_ERR(HXK_BAD_PARAM, "Invalid Buffer dataLen %u expected at least %u", d.dataLen,
            static_cast<unsigned>(need > 0xFFFFFFFFull ? 0xFFFFFFFFu : need));
    return HXK_BAD_PARAM;
  }
  hxk_Portset* ps = nullptr;
  if ((st = hxk_PortsetAcquireByName(head.ps, 0, &ps)) != HXK_OK) {
    KCP_ERR(st, "Failed to acquire PS %s : %s", head.ps, hxk_StatusToString(st));
    return st;
  }
  hxk_uint32 n = 0;
  if ((st = UplinkCount(ps, &n)) != HXK_OK) {
    hxk_PortsetRelease(ps);
    KCP_ERR(st, "Could not get uplinks : %s", hxk_StatusToString(st));
    return st;
  }
  if (n > head.numUplinks) {
    hxk_PortsetRelease(ps);
    KCP_ERR(HXK_BAD_PARAM, "%u uplinks on the PS, %u provided", n, head.numUplinks);
    KCP_ERR(HXK_BAD_PARAM, "Could not get uplinks : %s", hxk_StatusToString(HXK_BAD_PARAM));
    return HXK_BAD_PARAM;
  }
  std::vector<hxk_Uplink> handles(n);
  hxk_uint32 got = 0;
  st = hxk_PortsetGetUplinks(ps, handles.data(), n, &got);
  std::vector<KCP_Uplinks> uplinks;
  for (hxk_uint32 i = 0; i < std::min(n, got); ++i) {
    KCP_Uplinks u{};
    u.state = hxk_UplinkLinkStatusGet(handles[i]);
    hxk_Name name{};
    hxk_UplinkNameGet(handles[i], &name);
    CopyText(u.name, name.string, sizeof u.name);
    uplinks.push_back(u);
    hxk_UplinkRelease(handles[i]);
  }
  char psName[KCP_PORTSET_NAME_LEN];
  CopyText(psName, hxk_PortsetName(ps), sizeof psName);
  hxk_uint32 version;
  bool gns = hxk_PortsetLookupGNSVersion(ps, &version) == HXK_OK;
  hxk_PortsetRelease(ps);
  head.numUplinks = static_cast<hxk_uint32>(uplinks.size());
  std::vector<KCP_LAGs> lags;
  if (head.numLAGs != 0 && gns) {
    const void* v = nullptr;
    hxk_uint32 len = 0;
    st = hxk_GNSGlobalPropLookup(kLacpProp, &v, &len);
    if (st != HXK_OK && st != HXK_NOT_FOUND) {
      KCP_ERR(st, "Could not get lacp info : %s", hxk_StatusToString(st));
      KCP_ERR(st, "Could not get LAGs : %s", hxk_StatusToString(st));
      return st;
    }
    hxk_uint32 entries = 0;
    if (st == HXK_OK && len >= 4) {
      std::memcpy(&entries, v, 4);
      entries = std::min({entries, (len - 4) / KCP_LACP_ENTRY_LEN, head.numLAGs});
    }
    for (hxk_uint32 i = 0; i < entries; ++i) {
      const hxk_uint8* e = static_cast<const hxk_uint8*>(v) + 4 + i * KCP_LACP_ENTRY_LEN;
      KCP_LAGs lag{};
      std::memcpy(&lag.policy, e + 85, 4);
      std::memcpy(lag.name, e, 64);
      if ((st = KcpIoctlPsTeamListLAG(psName, &lag, e)) != HXK_OK) {
        KCP_ERR(st, "Could not get lag info on %s : %s", lag.name, hxk_StatusToString(st));
        KCP_ERR(st, "Could not get LAGs : %s", hxk_StatusToString(st));
        return st;
      }
      lags.push_back(lag);
    }
  }
  head.numLAGs = static_cast<hxk_uint32>(lags.size());
  std::vector<hxk_uint8> out(sizeof head + uplinks.size() * sizeof(KCP_Uplinks) + lags.size() * sizeof(KCP_LAGs));
  std::memcpy(out.data(), &head, sizeof head);
  if (!uplinks.empty()) std::memcpy(out.data() + sizeof head, uplinks.data(), uplinks.size() * sizeof(KCP_Uplinks));
  if (!lags.empty())
    std::memcpy(out.data() + sizeof head + uplinks.size() * sizeof(KCP_Uplinks), lags.data(),
                lags.size() * sizeof(KCP_LAGs));
  if ((st = ToUser(d.dataPtr, out.data(), static_cast<hxk_uint32>(out.size()))) != HXK_OK)
    KCP_ERR(st, "Failed to copy team to userdata : %s", hxk_StatusToString(st));
  return st;
}

void FillVifItem(hxk_uint8* out, const KCPVif* v) {
  auto* it = reinterpret_cast<KCP_VIFItem*>(out);
  CopyText(it->vifID, v->vifId, KCP_ID_LEN);
  CopyText(it->zvPortID, v->zvPortId, KCP_ID_LEN);
  CopyText(it->switchID, v->marrowUuid, KCP_GNS_ID_LEN);
  it->portID = v->portId;
  hxk_uint32 n = 0;
  for (const KCPVifMacEntry* e = v->macs.head; e && n < KCP_VIF_ITEM_MAX_MACS; e = e->next) std::memcpy(it->macAddr[n++], e->mac, 6);
  it->macAddrNum = n;
  n = 0;
  for (const KCPVifDetailEntry* d = v->details.head; d && n < KCP_VIF_ITEM_MAX_BINDINGS; d = d->next, ++n) {
    KCP_VIFDiscListProp& b = it->discBindings[n];
    b.isIPv4 = d->isIPv4;
    std::memcpy(b.addr, d->addr, 16);
    std::memcpy(b.mac, d->mac, 6);
    b.vlan = htons(d->vlan);
    b.discMethod = d->kind;
    b.learnedMs = d->timeMs;
  }
  it->discBindingsNum = n;
  it->isValtry = v->restoreCifs;
  it->isPrimary = v->isPrimary;
}

hxk_uint32 VifCount(KCPVif* list) {
  hxk_uint32 n = 0;
  for (KCPVif* v = list->next; v != list; v = v->next) ++n;
  return n;
}

// Count or list of a module list; `count` gives its size under the lock,
// `fill` writes entry i.
template <class CountFn, class FillFn>
HXK_ReturnStatus ListCommand(const KCP_IOCData& d, bool list, hxk_uint32 entry, const char* fromLine,
                             const char* toLine, CountFn count, FillFn fill) {
  HXK_ReturnStatus st = BufferCheck(d, 4);
  if (st != HXK_OK) return st;
  if (!list) {
    GlobalLock();
    hxk_uint32 n = count();
    GlobalUnlock();
    return SendCount(d, n, toLine);
  }
  hxk_uint32 cap = 0;
  if ((st = Capacity(d, entry, fromLine, &cap)) != HXK_OK) return st;
  GlobalLock();
  hxk_uint32 have = count();
  GlobalUnlock();
  hxk_uint32 room = std::min(cap, have);
  Answer a(4 + static_cast<size_t>(room) * entry);
  if (a.p == nullptr) return HXK_NO_MEMORY;
  GlobalLock();
  hxk_uint32 n = fill(a.p + 4, room);
  GlobalUnlock();
  std::memcpy(a.p, &n, 4);
  if ((st = ToUser(d.dataPtr, a.p, 4 + n * entry)) != HXK_OK) KCP_ERR(st, toLine, hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus VifListCommand(const KCP_IOCData& d, bool list, KCPVif* head) {
  return ListCommand(
      d, list, sizeof(KCP_VIFItem), "Failed to copy vif count from userdata : %s",
      list ? "Failed to copy vif List to userdata : %s" : "Failed to copy vif count to userdata : %s",
      [head] { return VifCount(head); },
      [head](hxk_uint8* out, hxk_uint32 room) {
        hxk_uint32 n = 0;
        for (KCPVif* v = head->next; v != head && n < room; v = v->next, ++n) FillVifItem(out + n * sizeof(KCP_VIFItem), v);
        return n;
      });
}

HXK_ReturnStatus KcpCharOpsOpen(hxk_CharDevFile*) { return hxk_ModuleIncUseCount(kcpModuleID); }
HXK_ReturnStatus KcpCharOpsClose(hxk_CharDevFile*) { return hxk_ModuleDecUseCount(kcpModuleID); }

HXK_ReturnStatus KcpCharOpsIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t arg, int32_t* result) {
  if (result) *result = 0;
  KCP_IOCData d{};
  HXK_ReturnStatus st = FromUser(&d, arg, sizeof d);
  if (st != HXK_OK) {
    KCP_ERR(st, "failed to copy ioctl data from user");
    return st;
  }
  if (cmd > KCP_IOCTL_MAX) return HXK_INVALID_IOCTL;
  switch (cmd) {
    case KCP_IOCTL_ZVPORT_STATUS_GET:
      return PortData(d, false);
    case KCP_IOCTL_ZVPORT_STATS_GET:
      return PortData(d, true);
    case KCP_IOCTL_PS_COUNT: {
      if ((st = BufferCheck(d, 4)) != HXK_OK) return st;
      hxk_uint32 n = 0;
      if ((st = hxk_PortsetForAllPortsets(2, PsCountCB, &n)) != HXK_OK) {
        KCP_ERR(st, "Failed browse portsets : %s", hxk_StatusToString(st));
        return st;
      }
      return SendCount(d, n, "Failed to copy psList to userdata : %s");
    }
    case KCP_IOCTL_PS_LIST: {
      if ((st = BufferCheck(d, 4)) != HXK_OK) return st;
      hxk_uint32 cap = 0;
      if ((st = Capacity(d, KCP_PORTSET_NAME_LEN, "Failed to copy psList from userdata : %s", &cap)) != HXK_OK) return st;
      hxk_uint32 total = 0;
      hxk_PortsetForAllPortsets(2, PsCountCB, &total);
      std::vector<hxk_uint8> out(4 + static_cast<size_t>(std::min(cap, total)) * KCP_PORTSET_NAME_LEN);
      PsListWalk w{&out, std::min(cap, total), 0};
      if (total > cap) w.cap = cap;
      if ((st = hxk_PortsetForAllPortsets(2, PsListCB, &w)) != HXK_OK) {
        KCP_ERR(st, "Failed browse portsets : %s", hxk_StatusToString(st));
        return st;
      }
      return SendList(d, out, w.n, KCP_PORTSET_NAME_LEN, "Failed to copy psList to userdata : %s");
    }
    case KCP_IOCTL_PS_TEAM_COUNT:
      if ((st = BufferCheck(d, sizeof(KCP_PSTeamHead))) != HXK_OK) return st;
      return PsTeamCount(d);
    case KCP_IOCTL_PS_TEAM_LIST:
      if ((st = BufferCheck(d, sizeof(KCP_PSTeamHead))) != HXK_OK) return st;
      return PsTeamList(d);
    case KCP_IOCTL_MARROW_COUNT:
    case KCP_IOCTL_MARROW_LIST:
      return ListCommand(
          d, cmd == KCP_IOCTL_MARROW_LIST, KCP_PORTSET_NAME_LEN, "Failed to copy marrow count from userdata : %s",
          cmd == KCP_IOCTL_MARROW_LIST ? "Failed to copy marrow List to userdata : %s"
                                       : "Failed to copy marrow count to userdata : %s",
          [] {
            hxk_uint32 n = 0;
            for (KCPPortset* p = psList.head; p; p = p->next) ++n;
            return n;
          },
          [](hxk_uint8* out, hxk_uint32 room) {
            hxk_uint32 n = 0;
            for (KCPPortset* p = psList.head; p && n < room; p = p->next, ++n)
              CopyText(reinterpret_cast<char*>(out + n * KCP_PORTSET_NAME_LEN), p->name, KCP_PORTSET_NAME_LEN);
            return n;
          });
    case KCP_IOCTL_VIF_COUNT:
    case KCP_IOCTL_VIF_LIST:
      return VifListCommand(d, cmd == KCP_IOCTL_VIF_LIST, &kcpVIFList);
    case KCP_IOCTL_CIF_COUNT:
    case KCP_IOCTL_CIF_LIST:
      return VifListCommand(d, cmd == KCP_IOCTL_CIF_LIST, &kcpCIFList);
    case KCP_IOCTL_HXKVIF_COUNT:
    case KCP_IOCTL_HXKVIF_LIST:
      return VifListCommand(d, cmd == KCP_IOCTL_HXKVIF_LIST, &kcpHXKVIFList);
    case KCP_IOCTL_HXKNIC_COUNT:
    case KCP_IOCTL_HXKNIC_LIST:
      return ListCommand(
          d, cmd == KCP_IOCTL_HXKNIC_LIST, sizeof(KCP_HXKNIC), nullptr,
          cmd == KCP_IOCTL_HXKNIC_LIST ? "Failed to copy hxknic List to userdata : %s"
                                       : "Failed to copy hxknic count to userdata : %s",
          [] {
            hxk_uint32 n = 0;
            for (KCPHxknic* h = kcpHxknicList.head; h; h = h->next) ++n;
            return n;
          },
          [](hxk_uint8* out, hxk_uint32 room) {
            hxk_uint32 n = 0;
            for (KCPHxknic* h = kcpHxknicList.head; h && n < room; h = h->next, ++n) {
              auto* r = reinterpret_cast<KCP_HXKNIC*>(out + n * sizeof(KCP_HXKNIC));
              r->portID = h->portId;
              CopyText(r->clientName, h->clientName, sizeof r->clientName);
            }
            return n;
          });
    case KCP_IOCTL_UPLINK_COUNT:
    case KCP_IOCTL_UPLINK_LIST:
      return ListCommand(
          d, cmd == KCP_IOCTL_UPLINK_LIST, sizeof(KCP_Uplink), nullptr,
          cmd == KCP_IOCTL_UPLINK_LIST ? "Failed to copy uplink List to userdata : %s"
                                       : "Failed to copy uplink count to userdata : %s",
          [] {
            hxk_uint32 n = 0;
            for (KCPUplink* u = kcpUplinkList.head; u; u = u->next) ++n;
            return n;
          },
          [](hxk_uint8* out, hxk_uint32 room) {
            hxk_uint32 n = 0;
            for (KCPUplink* u = kcpUplinkList.head; u && n < room; u = u->next, ++n) {
              auto* r = reinterpret_cast<KCP_Uplink*>(out + n * sizeof(KCP_Uplink));
              r->portID = u->portId;
              CopyText(r->zvPortID, u->zvPortId, sizeof r->zvPortID);
              CopyText(r->switchID, u->marrowUuid, sizeof r->switchID);
              CopyText(r->clientName, u->clientName, KCP_UPLINK_CLIENT_LEN);
              CopyText(r->alias, u->alias, sizeof r->alias);
            }
            return n;
          });
    case KCP_IOCTL_PSPROP_COUNT:
    case KCP_IOCTL_PSPROP_LIST:
      return ListCommand(
          d, cmd == KCP_IOCTL_PSPROP_LIST, sizeof(KCP_PSProp), "Failed to copy portset property count from userdata : %s",
          cmd == KCP_IOCTL_PSPROP_LIST ? "Failed to copy portset property List to userdata : %s"
                                       : "Failed to copy portset property count to userdata : %s",
          [] {
            hxk_uint32 n = 0;
            for (KCPPortsetProp* p = kcpPSPropList.head; p; p = p->next) ++n;
            return n;
          },
          [](hxk_uint8* out, hxk_uint32 room) {
            hxk_uint32 n = 0;
            for (KCPPortsetProp* p = kcpPSPropList.head; p && n < room; p = p->next, ++n) {
              auto* r = reinterpret_cast<KCP_PSProp*>(out + n * sizeof(KCP_PSProp));
              CopyText(r->propName, p->name, sizeof r->propName);
              std::memcpy(r->propValue, p->value, std::min<hxk_uint32>(p->len, sizeof r->propValue));
            }
            return n;
          });
    case KCP_IOCTL_STATUS_GET: {
      if ((st = BufferCheck(d, sizeof(KCP_Status))) != HXK_OK) return st;
      KCP_Status s{cpOutOfSync, cpIsActivated, cpFullSyncDone};
      if ((st = ToUser(d.dataPtr, &s, sizeof s)) != HXK_OK)
        KCP_ERR(st, "Failed to copy kcp status to userdata : %s", hxk_StatusToString(st));
      return st;
    }
  }
  return HXK_INVALID_IOCTL;
}

const hxk_CharDevOps kcpCharOps = {KcpCharOpsOpen, KcpCharOpsClose, KcpCharOpsIoctl, nullptr};

HXK_ReturnStatus KcpCharUnregCleanup(uint64_t) { return HXK_OK; }

}  // namespace

HXK_ReturnStatus KCP_CharDevInit() {
  return hxk_CharDevRegister(kcpModuleID, KCP_DEVICE_NAME, &kcpCharOps, KcpCharUnregCleanup, 0, &kcpCharHandle);
}

HXK_ReturnStatus KCP_CharDevCleanup() {
  if (kcpCharHandle == nullptr) return HXK_OK;
  HXK_ReturnStatus st = hxk_CharDevUnregister(kcpCharHandle);
  if (st != HXK_OK) {
    KCP_ERR(st, "CharDevUnregister failed : %s", hxk_StatusToString(st));
    return st;
  }
  kcpCharHandle = nullptr;
  return HXK_OK;
}

}  // namespace ozn::kcp
