// Tunnels to service appliances: a session record per service-instance
// transport (MAC rewrite or GRE over IPv4), and the small table of GRE
// tunnels by source address that the device's commands 16-18 manage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"
#include "hxk/pkt.h"

namespace lumo {

struct LumoPktfilFilter;
struct LumoSolution;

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

// ---- the packet path (lumo_si_gre_path.cc) ----------------------------------
// Frames longer than this are not encapsulated: with the 28 bytes a keyed
// GRE over IPv4 adds they would not fit a 1504-byte payload.
constexpr uint32_t kLumoGreMaxInnerLen = 1476;

// Why a frame was given up, counted module-wide.
enum LumoGreDrop : uint32_t {
  kGreDropNoSession,
  kGreDropUnparsable,  // Ethernet header cut short
  kGreDropMtu,
  kGreDropCopy,        // no private copy or headroom to be had
  kGreDropShortIp,     // the IPv4 header is not all there
  kGreDropBadIp,       // version, header length, fragment, lengths past the frame
  kGreDropBadGre,      // refused flags or version, header past the frame
  kGreDropInner,       // inner Ethernet or IPv4 header not there
  kGreDropSlots,
};
uint64_t LUMOGREDropCount(LumoGreDrop why);
void LUMOGREResetDropCounts();

// Batch path of a filter: with fromAppliance set, frames of direction 1 are
// recognised, checked and unwrapped (LUMOGREReceive); every other frame is
// encapsulated or rewritten toward the appliance. The list is rebuilt in
// place; handled and reverse (either may be null) tell whether a frame was
// taken as the session's and whether it came back the other way. 0.
HXK_ReturnStatus LUMOGREProcessPkts(LumoGreTunnel* tunnel, hxk_PktList* list, uint32_t dir, int fromAppliance,
                                    LumoPktfilFilter* filter, LumoSolution* solution, bool* handled, bool* reverse);
// One frame from the appliance side; what is not released goes to out.
// 0, or 0xbad0001 when the frame was malformed and released.
HXK_ReturnStatus LUMOGREReceive(LumoGreTunnel* tunnel, hxk_Pkt* pkt, hxk_PktList* out, uint32_t dir,
                                LumoPktfilFilter* filter, LumoSolution* solution, bool* handled, bool* reverse);

// The Ethernet header at `offset` of the first `len` bytes: 14 bytes, 18
// with one 802.1Q tag, or with a length field below 1536 an LLC header of 3
// or 4 bytes or a SNAP header of 8 (whose EtherType is taken). False when
// the bytes end first.
bool VGREParseEthHdrs(const uint8_t* frame, uint32_t len, uint32_t offset, uint32_t* hdrLen, uint16_t* ethType);

// What a frame from the appliance is to a GRE session, read from its first
// `have` bytes of `frameLen`.
enum class LumoGreReturned : uint8_t { kPass, kDrop, kUnwrap };
struct LumoGreUnwrap {
  uint32_t ethLen;      // outer Ethernet header
  uint32_t innerEthLen; // 0 unless the protocol is 0x6558
  uint32_t innerIpAt;   // offset of the inner IPv4 header
  uint32_t innerIpEnd;  // and of its end
  uint16_t protocol;
  uint32_t outerSrcRaw, outerDstRaw, innerSrcRaw;  // network order
  LumoGreDrop why;      // for kDrop
};
// `have` may be less than frameLen only where the frame itself goes on.
LumoGreReturned LUMOGREClassifyReturned(const LumoGreSession& session, const uint8_t* frame, uint32_t have,
                                        uint32_t frameLen, LumoGreUnwrap* out);

}  // namespace lumo
