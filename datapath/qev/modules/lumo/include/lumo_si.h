// Service insertion's host tables: the service instances (each with its
// transport, its Pktfil agent and, for GRE and MAC rewrite, its tunnel) and
// the service profile of every filter (which instance serves it and that
// instance's tunnel), with the records of the device commands that manage
// them (1-5, 8-12, 23, 24).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"
#include "lumo_gre.h"
#include "lumo_mem.h"

namespace lumo {

constexpr uint32_t kSiIdLen = 32;        // 31 characters and a NUL
constexpr uint32_t kSiNameLen = 64;      // 63 and a NUL
constexpr uint32_t kSiAddrTextLen = 128; // 127 and a NUL
constexpr uint32_t kSpFilterNameLen = 100;
constexpr uint32_t kSpServiceInfoLen = 128;
constexpr char kSpProfileNotSet[] = "--NOT SET--";

enum : uint8_t {
  kSiProtoGricom = 1,
  kSiProtoKerlan3 = 2,
  kSiProtoMacRed = 3,
  kSiProtoGre = 4,
  kSiProtoGreV6 = 5,
  kSiProtoNone = 11,
};

// Chain link of the string-keyed tables (a bucket's head has the same two
// pointers first).
struct LumoSiLink {
  LumoSiLink* next;
  LumoSiLink* prev;
};

struct SIGreOptions {
  uint32_t key;
  uint32_t flags;
  uint32_t encap;
  uint8_t gwMac[6];
  uint8_t flip;
};
struct SIMacRedOptions {
  uint8_t dstGwMac[6];
  uint8_t flip;
};

struct SITransport {
  uint8_t protocol;  // 0: none
  union {
    SIGreOptions gre;        // 4, 5
    SIMacRedOptions macred;  // 3
  } opt;
  union {
    LumoSockAddrIn v4;  // 4, 6, 8
    uint8_t v6[16];     // 5, 7, 9
    uint8_t mac[6];     // 3
  } addr;
  char addrText[kSiAddrTextLen];
  LumoGreTunnel* tunnel;  // 3 and 4 only
};

struct SIInstance {
  char id[kSiIdLen];
  uint64_t refCount;  // atomic
  uint64_t marked;
  uint8_t slot;
  char name[kSiNameLen];
  uint8_t deployment;
  SITransport transport;
  LumoSiLink link;
  // Out of the table (destroyed); freed with its last reference.
  uint8_t unlinked;
  uint32_t sweep;  // the deletion sweep that last looked at it
};

struct SPProfile {
  char profileId[kSiIdLen];
  uint64_t refCount;  // atomic
  char instanceId[kSiIdLen];
  LumoGreTunnel* controlBlock;  // held while the profile keeps it
  uint8_t serviceInfo[kSpServiceInfoLen];  // vendor template id [64], vendor provided template id [64]
  char filterName[kSpFilterNameLen];
  LumoSiLink link;
  uint8_t unlinked;
};

// ---- keyed tables (caller holds the table's lock) ---------------------------
// String keys for tables made with LUMOHashAllocWithStrKeys; the other
// tables hash and compare all their key bytes (pass them as the key).
void* LumoStrTableFind(LumoHashTable* table, const char* key);
void LumoStrTableAppend(LumoHashTable* table, void* entry);
void LumoStrTableUnlink(LumoHashTable* table, void* entry);
// Buckets in order, each from its first entry; the next entry is taken
// before the callback, which may unlink the one it is given. Stops when the
// callback returns false.
void LumoStrTableWalk(LumoHashTable* table, bool (*callback)(LumoHashTable*, void* entry, void* ctx), void* ctx);
// The same walk with the entries' own type.
template <typename Entry>
void LumoStrTableWalkAs(LumoHashTable* table, bool (*callback)(LumoHashTable*, Entry*, void*), void* ctx) {
  struct Typed {
    bool (*callback)(LumoHashTable*, Entry*, void*);
    void* ctx;
  } typed{callback, ctx};
  LumoStrTableWalk(
      table,
      [](LumoHashTable* t, void* e, void* c) {
        auto* w = static_cast<Typed*>(c);
        return w->callback(t, static_cast<Entry*>(e), w->ctx);
      },
      &typed);
}

// ---- instances ---------------------------------------------------------------
HXK_ReturnStatus LUMOSIInit();
HXK_ReturnStatus LUMOSIDeInit();
// With `out`, the instance comes back with one more reference.
HXK_ReturnStatus LUMOSIExists(const char* id, SIInstance** out);
void LUMOSIDecrRefCntInObj(SIInstance* instance);
HXK_ReturnStatus LUMOSICreateInstance(const char* id);
HXK_ReturnStatus LUMOSIDestroyInstance(const char* id, int32_t force);
HXK_ReturnStatus LUMOSIDestroyDeletedInstances();
HXK_ReturnStatus LUMOSIDestroyAllInstances(bool destroyAgents);
HXK_ReturnStatus LUMOSIIncrRefCnt(const char* id, uint32_t* count);
HXK_ReturnStatus LUMOSIDecrRefCnt(const char* id, uint32_t* count);
HXK_ReturnStatus LUMOSIGetName(const char* id, char* buffer, uint32_t length);
HXK_ReturnStatus LUMOSISetName(const char* id, const char* name);
HXK_ReturnStatus LUMOSIGetSlotNumber(const char* id, uint32_t* slot);
HXK_ReturnStatus LUMOSISetSlotNumber(const char* id, uint32_t slot);
HXK_ReturnStatus LUMOSIGetDeploymentType(const char* id, uint8_t* type);
HXK_ReturnStatus LUMOSISetDeploymentType(const char* id, uint8_t type);
HXK_ReturnStatus LUMOSIAddTransport(const char* id, const SITransport* transport);
HXK_ReturnStatus LUMOSIDelTransport(const char* id, const SITransport* transport);
// The callback runs under the table's lock and must not take it.
using SIInstanceCallback = bool (*)(LumoHashTable* table, SIInstance* instance, void* ctx);
HXK_ReturnStatus LUMOSIGetInstanceList(SIInstanceCallback callback, void* ctx);
uint64_t LUMOSIGetTotalCount();
// The instance's tunnel with a hold for the caller (null when none).
LumoGreTunnel* LUMOSIHoldTunnel(SIInstance* instance);

// ---- profiles ----------------------------------------------------------------
HXK_ReturnStatus LUMOSPInit();
HXK_ReturnStatus LUMOSPDeInit();
HXK_ReturnStatus LUMOSPExists(const char* filterName, SPProfile** out);
HXK_ReturnStatus LUMOSPDecrRefCnt(SPProfile* profile);
HXK_ReturnStatus LUMOSPMapCreate(const char* filterName, const char* profileId, const char* instanceId);
HXK_ReturnStatus LUMOSPMapDestroy(const char* filterName);
HXK_ReturnStatus LUMOSPSetProfileId(const char* filterName, const char* profileId);
HXK_ReturnStatus LUMOSPGetProfileId(const char* filterName, char* buffer, uint32_t length);
HXK_ReturnStatus LUMOSPGetInstanceId(const char* filterName, char* buffer, uint32_t length);
HXK_ReturnStatus LUMOSPSetInstanceId(const char* filterName, const char* instanceId);
HXK_ReturnStatus LUMOSPGetServiceInfo(const char* filterName, uint8_t* info);
HXK_ReturnStatus LUMOSPSetServiceInfo(const char* filterName, const uint8_t* info);
// The filter's tunnel with a hold the caller gives back (LUMOGRERelease);
// null when the profile has none or its tunnel was destroyed.
LumoGreTunnel* LUMOSPGetInstanceControlBlock(const char* filterName);
void LUMOSPRefreshAllControlBlocks();
uint64_t LUMOSPGetProfileCount();
using SPProfileCallback = bool (*)(LumoHashTable* map, SPProfile* profile, void* ctx);
HXK_ReturnStatus LUMOSPMapGet(SPProfileCallback callback, void* ctx);
HXK_ReturnStatus LUMOSPMapDestroyAllProfiles();

// ---- device records ----------------------------------------------------------
// Instance record of commands 1-3 and listing entry of 5 (293 bytes):
//     0 instance id [32] | 32 service name [64] | 96 u32 slot | 100 u32
//     deployment | 104 u32 references | 108 u32 marked | 112 u32 force |
//   116 u32 protocol | 120 address text [128] | 248 options [45]:
//   GRE: 248 u32 key | 252 u32 flags | 256 u32 encapsulated protocol |
//        260 gateway MAC text [32] | 292 u8 flip
//   MAC rewrite: 248 u8 flip | 249 destination gateway MAC text [44]
struct __attribute__((packed)) SIGreRequestOptions {
  uint32_t key;
  uint32_t flags;
  uint32_t encap;
  char gwMac[32];
  uint8_t flip;
};
struct __attribute__((packed)) SIMacRedRequestOptions {
  uint8_t flip;
  char dstGwMac[44];
};
struct __attribute__((packed)) SIInstanceRequest {
  char id[kSiIdLen];
  char name[kSiNameLen];
  uint32_t slot;
  uint32_t deployment;
  uint32_t refCount;
  uint32_t marked;
  uint32_t force;
  uint32_t protocol;
  char addrText[kSiAddrTextLen];
  union {
    SIGreRequestOptions gre;
    SIMacRedRequestOptions macred;
  } opt;
};
static_assert(sizeof(SIInstanceRequest) == 293 && offsetof(SIInstanceRequest, opt) == 248);

// Count and list of commands 4 and 5 (48 bytes): 0 instance id [32] | 32 u32
// count | 36 u32 bytes written | 40 u64 buffer.
struct __attribute__((packed)) SIListRequest {
  char id[kSiIdLen];
  uint32_t count;
  uint32_t bytes;
  uint64_t addr;
};
static_assert(sizeof(SIListRequest) == 48);

// Profile record of commands 8-10 and listing entry of 12 (292 bytes):
//   0 profile id [32] | 32 instance id [32] | 64 filter name [100] |
//   164 vendor template id [64] | 228 vendor provided template id [64]
struct __attribute__((packed)) SPProfileRequest {
  char profileId[kSiIdLen];
  char instanceId[kSiIdLen];
  char filterName[kSpFilterNameLen];
  char vendorTemplate[64];
  char vendorProvided[64];
};
static_assert(sizeof(SPProfileRequest) == 292);

// Count and list of commands 11 and 12 (116 bytes): 0 filter name [100] |
// 100 u32 count | 104 u32 bytes written | 108 u64 buffer.
struct __attribute__((packed)) SPListRequest {
  char filterName[kSpFilterNameLen];
  uint32_t count;
  uint32_t bytes;
  uint64_t addr;
};
static_assert(sizeof(SPListRequest) == 116);

constexpr uint32_t kLumoAgentRequestLen = 100;  // commands 23, 24: the agent name

}  // namespace lumo
