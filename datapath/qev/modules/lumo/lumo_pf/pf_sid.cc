// Identity: the user-to-SID cache (one engine-wide table of user nodes, each
// the SIDs of one user of one VM), the SID rule index of a filter (SID ->
// the identity tables that hold it) and the SID rule cache (the rules a
// user's SIDs reach on a filter), merged into the policy lookup.
//
// Both caches are bucket-locked hash tables of pfi_all.  Nodes and cache
// entries are reference counted; a node or entry that lookups can no longer
// find (inactive) is freed by the purge once nobody holds it.
#include <cerrno>
#include <cstring>

#include "pf_table.h"

namespace lumo {

// Resolves a user to SIDs and the SIDs to rules, and adds those rules to a policy lookup's sorted
// list. Mappings arrive singly or as a TLV import; a changed one replaces the old node and then
// invalidates the rule lists built from it. A lookup takes a cached list for the user and filter,
// or walks the user's SIDs through the index to the tables and their rules, then caches the
// result. References are taken under the bucket lock and must be given back. The index has an
// active and an inactive tree, and rules are added to the inactive one.
uma_zone_t pfa_fastpath_sid_pl, pfa_fastpath_sid_table_pl;

namespace {

// Added to pf_time_second() whenever a mapping is added, confirmed or linked to a connection.
constexpr uint32_t kUid2SidLife = 480;
// 8 bytes of filter pointer, 4 zero bytes and 68 bytes of the user's SID, as CacheKey lays them
// out.
constexpr size_t kSidCacheKey = 80;

uint64_t Now() { return uint64_t(pf_time_second()); }

bool Verbose(pfi_kif* kif, int component, int above) { return kif && pf_dbg(kif, component, above); }

const char* SidText(const uint8_t* rec, char* buf, size_t size) {
  if (pfa_value2str_sid(rec, buf, size)) snprintf(buf, size, "INVALID_ATTR");
  return buf;
}

// ---- bucket lists -------------------------------------------------------------

using NodeList = List<pfa_uid2sid_node, &pfa_uid2sid_node::link>;

// The list head lives in raw bucket storage, so each access to user nodes has to go through the
// same slot, here 2; the rule cache uses slot 1 of its own table.
NodeList& Nodes(pf_hash_table* t, uint32_t idx) { return *reinterpret_cast<NodeList*>(&t->bucket[idx].lists[2].raw); }

uint32_t Release(uint32_t* counter) { return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }

}  // namespace

// One gathered rule list for one user on one filter. The list is filled before the entry is
// published and not changed after that, so a holder of a reference can read it without the bucket
// lock.
struct pfa_sid_rule_cache {
  uint8_t key[kSidCacheKey];
  // Lets a changed user mapping find the entries of every filter of the same VM, whose keys differ
  // in the filter pointer.
  uint8_t vm_uuid[16];
  // The nodes belong to the entry, but the rules they point to do not. Entries must be invalidated
  // when those rules change.
  pf_rnode_list rules;
  uint32_t nrules;
  uint32_t refcount;  // atomic
  // Written under the exclusive bucket lock. Once cleared it is not set again, and the entry waits
  // for the purge.
  uint8_t active;
  uint32_t hash;
  ListLink<pfa_sid_rule_cache> link;
};

namespace {

using CacheList = List<pfa_sid_rule_cache, &pfa_sid_rule_cache::link>;
CacheList& Entries(pf_hash_table* t, uint32_t idx) {
  return *reinterpret_cast<CacheList*>(&t->bucket[idx].lists[1].raw);
}

}  // namespace

// ---- user nodes -------------------------------------------------------------------------

pfa_uid2sid_node* pfa_uid2sid_node_create() {
  auto* n = static_cast<pfa_uid2sid_node*>(malloc(sizeof(pfa_uid2sid_node), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!n) {
    printf("%s : allocation failed\n", "pfa_uid2sid_node_create");
    return nullptr;
  }
  n->sids.init();
  return n;
}

// Wraps the record in a value so that it compares directly with table entries. The first 4 bytes
// of the record are not copied; the SID itself is the 68 bytes behind them.
int pfa_uid2sid_node_insert_sid(pfa_uid2sid_node* n, const uint8_t* sid_record) {
  auto* e = static_cast<pfa_sid_entry*>(malloc(sizeof(pfa_sid_entry), M_IFMADDR, M_NOWAIT | M_ZERO));
  uint8_t* v = pfa_alloc_value(PFA_SID_VALUE);
  if (!e || !v) {
    // Either of the two allocations may have succeeded, so both are handed back.
    free(e, M_IFMADDR);
    pfa_free_value(v);
    return ENOMEM;
  }
  v[0] = PFA_KEY_WIN_SID;
  v[2] = PFA_VALUE_SID;
  v[4] = uint8_t(PFA_SID_VALUE);
  v[8] = v[9] = 0xff;
  memcpy(v + PFA_VALUE_HDR + 4, sid_record + 4, 68);
  e->value = v;
  // A SID that is already present counts as success but leaves nsid alone, so nsid stays equal to
  // the number of entries in the tree. The dump sizes its buffer from that equality.
  if (n->sids.insert(e)) {
    pfa_free_value(v);
    free(e, M_IFMADDR);
    return 0;
  }
  n->nsid++;
  return 0;
}

// Does not look at reference counts or lists: the node must already be unlinked, or never have
// been added.
void pfa_uid2sid_node_destroy(pfa_uid2sid_node* n) {
  if (!n) return;
  while (pfa_sid_entry* e = n->sids.min()) {
    n->sids.remove(e);
    pfa_free_value(e->value);
    free(e, M_IFMADDR);
  }
  free(n, M_IFMADDR);
}

// Returns 0 for equal mappings and 1 for different ones. A different corr_id alone is enough to
// make the mapping count as changed, even with the same SIDs.
int pfa_uid2sid_node_diff(pfi_kif* kif, pfa_uid2sid_node* a, pfa_uid2sid_node* b) {
  bool v5 = Verbose(kif, PF_DBG_FLOW, 5), v6 = Verbose(kif, PF_DBG_FLOW, 6);
  char t1[200], t2[200];
  if (a->corr_id != b->corr_id) {
    if (v5) printf("%s: corr_id (%u) != corr_id (%u)\n", "pfa_uid2sid_node_diff", a->corr_id, b->corr_id);
    return 1;
  }
  if (memcmp(pfa_uid2sid_uid(a) + 4, pfa_uid2sid_uid(b) + 4, 68) != 0) {
    if (v6) {
      printf("%s : uid1 : %s uid2 : %s\n", "pfa_uid2sid_node_diff", SidText(pfa_uid2sid_uid(a), t1, sizeof t1),
             SidText(pfa_uid2sid_uid(b), t2, sizeof t2));
    }
    return 1;
  }
  if (a->nsid != b->nsid) {
    if (v5) printf("%s : nsid1 : %u != nsid2 : %u\n", "pfa_uid2sid_node_diff", a->nsid, b->nsid);
    return 1;
  }
  // Both trees are sorted the same way, so equal sets match pairwise in one pass, whatever order
  // the SIDs were supplied in.
  pfa_sid_entry* x = a->sids.min();
  pfa_sid_entry* y = b->sids.min();
  for (; x && y; x = pfa_sid_tree::next(x), y = pfa_sid_tree::next(y)) {
    if (pfa_value_compare(x->value, y->value) != 0) {
      if (v6) {
        printf("%s : sid1 : %s sid2 : %s\n", "pfa_uid2sid_node_diff", SidText(x->value + 10, t1, sizeof t1),
               SidText(y->value + 10, t2, sizeof t2));
      }
      return 1;
    }
  }
  if (x || y) {
    if (v5) printf("%s : entry1 : %p , entry2 : %p\n", "pfa_uid2sid_node_diff", (void*)x, (void*)y);
    return 1;
  }
  return 0;
}

namespace {

// One key hashes to one bucket: the old node gives way to the new one in a
// single hold of its lock, so a lookup finds one of them, never neither.
void AddReplacing(pfi_kif* kif, pfa_uid2sid_node* n, pfa_uid2sid_node* old) {
  pf_hash_table* t = kif->uid2sid;
  // UserKey zeroes the same 4 bytes. Without this, a user record with other bytes there would hash
  // to a value that no lookup computes.
  memset(pfa_uid2sid_uid(n), 0, 4);
  n->hash = pf_hash_bytes(n->key, PFA_UID2SID_KEY);
  uint32_t idx = pf_hash_get_index(t, n->hash);
  pf_hash_lock(t, idx, 1);
  // old has the same key and so sits in this bucket, which is why the one lock covers both flags.
  // It stays in the list for its holders until a purge or delete frees it.
  if (old) old->active = 0;
  n->active = 1;
  n->expire = Now() + kUid2SidLife;
  Nodes(t, idx).insert_head(n);
  t->bucket[idx].count++;
  __atomic_fetch_add(&t->count, 1, __ATOMIC_RELAXED);
  pf_hash_unlock(t, idx, 1);
  if (Verbose(kif, PF_DBG_FLOW, 6)) {
    char text[200];
    printf("%s : uid : %s, num sid : %u\n", "pfa_uid2sid_cache_add_kif", SidText(pfa_uid2sid_uid(n), text, sizeof text),
           n->nsid);
  }
}

// The rule lists built from the old node go stale after it stopped
// answering, so none built in between survives.
void ReplaceMapping(pfi_kif* kif, pfa_uid2sid_node* old, pfa_uid2sid_node* n) {
  AddReplacing(kif, n, old);
  // old is still needed for its user SID, so the caller must keep its lookup reference until this
  // returns.
  pfa_invalidate_sid_rule_cache_uid(kif, pfa_uid2sid_uid(old));
}

}  // namespace

// The cache owns the node from here on. The caller must have filled in the VM and user parts of
// the key, and must know that no active node has that key.
void pfa_uid2sid_cache_add_kif(pfi_kif* kif, pfa_uid2sid_node* n) { AddReplacing(kif, n, nullptr); }

namespace {

// Builds the 88-byte key: 16 of VM identity, 4 zero and 68 of SID. Two VMs with the same user
// therefore have separate nodes in the one table.
void UserKey(pfi_kif* kif, const uint8_t* uid, uint8_t* key) {
  memcpy(key, kif->vm_uuid, 16);
  memset(key + 16, 0, 4);
  memcpy(key + 20, uid + 4, 68);
}

// Needs the exclusive bucket lock. The bucket count is covered by that lock, but the table count
// is shared with other buckets and so has to be atomic.
void Unlink(pf_hash_table* t, uint32_t idx, pfa_uid2sid_node* n) {
  Nodes(t, idx).remove(n);
  t->bucket[idx].count--;
  __atomic_fetch_sub(&t->count, 1, __ATOMIC_RELAXED);
}

}  // namespace

// Returns the node with a reference that the caller gives back through pfa_uid2sid_ref_rel with a
// kind other than 1, or null when there is no active mapping.
pfa_uid2sid_node* pfa_uid2sid_cache_lookup_kif(pfi_kif* kif, const uint8_t* uid) {
  pf_hash_table* t = kif->uid2sid;
  if (!t) return nullptr;
  uint8_t key[PFA_UID2SID_KEY];
  UserKey(kif, uid, key);
  uint32_t hash = pf_hash_bytes(key, sizeof key);
  uint32_t idx = pf_hash_get_index(t, hash);
  pfa_uid2sid_node* found = nullptr;
  pf_hash_lock(t, idx, 0);
  for (pfa_uid2sid_node* n = Nodes(t, idx).first; n; n = NodeList::next(n)) {
    if (n->hash == hash && n->active && memcmp(n->key, key, sizeof key) == 0) {
      // Several readers can hold the shared lock at once, hence the atomics. Both counts rise
      // before the unlock, so a purge that then gets the exclusive lock sees the node in use.
      __atomic_add_fetch(&n->lookup_refs, 1, __ATOMIC_SEQ_CST);
      __atomic_add_fetch(&n->refs, 1, __ATOMIC_SEQ_CST);
      found = n;
      break;
    }
  }
  pf_hash_unlock(t, idx, 0);
  if (Verbose(kif, PF_DBG_FLOW, 6)) {
    char text[200];
    printf("%s: cache node for uid : %s is %p\n", "pfa_uid2sid_cache_lookup_kif", SidText(uid, text, sizeof text),
           (void*)found);
  }
  return found;
}

// Kind 1 is a connection's link, any other kind a lookup. The total goes down last: once refs
// reaches 0 the node may be freed, so nothing may touch it after that.
void pfa_uid2sid_ref_rel(pfa_uid2sid_node* n, int kind) {
  if (!n) return;
  Release(kind == 1 ? &n->ac_refs : &n->lookup_refs);
  Release(&n->refs);
}

// The caller must already hold a reference, since the counts are raised here without the bucket
// lock. Linking also restarts the lifetime, and the link counts in refs until
// pfa_uid2sid_unlink_ac.
void pfa_uid2sid_link_ac(pfa_attrconn* ac, pfa_uid2sid_node* n) {
  __atomic_add_fetch(&n->ac_refs, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&n->refs, 1, __ATOMIC_SEQ_CST);
  ac->uid_node = n;
  ac->flags |= PFA_AC_UID2SID;
  __atomic_store_n(&n->expire, Now() + kUid2SidLife, __ATOMIC_RELAXED);
}

// Does nothing unless the connection links exactly this node, so a repeated call cannot drop the
// count twice.
void pfa_uid2sid_unlink_ac(pfa_attrconn* ac, pfa_uid2sid_node* n) {
  if (!n || ac->uid_node != n) return;
  pfa_uid2sid_ref_rel(n, 1);
  ac->uid_node = nullptr;
  ac->flags &= uint16_t(~PFA_AC_UID2SID);
}

// Handles every node with this key, not only the active one: replaced nodes of the same user may
// still sit in the bucket.
void pfa_uid2sid_cache_del_kif(pfi_kif* kif, const uint8_t* uid) {
  pf_hash_table* t = kif->uid2sid;
  if (!t) return;
  uint8_t key[PFA_UID2SID_KEY];
  UserKey(kif, uid, key);
  uint32_t hash = pf_hash_bytes(key, sizeof key);
  uint32_t idx = pf_hash_get_index(t, hash);
  pf_hash_lock(t, idx, 1);
  for (pfa_uid2sid_node* n = Nodes(t, idx).first; n;) {
    // Read first, because n may be freed below.
    pfa_uid2sid_node* next = NodeList::next(n);
    if (memcmp(n->key, key, sizeof key) == 0) {
      // With the exclusive lock held no lookup can add a reference, and linking needs one already
      // held, so a zero seen here stays zero.
      if (__atomic_load_n(&n->refs, __ATOMIC_SEQ_CST) == 0) {
        Unlink(t, idx, n);
        pfa_uid2sid_node_destroy(n);
      } else {
        // Connections still link it: lookups no longer find it, and the
        // purge frees it once the last link is gone.
        n->active = 0;
        __atomic_store_n(&n->expire, Now(), __ATOMIC_RELAXED);
      }
    }
    n = next;
  }
  pf_hash_unlock(t, idx, 1);
  if (Verbose(kif, PF_DBG_FLOW, 6)) {
    char text[200];
    printf("%s : uid : %s\n", "pfa_uid2sid_cache_del_kif", SidText(uid, text, sizeof text));
  }
}

// Frees this VM's nodes that are unreferenced and past their expiry. With force, neither is
// checked, so nobody may still be using the VM's nodes.
void pfa_uid2sid_cache_purge(pfi_kif* kif, int force) {
  pf_hash_table* t = kif->uid2sid;
  if (!t) return;
  uint64_t now = Now();
  for (uint32_t idx = 0; idx < t->buckets; ++idx) {
    // Read without the lock to pass over empty buckets cheaply; a node added at the same moment is
    // left to the next purge.
    if (!t->bucket[idx].count) continue;
    pf_hash_lock(t, idx, 1);
    for (pfa_uid2sid_node* n = Nodes(t, idx).first; n;) {
      pfa_uid2sid_node* next = NodeList::next(n);
      bool mine = memcmp(pfa_uid2sid_uuid(n), kif->vm_uuid, 16) == 0;
      // A node added at time 1000 expires at 1480: a purge at 1480 keeps it, and one at 1481 frees
      // it if refs is 0.
      bool idle = __atomic_load_n(&n->refs, __ATOMIC_SEQ_CST) == 0 && now > __atomic_load_n(&n->expire, __ATOMIC_RELAXED);
      if (mine && (force || idle)) {
        Unlink(t, idx, n);
        pfa_uid2sid_node_destroy(n);
      }
      n = next;
    }
    pf_hash_unlock(t, idx, 1);
  }
}

// Empties the whole table, for all VMs and without regard to references, so it is only for a time
// when no node is in use.
void pfa_uid2sid_cache_clear(pf_hash_table* t) {
  if (!t) return;
  for (uint32_t idx = 0; idx < t->buckets; ++idx) {
    pf_hash_lock(t, idx, 1);
    while (pfa_uid2sid_node* n = Nodes(t, idx).first) {
      Unlink(t, idx, n);
      pfa_uid2sid_node_destroy(n);
    }
    pf_hash_unlock(t, idx, 1);
  }
}

// sids holds nsid records back to back. The new node is built completely before the cache is
// touched, so running out of memory leaves the present mapping as it was.
int pfa_uid2sid_set_mapping(pfi_kif* kif, const uint8_t* uid, uint32_t corr_id, const uint8_t* sids, uint32_t nsid) {
  pfa_uid2sid_node* n = pfa_uid2sid_node_create();
  if (!n) return ENOMEM;
  n->corr_id = corr_id;
  for (uint32_t i = 0; i < nsid; ++i) {
    if (int err = pfa_uid2sid_node_insert_sid(n, sids + size_t(i) * PFA_SID_RECORD)) {
      pfa_uid2sid_node_destroy(n);
      return err;
    }
  }
  memcpy(pfa_uid2sid_uuid(n), kif->vm_uuid, 16);
  memcpy(pfa_uid2sid_uid(n), uid, PFA_SID_RECORD);
  // The reference taken here keeps old usable through the comparison and the replacement, and is
  // given back at the end.
  pfa_uid2sid_node* old = pfa_uid2sid_cache_lookup_kif(kif, uid);
  if (!old) {
    pfa_uid2sid_cache_add_kif(kif, n);
    return 0;
  }
  if (pfa_uid2sid_node_diff(kif, old, n)) {
    ReplaceMapping(kif, old, n);
  } else {
    // An unchanged mapping only gets a new lifetime. The old node stays, and with it the
    // connections linked to it and the rule lists already cached.
    __atomic_store_n(&old->expire, Now() + kUid2SidLife, __ATOMIC_RELAXED);
    pfa_uid2sid_node_destroy(n);
  }
  pfa_uid2sid_ref_rel(old, 2);
  return 0;
}

namespace {

// Calls f for this VM's nodes until it returns false. f runs under the shared bucket lock, so it
// must not add, delete or purge nodes.
template <class F>
void ForMine(pfi_kif* kif, bool active_only, F&& f) {
  pf_hash_table* t = kif->uid2sid;
  if (!t) return;
  for (uint32_t idx = 0; idx < t->buckets; ++idx) {
    if (!t->bucket[idx].count) continue;
    pf_hash_lock(t, idx, 0);
    bool stop = false;
    for (pfa_uid2sid_node* n = Nodes(t, idx).first; n && !stop; n = NodeList::next(n)) {
      if (memcmp(pfa_uid2sid_uuid(n), kif->vm_uuid, 16) != 0 || (active_only && !n->active)) continue;
      stop = !f(n);
    }
    pf_hash_unlock(t, idx, 0);
    if (stop) return;
  }
}

// memcpy because p need not be aligned to 4 bytes; the number is written in host byte order.
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

// Each node takes 20 bytes of numbers, 72 for the user record and 72 per SID, so 3 SIDs need 92 +
// 216 = 308 bytes. Inactive nodes count too, as the dump also writes them.
void pfa_uid2sid_cache_dump_size(pfi_kif* kif, uint64_t* size, uint32_t* count) {
  *size = 0;
  *count = 0;
  ForMine(kif, false, [&](pfa_uid2sid_node* n) {
    *size += 92 + uint64_t(PFA_SID_RECORD) * n->nsid;
    ++*count;
    return true;
  });
  if (Verbose(kif, PF_DBG_FLOW, 5)) {
    printf("%s : number of entries : %u, buffer size : %lu\n", "pfa_uid2sid_cache_dump_size", *count,
           (unsigned long)*size);
  }
}

int pfa_uid2sid_cache_dump(pfi_kif* kif, uint8_t* buf, uint64_t size, uint32_t* count) {
  uint64_t used = 0;
  int err = 0;
  *count = 0;
  ForMine(kif, false, [&](pfa_uid2sid_node* n) {
    uint64_t need = 92 + uint64_t(PFA_SID_RECORD) * n->nsid;
    // The cache can grow between sizing and dumping. The entry that does not fit is left out
    // whole, so count and the buffer describe complete entries even when ENOSPC is returned.
    if (used + need > size) {
      printf("%s : failed to serialize req_size: %u, size: %lu\n", "pfa_uid2sid_cache_dump", unsigned(need),
             (unsigned long)(size - used));
      printf("%s : failed to write entry : %d\n", "pfa_uid2sid_cache_dump", int(*count));
      err = ENOSPC;
      return false;
    }
    uint8_t* p = buf + used;
    // Five 32-bit numbers come first: active flag, number of SIDs, bytes of SIDs, linked
    // connections and corr_id. The user record follows at offset 20.
    Put32(p, n->active);
    Put32(p + 4, n->nsid);
    Put32(p + 8, n->nsid * PFA_SID_RECORD);
    Put32(p + 12, __atomic_load_n(&n->ac_refs, __ATOMIC_SEQ_CST));
    Put32(p + 16, n->corr_id);
    memcpy(p + 20, pfa_uid2sid_uid(n), PFA_SID_RECORD);
    uint8_t* q = p + 92;
    for (pfa_sid_entry* e = n->sids.min(); e; e = pfa_sid_tree::next(e), q += PFA_SID_RECORD) {
      memcpy(q, e->value + PFA_VALUE_HDR, PFA_SID_RECORD);
    }
    used += need;
    ++*count;
    return true;
  });
  if (Verbose(kif, PF_DBG_FLOW, 5)) printf("%s : number of entries : %u", "pfa_uid2sid_cache_dump", *count);
  return err;
}

// The caller puts the buffer's capacity at offset 4; 0 asks for the size alone. On success the
// first 8 bytes become the record count and the total length, that header included.
int pfa_uid2sid_tlv_export(pfi_kif* kif, uint8_t* buf, void*) {
  uint32_t capacity;
  memcpy(&capacity, buf + 4, 4);
  int size_only = capacity == 0;
  uint8_t* cursor = buf + 8;
  uint32_t used = 8, total = 8, count = 0;
  int err = 0;
  ForMine(kif, true, [&](pfa_uid2sid_node* n) {
    uint8_t* rec = cursor;
    uint32_t rec_used = used;
    // The record's own 8-byte header has to fit before any TLV is tried.
    if (!size_only && capacity - used < 8) {
      err = ENOMEM;
    } else {
      uint8_t* c = cursor + 8;
      uint32_t u = used + 8, rec_total = 8, tlvs = 0;
      uint8_t begin = 0, end = 1;
      // Each record is a begin tag 0, the user as tag 2, one tag 3 per SID and an end tag 1. The
      // import depends on this order. corr_id is not part of the record.
      bool ok = pf_export_tlv_add(&c, capacity, &u, 0, 1, &begin, &tlvs, &rec_total, size_only) == 0 &&
                pf_export_tlv_add(&c, capacity, &u, 2, 68, pfa_uid2sid_uid(n) + 4, &tlvs, &rec_total, size_only) == 0;
      for (pfa_sid_entry* e = n->sids.min(); ok && e; e = pfa_sid_tree::next(e)) {
        ok = pf_export_tlv_add(&c, capacity, &u, 3, 68, e->value + PFA_VALUE_HDR + 4, &tlvs, &rec_total, size_only) == 0;
      }
      ok = ok && pf_export_tlv_add(&c, capacity, &u, 1, 1, &end, &tlvs, &rec_total, size_only) == 0;
      if (!ok) {
        printf("%s : failed to serialize uid2sid node\n", "pfa_uid2sid_tlv_export_node");
        err = ENOMEM;
      } else {
        if (!size_only) {
          // The header can only be filled in now, as the number of TLVs and the length are known
          // once all have been added.
          Put32(rec, tlvs);
          Put32(rec + 4, rec_total);
        }
        // When only sizing, nothing is written and the cursor stays put, while used and total
        // still grow.
        cursor = size_only ? cursor : c;
        used = rec_used + rec_total;
        total += rec_total;
        ++count;
      }
    }
    return err == 0;
  });
  // A failed export leaves the first 8 bytes as the caller set them.
  if (err) return err;
  Put32(buf, count);
  Put32(buf + 4, total);
  if (Verbose(kif, PF_DBG_FLOW, 5)) {
    printf("%s : total length : %u, number of entries : %u\n", "pfa_uid2sid_tlv_export", total, count);
  }
  return 0;
}

// Reads what pfa_uid2sid_tlv_export writes. Records take effect one by one, so an error in a later
// record does not undo the mappings already added.
int pfa_uid2sid_tlv_import(pfi_kif* kif, const uint8_t* buf) {
  uint32_t count, length;
  memcpy(&count, buf, 4);
  memcpy(&length, buf + 4, 4);
  if (count == 0) return 0;
  // The smallest non-empty input is the 8-byte header plus one 8-byte record header.
  if (length < 16) return ENOMEM;
  const uint8_t* p = buf + 8;
  uint32_t left = length - 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (left < 8) return ENOMEM;
    uint32_t ntlv, rlen;
    memcpy(&ntlv, p, 4);
    memcpy(&rlen, p + 4, 4);
    // A record without TLVs is taken as a bare header, and its length field is not looked at.
    if (ntlv == 0) {
      p += 8;
      left -= 8;
      continue;
    }
    // rlen includes the record's own header, so it lies between 8 and the bytes left. This bound
    // keeps the TLV loop inside the input.
    if (rlen > left || rlen < 8) return ENOMEM;
    const uint8_t* c = p + 8;
    const uint8_t* end = p + rlen;
    pfa_uid2sid_node* open = nullptr;
    for (uint32_t k = 0; k < ntlv && c < end; ++k) {
      uint8_t tag;
      uint32_t len;
      const uint8_t* value;
      // A TLV that cannot be read ends this record only; the next one is still found through rlen.
      if (pf_export_tlv_get_bounded(&c, end, &tag, &len, &value)) break;
      switch (tag) {
        case 0:
          // A second begin tag before an end tag drops the unfinished node, which nothing else
          // owns.
          if (open) {
            printf("%s : invalid order of TLV tags for uid2sid node\n", "pfa_uid2sid_tlv_import");
            pfa_uid2sid_node_destroy(open);
          }
          open = pfa_uid2sid_node_create();
          if (!open) {
            printf("%s : failed to allocate uid2sid node\n", "pfa_uid2sid_tlv_import");
            printf("%s : failed to import uid2sid node\n", "pfa_uid2sid_tlv_import");
            return ENOSPC;
          }
          break;
        case 2:
          if (!open) {
            printf("%s : invalid order of TLV tags for uid2sid node\n", "pfa_uid2sid_tlv_import");
            break;
          }
          // The node starts zeroed, so a SID shorter than 68 bytes is padded with zeros; a longer
          // one is cut.
          memcpy(pfa_uid2sid_uid(open) + 4, value, len < 68 ? len : 68);
          break;
        case 3: {
          if (!open) {
            printf("%s : invalid order of TLV tags for uid2sid node\n", "pfa_uid2sid_tlv_import");
            break;
          }
          uint8_t rec[PFA_SID_RECORD] = {};
          memcpy(rec + 4, value, len < 68 ? len : 68);
          if (int err = pfa_uid2sid_node_insert_sid(open, rec)) {
            printf("%s : failed to insert sid error : %d\n", "pfa_uid2sid_tlv_import", err);
          }
          break;
        }
        // Only the end tag puts the node into the cache. An imported node has corr_id 0, so it
        // replaces a present mapping with another corr_id even if the SIDs agree.
        case 1: {
          if (!open) {
            printf("%s : invalid order of TLV tags for uid2sid node\n", "pfa_uid2sid_tlv_import");
            break;
          }
          memcpy(pfa_uid2sid_uuid(open), kif->vm_uuid, 16);
          pfa_uid2sid_node* old = pfa_uid2sid_cache_lookup_kif(kif, pfa_uid2sid_uid(open));
          if (!old) {
            pfa_uid2sid_cache_add_kif(kif, open);
          } else if (pfa_uid2sid_node_diff(kif, old, open)) {
            ReplaceMapping(kif, old, open);
          } else {
            __atomic_store_n(&old->expire, Now() + kUid2SidLife, __ATOMIC_RELAXED);
            pfa_uid2sid_node_destroy(open);
          }
          if (old) pfa_uid2sid_ref_rel(old, 2);
          // The node now belongs to the cache or has been freed. Leaving it set would make the
          // check after the loop destroy it again.
          open = nullptr;
          break;
        }
        default:
          printf("%s : invalid tlv value %u\n", "pfa_uid2sid_tlv_import", unsigned(tag));
      }
    }
    if (open) {
      printf("%s : invalid order of TLV tags for uid2sid node\n", "pfa_uid2sid_tlv_import");
      pfa_uid2sid_node_destroy(open);
    }
    // Steps by the declared length and not by where the TLV loop stopped, so a record read only in
    // part does not shift the following ones.
    p += rlen;
    left -= rlen;
  }
  return 0;
}

// ---- the SID rule index ------------------------------------------------------------------

namespace {

// Null when the filter has no such set of trees; callers then treat the index as empty.
pfp_sid_fastpath_tree* SidTree(pfi_kif* kif, int active) {
  pfi_fp_nodes* n = active ? kif->fp_active[1] : kif->fp_inactive[1];
  return n ? &n->sids : nullptr;
}

// Tables can mix kinds of entries. Returns the SID record inside the entry's value, not a copy, or
// null for entries that are not Windows SIDs.
const uint8_t* SidOfEntry(const pfr_kentry* ke) {
  if (ke->af != PF_AF_TLV) return nullptr;
  const uint8_t* v = pfr_kentry_value(ke);
  if (pfa_value_key(v) != PFA_KEY_WIN_SID || pfa_value_kind(v) != PFA_VALUE_SID) return nullptr;
  return v + PFA_VALUE_HDR;
}

// The entry must already be out of the tree. The tables it refers to are not owned and stay as
// they are.
void FreeSidEntry(pfp_sid_entry* e) {
  while (pfp_sid_table_ref* t = e->tables.first) {
    e->tables.remove(t);
    uma_zfree(pfa_fastpath_sid_table_pl, t);
  }
  uma_zfree(pfa_fastpath_sid_pl, e);
}

}  // namespace

pfp_sid_entry* pfp_lookup_sid_entry(pfi_kif* kif, const uint8_t* sid, int active) {
  pfp_sid_fastpath_tree* tree = SidTree(kif, active);
  if (!tree) return nullptr;
  pfp_sid_entry key;
  // Only sid is set in the search key, so the tree's ordering must not depend on another field.
  memcpy(key.sid, sid, PFA_SID_RECORD);
  pfp_sid_entry* e = tree->find(&key);
  if (Verbose(kif, PF_DBG_GENERAL, 6)) {
    char text[200];
    printf("%s : lookup sid : %s return : %p\n", "pfp_lookup_sid_entry", SidText(sid, text, sizeof text), (void*)e);
  }
  return e;
}

// Entries that are not SIDs, a missing tree and a table already listed all return 0; only a failed
// allocation is an error.
int pfp_add_sid_entry(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, int active) {
  const uint8_t* sid = SidOfEntry(ke);
  pfp_sid_fastpath_tree* tree = SidTree(kif, active);
  if (!sid || !tree) return 0;
  pfp_sid_entry* e = pfp_lookup_sid_entry(kif, sid, active);
  if (e) {
    for (pfp_sid_table_ref* t = e->tables.first; t; t = pfp_sid_table_list::next(t)) {
      if (t->table == kt) {
        printf("%s : duplicate sid addition\n", "pfp_add_sid_entry");
        return 0;
      }
    }
    auto* t = static_cast<pfp_sid_table_ref*>(uma_zalloc(pfa_fastpath_sid_table_pl, M_NOWAIT));
    if (!t) {
      printf("%s : failed to create table entry\n", "pfp_add_sid_entry");
      return ENOMEM;
    }
    memset(t, 0, sizeof *t);
    t->table = kt;
    e->tables.insert_head(t);
    return 0;
  }
  e = static_cast<pfp_sid_entry*>(uma_zalloc(pfa_fastpath_sid_pl, M_NOWAIT));
  if (!e) {
    printf("%s : failed to allocate value for fp sid entry\n", "pfp_add_sid_entry");
    printf("%s : failed to allocate memory for fastpath entry\n", "pfp_add_sid_entry");
    return ENOMEM;
  }
  memset(e, 0, sizeof *e);
  memcpy(e->sid, sid, PFA_SID_RECORD);
  e->tables.init();
  // The table reference is allocated before the entry goes into the tree, so a failure only has to
  // free the entry and the tree holds no SID without a table.
  auto* t = static_cast<pfp_sid_table_ref*>(uma_zalloc(pfa_fastpath_sid_table_pl, M_NOWAIT));
  if (!t) {
    printf("%s : failed to allocate memory for table entry\n", "pfp_add_sid_entry");
    uma_zfree(pfa_fastpath_sid_pl, e);
    return ENOMEM;
  }
  memset(t, 0, sizeof *t);
  t->table = kt;
  e->tables.insert_head(t);
  tree->insert(e);
  if (Verbose(kif, PF_DBG_GENERAL, 6)) {
    char text[200];
    printf("%s : successfully inserted sid : %s, table : %s\n", "pfp_add_sid_entry", SidText(sid, text, sizeof text),
           kt->t.pfrt_name);
  }
  return 0;
}

// Drops one table from the SID's list, and the SID itself once no table is left, which keeps the
// rule that an indexed SID has at least one table.
void pfp_del_sid_entry(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, int active) {
  const uint8_t* sid = SidOfEntry(ke);
  pfp_sid_fastpath_tree* tree = SidTree(kif, active);
  if (!sid || !tree) return;
  pfp_sid_entry* e = pfp_lookup_sid_entry(kif, sid, active);
  if (!e) {
    if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : failed to find sid\n", "pfp_del_sid_entry");
    return;
  }
  for (pfp_sid_table_ref* t = e->tables.first; t; t = pfp_sid_table_list::next(t)) {
    if (t->table != kt) continue;
    e->tables.remove(t);
    uma_zfree(pfa_fastpath_sid_table_pl, t);
    if (Verbose(kif, PF_DBG_GENERAL, 6)) printf("%s : destroy table : %s\n", "pfp_del_sid_entry", kt->t.pfrt_name);
    // t has been freed, so the loop must end before it steps on from t; a table is listed once at
    // most.
    break;
  }
  if (e->tables.empty()) {
    tree->remove(e);
    FreeSidEntry(e);
    if (Verbose(kif, PF_DBG_GENERAL, 6)) printf("%s : destroy sid\n", "pfp_del_sid_entry");
  }
}

namespace {

struct SidWalk {
  pfi_kif* kif;
  pfr_ktable* kt;
  int active;
  bool add;
  int err;
};

// The tree's node pointer is used directly as the table entry, so the radix node has to stay at
// the start of pfr_kentry. An error is returned to the walk and also kept in w->err, where
// pfp_add_table_sids reads it.
int SidWalkOne(radix_node* rn, void* arg) {
  auto* w = static_cast<SidWalk*>(arg);
  auto* ke = reinterpret_cast<pfr_kentry*>(rn);
  if (!SidOfEntry(ke)) {
    if (!w->add) printf("%s : skipping kentry of type %d\n", "pfp_del_table_sids", int(ke->af));
    return 0;
  }
  if (w->add) {
    w->err = pfp_add_sid_entry(w->kif, w->kt, ke, w->active);
    return w->err;
  }
  pfp_del_sid_entry(w->kif, w->kt, ke, w->active);
  return 0;
}

}  // namespace

// A missing or empty table is not an error. If memory runs out, the SIDs added so far stay in the
// index and have to be removed by the caller's cleanup.
int pfp_add_table_sids(pfi_kif* kif, pfr_ktable* kt, int active) {
  if (!kt || !kt->kv) {
    if (Verbose(kif, PF_DBG_GENERAL, 6)) printf("%s : ignore invalid ktable\n", "pfp_add_table_sids");
    return 0;
  }
  SidWalk w{kif, kt, active, true, 0};
  kv_walktree(kt->kv, SidWalkOne, &w);
  if (w.err) {
    printf("%s : failed to add sids for table : %s\n", "pfp_add_table_sids", kt->t.pfrt_name);
    return w.err;
  }
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s : successfully added sids for table : %s\n", "pfp_add_table_sids", kt->t.pfrt_name);
  }
  return 0;
}

// Works from the table's present contents, so it has to run while the table still holds its SIDs;
// one already taken out of the table would stay in the index.
void pfp_del_table_sids(pfi_kif* kif, pfr_ktable* kt, int active) {
  if (!kt || !kt->kv) {
    if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : invalid ktable\n", "pfp_del_table_sids");
    return;
  }
  SidWalk w{kif, kt, active, false, 0};
  kv_walktree(kt->kv, SidWalkOne, &w);
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s : successfully deleted sids for table : %s\n", "pfp_del_table_sids", kt->t.pfrt_name);
  }
}

