// What the service-insertion files share beyond their public header: the
// two tables, their locks, and the lookups that take a reference.
#pragma once

#include "hxk/port.h"
#include "lumo_device.h"
#include "lumo_si.h"

namespace lumo {

extern LumoHashTable* gSiTable;
extern hxk_Spinlock gSiTableSpinLock;
extern uint64_t gInstanceCount;

// Copies at most dstSize - 1 characters of `src`, read no further than
// `srcMax` bytes; the rest of `dst` is zeroed.
void LumoSiCopyText(char* dst, size_t dstSize, const char* src, size_t srcMax);

// Under the instance lock: the instance with one more reference, or null
// (the lock is released either way).
SIInstance* LumoSiTake(const char* id);
// Gives a reference back; the last one of a destroyed instance frees it.
void LumoSiPut(SIInstance* instance);

// The tables exist (between start-up and clean-up); the device's commands
// are refused with 0xbad0039 outside that time.
bool LumoSiReady();
bool LumoSpReady();
template <LumoIoctlHandler H>
HXK_ReturnStatus LumoSiWhenReady(uint32_t cmd, LumoIoctlRecord* rec, void* arg, int32_t* result) {
  if (!LumoSiReady() || !LumoSpReady()) return HXK_NOT_READY;
  return H(cmd, rec, arg, result);
}

// A command's record of exactly `size` bytes copied in; 0xbad0001 for
// another length, else the copy's status.
HXK_ReturnStatus LumoSiCopyRequest(const LumoIoctlRecord* rec, void* req, uint32_t size);

// A listing of the list commands: at most `room` entries (and no more than
// `total`), zeroed, filled by `walk` and copied to `addr`; the bytes written
// come back. Out of memory is told in the record's status; failed
// walks and copies are only logged.
struct LumoSiListTexts {
  const char* noMemory;    // the line, without its newline
  const char* walkFailed;  // before " : <status>"
};
using LumoSiListWalk = HXK_ReturnStatus (*)(void* entries, uint32_t max);
uint32_t LumoSiListMany(uint32_t room, uint64_t total, uint32_t entrySize, uint64_t addr, LumoIoctlRecord* rec,
                        const LumoSiListTexts& texts, LumoSiListWalk walk);


// ---- what the proxy reads of the service-insertion tables and the classifier ----
// Stand-in interface until the tables and the classifier land: the names
// and records are theirs; lumo_si_proxy_standin.cc holds the minimal bodies
// and goes when they arrive.

// The NSH block (24 bytes, RFC 8300, metadata type 1):
//  byte 0   | ver:2 | O:1 | U:1 | TTL bits 5-2 :4 |
//  byte 1   | TTL bits 1-0 :2 | length in words :6 (6) |
//  byte 2   | reserved :4 | metadata type :4 (1) |
//  byte 3   | next protocol (3 Ethernet)
//  bytes 4-6  SPI, network order; byte 7 SI
//  byte 8   | FLC :2 | liveness :1 | direction 0x10/0x08 :2 | action :3 |
//  bytes 9-11 0; bytes 12-17 return MAC (the guest vNIC)
//  byte 18  SCID bits 9-2; byte 19 | SCID bits 1-0 :2 | liveness sequence :6 |
//  bytes 20-23 flow id
struct __attribute__((packed)) LumoSiNsh {
  uint8_t verTtl;
  uint8_t ttlLen;
  uint8_t mdType;
  uint8_t nextProto;
  uint8_t spi[3];
  uint8_t si;
  uint8_t ctl;
  uint8_t zero[3];
  uint8_t returnMac[6];
  uint8_t scid[2];
  uint8_t flowId[4];
};
static_assert(sizeof(LumoSiNsh) == 24);
constexpr uint8_t kNshLen = 24;
constexpr uint8_t kNshOamBit = 0x20;
constexpr uint8_t kNshLenWords = 6;
constexpr uint8_t kNshMdType1 = 1;
constexpr uint8_t kNshNextEthernet = 3;
constexpr uint8_t kNshActionMask = 0x07;
constexpr uint8_t kNshToGuest = 0x10;

struct __attribute__((packed)) SINshKey {
  uint32_t spi;  // table form: the header's three SPI bytes, then 0
  uint8_t si;
};
enum : uint32_t { kSiNshRedirect = 1, kSiNshCopy = 2, kSiNshUnknown = 6 };
struct SINshLookupResult {
  uint32_t status;
  uint8_t mac[6];
};
// Note the order: can service decrement before native mode.
struct SIStaticProxyConfig {
  uint8_t canServiceDecrement;
  uint8_t nativeMode;
  uint8_t livenessSupport;
  uint8_t redirectMode;
  uint8_t found;
};

// 1 while the chain table is known to hold entries.
extern uint64_t siConfigured;

void LUMOSI_LookupNshbyspisi(const SINshKey* key, SINshLookupResult* out);
void LUMOSI_LookupStaticProxyconfigAcquireReadLock();
void LUMOSI_LookupStaticProxyconfigReleaseReadLock();
void LUMOSI_LookupStaticProxyconfig_locked(const uint8_t mac[6], SIStaticProxyConfig* out);

// Defined by the proxy: configures the proxy instances of `mac`; called
// with the proxy-table lock held for writing.
HXK_ReturnStatus LUMOPelixProxyUpdate(const uint8_t mac[6], const SIStaticProxyConfig* config);

// Classifier ports and the guest stages' work.
struct PelixClassifierPort;
HXK_ReturnStatus LUMOPelixClassifierPortLookupOrCreate(const char* vif, const uint8_t mac[6],
                                                       PelixClassifierPort** out, bool lookupOnly);
void LUMOPelixClassifierPortRelease(PelixClassifierPort* port);
void LUMOPelixClassifierClassify(hxk_PktList* list, PelixClassifierPort* port, uint32_t direction);
void LUMOPelixClassifierHandleFlowProgramming(hxk_PortID port, PelixClassifierPort* cport, hxk_PktList* list,
                                              void* unused1, void* unused2);
void LUMOPelixClassifierDropOAM(hxk_PortID port, hxk_PktList* list, void* unused);
void LUMOPelixClassifierClearMetadata(hxk_PortID port, hxk_PktList* list, void* unused);

// The control-plane report of a service VM's NIC going up or down.
HXK_ReturnStatus LumoSiReportSvmStatus(const char* vif, uint32_t up);

}  // namespace lumo
