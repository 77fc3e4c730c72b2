// The service-insertion device "ozn-lumo-pelix": every ioctl carries the
// 32-byte header below (its number is the command, 2 to 22), pointing at the
// command's input and output in the caller's memory. All records are packed
// and little-endian; SPIs come in host order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

extern const char kLumoSiDeviceName[];  // "ozn-lumo-pelix"

enum : uint32_t {
  LUMO_SI_IOCTL_MIN = 2,
  LUMO_SI_IOCTL_SET_CHAIN = 2,
  LUMO_SI_IOCTL_SET_NSH = 3,
  LUMO_SI_IOCTL_DELETE_CHAIN = 4,
  LUMO_SI_IOCTL_DELETE_NSH = 5,
  LUMO_SI_IOCTL_FAIL_SPI = 10,
  LUMO_SI_IOCTL_PORT_STATS = 11,
  LUMO_SI_IOCTL_CHAIN_COUNT = 12,
  LUMO_SI_IOCTL_CHAIN_LIST = 13,
  LUMO_SI_IOCTL_NSH_COUNT = 14,
  LUMO_SI_IOCTL_NSH_LIST = 15,
  LUMO_SI_IOCTL_PROXY_COUNT = 16,
  LUMO_SI_IOCTL_PROXY_LIST = 17,
  LUMO_SI_IOCTL_STATUS = 18,
  LUMO_SI_IOCTL_FAILED_SPI_COUNT = 19,
  LUMO_SI_IOCTL_FAILED_SPI_LIST = 20,
  LUMO_SI_IOCTL_FLOW_PROG_COUNT = 21,
  LUMO_SI_IOCTL_FLOW_PROG_LIST = 22,
  LUMO_SI_IOCTL_MAX = 22,
};

//  0 u32 command | 4 u32 status | 8 u32 input length | 12 u32 output length
//  | 16 u64 input address | 24 u64 output address
struct __attribute__((packed)) SIIoctlHeader {
  uint32_t cmd;
  uint32_t status;
  uint32_t inLength;
  uint32_t outLength;
  uint64_t in;
  uint64_t out;
};
static_assert(sizeof(SIIoctlHeader) == 32);

// Input of 2, 3 and 10: 0 u32 count | 4 u32 record size | 8 u64 records
struct __attribute__((packed)) SISetRequest {
  uint32_t count;
  uint32_t size;
  uint64_t records;
};
static_assert(sizeof(SISetRequest) == 16);

// Input of 4 and 5 (records of 38 and 5 bytes): 0 u32 count | 4 u64 records
struct __attribute__((packed)) SIDeleteRequest {
  uint32_t count;
  uint64_t records;
};
static_assert(sizeof(SIDeleteRequest) == 12);

// Records of 10: 0 u32 SPI | 4 u8 fail (0 unfails) | 5 u8 SI (0xFF: all)
struct __attribute__((packed)) SISpiFailRequest {
  uint32_t spi;
  uint8_t fail;
  uint8_t si;
};
static_assert(sizeof(SISpiFailRequest) == 6);
constexpr uint8_t kSiAllServiceIndexes = 0xFF;

// Head of the listings (13, 15, 17, 20, 22); the records follow at 16.
struct __attribute__((packed)) SIListingHeader {
  uint64_t written;
  uint64_t capacity;
};
static_assert(sizeof(SIListingHeader) == 16);

//  0 UUID text [37] | 37 0 | then forward: 38 u32 SPI | 42 u32 SI | 46 u32
//  SCID | 50 MAC [6] | 56 u8 valid | 57 0 | 58 u8 redirect; reverse (MAC
//  first): 59 MAC [6] | 65 u32 SPI | 69 u32 SI | 73 u32 SCID | 77 u8 valid |
//  78 0 | 79 u8 redirect | 80 u8 failure policy | 81 u32 0
struct __attribute__((packed)) SIChainListing {
  char uuid[37];
  uint8_t pad0;
  uint32_t fwdSpi;
  uint32_t fwdSi;
  uint32_t fwdScid;
  uint8_t fwdMac[6];
  uint8_t fwdValid;
  uint8_t pad1;
  uint8_t fwdRedirect;
  uint8_t revMac[6];
  uint32_t revSpi;
  uint32_t revSi;
  uint32_t revScid;
  uint8_t revValid;
  uint8_t pad2;
  uint8_t revRedirect;
  uint8_t failurePolicy;
  uint32_t pad3;
};
static_assert(sizeof(SIChainListing) == 85 && offsetof(SIChainListing, revMac) == 59);

//  0 u32 SPI | 4 u32 SI | 8 u8 valid | 9 MAC [6] | 15 u8 service type (0) |
//  16 u8 redirect
struct __attribute__((packed)) SINshListing {
  uint32_t spi;
  uint32_t si;
  uint8_t valid;
  uint8_t mac[6];
  uint8_t serviceType;
  uint8_t redirect;
};
static_assert(sizeof(SINshListing) == 17);

//  0 MAC [6] | 6 u8 proxy mode | 7 u8 can service decrement | 8 u8 liveness
//  | 9 u8 copy-redirect
struct __attribute__((packed)) SIProxyListing {
  uint8_t mac[6];
  uint8_t proxyMode;
  uint8_t canServiceDecrement;
  uint8_t livenessSupport;
  uint8_t copyRedirect;
};
static_assert(sizeof(SIProxyListing) == 10);

// 0 u64 SPI (table form)
constexpr uint32_t kSiFailedSpiListingLen = 8;

//  0 u32 flow id | 4 u32 action | 8 u8 age
struct __attribute__((packed)) SIFlowProgListing {
  uint32_t flowId;
  uint32_t action;
  uint8_t age;
};
static_assert(sizeof(SIFlowProgListing) == 9);

//  0 u32 proxy MACs | 4 u32 classifier ports | 8 u32 chains | 12 u8 enabled
struct __attribute__((packed)) SIStatusRecord {
  uint32_t proxyMacs;
  uint32_t classifierPorts;
  uint32_t chains;
  uint8_t enabled;
};
static_assert(sizeof(SIStatusRecord) == 13);

constexpr uint32_t kSiPortStatsLen = 192;  // 24 u64 counters
constexpr uint32_t kSiVifIdLen = 48;       // NUL-terminated

// Input of 22: 0 VIF id [48] | 48 u32 count
struct __attribute__((packed)) SIFlowProgRequest {
  char vifId[kSiVifIdLen];
  uint32_t count;
};
static_assert(sizeof(SIFlowProgRequest) == 52);

// Registers the device and removes it (0 when it is not registered).
HXK_ReturnStatus LUMOSICharDevCreate();
HXK_ReturnStatus LUMOSICharDevDelete();

// Runs command `cmd` on the kernel copy of its header.
HXK_ReturnStatus LUMOSIIoctlDispatch(uint32_t cmd, const SIIoctlHeader* header);

}  // namespace lumo
