// Routing policies, policy tables, LIF policy routes and the policy-table
// references of a LIF.
#include <cstdlib>

#include "gnrhxk_call.h"
#include "gnrhxk_route.h"

using namespace gnrhxk;

namespace {

constexpr uint32_t kMaxPolicies = 1000, kMaxTables = 1000, kMaxRefs = 20;
constexpr uint32_t kDest = 64, kMask = 68, kGateway = 76, kLifTableId = 80, kLif = 84;
constexpr uint32_t kTableName = 148, kKind = 216;
// A kind-4 policy names its table.
constexpr uint32_t kKindNamedTable = 4;
constexpr uint32_t kFirst = 64, kSecond = 68, kThird = 212, kTableId = 220, kPolicyTableName = 224;
constexpr uint32_t kRefCount = 288, kRefEntries = 292;

void ConvertTable(const uint8_t* from, uint8_t* to) {
  CopyAt(from, to, offsetof(GnrhxkPolicyTable, id), sizeof(uint32_t));
  CopyTextAt(from, to, offsetof(GnrhxkPolicyTable, name), kNameLen);
  CopyAt(from, to, offsetof(GnrhxkPolicyTable, attr68), sizeof(uint32_t));
}

void ConvertPtRef(const uint8_t* from, uint8_t* to) {
  CopyTextAt(from, to, offsetof(GnrhxkLifPtRef, lif), kNameLen);
  CopyAt(from, to, offsetof(GnrhxkLifPtRef, count), sizeof(uint16_t));
  uint16_t count;
  std::memcpy(&count, from + offsetof(GnrhxkLifPtRef, count), sizeof count);
  if (count > kMaxRefs) count = kMaxRefs;
  CopyAt(from, to, offsetof(GnrhxkLifPtRef, entry), count * sizeof(GnrhxkLifPtRefEntry));
}

bool NeedsTable(uint32_t kind, const char* table) {
  if (kind == kKindNamedTable && table == nullptr) {
    errno = EINVAL;
    return true;
  }
  return false;
}

int LifPolicy(int number, uint32_t kind, const char* table, uint32_t dest, uint32_t mask, uint32_t gateway,
              const char* lif, const char* router, uint32_t tableId, char* failure) {
  if (Missing({router}) || NeedsTable(kind, table)) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router).U32(kDest, dest).U32(kMask, mask).U32(kGateway, gateway);
  r.U32(kLifTableId, tableId).Text(kLif, kNameLen, lif).U32(kKind, kind);
  if (kind == kKindNamedTable) r.Text(kTableName, kNameLen, table);
  return ApplyExplained(number, r, failure);
}

GnrRequest OfTable(uint32_t tableId) {
  GnrRequest r;
  r.U32(kTableId, tableId);
  return r;
}

}  // namespace

extern "C" {

int GNRHXK_SetLifPolicy(uint32_t kind, const char* table, uint32_t dest, uint32_t mask, uint32_t gateway,
                        const char* lif, const char* router, uint32_t tableId, char* failure) {
  return LifPolicy(137, kind, table, dest, mask, gateway, lif, router, tableId, failure);
}

int GNRHXK_DelLifPolicy(uint32_t kind, const char* table, uint32_t dest, uint32_t mask, uint32_t gateway,
                        const char* lif, const char* router, uint32_t tableId, char* failure) {
  return LifPolicy(138, kind, table, dest, mask, gateway, lif, router, tableId, failure);
}

int GNRHXK_GetLifPolicies(const char* router, uint32_t kind, const char* table, GnrhxkList** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router}) || NeedsTable(kind, table)) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router).U32(kKind, kind);
  if (kind == kKindNamedTable) r.Text(kTableName, kNameLen, table);
  return GetList(On(136, r), RouteShape(), ConvertRoute, result);
}

int GNRHXK_SetPolicy(uint32_t tableId, uint32_t first, uint32_t second, uint32_t third, char* failure) {
  GnrRequest r = OfTable(tableId);
  r.U32(kFirst, first).U32(kSecond, second).U32(kThird, third);
  return ApplyExplained(119, r, failure);
}

int GNRHXK_DelPolicy(uint32_t tableId, uint32_t first, uint32_t second, char* failure) {
  GnrRequest r = OfTable(tableId);
  r.U32(kFirst, first).U32(kSecond, second);
  return ApplyExplained(120, r, failure);
}

int GNRHXK_GetPolicy(uint32_t tableId, GnrhxkList** result) {
  if (Missing({result})) return -1;
  GnrRequest r = OfTable(tableId);
  return GetList(On(118, r), ShapeOf<GnrhxkPolicy>(kMaxPolicies), CopyRecord<sizeof(GnrhxkPolicy)>, result);
}

int GNRHXK_GetPolicyCount(uint32_t tableId, uint32_t* count) {
  if (Missing({count})) return -1;
  GnrRequest r = OfTable(tableId);
  return ReadU32(On(121, r), count);
}

void GNRHXK_ReleaseAllPolicy(GnrhxkList* list) { GnrhxkFreeList(list); }

int GNRHXK_SetPolicyTable(uint32_t tableId, const char* name, char* failure) {
  if (Missing({name})) return -1;
  GnrRequest r = OfTable(tableId);
  r.Text(kPolicyTableName, kNameLen, name);
  return ApplyExplained(140, r, failure);
}

int GNRHXK_DelPolicyTable(uint32_t tableId, char* failure) {
  GnrRequest r = OfTable(tableId);
  return ApplyExplained(141, r, failure);
}

int GNRHXK_GetPolicyTable(GnrhxkList** result) {
  if (Missing({result})) return -1;
  GnrRequest r;
  return GetList(On(139, r), ShapeOf<GnrhxkPolicyTable>(kMaxTables), ConvertTable, result);
}

void GNRHXK_ReleaseAllPolicyTable(GnrhxkList* list) { GnrhxkFreeList(list); }

int GNRHXK_GetLifPtRef(const char* router, const char* lif, GnrhxkLifPtRef** result) {
  if (Missing({result})) return -1;
  *result = nullptr;
  if (Missing({router, lif})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router).Text(kLifName, kNameLen, lif);
  return GetOne(On(142, r), ConvertPtRef, result);
}

// The request holds 20 entries; more would not fit and are refused.
int GNRHXK_SetLifPtRef(const char* router, const char* lif, uint16_t count, const GnrhxkLifPtRefEntry* entries,
                       char* failure) {
  if (Missing({router, lif}) || (count > 0 && Missing({entries}))) return -1;
  if (count > kMaxRefs) {
    errno = EINVAL;
    return -1;
  }
  GnrRequest r;
  r.Text(kName, kNameLen, router).Text(kLifName, kNameLen, lif).U16(kRefCount, count);
  r.Bytes(kRefEntries, entries, count * sizeof(GnrhxkLifPtRefEntry));
  return ApplyExplained(143, r, failure);
}

int GNRHXK_DelLifPtRef(const char* router, const char* lif, char* failure) {
  if (Missing({router, lif})) return -1;
  GnrRequest r;
  r.Text(kName, kNameLen, router).Text(kLifName, kNameLen, lif);
  return ApplyExplained(144, r, failure);
}

void GNRHXK_ReleaseLifPtRef(GnrhxkLifPtRef* record) { std::free(record); }

}  // extern "C"