namespace {

// The rule's identity table, its root (where the SIDs are) and anchor.
bool IdentityTable(pf_rule* r, pfr_ktable** table, pfr_ktable** root, pf_anchor** anchor) {
  // The table comes from the first profile slot; a rule without one has no identity part to index.
  pfr_ktable* kt = r->profile[0].tbl;
  if (!kt) return false;
  *table = kt;
  *root = kt->root ? kt->root : kt;
  *anchor = kt->rs ? kt->rs->anchor : nullptr;
  return true;
}

}  // namespace

// Adds the root table's SIDs to the inactive index, then records the rule on the table. Returns -1
// for a rule without a table or a table without an anchor, and the error of the failed step
// otherwise.
int pfp_add_sid_rule(pfi_kif* kif, pf_rule* r) {
  pfr_ktable *kt, *root;
  pf_anchor* anchor;
  if (!IdentityTable(r, &kt, &root, &anchor)) return -1;
  // SIDs of a global table are not put into this filter's index: pfp_get_sid_rules_sid searches
  // that of pfi_all for filters using global tables.
  if (root->is_global) {
    if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : ignore adding sids for global tables\n", "pfp_add_sid_rule");
  } else if (int err = pfp_add_table_sids(kif, root, 0)) {
    printf("%s : failed to add sid rule to fastpath\n", "pfp_add_sid_rule");
    return err;
  }
  if (!anchor) {
    printf("%s : failed to find anchor for KT\n", "pfp_add_sid_rule");
    return -1;
  }
  if (int err = pfr_table_set_rule(kif, root, r, anchor)) {
    printf("%s : can't set rule\n", "pfp_add_sid_rule");
    return err;
  }
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s : successfully add rule id %d to table : %s\n", "pfp_add_sid_rule", int(r->rule_id), root->t.pfrt_name);
  }
  return 0;
}

