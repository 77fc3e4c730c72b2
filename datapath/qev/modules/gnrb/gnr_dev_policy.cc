// Device commands on policy tables and their entries, and on a LIF's
// policy-table references. Table commands take only the policy hash lock
// (and a table's lock inside it), never an instance lock.
#include <memory>

#include "gnr_dev.h"

extern GnrLock gnrPolicyTableHashLock;

namespace {

GnrPolicyTable* TableOf(const GnrDevCall& c) { return GnrPolicyTableGetById(GnrDevU32(c, GNR_REQ_POLICY_TABLE_ID)); }

// Whole records only: false when the next one does not fit.
template <class Rec>
bool Put(GnrDevCall* c, const Rec& r) {
  if (c->out == nullptr || c->outLen - c->produced < sizeof r) return false;
  std::memcpy(c->out + c->produced, &r, sizeof r);
  c->produced += sizeof r;
  return true;
}

GnrPolicyEntryRecord Shorter(const GnrPolicyRecord& r) {
  return {r.prefix, r.mask, r.flags, r.refCount, r.action, r.lookups};
}

HXK_ReturnStatus SetOrDelete(GnrDevCall* c, uint32_t op) {
  GnrReadLock(gnrPolicyTableHashLock);
  GnrPolicyTable* t = TableOf(*c);
  HXK_ReturnStatus st = HXK_NOT_FOUND;
  if (t != nullptr)
    st = GnrUpdatePolicy(op, GnrDevU32(*c, GNR_REQ_POLICY_PREFIX), GnrDevU32(*c, GNR_REQ_POLICY_MASK),
                         GnrDevU32(*c, GNR_REQ_POLICY_ACTION), c->errText, &c->errTextLen, t);
  GnrReadUnlock(gnrPolicyTableHashLock);
  if (st == HXK_OK) GnrInstanceForEachNonLocal(GnrPolicyUpdateGenNum, nullptr);
  return st;
}

HXK_ReturnStatus UpdateRefs(GnrDevCall* c, uint16_t count, const GnrPtRef* refs) {
  const char* lif = GnrDevText(*c, GNR_REQ_LIF_NAME, GNR_NAME_LEN);
  if (lif == nullptr) return HXK_BAD_PARAM;
  uint32_t id = 0;
  HXK_ReturnStatus st = GnrDevInstanceId(*c, &id);
  if (st != HXK_OK) return st;
  if ((st = GnrLifPolicyTableRefUpdate(lif, id, count, refs)) != HXK_OK)
    GnrDevErr(c, "Lif policy table reference update fail");
  return st;
}

}  // namespace

HXK_ReturnStatus GNRDevGetPolicy(GnrDevCall* c) {
  const uint32_t len = GnrDevU32(*c, GNR_REQ_POLICY_MASK);
  GnrReadLock(gnrPolicyTableHashLock);
  GnrPolicyTable* t = TableOf(*c);
  if (t == nullptr) {
    GnrReadUnlock(gnrPolicyTableHashLock);
    return HXK_NOT_FOUND;
  }
  HXK_ReturnStatus st = HXK_OK;
  if (len != 0) {
    GnrPolicyRecord r{};
    st = GnrGetLookupPolicy(GnrDevU32(*c, GNR_REQ_POLICY_PREFIX), GnrLenToMask(len), &r, t);
    GnrReadUnlock(gnrPolicyTableHashLock);
    if (st == HXK_OK && !Put(c, Shorter(r))) st = HXK_LIMIT_EXCEEDED;
    return st;
  }
  auto dump = std::unique_ptr<GnrPolicyDump, void (*)(void*)>(
      static_cast<GnrPolicyDump*>(GNR_Alloc(sizeof(GnrPolicyDump))), GNR_Free);
  if (dump == nullptr) {
    GnrReadUnlock(gnrPolicyTableHashLock);
    return HXK_NO_MEMORY;
  }
  GnrGetPolicy(dump.get(), t);
  GnrReadUnlock(gnrPolicyTableHashLock);
  for (uint32_t i = 0; i < dump->count; ++i)
    if (!Put(c, Shorter(dump->rec[i]))) return HXK_LIMIT_EXCEEDED;
  return HXK_OK;
}

HXK_ReturnStatus GNRDevSetPolicy(GnrDevCall* c) { return SetOrDelete(c, kPolicyOpAdd); }

HXK_ReturnStatus GNRDevDelPolicy(GnrDevCall* c) { return SetOrDelete(c, kPolicyOpDelete); }

HXK_ReturnStatus GNRDevGetPolicyCount(GnrDevCall* c) {
  GnrReadLock(gnrPolicyTableHashLock);
  GnrPolicyTable* t = TableOf(*c);
  uint32_t n = t ? GnrGetPolicyCount(t) : 0;
  GnrReadUnlock(gnrPolicyTableHashLock);
  if (t == nullptr) return HXK_NOT_FOUND;
  if (c->outLen < 4) return HXK_LIMIT_EXCEEDED;
  return GnrDevPutU32(c, n);
}

