// Inside the ring functions (pktfil/kerlan_shm.h): the control area's two
// layouts, the descriptors as words, and the device's page commands.
#pragma once

#include <cstdint>
#include <string>

#include "pktfil/kerlan_shm.h"

namespace pktfil {

// 8-byte format control area.
constexpr uint32_t kCtlRxUserIdx = 8, kCtlTxUserIdx = 10, kCtlRxKernelIdx = 12, kCtlTxKernelIdx = 14;
constexpr uint32_t kCtlRxUserCnt = 16, kCtlTxUserCnt = 24, kCtlRxKernelCnt = 32, kCtlTxKernelCnt = 40;
constexpr uint32_t kCtlError = 48, kCtlTxSize = 56, kCtlRxSize = 58, kCtlRxOffset = 60, kCtlTxOffset = 62;
constexpr uint32_t kCtlRxThreshold = 76, kCtlRxThresholdOn = 80, kCtlTxPosts = 84;
// 4-byte format control area.
constexpr uint32_t kCtl4TxRing = 2000, kCtl4Indices = 4000, kCtl4Counters = 4008, kCtl4Error = 4040;

// A descriptor in the 4-byte layout, whichever format the ring has.
constexpr uint32_t kDescPageMask = 0xffff;
constexpr uint32_t kDescLenShift = 16, kDescLenMask = 0x1fff;
constexpr uint32_t kDescOwn = 1u << 29, kDescEop = 1u << 30, kDescTrash = 1u << 31;
// The 8-byte descriptor's second word.
constexpr uint32_t kDesc8Own = 1u << 13, kDesc8Eop = 1u << 14, kDesc8Trash = 1u << 15;

// Binds the ring's pointers and sizes to a control area and a data area of
// `dataPages` pages.
void BindRing(KerlanShmRing* ring, uint8_t* ctl, uint8_t* data, uint32_t dataPages, bool format8);

// The device's page commands: the reservation request and its ioctls.
struct __attribute__((packed)) PageReservation {
  int32_t count;
  uint16_t pages[KERLAN_SHM_REFILL];
};
constexpr unsigned long kBridgeReturnPage = 3, kBridgeReservePages = 6;
constexpr unsigned long kShmTakePage = 0x7601, kShmReturnPage = 0x7604, kShmReservePages = 0x7620;
constexpr unsigned long kBridgeDoorbell = 1, kBridgeConnect = 5, kBridgeAreas = 7;
constexpr unsigned long kShmDoorbell = 0x7600, kShmFormat = 0x7608, kShmConnect = 0x7610;
// The platform device's areas as mapped from its file.
constexpr size_t kShmDataSize = 0x4000000, kShmCtlSize = 0x80000;
constexpr uint32_t kShmDataPages = kShmDataSize / KERLAN_SHM_PAGE_SIZE;
constexpr char kBridgeName[] = "oznt-pktfilUser";
// The bridge's data area is of a fixed size; its control area does not say.
constexpr uint32_t kBridgeDataPages = 4096;

struct __attribute__((packed)) ConnectRequest {
  uint64_t registrationId;
  uint32_t gricomId;
  uint32_t unused;
};
struct BridgeAreas {
  uint64_t control;
  uint64_t data;
};

// A descriptor in the 4-byte layout.
uint32_t LoadDesc(const KerlanShmRing* ring, uint8_t* base, uint32_t index);
// What kerlan_shm_info and kerlan_shm_printrings print.
std::string InfoText(const KerlanShmRing* ring);
std::string RingsText(const KerlanShmRing* ring);

// Fills the page cache from the device.
void RefillPages(KerlanShmRing* ring);

// Takes the device's wake-up and gives the events it reports. A device
// descriptor stays readable until its wake-up is taken through the device's
// poll, which a select on it does not call.
constexpr uint32_t kRingPollIn = 1;
uint32_t TakeWake(KerlanShmRing* ring);

}  // namespace pktfil