// active selects which of the two indexes is changed. For a global table only the rule's record is
// cleared.
int pfp_del_sid_rule(pfi_kif* kif, pf_rule* r, int active) {
  pfr_ktable *kt, *root;
  pf_anchor* anchor;
  if (!IdentityTable(r, &kt, &root, &anchor)) return -1;
  if (root->is_global) {
    if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : ignore deleting sids for global tables\n", "pfp_del_sid_rule");
  } else if (!pfr_table_rule_identity(root, r, active)) {
    // The SID entries are shared by every identity rule naming the table.
    pfp_del_table_sids(kif, root, active);
  }
  if (!anchor) {
    printf("%s : invalid ruleset of anchor\n", "pfp_del_sid_rule");
    return -1;
  }
  if (pfr_table_clr_rule(kif, root, r, anchor, active)) {
    printf("%s : failed to clear rule\n", "pfp_del_sid_rule");
    return -1;
  }
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s : successfully del rule id %d to table : %s\n", "pfp_del_sid_rule", int(r->rule_id), root->t.pfrt_name);
  }
  return 0;
}

// Empties one index without looking at the tables; the rule lists kept on the tables are not
// touched.
void pfp_cleanup_sid_entries(pfi_kif* kif, int active) {
  pfp_sid_fastpath_tree* tree = SidTree(kif, active);
  if (!tree) return;
  while (pfp_sid_entry* e = tree->min()) {
    tree->remove(e);
    FreeSidEntry(e);
  }
}

