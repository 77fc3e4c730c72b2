// Per-lcore flow tables on the hash library's cuckoo hash: creation, the
// validity rule of a found action object, ageing, emptying, the
// cursor-bounded iteration and the dump the device hands out.
#include <rte_errno.h>

#include <cstdio>

#include "ozn_wire_tunnel.h"
#include "quillan_int.h"

namespace ozn::quillan {

uint32_t quillanFlowTimeoutCount = 90;

namespace {
const uint8_t kAgeCount[8] = {16, 8, 4, 4, 2, 2, 2, 2};
constexpr uint32_t kEntries = 32768;

// Lock held by the caller (or no lcore can run: release).
void DeleteEntry(QuillanFastpath* fp, int t, const void* key, QuillanActionObject* a) {
  rte_hash_del_key(fp->table[t], key);
  QuillanFreeActionObject(fp, a);
  if (fp->flowCount[t] > 0) --fp->flowCount[t];
}

void AgeTable(QuillanFastpath* fp, int t, uint32_t passes) {
  QuillanFastpathPersist* r = fp->persist;
  if (!hxk_SpinlockTryLock(r->flowTableLock)) return;
  int64_t budget = 32 * passes > 128 ? 128 : 32 * passes;
  uint32_t cursor = r->ageCursor[t];
  for (;;) {
    const void* key = nullptr;
    void* data = nullptr;
    uint32_t before = cursor;
    int rc = rte_hash_iterate_with_limit(fp->table[t], &key, &data, &cursor, static_cast<uint32_t>(budget));
    if (rc == -2) {
      cursor = 0;
      break;
    }
    if (rc == -1) break;
    auto* a = static_cast<QuillanActionObject*>(data);
    if (!Quillan_ActionValid(fp, static_cast<const QuillanFlowKey*>(key), a, nullptr, 0, false, false))
      DeleteEntry(fp, t, key, a);
    budget -= cursor - before;
    if (budget <= 0) break;
  }
  r->ageCursor[t] = cursor;
  hxk_SpinlockUnlock(r->flowTableLock);
}

}  // namespace

HXK_ReturnStatus Quillan_FlowTablesCreate(QuillanFastpath* fp) {
  for (int t = 0; t < 2; ++t) {
    char name[RTE_HASH_NAMESIZE];
    std::snprintf(name, sizeof name, "fastpath-%u-v%c", fp->lcore, t ? '6' : '4');
    rte_hash_parameters p{};
    p.name = name;
    p.entries = kEntries;
    p.key_len = t ? 64 : 32;
    p.hash_func = t ? QuillanFastpathHashV6 : QuillanFastpathHashV4;
    p.hash_func_init_val = fp->hashSeed;
    p.socket_id = SOCKET_ID_ANY;
    fp->table[t] = rte_hash_create(&p);
    if (fp->table[t] == nullptr) {
      QLOG("Fail to create flow table %s: %s\n", name, rte_strerror(rte_errno));
      return HXK_NO_MEMORY;
    }
    rte_hash_set_cmp_func(fp->table[t], Quillan_HashKeyCmp);
    rte_hash_reset(fp->table[t]);
  }
  return HXK_OK;
}

void Quillan_FlowTablesDestroy(QuillanFastpath* fp) {
  for (int t = 0; t < 2; ++t) {
    if (fp->table[t] == nullptr) continue;
    rte_hash_reset(fp->table[t]);
    rte_hash_free(fp->table[t]);
    fp->table[t] = nullptr;
  }
}

// Conditions 1 to 4 always; 5 (the outer headers of a decapsulated flow)
// on lookup only. A router hop whose instance moved on makes the flow stale.
bool Quillan_ActionValid(QuillanFastpath* fp, const QuillanFlowKey* key, QuillanActionObject* a,
                         const uint8_t* frame, uint16_t vlan, bool lookup, bool overlay) {
  QuillanSwitch* sw = fp->sw;
  uint32_t in = key->b[14] & 0x7Fu;
  uint64_t gen = a->gen;
  if (gen < sw->ports[in].gen || gen < sw->switchGen) return false;
  uint32_t mask = a->mask;
  if ((mask & Bit(QA_DPORT)) && gen < sw->ports[a->outPort & 0x7Fu].gen) return false;
  if ((mask & Bit(QA_GNR)) && Quillan_GnrActionStale(a)) return false;
  if (a->expiry < sw->watchdogTicks.load(std::memory_order_relaxed)) return false;
  if (lookup && overlay && (mask & Bit(QA_DECAP)) && frame != nullptr) {
    // decapsulation data: outer destination MAC @8, VLAN @14, IPv4 pair @16
    const uint8_t* d = a->overlay + 8;
    uint16_t v = 0;
    std::memcpy(&v, d + 6, 2);
    const auto* outer = OZN_HdrAt<OZN_OuterIPv4Hdrs>(frame);
    if (std::memcmp(d, outer->eth.dst, OZN_ETH_ALEN) != 0 || v != vlan || std::memcmp(d + 8, outer->ip.src.b, 8) != 0)
      return false;
  }
  return true;
}

void QuillanFlowTableAging(QuillanFastpath* fp) {
  uint32_t n = fp->flowCount[0] + fp->flowCount[1];
  if (n == 0) return;
  QuillanFastpathPersist* r = fp->persist;
  if (n < 16384) {
    uint8_t t = kAgeCount[n / 2048];
    uint8_t pass = r->agePass & 0x1Fu;
    if (pass < t) {
      r->agePass = static_cast<uint8_t>((r->agePass & 0xE0u) | (pass + 1));
      return;
    }
    r->agePass &= 0xE0u;
  }
  AgeTable(fp, 0, fp->flowCount[0] / 8192 + 1);
  AgeTable(fp, 1, fp->flowCount[1] / 8192 + 1);
}

void QuillanEmptyFlowTableInt(QuillanFastpath* fp, int t) {
  if (fp->table[t] == nullptr) return;
  uint32_t cursor = 0;
  const void* key;
  void* data;
  while (fp->flowCount[t] > 0 && rte_hash_iterate(fp->table[t], &key, &data, &cursor) >= 0)
    DeleteEntry(fp, t, key, static_cast<QuillanActionObject*>(data));
}

}  // namespace ozn::quillan

