// What the service-insertion files share beyond their public header: the
// two tables, their locks, and the lookups that take a reference.
#pragma once

#include "hxk/port.h"
#include "lumo_device.h"
#include "lumo_si.h"
#include "ozn_hash_common.h"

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

// ============================================================================
// Service-insertion tables (chains, NSH entries, proxies) and the NSH block:
// what the classifier, the table updates and the proxy share.
// ============================================================================

// SPIs are held in table form: the 24-bit SPI in network order in the low
// three bytes (least significant byte first), high byte 0. Requests carry
// host-order SPIs.
constexpr uint32_t kSiNoPath = 0xFFFFFFFF;
inline uint32_t LUMOSIByteswapConvert(uint32_t hostSpi) { return __builtin_bswap32(hostSpi) >> 8; }

constexpr uint32_t kSiUuidLen = 16;
constexpr uint32_t kSiUuidTextLen = 37;  // 36 characters and a NUL
constexpr uint8_t kSiPolicyDrop = 1;

// First hop of one direction of a chain.
struct SIChainPath {
  uint32_t spi;  // table form; kSiNoPath: none
  uint8_t si;
  uint8_t scid[2];  // low 8 bits, then the two high bits in bits 0-1
  uint8_t valid;
  uint8_t mac[6];
  uint8_t reserved;
  uint8_t redirect;  // 0 copy
};
inline uint16_t SIChainPathScid(const SIChainPath& p) { return uint16_t(p.scid[0] | ((p.scid[1] & 3u) << 8)); }

struct SIChainEntry {
  ozn_HashLink link;
  uint8_t uuid[kSiUuidLen];
  SIChainPath fwd;
  SIChainPath rev;
  uint8_t failurePolicy;  // 0 invalid, 1 drop, 2 allow, 3 default
  uint32_t reserved;
};

// The read sections of everything the packet path reads of service
// insertion (tables, classifier state), and frees that wait for them.
struct LumoSiDeferred {
  LumoSiDeferred* next;
  void (*fn)(LumoSiDeferred*);
};
HXK_ReturnStatus LumoSiRcuInit();
// Runs every call still queued before it returns.
void LumoSiRcuFini();
hxk_RCUDomain LumoSiRcu();
// Waits until no reader can still see what was unlinked before the call;
// sleeps, so no spinlock may be held.
void LumoSiRcuWait();
// `fn(node)` runs once every read section open at the call has ended; may
// be called under spinlocks of rank below 55.
void LumoSiCallAfterGracePeriod(LumoSiDeferred* node, void (*fn)(LumoSiDeferred*));

struct __attribute__((packed)) SINshKey {
  uint32_t spi;  // table form
  uint8_t si;
};
struct SINshEntry {
  ozn_HashRcuLink next;
  SINshKey key;
  uint8_t valid;
  uint8_t mac[6];
  uint8_t reserved;
  uint8_t redirect;
  LumoSiDeferred deferred;  // its free after a grace period
};

struct SIProxyEntry {
  ozn_HashLink link;
  uint8_t mac[6];
  uint8_t proxyMode;  // 0 compatibility, else native
  uint8_t canServiceDecrement;
  uint8_t livenessSupport;
  uint8_t copyRedirect;  // 0 copy, 1 redirect
};

// Note the order: can service decrement before native mode.
struct SIStaticProxyConfig {
  uint8_t canServiceDecrement;
  uint8_t nativeMode;
  uint8_t livenessSupport;
  uint8_t redirectMode;
  uint8_t found;
};

enum : uint32_t {
  kSiChainPath = 1,       // a forward path
  kSiChainNoPathAllow = 2,
  kSiChainNoPathDrop = 3,  // no path, failure policy drop
  kSiChainUnknown = 5,
};
struct SIChainLookupResult {
  uint8_t fwdMac[6];
  uint8_t revMac[6];
  uint32_t fwdSpi;
  uint32_t revSpi;
  uint16_t fwdScid;
  uint16_t revScid;
  uint8_t fwdSi;
  uint8_t revSi;
  uint8_t fwdRedirect;
  uint8_t revRedirect;
  uint8_t failurePolicy;
  uint32_t pathFound;
  uint32_t status;
};

