// What the "vswitch" device's command files share: the length checks, the
// query copy and the switch held for the length of one command.
#pragma once

#include <cstdio>

#include "hxk/chardev.h"
#include "vswitch_int.h"

namespace vsdev {

constexpr uint32_t kQueryLen = sizeof(VSIOCtlQuery);

void InvalidBuffer(const char* fn, const VSIOCtlData& d, uint32_t in, uint32_t out);

inline bool Exact(const VSIOCtlData& d, uint32_t in, uint32_t out) {
  return d.dataInLen == in && d.dataInPtr && d.dataOutLen == out && d.dataOutPtr;
}

inline bool AtLeast(const VSIOCtlData& d, uint32_t in, uint32_t out) {
  return d.dataInLen >= in && d.dataInPtr && d.dataOutLen >= out && d.dataOutPtr;
}

// A write command: a query in, nothing out.
inline bool QueryOnly(const VSIOCtlData& d) {
  return d.dataInLen >= kQueryLen && d.dataInPtr && d.dataOutLen == 0 && d.dataOutPtr == 0;
}

// AtLeast, and the "Invalid ioctlData buffer" line when it fails.
inline bool CheckedAtLeast(const char* fn, const VSIOCtlData& d, uint32_t in, uint32_t out) {
  if (AtLeast(d, in, out)) return true;
  InvalidBuffer(fn, d, in, out);
  return false;
}

// Copies exactly the 212-byte query, whatever dataInLen says; the strings
// are kept within their fields.
HXK_ReturnStatus CopyQuery(const VSIOCtlData& d, VSIOCtlQuery* q);

// A read section of the core's domain.
struct RcuRead {
  hxk_RCUDomain d = OZN_RCUGetDomainHandle();
  hxk_RCUCookie c;
  RcuRead() { hxk_RCUDomainEnter(d, &c); }
  ~RcuRead() { hxk_RCUDomainExit(d, c); }
  RcuRead(const RcuRead&) = delete;
  RcuRead& operator=(const RcuRead&) = delete;
};

struct Held {
  VSwitch* vs = nullptr;
  hxk_Portset* ps = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Release(); }
  void Release() {
    if (vs) VSwitch_Release(vs, ps);
    vs = nullptr;
  }
};

inline HXK_ReturnStatus Acquire(const VSIOCtlQuery& q, Held* h, bool exclusive = false) {
  h->vs = VSwitch_AcquireByName(q.name, exclusive, &h->ps);
  return h->vs ? HXK_OK : HXK_NOT_FOUND;
}

inline HXK_ReturnStatus AcquireByPort(uint32_t portID, Held* h, bool exclusive = false) {
  h->vs = portID == VS_PORT_ID_NONE ? nullptr : VSwitch_AcquireByPort(portID, exclusive, &h->ps);
  return h->vs ? HXK_OK : HXK_NOT_FOUND;
}

// Adds one port's counters into s, as the switch-wide statistics do.
HXK_ReturnStatus CharDevGetVSStatsCB(hxk_Portset* ps, hxk_PortID port, void* s);
HXK_ReturnStatus CharDevGetActivePorts(hxk_Portset* ps, uint32_t* count);

// A command answering one fixed record about the switch its query names:
// the lengths checked (the reply exactly or at least `Reply`'s size), the
// query copied in, the switch held while `fill(q, h, &reply)` makes the
// reply, released, and the reply copied out.
template <class Reply, class Fill>
HXK_ReturnStatus SwitchReply(const VSIOCtlData& d, bool exact, Fill fill) {
  if (!(exact ? Exact(d, kQueryLen, sizeof(Reply)) : AtLeast(d, kQueryLen, sizeof(Reply)))) return HXK_BAD_PARAM;
  VSIOCtlQuery q;
  HXK_ReturnStatus st = CopyQuery(d, &q);
  if (st != HXK_OK) return st;
  Held h;
  if ((st = Acquire(q, &h)) != HXK_OK) return st;
  Reply r{};
  if ((st = fill(q, h, &r)) != HXK_OK) return st;
  h.Release();
  return hxk_CopyToUser(d.dataOutPtr, &r, sizeof r);
}

// The port, uplink, teaming and VLAN commands (vs_chardev_port.cc).
HXK_ReturnStatus CharDevGetPortList(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetPortInfo(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetUplinks(const VSIOCtlData& d);
HXK_ReturnStatus GetUplinkLinkState(const VSIOCtlData& d);
HXK_ReturnStatus GetUplinkLacpLinkState(const VSIOCtlData& d);
HXK_ReturnStatus GetLagTable(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetUplinkVlanList(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetVlanInfo(const VSIOCtlData& d);
HXK_ReturnStatus CharDevPortGetTeamUplinkHint(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetUplinkZVPortID(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetPortLSTeamPolicyName(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetLSTeamPolicy(const VSIOCtlData& d);
HXK_ReturnStatus RefreshDevNumaId(const VSIOCtlData& d);

// The MAC-table, learning and multicast-filter commands (vs_chardev_mac.cc).
HXK_ReturnStatus CharDevGetPortMACTable(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetTeamMACTable(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetPortMACLearningStats(const VSIOCtlData& d);
HXK_ReturnStatus GetGlobalMACLearningProps(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetSwitchMACLearningInfo(const VSIOCtlData& d);
HXK_ReturnStatus CharDevSetPortMACTable(const VSIOCtlData& d);
HXK_ReturnStatus CharDevClearPortMACTable(const VSIOCtlData& d);
HXK_ReturnStatus CharDevSetSwitchMACLearning(const VSIOCtlData& d);
HXK_ReturnStatus GetMcastFilterMode(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetMcastFilters(const VSIOCtlData& d);
HXK_ReturnStatus CharDevGetMcastFilterStats(const VSIOCtlData& d);

}  // namespace vsdev