using namespace ozn::quillan;

extern "C" {

// The library walks slots without a bound; this walk stops after `limit`
// empty slots so that ageing costs at most that much per call.
int rte_hash_iterate_with_limit(const struct rte_hash* h, const void** key, void** data, uint32_t* next,
                                uint32_t limit) {
  uint32_t start = *next;
  uint32_t pos = start;
  int32_t rc = rte_hash_iterate(h, key, data, &pos);
  if (rc < 0) {
    // Nothing occupied from the cursor to the end: the whole rest counts.
    return -2;
  }
  uint32_t empties = pos - 1 - start;
  if (limit > 0 && empties >= limit) {
    *next = start + limit;
    return -1;
  }
  *next = pos;
  return rc;
}

// Request: u32 lcore | u32 start cursor | u32 next cursor (out) | u32 records
// (out) | u32 bytes used (out) | records of 64 key bytes + the object.
HXK_ReturnStatus Quillan_FastpathFlowTableDump(uint32_t swID, void* request, uint32_t* length, uint32_t ipv4) {
  if (request == nullptr || length == nullptr || *length < 20) return HXK_BAD_PARAM;
  auto* req = static_cast<uint8_t*>(request);
  uint32_t lcore, start;
  std::memcpy(&lcore, req, 4);
  std::memcpy(&start, req + 4, 4);
  if (lcore >= QUILLAN_MAX_FASTPATHS) return HXK_BAD_PARAM;
  QuillanSwitch* sw = nullptr;
  HXK_ReturnStatus st = Quillan_FindByIDAndRefSW(swID, &sw);
  if (st != HXK_OK) return st;
  Quillan_FastpathReadLock();
  QuillanFastpath* fp = Quillan_FastpathOf(sw, lcore);
  if (fp == nullptr || !(sw->fastpathMask & (1ull << lcore))) {
    Quillan_FastpathReadUnlock();
    Quillan_SWDeref(sw);
    return HXK_NOT_FOUND;
  }
  hxk_SpinlockLock(fp->persist->flowTableLock);
  int t = ipv4 ? 0 : 1;
  uint32_t used = 20, records = 0, cursor = start, nextOut = 0xFFFFFFFFu;
  for (;;) {
    const void* key;
    void* data;
    uint32_t before = cursor;
    if (rte_hash_iterate(fp->table[t], &key, &data, &cursor) < 0) break;
    auto* a = static_cast<QuillanActionObject*>(data);
    uint32_t size = a->objSize;
    if (size > QUILLAN_ACT_LARGE) size = QUILLAN_ACT_LARGE;
    if (static_cast<uint64_t>(used) + 64 + size > *length) {
      // the slot of the entry that did not fit: found first next time
      nextOut = cursor - 1;
      (void)before;
      break;
    }
    std::memset(req + used, 0, 64);
    std::memcpy(req + used, key, t ? 64 : 32);
    std::memcpy(req + used + 64, a, size);
    used += 64 + size;
    ++records;
  }
  hxk_SpinlockUnlock(fp->persist->flowTableLock);
  Quillan_FastpathReadUnlock();
  Quillan_SWDeref(sw);
  std::memcpy(req + 8, &nextOut, 4);
  std::memcpy(req + 12, &records, 4);
  std::memcpy(req + 16, &used, 4);
  *length = used;
  return HXK_OK;
}

}  // extern "C"