enum : uint32_t { kSiNshRedirect = 1, kSiNshCopy = 2, kSiNshUnknown = 6 };
struct SINshLookupResult {
  uint32_t status;
  uint8_t mac[6];
};

// 1 while the chain table is known to hold entries; the classifier does
// nothing while it is 0.
extern uint64_t siConfigured;

// The tables' life, between the device's registration and removal.
HXK_ReturnStatus LUMOSImodInitCreateResource();
HXK_ReturnStatus LUMOSIDestroyResource();
HXK_ReturnStatus LUMOSI_DestroyAlltables();
bool LUMOSITablesExist();

// Packet-path lookups.
void LUMOSI_LookupChainTableByUUID(const uint8_t uuid[kSiUuidLen], SIChainLookupResult* out);
void LUMOSI_LookupNshbyspisi(const SINshKey* key, SINshLookupResult* out);
// Proxy instance creation: the lookup under the proxy lock held for reading.
void LUMOSI_LookupStaticProxyconfigAcquireReadLock();
void LUMOSI_LookupStaticProxyconfigReleaseReadLock();
void LUMOSI_LookupStaticProxyconfig_locked(const uint8_t mac[6], SIStaticProxyConfig* out);
void LUMOSI_FillStaticProxyconfig(SIStaticProxyConfig* out, const SIProxyEntry* entry);

// Migration restore.
void LUMOSIsvctableAcquirereadlock();
void LUMOSIsvctableRleasereadlock();
int LUMOSI_isSVCtableEmpty();

uint64_t LUMOSIGetServiceHashTblSize();
uint64_t LUMOSIGetNshHashTblSize();
uint64_t LUMOSIGetProxyHashTblSize();
// Listings: every entry in walk order handed to the writer with `buffer`;
// a writer returning false ends the walk.
using SIChainWriter = bool (*)(const SIChainEntry* entry, void* buffer);
using SINshWriter = bool (*)(const SINshEntry* entry, void* buffer);
using SIProxyWriter = bool (*)(const SIProxyEntry* entry, void* buffer);
HXK_ReturnStatus LUMOSIGetServiceTableEntries(SIChainWriter writer, void* buffer);
// The same walk for a caller that holds the chain lock.
void LUMOSIWalkChains_locked(SIChainWriter writer, void* buffer);
HXK_ReturnStatus LUMOSIGetNshTableEntries(SINshWriter writer, void* buffer);
HXK_ReturnStatus LUMOSIGetProxyTableEntries(SIProxyWriter writer, void* buffer);

// SI heap memory, zeroed; Free wipes `size` bytes first.
void* LUMOSI_Alloc(uint32_t size);
void LUMOSI_Free(void* memory, uint32_t size);
// Frees the NSH entry of the link (after its grace period).
void LUMOSI_FreeDeferred(LumoSiDeferred* link);


// Defined by the proxy: configures the proxy instances of `mac`; called
// with the proxy lock held for writing.
HXK_ReturnStatus LUMOPelixProxyUpdate(const uint8_t mac[6], const SIStaticProxyConfig* config);

// ---- table update records (packed, little-endian, host-order SPIs) ---------
//  chain (74): 0 UUID text [37] | then forward and reverse, each:
//    u32 SPI | u8 SI | u16 SCID | MAC [6] | u8 valid | u8 proxy mode |
//    u8 can service decrement | u8 liveness | u8 copy-redirect
//  (forward at 37, reverse at 55) | 73 u8 failure policy
struct __attribute__((packed)) SIChainRequestPath {
  uint32_t spi;
  uint8_t si;
  uint16_t scid;
  uint8_t mac[6];
  uint8_t valid;
  uint8_t proxyMode;
  uint8_t canServiceDecrement;
  uint8_t livenessSupport;
  uint8_t copyRedirect;
};
struct __attribute__((packed)) SIChainRequest {
  char uuid[kSiUuidTextLen];
  SIChainRequestPath fwd;
  SIChainRequestPath rev;
  uint8_t failurePolicy;
};
static_assert(sizeof(SIChainRequest) == 74 && offsetof(SIChainRequest, rev) == 55);

