// What the packet-filter user library and the service on the other side of
// the bridge device share with it: commands, the control area's layout and
// the datagrams' message types.
#pragma once

#include <cstdint>

namespace ozn::pktfiluser {

inline constexpr char kDeviceName[] = "oznt-pktfilUser";

// Device commands.
inline constexpr uint32_t kCmdConsumeTx = 1;
inline constexpr uint32_t kCmdFreePage = 3;  // argument: the page index by value
inline constexpr uint32_t kCmdConnect = 5;
inline constexpr uint32_t kCmdReservePages = 6;
inline constexpr uint32_t kCmdGetShmAddr = 7;

struct ConnectArgs {
  uint64_t cookie;
  uint32_t resource;  // of the service's datagram endpoint, context 2
  uint32_t unused;
};

struct ShmAddrs {
  uint64_t control;
  uint64_t data;
};

inline constexpr uint32_t kDataPages = 4096;
inline constexpr uint32_t kRingEntries = kDataPages / 2;
inline constexpr uint32_t kControlSize = (kRingEntries * 4 + kDataPages) * 4 + 88;  // 49,240
inline constexpr uint32_t kControlPages = (kControlSize + 4095) / 4096;            // 13

// Control area offsets.
inline constexpr uint32_t kOffMagic = 0;
inline constexpr uint32_t kOffVersion = 4;
inline constexpr uint32_t kOffUserRxIndex = 8;
inline constexpr uint32_t kOffDisconnected = 48;
inline constexpr uint32_t kOffTxRingSize = 56;
inline constexpr uint32_t kOffRxRingSize = 58;
inline constexpr uint32_t kOffRxRing = 60;
inline constexpr uint32_t kOffTxRing = 62;
inline constexpr uint32_t kOffDataPages = 64;
inline constexpr uint32_t kOffControlSize = 66;
inline constexpr uint32_t kOffPageTable = 68;
inline constexpr uint32_t kOffTxThreshold = 72;
inline constexpr uint32_t kOffNotify = 76;
inline constexpr uint32_t kOffNotifyKeep = 80;
inline constexpr uint32_t kOffTxQueued = 84;
inline constexpr uint32_t kRxRingStart = 88;
inline constexpr uint32_t kTxRingStart = kRxRingStart + kRingEntries * 8;  // 16,472
inline constexpr uint32_t kPageTableStart = kTxRingStart + kRingEntries * 8;  // 32,856
inline constexpr uint32_t kControlMagic = 0xbabefef1u;
inline constexpr uint8_t kRxEntryHandedToUser = 0x20;  // byte 5 of a receive entry

// Datagram payloads: {u64 cookie, u32 type, u32 body length} then the body.
struct MsgHeader {
  uint64_t cookie;
  uint32_t type;
  uint32_t bodyLength;
};
static_assert(sizeof(MsgHeader) == 16);

inline constexpr uint32_t kMsgSetup = 0x11237e8;
inline constexpr uint32_t kMsgGetPages = 0x11237e9;
inline constexpr uint32_t kMsgFreePage = 0x11237ea;
inline constexpr uint32_t kMsgClose = 0x11237eb;
inline constexpr uint32_t kMsgSetupReply = 0x1567be8;
inline constexpr uint32_t kMsgGetPagesReply = 0x1567be9;
inline constexpr uint32_t kMsgServiceClose = 0x1567bea;

// Payload sizes the module sends; the smallest it accepts.
inline constexpr uint32_t kSetupSize = 36;
inline constexpr uint32_t kGetPagesSize = 20;
inline constexpr uint32_t kFreePageSize = 18;
inline constexpr uint32_t kCloseSize = 16;
inline constexpr uint32_t kSetupReplyMin = 28;
inline constexpr uint32_t kGetPagesReplyMin = 20;

}  // namespace ozn::pktfiluser