// ---- gathering rules --------------------------------------------------------------------

namespace {

// Inserts by nr; a node of the same nr and kind is there already: none.
int InsertByNr(pf_fp_rlist* list, pf_rule* r) {
  pf_rnode_list& l = rnodes(list);
  pf_fp_rule_node* at = l.first;
  for (; at; at = pf_rnode_list::next(at)) {
    // nr counts within one kind, so a filter rule 3 and a NAT rule 3 may stand side by side. With
    // rules 3 and 7 present, 5 goes in before 7.
    if (at->rule->nr == r->nr && at->rule->rs_num == r->rs_num) return 0;
    if (at->rule->nr > r->nr) break;
  }
  auto* n = static_cast<pf_fp_rule_node*>(uma_zalloc(pf_fp_rule_node_pl, M_NOWAIT));
  if (!n) return ENOMEM;
  memset(n, 0, sizeof *n);
  n->rule = r;
  n->flags = PFFN_RULE;
  // When no larger number exists, at is null here, and insert_before has to append.
  l.insert_before(at, n);
  list->count++;
  return 0;
}

}  // namespace

// Goes from the SID to its tables and from each table to its rules, and adds these to list in rule
// order. An unknown SID yields nothing and returns 0. On ENOMEM the rules added so far stay in
// list for the caller to free.
int pfp_get_sid_rules_sid(pfi_kif* kif, pf_ruleset* rs, const uint8_t* sid, pf_fp_rlist* list) {
  // A filter that uses global tables searches the index of pfi_all instead of its own; pfi_all
  // itself is looked up in the ordinary way.
  bool global = (kif->flags & PF_KIF_FLAG_GLOBAL_TABLES) && pfi_all && pfi_all != kif;
  pfp_sid_entry* e = pfp_lookup_sid_entry(global ? pfi_all : kif, sid, 1);
  char text[200];
  if (!e) {
    if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("find sid : %s in fastpath result : %p\n", SidText(sid, text, sizeof text), nullptr);
    return 0;
  }
  pf_anchor* anchor = rs ? rs->anchor : nullptr;
  int found = 0;
  for (pfp_sid_table_ref* t = e->tables.first; t; t = pfp_sid_table_list::next(t)) {
    pfr_ktable* ref = t->table;
    if (!ref) continue;
    pfr_ktable* use = ref;
    if (global && ref->is_global) {
      // The index refers to the shared table, but the rules hang on this filter's own counterpart
      // for the given anchor. Without a counterpart the filter has no rules on that table.
      use = pfr_ktbp_lookup(ref, kif, anchor);
      if (!use) {
        if (Verbose(kif, PF_DBG_GENERAL, 5)) {
          printf("%s : failed to find ktbp for %s kif %p\n", "pfp_get_sid_rules_sid", ref->t.pfrt_name, (void*)kif);
        }
        continue;
      }
      if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : global KT. select the local KT\n", "pfp_get_sid_rules_sid");
    } else if (Verbose(kif, PF_DBG_GENERAL, 5)) {
      printf("%s : using local KT\n", "pfp_get_sid_rules_sid");
    }
    if (Verbose(kif, PF_DBG_GENERAL, 5)) {
      printf("%s : table entry : %s, rule index : %d\n", "pfp_get_sid_rules_sid", use->t.pfrt_name,
             int(use->rules.index));
    }
    for (uint32_t k = 0; k < use->rules.index; ++k) {
      pf_rule* r = use->rules.rules[k];
      if (!r) continue;
      pfr_ktable* it = r->profile[0].tbl;
      pfr_ktable* iroot = it ? (it->root ? it->root : it) : nullptr;
      // A table's rule list may also hold rules whose identity table is a different one. Those
      // must not match through this SID.
      if (iroot != ref) {
        if (Verbose(kif, PF_DBG_GENERAL, 5)) {
          printf("%s : ignoring rule role : %d, rule num : %d, ext_src : %p != table : %p\n", "pfp_get_sid_rules_sid",
                 int(r->rs_num), int(r->nr), (void*)iroot, (void*)ref);
        }
        continue;
      }
      if (InsertByNr(list, r)) {
        pf_counter_inc(kif->alloc_failures);
        printf("%s : alloc failed\n", "pfp_get_sid_rules_sid");
        return ENOMEM;
      }
      ++found;
    }
  }
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s : successfully found %d rules for sid : %s\n", "pfp_get_sid_rules_sid", found,
           SidText(sid, text, sizeof text));
  }
  return 0;
}