//  NSH (16): 0 u32 SPI | 4 u8 SI | 5 MAC [6] | 11 u8 valid | 12 u8 proxy
//    mode | 13 u8 can service decrement | 14 u8 liveness | 15 u8 copy-redirect
struct __attribute__((packed)) SINshRequest {
  uint32_t spi;
  uint8_t si;
  uint8_t mac[6];
  uint8_t valid;
  uint8_t proxyMode;
  uint8_t canServiceDecrement;
  uint8_t livenessSupport;
  uint8_t copyRedirect;
};
static_assert(sizeof(SINshRequest) == 16);

//  chain delete (38): 0 UUID text [37] | 37 u8 remove (0: keep the policy)
struct __attribute__((packed)) SIChainDeleteRequest {
  char uuid[kSiUuidTextLen];
  uint8_t remove;
};
static_assert(sizeof(SIChainDeleteRequest) == 38);

//  NSH delete (5): 0 u32 SPI | 4 u8 SI
struct __attribute__((packed)) SINshDeleteRequest {
  uint32_t spi;
  uint8_t si;
};
static_assert(sizeof(SINshDeleteRequest) == 5);

// A chain UUID from its 36-character text (8-4-4-4-12 hex digits); false
// for anything else, and no table is touched with it.
bool LumoSiParseUuid(const char text[kSiUuidTextLen], uint8_t uuid[kSiUuidLen]);

// Batches stop at the first failing record and return its status; the
// records before it stay applied. A malformed UUID text is refused with
// 0xbad0007.
HXK_ReturnStatus LUMOSI_SIAddChaintableEntry(const void* records, uint32_t count, uint32_t size);
HXK_ReturnStatus LUMOSIAddChainSpiSi(const SIChainRequest* record);
HXK_ReturnStatus LUMOSI_SIAddNshtableEntry(const void* records, uint32_t count, uint32_t size);
HXK_ReturnStatus LUMOSIAddNshSpiSi(const SINshRequest* record);
HXK_ReturnStatus LUMOSI_DeleteChainEntries(const SIChainDeleteRequest* records, uint32_t count);
HXK_ReturnStatus LUMOSIDoDeleteChain(const uint8_t uuid[kSiUuidLen], uint8_t remove);
HXK_ReturnStatus LUMOSI_DeleteSpiSi(const SINshDeleteRequest* records, uint32_t count);
HXK_ReturnStatus LUMOSIDoDeleteNsh(const SINshKey* key);

// The tables themselves, for the updates (null while they do not exist).
ozn_HashTable* LumoSiChainTable();
ozn_HashTable* LumoSiNshTable();
ozn_HashTable* LumoSiProxyTable();
hxk_Spinlock LumoSiChainLock();
hxk_Spinlock LumoSiNshLock();
hxk_Spinlock LumoSiProxyLock();

// ---- the NSH block (24 bytes, RFC 8300, metadata type 1) --------------------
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
constexpr uint8_t kNshVersionMask = 0xC0;
constexpr uint8_t kNshOamBit = 0x20;
constexpr uint8_t kNshLenWords = 6;
constexpr uint8_t kNshMdType1 = 1;
constexpr uint8_t kNshNextEthernet = 3;
constexpr uint8_t kNshFlcMask = 0xC0;
constexpr uint8_t kNshFlcNoProgram = 0x40;
constexpr uint8_t kNshActionMask = 0x07;
constexpr uint8_t kNshFromGuest = 0x08;
constexpr uint8_t kNshToGuest = 0x10;

inline uint8_t LumoSiNshTtl(const LumoSiNsh& n) { return uint8_t(((n.verTtl & 0x0F) << 2) | (n.ttlLen >> 6)); }

// What a returned NSH block can be refused for; kNshOk when it may be used.
enum LumoSiNshVerdict : uint32_t {
  kNshOk = 0,
  kNshBadLength,    // attribute not 24 bytes
  kNshBadVersion,   // version not 0
  kNshOam,          // O bit
  kNshBadWords,     // length field not 6
  kNshNotMd1,       // metadata type not 1
  kNshBadNext,      // next protocol not Ethernet
  kNshNotUser,      // FLC not 0
  kNshVerdicts
};
// Checks every header field a returned block is used by (all but the
// service path and the metadata values).
LumoSiNshVerdict LumoSiNshCheck(const uint8_t* nsh, uint32_t length);
const char* LumoSiNshVerdictText(LumoSiNshVerdict v);

