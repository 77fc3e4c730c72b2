// An interface's source-IP persistence table as the firewall's saved state
// carries it (layout in pf_lb.h), and the fix-up once the imported flows
// hold their entries again.
//
// The exporting host's timer cycles mean nothing on another host (or after
// a restart of the counter), so an entry waiting for expiry carries the
// milliseconds it has left and the importer counts them from its own now.
#include <algorithm>
#include <cerrno>

#include "pf_export_tlv.h"
#include "pf_lb_persist.h"

namespace lumo {

namespace {

struct Image {
  pflb_sip_entry e;
  uint64_t remaining_ms;  // 0 while flows hold the entry
};

// The ten elements of an entry, handed to `put` in order.
void Fields(Image* im, void (*put)(void*, uint8_t, void*, uint32_t), void* arg) {
  pflb_sip_entry& e = im->e;
  put(arg, 1, &e.vs_uuid, sizeof e.vs_uuid);
  put(arg, 2, &e.pool_uuid, sizeof e.pool_uuid);
  put(arg, 3, &e.pm_addr, sizeof e.pm_addr);
  put(arg, 4, &e.pm_port, sizeof e.pm_port);
  put(arg, 5, &e.pm_af, sizeof e.pm_af);
  put(arg, 6, &e.vs_addr, sizeof e.vs_addr);
  put(arg, 7, &e.vs_port, sizeof e.vs_port);
  put(arg, 8, &e.vs_af, sizeof e.vs_af);
  put(arg, 9, &e.vs_proto, sizeof e.vs_proto);
  put(arg, 10, &im->remaining_ms, sizeof im->remaining_ms);
}

struct Writer {
  uint8_t* cursor;
  uint32_t capacity;
  uint32_t* used;
  uint32_t num_elem;
  bool size_only;
  bool ok;
};

void Put(void* arg, uint8_t type, void* at, uint32_t width) {
  auto* w = static_cast<Writer*>(arg);
  if (w->ok) {
    w->ok = pf_export_tlv_add(&w->cursor, w->capacity, w->used, type, width, at, &w->num_elem, nullptr,
                              w->size_only) == 0;
  }
}

uint64_t RemainingMs(const pflb_sip_entry* e, uint64_t now) {
  if (__atomic_load_n(&e->ref_cnt, __ATOMIC_RELAXED) != 0 || e->expiry == 0) return 0;
  // An entry due already still waits, for a moment: 0 would read as held.
  if (e->expiry <= now) return 1;
  uint64_t ms = uint64_t(hxk_TimerTCToMS(int64_t(e->expiry - now)));
  return ms ? ms : 1;
}

// One entry at offset `used` of the table; `used` moves past it.
bool PutEntry(uint8_t* base, uint32_t capacity, uint32_t* used, const pflb_sip_entry* e, uint64_t now,
              bool size_only) {
  uint32_t at = *used;
  if (!size_only && capacity - at < sizeof(pflb_sip_entry_hdr)) return false;
  *used += sizeof(pflb_sip_entry_hdr);
  Image im{};
  memcpy(&im.e, e, sizeof im.e);
  im.remaining_ms = RemainingMs(e, now);
  Writer w{base + *used, capacity, used, 0, size_only, true};
  Fields(&im, Put, &w);
  if (!w.ok) return false;
  if (!size_only) {
    pflb_sip_entry_hdr h{*used - at, w.num_elem};
    memcpy(base + at, &h, sizeof h);
  }
  return true;
}

// The elements of one entry in [at, end) into its image; false when one
// overruns the entry.
bool ReadEntry(const uint8_t* at, const uint8_t* end, uint32_t num_elem, Image* im) {
  struct Slot {
    uint8_t type;
    void* at;
    uint32_t width;
  } slots[10];
  struct Collect {
    Slot* s;
    int n;
  } c{slots, 0};
  Fields(im, [](void* arg, uint8_t type, void* p, uint32_t width) {
    auto* cc = static_cast<Collect*>(arg);
    cc->s[cc->n++] = {type, p, width};
  }, &c);
  for (uint32_t i = 0; i < num_elem; ++i) {
    uint8_t type;
    uint32_t len;
    const uint8_t* value;
    if (pf_export_tlv_get_bounded(&at, end, &type, &len, &value) != 0) return false;
    for (const Slot& s : slots) {
      if (s.type == type) pf_tlv_copy(s.at, s.width, value, len);
    }
  }
  return true;
}

// Framing of the whole table, checked before anything is restored.
bool TableWellFormed(const uint8_t* table, uint32_t len, pflb_sip_table_hdr* h) {
  if (len < sizeof *h) return false;
  memcpy(h, table, sizeof *h);
  if (h->len < sizeof *h || h->len > len) return false;
  uint32_t used = sizeof *h;
  for (uint32_t i = 0; i < h->num_entries; ++i) {
    pflb_sip_entry_hdr eh;
    if (h->len - used < sizeof eh) return false;
    memcpy(&eh, table + used, sizeof eh);
    if (eh.len < sizeof eh || eh.len > h->len - used) return false;
    Image im{};
    if (!ReadEntry(table + used + sizeof eh, table + used + eh.len, eh.num_elem, &im)) return false;
    used += eh.len;
  }
  return true;
}

// Puts a waiting entry into the expiry tree; one that collides goes.
void Queue(pfi_kif* kif, pflb_sip_entry* e) {
  if (!kif->lb_sip->tree.insert(e)) return;
  if (kif->lb_lbs) {
    lb_inc(kif->lb_lbs->counters[LBS_C_SIP_PURGE_ERR]);
    if (l4lb_vs* vs = l4lb_vs_find(kif->lb_lbs, e->vs_uuid_copy)) lb_inc(vs->b[VS_B_SIP_PURGE_ERR]);
  }
  hmap_remove(&kif->lb_sip->map, &e->node);
  free(e, M_TEMP);
}

}  // namespace

int pf_export_tlv_sip_persist_table(pfi_kif* kif, pflb_sip_table_hdr* table) {
  uint32_t capacity = table->len;
  bool size_only = capacity == 0;
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: adding src ip persistence table, total_len %u\n", __func__, capacity);
  auto* base = reinterpret_cast<uint8_t*>(table);
  uint32_t used = sizeof *table, count = 0;
  bool ok = size_only || capacity >= sizeof *table;
  if (ok && kif->lb_sip) {
    rw_wlock(&kif->lb_sip_lock);
    uint64_t now = hxk_GetTimerCycles();
    for (hmap_node* n = hmap_first(&kif->lb_sip->map); n && ok; n = hmap_next(&kif->lb_sip->map, n)) {
      ok = PutEntry(base, capacity, &used, HMAP_OBJ(n, pflb_sip_entry, node), now, size_only);
      if (ok) count++;
    }
    rw_wunlock(&kif->lb_sip_lock);
  }
  if (!ok) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "Failed to export src ip persistence\n");
    lb_inc(lb_global.counters[LBG_SAVE_TLV_FAIL]);
    pflb_ebuf_add_upgrade_event(LB_UP_SIP_EXPORT, LB_SRC_MIGRATE, -1, -1, -1, kif->pfik_name, LBERR_SAVE_TLV);
    return ENOSPC;
  }
  table->num_entries = count;
  table->len = used;
  pflb_ebuf_add_upgrade_event(LB_UP_SIP_EXPORT, LB_SRC_MIGRATE, int32_t(count), int32_t(used), -1, kif->pfik_name, 0);
  return 0;
}