// A user in two groups that both lead to rule 5 gets it once, because InsertByNr skips a rule
// already present.
int pfp_get_sid_rules_uid2sid_node(pfi_kif* kif, pf_ruleset* rs, pfa_uid2sid_node* n, pf_fp_rlist* list) {
  int i = 0;
  for (pfa_sid_entry* e = n->sids.min(); e; e = pfa_sid_tree::next(e), ++i) {
    if (int err = pfp_get_sid_rules_sid(kif, rs, e->value + PFA_VALUE_HDR, list)) {
      printf("%s : failed to get rules for sid : %d\n", "pfp_get_sid_rules_uid2sid_node", i);
      return err;
    }
  }
  return 0;
}

// ---- the SID rule cache -------------------------------------------------------------------

namespace {

void FreeRuleNodes(pf_rnode_list* l) {
  while (pf_fp_rule_node* n = l->first) {
    l->remove(n);
    uma_zfree(pf_fp_rule_node_pl, n);
  }
}

// The filter's address is part of the key, since the same user reaches different rules on
// different filters.
void CacheKey(pfi_kif* kif, const uint8_t* uid, uint8_t* key) {
  memset(key, 0, kSidCacheKey);
  uint64_t k = reinterpret_cast<uintptr_t>(kif);
  memcpy(key, &k, 8);
  memcpy(key + 12, uid + 4, 68);
}

// Appends, so the copies keep the rule order of the source. If memory runs out, the partial copy
// stays in the target and the caller frees it.
int CopyNodes(pfi_kif* kif, const pf_rnode_list* from, pf_rnode_list* to, uint32_t* count) {
  for (pf_fp_rule_node* n = from->first; n; n = pf_rnode_list::next(n)) {
    auto* c = static_cast<pf_fp_rule_node*>(uma_zalloc(pf_fp_rule_node_pl, M_NOWAIT));
    if (!c) {
      pf_counter_inc(kif->alloc_failures);
      return ENOMEM;
    }
    memset(c, 0, sizeof *c);
    c->rule = n->rule;
    c->flags = n->flags;
    to->insert_tail(c);
    if (count) ++*count;
  }
  return 0;
}

}  // namespace

