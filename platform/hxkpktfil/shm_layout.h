// The shared-memory ring device's areas as the framework lays them out
// (8-byte descriptors), and the records of its commands.
//
// Control area:
//    0 reserved[8]
//    8 rx user idx u16 | 10 tx user idx u16 | 12 rx kernel idx u16 | 14 tx kernel idx u16
//   16 rx user cnt u64 | 24 tx user cnt u64 | 32 rx kernel cnt u64 | 40 tx kernel cnt u64
//   48 error word u64
//   56 tx size u16 | 58 rx size u16 | 60 rx ring offset u16 | 62 tx ring offset u16
//   64 reserved[12]
//   76 rx threshold u32 | 80 rx threshold switch u32 | 84 tx post counter u32
// Descriptor: | page u16 | 0 u16 | length:13 own:1 eop:1 trash:1 (u32) |
// Own: the user's turn on rx, the kernel's on tx.
//
// A device set for 4-byte descriptors has a fixed control area instead:
//    0 rx ring u32[500] | 2000 tx ring u32[500]
// 4000 rx user idx u16 | 4002 tx user idx u16 | 4004 rx kernel idx u16 | 4006 tx kernel idx u16
// 4008 rx user cnt u64 | 4016 tx user cnt u64 | 4024 rx kernel cnt u64 | 4032 tx kernel cnt u64
// 4040 error word u64
// Descriptor (u32): | page:16 | length:13 | own:1 | eop:1 | trash:1 |
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxk::pktfil::shm {

constexpr uint64_t kDataSize = 0x4000000;  // at file offset 0
constexpr uint64_t kCtlSize = 0x80000;     // at file offset kDataSize
constexpr uint32_t kPage = 4096;
constexpr uint32_t kPages = uint32_t(kDataSize / kPage);  // page 0 is none
constexpr uint16_t kRingSize = 256;
constexpr uint16_t kRxRingOffset = 4096;
constexpr uint16_t kTxRingOffset = kRxRingOffset + kRingSize * 8;

struct __attribute__((packed)) Control {
  uint8_t reserved0[8];
  uint16_t rxUserIdx, txUserIdx, rxKernelIdx, txKernelIdx;
  uint64_t rxUserCnt, txUserCnt, rxKernelCnt, txKernelCnt;
  uint64_t error;
  uint16_t txSize, rxSize, rxRingOffset, txRingOffset;
  uint8_t reserved1[12];
  uint32_t rxThreshold, rxThresholdOn, txPosts;
};
static_assert(offsetof(Control, rxKernelCnt) == 32 && offsetof(Control, error) == 48);
static_assert(offsetof(Control, txRingOffset) == 62 && offsetof(Control, txPosts) == 84);

struct __attribute__((packed)) Desc {
  uint16_t page;
  uint16_t zero;
  uint32_t word;  // length, own, eop, trash
};
constexpr uint32_t kLenMask = 0x1fff;
constexpr uint32_t kOwn = 1u << 13;
constexpr uint32_t kEop = 1u << 14;
constexpr uint32_t kTrash = 1u << 15;

// Where a format keeps its rings, indices and counters.
struct Layout {
  uint32_t rxRing, txRing;
  uint16_t ringSize;
  uint32_t rxUserIdx, txUserIdx, rxKernelIdx, txKernelIdx;
  uint32_t rxUserCnt, txUserCnt, rxKernelCnt, txKernelCnt;
  uint32_t error;
  bool thresholds;  // the rx threshold words at 76 and 80
};
constexpr Layout kLayout8 = {kRxRingOffset, kTxRingOffset, kRingSize, 8, 10, 12, 14, 16, 24, 32, 40, 48, true};
constexpr Layout kLayout4 = {0, 2000, 500, 4000, 4002, 4004, 4006, 4008, 4016, 4024, 4032, 4040, false};

constexpr uint32_t kShortPageMask = 0xffff;
constexpr uint32_t kShortLenShift = 16;
constexpr uint32_t kShortOwn = 1u << 29;
constexpr uint32_t kShortEop = 1u << 30;
constexpr uint32_t kShortTrash = 1u << 31;

// Commands.
constexpr uint32_t kDoorbell = 0x7600;
constexpr uint32_t kTakePage = 0x7601;    // 4-byte format: one page, its index the result
constexpr uint32_t kReturnPage = 0x7604;  // argument: the page index
constexpr uint32_t kFormat = 0x7608;      // refused: 4-byte; else 8-byte, kFormatDirect or kFormatByToken
constexpr int32_t kFormatDirect = 0;      // bound with kConnect
constexpr int32_t kFormatByToken = 1;     // bound by the agent's token frame
constexpr uint32_t kConnect = 0x7610;     // ConnectRequest
constexpr uint32_t kReserve = 0x7620;     // Reservation

struct __attribute__((packed)) ConnectRequest {
  uint64_t registrationId;
  uint32_t gricomId;
};
constexpr int kReserveMax = 100;
struct __attribute__((packed)) Reservation {
  int32_t count;  // asked; answered with how many came
  uint16_t pages[kReserveMax];
};

// A shared-memory frame's first bytes, before the packet message.
constexpr uint32_t kEthLen = 14;
constexpr uint8_t kEthHeader[kEthLen] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x12,
                                         0x34, 0x56, 0x78, 0x90, 0xdf, 0xdf};
// The token's frame: u32 type, u32 length 24, u64 token word, u64 registration id.
struct __attribute__((packed)) FaulterToken {
  uint32_t type;
  uint32_t length;
  uint64_t tokenWord;
  uint64_t registrationId;
};

}  // namespace hxk::pktfil::shm