int pf_import_tlv_sip_persist_table(pfi_kif* kif, const uint8_t* table, uint32_t len) {
  pflb_sip_table_hdr h;
  if (!kif->lb_sip || !TableWellFormed(table, len, &h)) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "failed to restore src ip persistence table\n");
    return EINVAL;
  }
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_VERBOSE, "%s: restoring src ip persistence table, total_len %u, num_entries %u\n",
         __func__, h.len, h.num_entries);
  rw_wlock(&kif->lb_sip_lock);
  uint64_t now = hxk_GetTimerCycles();
  uint32_t used = sizeof h;
  int err = 0;
  for (uint32_t i = 0; i < h.num_entries && !err; ++i) {
    pflb_sip_entry_hdr eh;
    memcpy(&eh, table + used, sizeof eh);
    Image im{};
    ReadEntry(table + used + sizeof eh, table + used + eh.len, eh.num_elem, &im);
    used += eh.len;
    auto* e = static_cast<pflb_sip_entry*>(malloc(sizeof(pflb_sip_entry), M_TEMP, M_NOWAIT | M_ZERO));
    if (!e) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
             "src ip persistence table restore error: failed to create new entry for " LB_UUID_FMT "\n",
             LB_UUID_ARGS(im.e.vs_uuid));
      err = EINVAL;
      break;
    }
    e->vs_uuid = e->vs_uuid_copy = im.e.vs_uuid;
    e->pool_uuid = im.e.pool_uuid;
    e->pm_addr = im.e.pm_addr;
    e->pm_port = im.e.pm_port;
    e->pm_af = im.e.pm_af;
    e->vs_addr = im.e.vs_addr;
    e->vs_port = im.e.vs_port;
    e->vs_af = im.e.vs_af;
    e->vs_proto = im.e.vs_proto;
    e->flags = kInMap;
    hmap_insert_at(&kif->lb_sip->map, &e->node, uuid_hash(e->vs_uuid), "pf_import_tlv_sip_persist_table");
    if (im.remaining_ms) {
      // Waiting already: in the tree now, so that a flow that finds the
      // entry before the fix-up takes it out of a tree it is in.
      // Never longer than a server's timeout can be: the time comes from
      // outside, and a larger one would overflow the timer's cycles.
      const uint64_t waitMs = std::min<uint64_t>(im.remaining_ms, uint64_t(UINT32_MAX) * 1000);
      e->expiry = now + uint64_t(hxk_TimerMSToTC(int64_t(waitMs)));
      Queue(kif, e);
    }
  }
  rw_wunlock(&kif->lb_sip_lock);
  if (err) {
    pflb_ebuf_add_upgrade_event(LB_UP_SIP_IMPORT, LB_SRC_MIGRATE, -1, -1, -1, kif->pfik_name, LBERR_NOMEM);
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "failed to restore src ip persistence table\n");
  } else {
    pflb_ebuf_add_upgrade_event(LB_UP_SIP_IMPORT, LB_SRC_MIGRATE, int32_t(h.num_entries), int32_t(h.len), -1,
                                kif->pfik_name, 0);
  }
  return err;
}