pfa_sid_rule_cache* pfa_sid_rule_cache_alloc() {
  auto* e = static_cast<pfa_sid_rule_cache*>(malloc(sizeof(pfa_sid_rule_cache), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (e) e->rules.init();
  return e;
}

void pfa_sid_rule_cache_free(pfa_sid_rule_cache* e) {
  if (!e) return;
  FreeRuleNodes(&e->rules);
  free(e, M_IFMADDR);
}

// Returns the entry with a reference, to be given back through pfa_sid_rule_cache_release. An
// invalidated entry is no longer found, but one already held stays readable.
pfa_sid_rule_cache* pfa_sid_rule_cache_lookup(pfi_kif* kif, const uint8_t* key) {
  pf_hash_table* t = kif->sid_rule_cache;
  if (!t) return nullptr;
  uint32_t hash = pf_hash_bytes(key, kSidCacheKey);
  uint32_t idx = pf_hash_get_index(t, hash);
  pfa_sid_rule_cache* found = nullptr;
  pf_hash_lock(t, idx, 0);
  for (pfa_sid_rule_cache* e = Entries(t, idx).first; e; e = CacheList::next(e)) {
    if (e->active && e->hash == hash && memcmp(e->key, key, kSidCacheKey) == 0) {
      __atomic_add_fetch(&e->refcount, 1, __ATOMIC_SEQ_CST);
      found = e;
      break;
    }
  }
  pf_hash_unlock(t, idx, 0);
  return found;
}

void pfa_sid_rule_cache_release(pfa_sid_rule_cache* e) { __atomic_sub_fetch(&e->refcount, 1, __ATOMIC_SEQ_CST); }

// Takes over entry in every case: it is either published or freed, so the caller may not rely on
// it afterwards.
int pfa_sid_rule_cache_add(pfi_kif* kif, const uint8_t* key, pfa_sid_rule_cache* entry) {
  pf_hash_table* t = kif->sid_rule_cache;
  memcpy(entry->key, key, kSidCacheKey);
  memcpy(entry->vm_uuid, kif->vm_uuid, 16);
  entry->hash = pf_hash_bytes(key, kSidCacheKey);
  uint32_t idx = pf_hash_get_index(t, entry->hash);
  pf_hash_lock(t, idx, 1);
  // Two lookups can miss at the same time and both build a list. The first one in wins, and this
  // check under the exclusive lock keeps active entries unique.
  for (pfa_sid_rule_cache* e = Entries(t, idx).first; e; e = CacheList::next(e)) {
    if (e->active && e->hash == entry->hash && memcmp(e->key, key, kSidCacheKey) == 0) {
      pf_hash_unlock(t, idx, 1);
      if (Verbose(kif, PF_DBG_FLOW, 5)) printf("%s: requested sid cache entry exists:  \n", "pfa_sid_rule_cache_add");
      pfa_sid_rule_cache_free(entry);
      return 0;
    }
  }
  entry->active = 1;
  Entries(t, idx).insert_tail(entry);
  t->bucket[idx].count++;
  __atomic_fetch_add(&t->count, 1, __ATOMIC_RELAXED);
  pf_hash_unlock(t, idx, 1);
  return 0;
}

int pfa_get_rules_sid_rule_cache(pfi_kif* kif, pfa_sid_rule_cache* entry, pf_fp_rlist* list) {
  // Copies into a list of its own first, so a failed allocation leaves the caller's list and count
  // unchanged.
  pf_rnode_list got;
  got.init();
  uint32_t n = 0;
  if (CopyNodes(kif, &entry->rules, &got, &n)) {
    FreeRuleNodes(&got);
    return ENOMEM;
  }
  while (pf_fp_rule_node* x = got.first) {
    got.remove(x);
    rnodes(list).insert_tail(x);
  }
  list->count += n;
  if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : successfully returned %d rules\n", "pfa_get_rules_sid_rule_cache", int(n));
  return 0;
}

// Only for an entry not yet in the cache, as it changes the list without a lock. On ENOMEM the
// entry holds part of the rules and must be freed, not published.
int pfa_add_rules_sid_rule_cache(pfi_kif* kif, pfa_sid_rule_cache* entry, pf_fp_rlist* list) {
  if (CopyNodes(kif, &rnodes(list), &entry->rules, &entry->nrules)) return ENOMEM;
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s : successfully added %d rules\n", "pfa_add_rules_sid_rule_cache", int(entry->nrules));
  }
  return 0;
}

namespace {

// Visits the entries of all filters and returns how many pred picked. These are unlinked and freed
// with remove, otherwise only made inactive, which lets current holders finish reading.
template <class Pred>
int ForCache(pfi_kif* kif, bool remove, Pred&& pred) {
  pf_hash_table* t = kif->sid_rule_cache;
  if (!t) return 0;
  int n = 0;
  for (uint32_t idx = 0; idx < t->buckets; ++idx) {
    if (!t->bucket[idx].count) continue;
    pf_hash_lock(t, idx, 1);
    for (pfa_sid_rule_cache* e = Entries(t, idx).first; e;) {
      pfa_sid_rule_cache* next = CacheList::next(e);
      if (pred(e)) {
        ++n;
        if (remove) {
          Entries(t, idx).remove(e);
          t->bucket[idx].count--;
          __atomic_fetch_sub(&t->count, 1, __ATOMIC_RELAXED);
          pfa_sid_rule_cache_free(e);
        } else {
          e->active = 0;
        }
      }
      e = next;
    }
    pf_hash_unlock(t, idx, 1);
  }
  return n;
}

bool BuiltFor(const pfa_sid_rule_cache* e, const pfi_kif* kif) {
  uint64_t k = reinterpret_cast<uintptr_t>(kif);
  return memcmp(e->key, &k, 8) == 0;
}

}  // namespace

void pfa_invalidate_sid_rule_cache_kif(pfi_kif* kif) {
  int n = ForCache(kif, false, [&](pfa_sid_rule_cache* e) { return e->active && BuiltFor(e, kif); });
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s: for %p, %s, invalidated count %d\n", "pfa_invalidate_sid_rule_cache_kif", (void*)kif, kif->pfik_name, n);
  }
}