HXK_ReturnStatus GNRDevGetPolicyTables(GnrDevCall* c) {
  auto dump = std::unique_ptr<GnrPolicyTableDump, void (*)(void*)>(
      static_cast<GnrPolicyTableDump*>(GNR_Alloc(sizeof(GnrPolicyTableDump))), GNR_Free);
  if (dump == nullptr) return HXK_NO_MEMORY;
  GnrGetLookupPolicyTables(dump.get());
  for (uint32_t i = 0; i < dump->count; ++i) {
    GnrPolicyTableEntryRecord r{};
    r.id = dump->rec[i].id;
    std::memcpy(r.name, dump->rec[i].name, GNR_NAME_LEN);
    r.refCount = dump->rec[i].refCount;
    if (!Put(c, r)) return HXK_LIMIT_EXCEEDED;
  }
  return HXK_OK;
}

HXK_ReturnStatus GNRDevSetPolicyTable(GnrDevCall* c) {
  const uint32_t id = GnrDevU32(*c, GNR_REQ_POLICY_TABLE_ID);
  char name[GNR_NAME_LEN];
  std::memcpy(name, c->in + GNR_REQ_POLICY_TABLE_NAME, GNR_NAME_LEN);
  HXK_ReturnStatus st = HXK_OK;
  GnrWriteLock(gnrPolicyTableHashLock);
  if (GnrPolicyTableGetById(id) != nullptr) {
    GnrDevErr(c, "Policy table exist");
    st = HXK_EXISTS;
  } else if (GnrPolicyTable* t = GnrPolicyTableCreate(id, name)) {
    GnrPolicyInsertTableHash(t);
  } else {
    GnrDevErr(c, "Policy table create fail");
    st = HXK_FAILURE;
  }
  GnrWriteUnlock(gnrPolicyTableHashLock);
  return st;
}

HXK_ReturnStatus GNRDevDelPolicyTable(GnrDevCall* c) {
  GnrWriteLock(gnrPolicyTableHashLock);
  GnrPolicyTable* t = TableOf(*c);
  // Only the hash holds it: the hash's reference goes, and the table.
  if (t != nullptr && t->refCount.load() == 1) GnrPolicyTableUnref(t);
  GnrWriteUnlock(gnrPolicyTableHashLock);
  if (t == nullptr) {
    GnrDevErr(c, "Policy table not exist");
    return HXK_NOT_FOUND;
  }
  return HXK_OK;
}

HXK_ReturnStatus GNRDevGetLifPtRef(GnrDevCall* c) {
  const char* lifName = GnrDevText(*c, GNR_REQ_LIF_NAME, GNR_NAME_LEN);
  if (lifName == nullptr) return HXK_BAD_PARAM;
  uint32_t id = 0;
  HXK_ReturnStatus st = GnrDevInstanceId(*c, &id);
  if (st != HXK_OK) return st;
  GnrLifPtRefRecord r{};
  GnrReadLock(gnrListLock);
  GnrInstance* inst = GNRGetInstanceById(id);
  GnrLif* lif = nullptr;
  if (inst != nullptr) {
    GnrReadLock(inst->lock);
    if ((lif = GnrGetLifByName(lifName, inst)) != nullptr) {
      std::memcpy(r.lifName, lif->name, GNR_NAME_LEN);
      for (ozn_ListLink* l = lif->policyRefs.next; l != &lif->policyRefs && r.count < GNR_PT_REF_MAX; l = l->next) {
        auto* ref = reinterpret_cast<GnrLifPolicyRef*>(reinterpret_cast<char*>(l) - offsetof(GnrLifPolicyRef, link));
        GnrPtRef out{ref->tableId, {}, {0, 0}, ref->kind};
        std::memcpy(out.mac, ref->mac, 6);
        std::memcpy(r.refs[r.count++], &out, sizeof out);
      }
    }
    GnrReadUnlock(inst->lock);
  }
  GnrReadUnlock(gnrListLock);
  if (lif == nullptr) return HXK_FAILURE;
  return Put(c, r) ? HXK_OK : HXK_LIMIT_EXCEEDED;
}

HXK_ReturnStatus GNRDevSetLifPtRef(GnrDevCall* c) {
  uint16_t count = 0;
  std::memcpy(&count, c->in + GNR_REQ_PT_REF_COUNT, 2);
  if (count > GNR_PT_REF_MAX) return HXK_BAD_PARAM;
  GnrPtRef refs[GNR_PT_REF_MAX];
  std::memcpy(refs, c->in + GNR_REQ_PT_REFS, count * sizeof(GnrPtRef));
  return UpdateRefs(c, count, refs);
}

HXK_ReturnStatus GNRDevDelLifPtRef(GnrDevCall* c) { return UpdateRefs(c, 0, nullptr); }
