// The service-insertion share of a migrating filter's saved state: the
// chain table as a small TLV blob, written on the old host and merged into
// the chain table of the new one. Little-endian, packed.
//
//    0                       8           12
//   +-----------------------+-----------+-------------------------
//   |         magic         |  version  |  TLVs, one after the other
//   +-----------------------+-----------+-------------------------
//
//   TLV:  0 type (u16) | 2 value length (u16) | 4 value
//   chain TLV (type 1) value: 0 count (u32) | 4 records, 50 bytes each
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

constexpr uint64_t kSiValtryMagic = 0x0000006011D1F1EDull;
constexpr uint32_t kSiValtryVersion = 10;
constexpr uint32_t kSiValtryOldVersion = 1;
constexpr uint16_t kSiTlvChain = 1;
constexpr uint16_t kSiTlvProxy = 2;
constexpr uint16_t kSiTlvStaticProxy = 3;
// A restore that reports its elapsed time reports this one.
constexpr uint64_t kSiValtryElapsedMs = 2000;

struct __attribute__((packed)) SIValtryBlob {
  uint64_t magic;
  uint32_t version;
};
static_assert(sizeof(SIValtryBlob) == 12);

struct __attribute__((packed)) SIValtryTlv {
  uint16_t type;
  uint16_t length;  // value bytes after this header
};
static_assert(sizeof(SIValtryTlv) == 4);

//    0           4     5     7                 13          17    18    20
//   +-----------+-----+-----+-----------------+-----------+-----+-----+-----
//   |  fwd SPI  |f SI |fSCID|  fwd next hop   |  rev SPI  |r SI |rSCID| ...
//   +-----------+-----+-----+-----------------+-----------+-----+-----+-----
//   20                26    28                                44  45  46  47  50
//   +-----------------+-----+---------------------------------+---+---+---+---+
//   |  rev next hop   |  0  |           chain UUID            |pol|fv |rv | 0 |
//   +-----------------+-----+---------------------------------+---+---+---+---+
struct __attribute__((packed)) SIChainTlvRecord {
  uint32_t fwdSpi;  // table form
  uint8_t fwdSi;
  uint16_t fwdScid;  // bits 0-9
  uint8_t fwdMac[6];
  uint32_t revSpi;
  uint8_t revSi;
  uint16_t revScid;
  uint8_t revMac[6];
  uint8_t zero[2];
  uint8_t uuid[16];
  uint8_t failurePolicy;
  uint8_t fwdValid;
  uint8_t revValid;
  uint8_t zero2[3];
};
static_assert(sizeof(SIChainTlvRecord) == 50 && offsetof(SIChainTlvRecord, uuid) == 28);

constexpr uint32_t kSiChainCountLen = 4;
// The most records whose TLV length still fits 16 bits; a larger table is
// saved as several chain TLVs.
constexpr uint32_t kSiChainsPerTlv = (0xFFFF - kSiChainCountLen) / sizeof(SIChainTlvRecord);
static_assert(kSiChainsPerTlv == 1310);

HXK_ReturnStatus LUMOSIValtryInit();
// Length of the blob for the chain table as it is now; 0 for a save
// version this build does not write.
uint64_t LUMOSIGetSaveLen();
// Writes the blob into buf; *written 0 when it does not fit.
HXK_ReturnStatus LUMOSIMigrationSaveTlv(void* buf, uint64_t bufLen, uint64_t* written);
// Adds the blob's chains that the chain table does not hold. A blob of
// another magic or version is ignored (0); a blob whose TLVs do not fit
// their bytes is refused with 0xbad0007 before anything is added.
HXK_ReturnStatus LUMOSIValtryRestore(const void* blob, uint64_t len, uint64_t elapsedMs);
// Whether a blob of this magic and version has TLVs that all fit.
bool LUMOSIValtryWellFormed(const void* blob, uint64_t len);

}  // namespace lumo