void pfa_invalidate_sid_rule_cache_uid(pfi_kif* kif, const uint8_t* uid) {
  // Matches on the VM and not on the filter pointer, because one mapping serves all filters of the
  // VM. Offset 12 is where CacheKey puts the user's SID.
  int n = ForCache(kif, false, [&](pfa_sid_rule_cache* e) {
    return e->active && memcmp(e->vm_uuid, kif->vm_uuid, 16) == 0 && memcmp(e->key + 12, uid + 4, 68) == 0;
  });
  if (Verbose(kif, PF_DBG_GENERAL, 6)) {
    printf("%s: for %p, %s, invalidate count %d\n", "pfa_invalidate_sid_rule_cache_uid", (void*)kif, kif->pfik_name, n);
  }
}

void pfa_invalidate_sid_rule_cache_index(pfi_kif* kif) {
  if (kif != pfi_all) {
    pfa_invalidate_sid_rule_cache_kif(kif);
    return;
  }
  // Every filter that reads the shared tables gathers from this index.
  int n = ForCache(kif, false, [](pfa_sid_rule_cache* e) { return e->active != 0; });
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s: for %p, %s, invalidated count %d\n", "pfa_invalidate_sid_rule_cache_index", (void*)kif, kif->pfik_name,
           n);
  }
}

