// What the files of the "ozn_gnl2" device share: one call's buffers, field
// reads of the request record, the length checks and the lookups every
// family of commands starts with.
#pragma once

#include <cstring>

#include "gnl2_int.h"
#include "ozn_gnl2_dev.h"

namespace gnl2dev {

// One ioctl: the argument record as copied in (dataInLen already cut to
// GNL2_IOCTL_IN_MAX), the kernel copies of input and output, and the
// bytes produced so far.
struct Call {
  GnrIoctlData d;
  const uint8_t* in;
  uint8_t* out;
  uint32_t produced;
};

inline uint32_t U32(const uint8_t* p, size_t off) {
  uint32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}
inline uint16_t U16(const uint8_t* p, size_t off) {
  uint16_t v;
  std::memcpy(&v, p + off, 2);
  return v;
}
inline void Put32(uint8_t* p, size_t off, uint32_t v) { std::memcpy(p + off, &v, 4); }
inline void Put16(uint8_t* p, size_t off, uint16_t v) { std::memcpy(p + off, &v, 2); }
inline void Put64(uint8_t* p, size_t off, uint64_t v) { std::memcpy(p + off, &v, 8); }

// A text field ends at its zero or at its last byte, never beyond.
template <size_t N>
struct Text {
  char s[N + 1];
  Text(const uint8_t* p, size_t off) {
    std::memcpy(s, p + off, N);
    s[N] = '\0';
  }
  bool empty() const { return s[0] == '\0'; }
};
using SwitchName = Text<GNL2_Q_SWITCH_NAME_LEN>;

// Refusals with their log lines; true when the call may go on.
bool QueryIn(const Call& c);
bool OutAtLeast(const Call& c, uint32_t size);  // "dataOut length [%d] too small"

struct InstanceRef {
  GNL2_Instance* p = nullptr;
  InstanceRef() = default;
  InstanceRef(const InstanceRef&) = delete;
  InstanceRef& operator=(const InstanceRef&) = delete;
  ~InstanceRef() {
    if (p) GNL2_UnrefInstance(p);
  }
};
struct NetworkRef {
  GNL2_Network* p = nullptr;
  NetworkRef() = default;
  NetworkRef(const NetworkRef&) = delete;
  NetworkRef& operator=(const NetworkRef&) = delete;
  ~NetworkRef() {
    if (p) GNL2_UnrefNetwork(p);
  }
};
struct PortsetHold {
  hxk_Portset* ps = nullptr;
  PortsetHold() = default;
  PortsetHold(const PortsetHold&) = delete;
  PortsetHold& operator=(const PortsetHold&) = delete;
  ~PortsetHold() {
    if (ps) hxk_PortsetRelease(ps);
  }
};

// The instance of the switch name at `off` (kind 1); "Fail to find GNL2
// instance by name %s" whatever the level when `always`, else above 4.
HXK_ReturnStatus FindInstance(const uint8_t* rec, size_t off, InstanceRef* out, bool always = true,
                              const char* what = "GNL2 instance");
// The network `id` of the instance; the line is logged above level 0 with
// the switch context.
HXK_ReturnStatus FindNetwork(GNL2_Instance* in, uint32_t id, NetworkRef* out, const char* fmt);
// The hxknic the request's selectors name, referenced.
HXK_ReturnStatus FindHxknic(const uint8_t* q, GNL2_Hxknic** out);
// The global routing domain (flag at 169) or the one of the UUID at 153;
// the caller holds the instance lock.
GNL2_RoutingDomain* FindRoutingDomainLocked(GNL2_Instance* in, const uint8_t* q, HXK_ReturnStatus* st);

// Families of commands; *handled false for a number a family does not own.
HXK_ReturnStatus QueryCommand(uint32_t cmd, Call& c, bool* handled);
HXK_ReturnStatus TableCommand(uint32_t cmd, Call& c, bool* handled);
HXK_ReturnStatus ChangeCommand(uint32_t cmd, Call& c, bool* handled);

}  // namespace gnl2dev

// What the device reads of parts of the module that keep their own tables
// (least forms in gnl2_stubs.cc until those parts exist).
extern uint32_t gnl2GatewayIP;  // network order
// The uplink the teaming gives the hxknic now; 0 it is a LAG, 1 it is not,
// 2 unknown.
uint32_t GNL2_TeamingUplinkLagState(GNL2_Hxknic* hxknic, uint32_t* uplink);
// Multicast group records (12 bytes each) of the hxknic that fit in `room`;
// the caller holds the hxknic's lock and its misc lock shared.
uint32_t GNL2_HxknicMcastGroupRecords(GNL2_Hxknic* hxknic, uint8_t* out, uint32_t room);
// Applies a 59-byte BFD configuration body (interval, multiplier big-endian).
HXK_ReturnStatus GNL2_BFDUpdateInstanceCfg(GNL2_Instance* instance, uint8_t* msg);
// BFD session records (55 bytes) of the instance that fit in `room`; the
// caller holds the instance lock shared.
uint32_t GNL2_BFDDumpSessions(GNL2_Instance* instance, bool latencyOnly, uint8_t* out, uint32_t room);
// The detail record of one session; HXK_NOT_FOUND without one.
HXK_ReturnStatus GNL2_BFDSessionDetail(GNL2_Instance* instance, uint32_t localIP, uint32_t remoteIP, uint8_t* out);
uint32_t GNL2_BFDOverflowCount(GNL2_Instance* instance);
uint32_t GNL2_BFDDumpOverflow(GNL2_Instance* instance, uint8_t* out, uint32_t capacity);
// Every session and overflow entry of the instance; instance lock held
// exclusively.
void GNL2_BFDClearInstance(GNL2_Instance* instance);
// VTEP group records (321 bytes) of the instance, or only the network's
// group when `network` is given, that fit in `room`; inside a read section.
uint32_t GNL2_VgDumpRecords(GNL2_Instance* instance, GNL2_Network* network, uint8_t* out, uint32_t room);
HXK_ReturnStatus GNL2_VgAddWithMember(GNL2_Instance* instance, uint32_t label, const GNL2VTEPDesc* member);
HXK_ReturnStatus GNL2_NetworkConnectVg(GNL2_Network* network, uint32_t label);
// Port IP bindings of the instance (every network when `vni` is 0) as dump
// records; the IP table lock is taken shared inside.
void GNL2_DumpIPTable(GNL2_Instance* instance, uint32_t vni, uint8_t* records, uint32_t* count);
void GNL2_DumpIPv6Table(GNL2_Instance* instance, uint32_t vni, uint8_t* records, uint32_t* count);

