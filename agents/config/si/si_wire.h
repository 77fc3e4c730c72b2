// The service-insertion device's records, as the firewall module reads
// them: packed, integers in host order, zero-filled before use, one entry
// per command.
#pragma once

#include <cstdint>

namespace CfgAgent {

enum SiCommand : uint32_t {
  SI_CMD_ADD_CHAIN_ENTRIES = 2,
  SI_CMD_ADD_NSH_ENTRIES = 3,
  SI_CMD_DELETE_CHAIN_ENTRIES = 4,
  SI_CMD_DELETE_NSH_ENTRIES = 5,
  SI_CMD_FAIL_UNFAIL_SPI = 10,
};

inline constexpr uint32_t kSiNoPath = 0xFFFFFFFF;  // SPI of a failure-policy entry
inline constexpr uint16_t kSiChainIdMask = 0x03FF;
inline constexpr uint8_t kSiFailUnfailTail = 0xFF;
inline constexpr unsigned kSiUuidTextSize = 37;  // 36 characters and a NUL

#pragma pack(push, 1)

// One direction of a chain entry.
//  0 SPI (4) | 4 start SI | 5 chain id: bits 0-9 | 7 first hop MAC (6, MSB first)
// 13 present | 14 svm mode | 15 can decrement SI | 16 liveness | 17 svm action
struct SiChainHalf {
  uint32_t spi;
  uint8_t startSi;
  uint16_t chainId;
  uint8_t mac[6];
  uint8_t present;
  uint8_t svmMode;
  uint8_t canDecrementSi;
  uint8_t livenessSupport;
  uint8_t svmAction;
};
static_assert(sizeof(SiChainHalf) == 18);

//  0 policy UUID text (37) | 37 forward half (18) | 55 reverse half (18)
// 73 failure policy
struct SiChainEntry {
  char policyId[kSiUuidTextSize];
  SiChainHalf fwd;
  SiChainHalf rev;
  uint8_t failurePolicy;
};
static_assert(sizeof(SiChainEntry) == 74);

//  0 policy UUID text (37) | 37 1: the failure-policy entry, 0: the chain entry
struct SiChainDelEntry {
  char policyId[kSiUuidTextSize];
  uint8_t failurePolicy;
};
static_assert(sizeof(SiChainDelEntry) == 38);

//  0 SPI (4) | 4 SI | 5 hop MAC (6) | 11 present | 12 svm mode
// 13 can decrement SI | 14 liveness | 15 svm action
struct SiNshEntry {
  uint32_t spi;
  uint8_t si;
  uint8_t mac[6];
  uint8_t present;
  uint8_t svmMode;
  uint8_t canDecrementSi;
  uint8_t livenessSupport;
  uint8_t svmAction;
};
static_assert(sizeof(SiNshEntry) == 16);

//  0 SPI (4) | 4 SI
struct SiNshDelEntry {
  uint32_t spi;
  uint8_t si;
};
static_assert(sizeof(SiNshDelEntry) == 5);

//  0 SPI (4) | 4 1 failed, 0 working | 5 0xFF
struct SiFailUnfailEntry {
  uint32_t spi;
  uint8_t fail;
  uint8_t tail;
};
static_assert(sizeof(SiFailUnfailEntry) == 6);

// Commands 2, 3 and 10.  0 count | 4 entry size | 8 entries' address
struct SiEntryHeader {
  uint32_t count;
  uint32_t entrySize;
  uint64_t entries;
};
static_assert(sizeof(SiEntryHeader) == 16);

// Commands 4 and 5.  0 count | 4 entries' address
struct SiDelEntryHeader {
  uint32_t count;
  uint64_t entries;
};
static_assert(sizeof(SiDelEntryHeader) == 12);

//  0 command | 4 0 | 8 header length | 12 0 | 16 header address | 24 0
struct SiCommandArg {
  uint32_t command;
  uint32_t reserved0;
  uint32_t headerLength;
  uint32_t reserved1;
  uint64_t header;
  uint64_t reserved2;
};
static_assert(sizeof(SiCommandArg) == 32);

#pragma pack(pop)

}  // namespace CfgAgent