// Entries do not age: without force, one is freed only after it has been invalidated and its last
// reader is done. With force every entry goes, for all filters, so none may be in use.
void pfa_purge_sid_rule_cache(pfi_kif* kif, int force) {
  int n = ForCache(kif, true, [&](pfa_sid_rule_cache* e) {
    // Inactive entries gain no new references, so a zero count read under the exclusive lock is
    // final.
    return force || (BuiltFor(e, kif) && !e->active && __atomic_load_n(&e->refcount, __ATOMIC_SEQ_CST) == 0);
  });
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s: for %p, %s, purged count %d\n", "pfa_purge_sid_rule_cache", (void*)kif, kif->pfik_name, n);
  }
}

// ---- merging into the policy lookup ---------------------------------------------------------

int pfp_sort_sid_rules(pfi_kif* kif, pf_ruleset* rs, pfa_uid2sid_node* node, pfa_attrconn* ac, uint32_t flags,
                       pf_fp_rlist* rlist, uint32_t* max_nr, int kind) {
  // Gathers the user's rules, from the cache or the index, and merges those of one kind into rlist
  // by number. Rules are gathered into a separate list first, so a failure returns with rlist and
  // max_nr unchanged.
  const char* fn = "pfp_sort_sid_rules";
  if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : rules : %d, max prio : %d\n", fn, int(rlist->count), int(*max_nr));
  pf_fp_rlist gathered;
  gathered.nodes.init();
  gathered.count = 0;
  auto fail = [&](int err) {
    FreeRuleNodes(&gathered.nodes);
    printf("%s : failed to get sid rule entries\n", fn);
    return err;
  };
  if ((flags & 4) && node) {
    char text[200];
    if (Verbose(kif, PF_DBG_GENERAL, 5)) {
      printf("%s : looking up rules from uid2sid node for %s\n", fn, SidText(pfa_uid2sid_uid(node), text, sizeof text));
    }
    uint8_t key[kSidCacheKey];
    CacheKey(kif, pfa_uid2sid_uid(node), key);
    pfa_sid_rule_cache* hit = pfa_sid_rule_cache_lookup(kif, key);
    // The node may have been replaced after the caller looked it up. A cached list could then stem
    // from the newer mapping, so the rules are built from the node actually held.
    if (hit && node->active) {
      if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s  : found sid rule cache %p\n", fn, (void*)hit);
      int err = pfa_get_rules_sid_rule_cache(kif, hit, &gathered);
      // The rules have been copied, so the entry can be let go before the result is checked.
      pfa_sid_rule_cache_release(hit);
      if (err) {
        printf("%s : failed to get rules from sid rule cache\n", fn);
        return fail(err);
      }
    } else {
      if (hit) pfa_sid_rule_cache_release(hit);
      if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : cache not found build rules from uid2sid node\n", fn);
      if (int err = pfp_get_sid_rules_uid2sid_node(kif, rs, node, &gathered)) {
        printf("%s : failed to get rules form uid2sid node\n", fn);
        return fail(err);
      }
      // A list built from a replaced node is good for this lookup but must not be stored, as later
      // lookups would take it for the present mapping.
      if (node->active) {
        pfa_sid_rule_cache* entry = pfa_sid_rule_cache_alloc();
        // Failing to cache is not a failure of the lookup: the gathered rules are used all the
        // same.
        if (!entry) {
          printf("%s : failed to create rule cache", fn);
        } else if (pfa_add_rules_sid_rule_cache(kif, entry, &gathered)) {
          printf("%s : failed to add rules to sid rule cache\n", fn);
          pfa_sid_rule_cache_free(entry);
        } else {
          pfa_sid_rule_cache_add(kif, key, entry);
          if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : successfully created sid rule cache : %p\n", fn, (void*)entry);
        }
      }
    }
  } else if (ac && ac->uid_node) {
    if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : looking up rules from global ctx\n", fn);
    if (int err = pfp_get_sid_rules_uid2sid_node(kif, rs, ac->uid_node, &gathered)) return fail(err);
  } else {
    if (Verbose(kif, PF_DBG_GENERAL, 5)) {
      printf("%s : succeded in getting %d rules for ruleset : %s\n", fn, 0, kind < PF_RULESET_MAX ? pf_ruleset_str[kind] : "?");
    }
    return 0;
  }
  pf_rnode_list& out = rnodes(rlist);
  int taken = 0;
  while (pf_fp_rule_node* n = gathered.nodes.first) {
    gathered.nodes.remove(n);
    pf_rule* r = n->rule;
    // Gathered and cached lists hold all kinds of rules, so one cache entry serves the lookups for
    // each kind, and the choice is made here.
    if (r->rs_num != kind) {
      if (Verbose(kif, PF_DBG_GENERAL, 5)) {
        printf("%s : ignoring rule. ruleset mismatch (%s != %s)\n", fn,
               r->rs_num < PF_RULESET_MAX ? pf_ruleset_str[r->rs_num] : "?", pf_ruleset_str[kind]);
      }
      uma_zfree(pf_fp_rule_node_pl, n);
      continue;
    }
    // 0xffffffff means no rule has been taken yet. With 2 and 9 in rlist, max_nr 9 and 5, 9, 12
    // gathered: 5 goes before 9, 9 is dropped as a duplicate, and 12 is appended and becomes
    // max_nr.
    if (*max_nr != 0xffffffffu && r->nr <= *max_nr) {
      pf_fp_rule_node* at = out.first;
      bool dup = false;
      for (; at; at = pf_rnode_list::next(at)) {
        // rlist is taken to hold a single kind, so the number alone identifies a rule.
        if (at->rule->nr == r->nr) {
          dup = true;
          break;
        }
        if (at->rule->nr > r->nr) break;
      }
      if (dup) {
        if (Verbose(kif, PF_DBG_GENERAL, 5)) printf("%s : ignoring duplicate rule %d\n", fn, int(r->rule_id));
        uma_zfree(pf_fp_rule_node_pl, n);
        continue;
      }
      out.insert_before(at, n);
    } else {
      out.insert_tail(n);
      *max_nr = r->nr;
    }
    if (Verbose(kif, PF_DBG_GENERAL, 6)) printf("%s : adding rule %d\n", fn, int(r->rule_id));
    ++taken;
  }
  rlist->count += uint32_t(taken);
  if (Verbose(kif, PF_DBG_GENERAL, 5)) {
    printf("%s : succeded in getting %d rules for ruleset : %s\n", fn, taken, pf_ruleset_str[kind]);
  }
  return 0;
}

// ---- matching a rule's identity block -----------------------------------------------------

bool pf_attribute_match_identity(pfi_kif* kif, const pf_rule* r, pfa_attrconn* ac) {
  if (!ac || !(ac->flags & PFA_AC_UID2SID) || !ac->uid_node) return false;
  pfr_ktable* kt = pfr_active_table(r->profile[0].tbl);
  if (!kt || !kt->kv) return false;
  for (pfa_sid_entry* e = ac->uid_node->sids.min(); e; e = pfa_sid_tree::next(e)) {
    pfr_addr ad;
    memset(&ad, 0, sizeof ad);
    ad.pfra_af = PF_AF_TLV;
    ad.pfra_u.tlv.type = 2;
    ad.pfra_u.tlv.len = PFA_SID_VALUE;
    // Borrowed from the user node for the lookup; the connection's link keeps it in place.
    ad.pfra_u.tlv.value = e->value;
    pfr_kentry* ke = pfr_lookup_addr(kt, &ad, 1);
    // A negated entry does not end the search: if the first SID hits one and the second hits a
    // plain entry, the rule still matches.
    if (ke && !ke->neg) return true;
  }
  return false;
}

}  // namespace lumo