void pflb_import_states_sip_persist_post_op(pfi_kif* kif) {
  pflb_sip_table* t = kif->lb_sip;
  if (!t) return;
  l4lb_lbs* lbs = kif->lb_lbs;
  if (!lbs) LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: kif has no lbs applied\n", __func__);
  rw_wlock(&kif->lb_sip_lock);
  uint64_t now = hxk_GetTimerCycles();
  hmap_node* next;
  for (hmap_node* n = hmap_first(&t->map); n; n = next) {
    next = hmap_next(&t->map, n);
    pflb_sip_entry* e = HMAP_OBJ(n, pflb_sip_entry, node);
    if (__atomic_load_n(&e->ref_cnt, __ATOMIC_RELAXED) > 0) {
      // Held by an imported flow: it waits for none until the flow ends.
      if (e->expiry) {
        t->tree.remove(e);
        e->expiry = 0;
      }
      continue;
    }
    if (e->expiry) continue;  // waiting in the tree since the import
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: sip persistence entry timeout is 0\n", __func__);
    l4lb_vs* vs = lbs ? l4lb_vs_find(lbs, e->vs_uuid) : nullptr;
    // Never 0, which would read as held.
    e->expiry = (now ? now : 1) + (vs ? uint64_t(hxk_TimerMSToTC(int64_t(vs->persist_timeout) * 1000)) : 0);
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: adding sip persistence entry to RB tree, timeout %lu\n", __func__,
           (unsigned long)e->expiry);
    Queue(kif, e);
  }
  rw_wunlock(&kif->lb_sip_lock);
}

}  // namespace lumo