// The service path module's two exports, bound from the loaded "oznt-spf"
// (its module is loaded apart from ours, so it is looked up, not linked);
// HXK_NOT_FOUND while it is not loaded. A host without the module sets
// its own pair (null: look up again).
struct LumoSpfOps {
  HXK_ReturnStatus (*set)(hxk_Pkt*, const hxk_uint8*, const hxk_uint8*, hxk_uint8);
  HXK_ReturnStatus (*getRef)(hxk_Pkt*, hxk_uint8**, hxk_uint8**, hxk_uint8*);
};
void LumoSiSetSpfOps(const LumoSpfOps* ops);
// Drops a looked-up binding (one set by the host stays).
void LumoSiSpfForget();
HXK_ReturnStatus LumoSiPktNshRef(hxk_Pkt* pkt, uint8_t** nextHop, uint8_t** nsh, uint8_t* len);
HXK_ReturnStatus LumoSiPktNshSet(hxk_Pkt* pkt, const uint8_t nextHop[6], const uint8_t* nsh, uint8_t len);

// The core module's exports that service insertion calls, linked where the
// host links the core and otherwise looked up in the loaded "oznt-core";
// HXK_NOT_FOUND while it is not loaded.
HXK_ReturnStatus LumoSiCoreAttrGet(hxk_Pkt* pkt, uint64_t id, uint64_t* out);
HXK_ReturnStatus LumoSiCoreGeneveHeader(hxk_Pkt* pkt, uint64_t* out);
HXK_ReturnStatus LumoSiCoreClearSpf(hxk_Pkt* pkt);
// Drop the looked-up bindings of the core and traceflow modules, which may
// go before a next start.
void LumoSiCoreForget();
void LumoSiTfForget();

// ---- traceflow observations (component service insertion) ----------------
constexpr uint32_t kSiTfTagLen = 16;
constexpr uint32_t kSiTfClassifier = 1;  // the observation's service kind
constexpr uint32_t kSiTfProxy = 2;
constexpr uint32_t kSiTfForward = 0;  // the observation's direction
constexpr uint32_t kSiTfReceive = 1;
// The packet carries the traceflow attribute while the traceflow module's
// observation window is open (false while the traceflow or core module is
// not loaded).
bool LumoSiTraced(hxk_Pkt* pkt);
// The round identifier at the end of a traced packet's layer-3 packet. A
// packet not wholly mapped is read through a whole copy, handed out in
// *copy for the caller to keep or release.
HXK_ReturnStatus LumoSiTfTag(hxk_Pkt* pkt, hxk_Pkt** copy, uint8_t tag[kSiTfTagLen]);
// The same for the packet at the iterator; a copy takes its place in the
// list, and the packet is released.
HXK_ReturnStatus LumoSiTfTagInList(hxk_PktListIter* it, uint8_t tag[kSiTfTagLen]);
// A table-form SPI as the three bytes of the wire.
void LumoSiSpiBytes(uint32_t tableSpi, uint8_t out[3]);
struct LumoSiTfIO {
  uint32_t direction;     // kSiTfForward or kSiTfReceive
  uint32_t subtype;       // kSiTfClassifier or kSiTfProxy
  uint32_t ruleId;
  const LumoSiNsh* nsh;   // SI, TTL and SPI, when given
  const uint8_t* mac;     // next hop or the reporter's MAC, when given
};
void LumoSiTfSendIO(const uint8_t tag[kSiTfTagLen], const LumoSiTfIO& io);
// The classifier's drop of a traced packet.
void LumoSiTfSendDrop(const uint8_t tag[kSiTfTagLen], uint32_t ruleId, uint32_t portId, const uint8_t spi[3]);

// The control-plane report of a service VM's NIC going up or down.
HXK_ReturnStatus LumoSiReportSvmStatus(const char* vif, uint32_t up);

}  // namespace lumo
