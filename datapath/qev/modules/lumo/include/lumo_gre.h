// Tunnels to service appliances: a session record per service-instance
// transport (MAC rewrite or GRE over IPv4), and the small table of GRE
// tunnels by source address that the device's commands 16-18 manage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

// IPv4 socket address as the sessions keep it (16 bytes):
//   0 u8 length (16) | 1 u8 family (2) | 2 u16 port | 4 u32 address
//   (network order) | 8 zero [8]
struct __attribute__((packed)) LumoSockAddrIn {
  uint8_t len;
  uint8_t family;
  uint16_t port;
  uint32_t addr;
  uint8_t zero[8];
};
static_assert(sizeof(LumoSockAddrIn) == 16);

enum : uint32_t {
  kLumoTunnelMacRedirect = 3,
  kLumoTunnelGre = 4,
  kLumoGreEncapIPv4 = 0x0800,
  kLumoGreEncapEthernet = 0x6558,
  kLumoGreEncapErspan = 0x883E,
};

// Session record (296 bytes), also the configuration a session is made from:
//    0 u32 0 | 4 u32 source address (tunnel table key) | 8 zero [8] |
//   16 destination socket address [16] (tunnel address at 20) |
//   32 u32 key | 36 u32 flags | 40 u32 type (3 MAC rewrite, 4 GRE) |
//   44 gateway MAC [6] | 50 second MAC [6] | 56 u32 encapsulated protocol |
//   60 zero [228] | 288 u32 flip direction | 292 u32 0
struct __attribute__((packed)) LumoGreSession {
  uint32_t zero0;
  uint32_t source;
  uint8_t zero1[8];
  LumoSockAddrIn dst;
  uint32_t key;
  uint32_t flags;
  uint32_t type;
  uint8_t gwMac[6];
  uint8_t secondMac[6];
  uint32_t encap;
  uint8_t zero2[228];
  uint32_t flip;
  uint32_t zero3;
};
static_assert(sizeof(LumoGreSession) == 296 && offsetof(LumoGreSession, dst.addr) == 20 &&
              offsetof(LumoGreSession, gwMac) == 44 && offsetof(LumoGreSession, encap) == 56 &&
              offsetof(LumoGreSession, flip) == 288);

// A session's object: the record and the holds on it. Its creator and every
// copy of its handle hold it; it is freed with the last hold, so a handle
// copied elsewhere never points at freed memory, and once destroyed it is
// retired: holders see it gone.
struct LumoGreTunnel {
  LumoGreSession s;
  uint32_t holds;  // atomic
  uint32_t retired;  // atomic
};

// 0, 0xbad0014 without memory, 0xbad0001 for a GRE session whose
// encapsulated protocol is not one of the three.
HXK_ReturnStatus LUMOGRECreate(LumoGreTunnel** out, const LumoGreSession* config);
// Retires the session and drops its creator's hold; 0.
HXK_ReturnStatus LUMOGREDestroy(LumoGreTunnel* tunnel);
// One more hold (null passes), and one fewer (the last frees it).
LumoGreTunnel* LUMOGREHold(LumoGreTunnel* tunnel);
void LUMOGRERelease(LumoGreTunnel* tunnel);
bool LUMOGREIsRetired(const LumoGreTunnel* tunnel);
// Both exist and name the same appliance: the gateway MAC for a MAC rewrite;
// key, encapsulated protocol and tunnel address for GRE.
bool LUMOCompareSessions(const LumoGreSession* session, const LumoGreSession* candidate);

// Request of commands 16-18 (30 bytes):
//   0 u32 tunnel address | 4 u32 key | 8 u32 flags | 12 u32 encapsulated
//   protocol | 16 not read [4] | 20 gateway MAC [6] | 26 u32 source address
struct __attribute__((packed)) LumoGreRequest {
  uint32_t tunnel;
  uint32_t key;
  uint32_t flags;
  uint32_t encap;
  uint32_t unused;
  uint8_t gwMac[6];
  uint32_t source;
};
static_assert(sizeof(LumoGreRequest) == 30);

constexpr uint32_t kLumoGreTunnelSlots = 10;
// The tunnel table: an entry for `source` is replaced, else the first free
// one (source 0) is taken; false when full.
bool VGRESetTunnelBySRC(const LumoGreSession& entry);
// A copy of the entry of `source`; false when none.
bool VGREGetTunnelBySRC(uint32_t source, LumoGreSession* out);
void VGREClearTunnels();

}  // namespace lumo
