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

// The commands of the port, uplink, teaming and VLAN file and of the MAC,
// learning and multicast file; *handled false for a number they do not own.
HXK_ReturnStatus PortCommand(uint32_t cmd, const VSIOCtlData& d, bool* handled);
HXK_ReturnStatus MacCommand(uint32_t cmd, const VSIOCtlData& d, bool* handled);

}  // namespace vsdev
