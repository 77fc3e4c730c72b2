// Writer of the load balancer's configuration blob: the module-wide
// counters, then per service its record and its port, pool, member and
// virtual-server lists (services before their lists, pools before the
// members and virtual servers that name them: the reader relies on it).
#include <cerrno>

#include "pf_lb_export_fields.h"

namespace lumo {

namespace {

// Fixed sizes of the entries, element frames included.
constexpr uint32_t kGlobalEntryLen = 556, kLbsEntryLen = 437, kListBase = 56;
// Each item size counts its 24-byte item header: a pool item of 48 holds that header and the
// 16-byte uuid, which leaves 8 for the cursor and both element frames. A field added to a
// pflb_fields_* list must be added to these sizes too, or PFLBExportGlobalConfigLen reports less
// than the export needs.
constexpr uint32_t kLspItemLen = 74, kPoolItemLen = 48, kPmItemLen = 239, kVsItemLen = 445;

// Write position in the caller's buffer. `used` starts past the blob header and equals hdr()->len
// after each finished entry; it stays at or below `size`, so `size - used` cannot wrap.
struct Out {
  uint8_t* buf;
  uint32_t size;
  uint32_t used;
  pflb_export_hdr* hdr() { return reinterpret_cast<pflb_export_hdr*>(buf); }
};

// Elements of one record or item after its header at `at`, within `room`.
int PutFields(uint8_t* at, uint32_t room, const pflb_fields& f, uint32_t* len, uint32_t* num_elem) {
  // `len` and `num_elem` are running totals, so their starting value decides what `room` is
  // measured from. A record starts at 0 with its header already taken off the room; an item starts
  // at 24 with its header still inside the room.
  uint8_t* cursor = at;
  for (uint32_t i = 0; i < f.n; ++i) {
    if (pf_export_tlv_add(&cursor, room, len, f.f[i].type, f.f[i].width, f.f[i].at, num_elem, nullptr, 0) != 0) {
      lb_inc(lb_global.counters[LBG_SAVE_TLV_FAIL]);
      return ENOSPC;
    }
  }
  return 0;
}

// One item of a list: its header and elements; the list grows by it.
int PutItem(pflb_export_list_hdr* list, uint32_t room, const pflb_fields& f) {
  // list->len doubles as the offset of the next free byte from the list header. The first pool
  // item goes at 40; with its 48 bytes added, the next goes at 88. This test also keeps `room -
  // list->len` below from wrapping.
  if (room < list->len + sizeof(pflb_export_item_hdr)) return ENOSPC;
  auto* item = reinterpret_cast<pflb_export_item_hdr*>(reinterpret_cast<uint8_t*>(list) + list->len);
  uint32_t len = sizeof *item, n = 0;
  // `len` counts from the item's start, as the room does.
  if (int err = PutFields(reinterpret_cast<uint8_t*>(item) + sizeof *item, room - list->len, f, &len, &n)) {
    return err;
  }
  // Length and count are known once the elements are in, so the header is filled last. The list
  // header changes after that, and a failed item is therefore not counted in it.
  item->len = len;
  item->num_elem = n;
  list->len += len;
  list->num_items++;
  return 0;
}

int WriteGlobal(uint8_t* rec, uint32_t room) {
  auto* h = reinterpret_cast<pflb_export_rec_hdr*>(rec);
  pflb_global_image g{};
  g.next_lbs_id = lb_global.next_lbs_id;
  memcpy(g.counters, lb_global.counters, sizeof g.counters);
  pflb_fields f;
  pflb_fields_global(&f, &g);
  uint32_t len = 0, n = 0;
  if (PutFields(rec + sizeof *h, room - sizeof *h, f, &len, &n)) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config save error: failed to add global lbs tlv entry\n");
    return ENOSPC;
  }
  *h = {uint32_t(sizeof *h) + len, n, {}};
  return 0;
}

int WriteLbs(uint8_t* rec, uint32_t room, const l4lb_lbs* lbs) {
  auto* h = reinterpret_cast<pflb_export_rec_hdr*>(rec);
  pflb_lbs_image im{};
  // The copy also brings over the service's map pointers and node, but just the members named in
  // pflb_fields_lbs reach the blob.
  memcpy(&im.lbs, lbs, sizeof im.lbs);
  // The flag bit travels as an element of its own, so the blob does not depend on the layout of
  // `flags`; ImportLbs turns it back into LBS_F_DEFAULT.
  im.is_default = (lbs->flags & LBS_F_DEFAULT) ? 1 : 0;
  pflb_fields f;
  pflb_fields_lbs(&f, &im);
  uint32_t len = 0, n = 0;
  if (PutFields(rec + sizeof *h, room - sizeof *h, f, &len, &n)) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config save error: failed to add lbs tlv entry for lbs " LB_UUID_FMT "\n",
           LB_UUID_ARGS(lbs->uuid));
    return ENOSPC;
  }
  *h = {uint32_t(sizeof *h) + len, n, lbs->uuid};
  return 0;
}

// The items of one list; a list without items leaves length 0.
int WriteList(uint32_t type, uint8_t* rec, uint32_t room, const l4lb_lbs* lbs, const l4lb_pool_uuid* pn) {
  auto* list = reinterpret_cast<pflb_export_list_hdr*>(rec);
  *list = {uint32_t(sizeof *list), 0, lbs->uuid, pn ? pn->uuid : l4lb_uuid{}};
  int err = 0;
  switch (type) {
    case LB_EXP_LSP:
      for (hmap_node* n = lbs->lsp_configured ? hmap_first(lbs->lsp_configured) : nullptr; n && !err;
           n = hmap_next(lbs->lsp_configured, n)) {
        pflb_lsp_image im{};
        memcpy(im.id, HMAP_OBJ(n, l4lb_lsp, node)->id, kLspIdLen);
        pflb_fields f;
        pflb_fields_lsp(&f, &im);
        err = PutItem(list, room, f);
      }
      break;
    case LB_EXP_POOL:
      for (hmap_node* n = hmap_first(lbs->pools); n && !err; n = hmap_next(lbs->pools, n)) {
        const l4lb_pool_uuid* node = HMAP_OBJ(n, l4lb_pool_uuid, node);
        pflb_pool_image im{};
        im.pool.uuid = node->uuid;
        // A node without a pool object is still written, with cursor 0, and ImportPoolList creates
        // a pool for it. The relaxed load reads the cursor in one piece and orders nothing else.
        if (node->pool) im.pool.cursor = __atomic_load_n(&node->pool->cursor, __ATOMIC_RELAXED);
        pflb_fields f;
        pflb_fields_pool(&f, &im);
        err = PutItem(list, room, f);
      }
      break;
    case LB_EXP_PM:
      for (uint32_t i = 0; pn->pool && i < pn->pool->count && !err; ++i) {
        pflb_pm_image im{};
        memcpy(&im.pm, pn->pool->pms[i], sizeof im.pm);
        pflb_fields f;
        pflb_fields_pm(&f, &im);
        err = PutItem(list, room, f);
      }
      break;
    case LB_EXP_VS:
      for (hmap_node* n = hmap_first(lbs->vs_by_uuid); n && !err; n = hmap_next(lbs->vs_by_uuid, n)) {
        const l4lb_vs* vs = HMAP_OBJ(n, l4lb_vs, uuid_node);
        pflb_vs_image im{};
        memcpy(&im.vs, vs, sizeof im.vs);
        // One slot stands for each group: slot 2 for the idle slots 2, 6, 7 and 8, slot 5 for the
        // close slots 4 and 5. AddVs spreads the values again, so both sides must use the same
        // indexes.
        im.idle = vs->timeouts[kLbIdleSlots[0]];
        im.close = vs->timeouts[kLbCloseSlots[1]];
        im.sip = (vs->flags & VS_F_SIP) ? 1 : 0;
        im.access_log = (vs->flags & VS_F_ACCESS_LOG) ? 1 : 0;
        im.access_log_sig = (vs->flags & VS_F_ACCESS_LOG_SIG) ? 1 : 0;
        pflb_fields f;
        pflb_fields_vs(&f, &im);
        err = PutItem(list, room, f);
      }
      break;
  }
  // Items already written stay in the buffer but belong to no entry, since PutEntry returns before
  // it advances `used`.
  if (err) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config save error: failed to add %s tlv entry for lbs " LB_UUID_FMT "\n",
           pflb_export_type_name(type), LB_UUID_ARGS(lbs->uuid));
    return err;
  }
  // PutEntry takes length 0 as the sign to drop the entry.
  if (list->num_items == 0) list->len = 0;
  return 0;
}

// One entry: its header, its record, and the blob header's account.
uint32_t PutEntry(Out* o, uint32_t type, const l4lb_lbs* lbs, const l4lb_pool_uuid* pn) {
  const char* name = pflb_export_type_name(type);
  uint32_t avail = o->size - o->used;
  if (avail < sizeof(pflb_export_entry_hdr)) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
           "LB global config save error: not enough space for %s entry header. buffer size %u, used %u, avail %u, "
           "need %lu\n",
           name, o->size, o->used, avail, sizeof(pflb_export_entry_hdr));
    return kLbNoRoom;
  }
  auto* e = reinterpret_cast<pflb_export_entry_hdr*>(o->buf + o->used);
  uint8_t* rec = o->buf + o->used + sizeof *e;
  avail -= sizeof *e;
  bool is_list = type != LB_EXP_GLOBAL && type != LB_EXP_LBS;
  size_t need = is_list ? sizeof(pflb_export_list_hdr) : sizeof(pflb_export_rec_hdr);
  if (avail < need) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
           is_list ? "LB global config save error: not enough space for %s list header. buffer size %u, used %u, "
                     "avail %u, need %lu\n"
                   : "LB global config save error: not enough space for %s entry. buffer size %u, used %u, avail "
                     "%u, need %lu\n",
           name, o->size, o->used, avail, need);
    return kLbNoRoom;
  }
  int err = type == LB_EXP_GLOBAL ? WriteGlobal(rec, avail)
            : type == LB_EXP_LBS  ? WriteLbs(rec, avail, lbs)
                                  : WriteList(type, rec, avail, lbs, pn);
  if (err) return kLbFailure;
  uint32_t rec_len, items = 1;
  // Record and list headers both begin with their length, so one read serves either kind.
  memcpy(&rec_len, rec, sizeof rec_len);
  if (is_list) items = reinterpret_cast<pflb_export_list_hdr*>(rec)->num_items;
  if (rec_len == 0) return 0;
  *e = {type, rec_len + uint32_t(sizeof *e), items, 0};
  // Count, blob length and position move together, after the record is complete. A 556-byte global
  // entry takes an empty blob from 16 to 572 bytes and to one entry.
  o->hdr()->num_entries++;
  o->hdr()->len += e->len;
  o->used += e->len;
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: added %s entry, entry len %u, item cnt %u\n", __func__, name, e->len,
         items);
  return 0;
}

void SaveEvent(int32_t entries, int32_t len, int32_t version, uint16_t error) {
  pflb_ebuf_add_upgrade_event(LB_UP_SAVE, LB_SRC_UPGRADE, entries, len, version, nullptr, error);
}

// Which counter and event result an entry kind's failure raises.
void SaveFailed(uint32_t type) {
  // Both tables are indexed by LB_EXP_* value, in which virtual servers (4) come before pools (5).
  // A new entry type needs a slot in each.
  static const int kCounter[] = {0, LBG_SAVE_FAIL_GLOBAL, LBG_SAVE_FAIL_LBS, LBG_SAVE_FAIL_LSP,
                                 LBG_SAVE_FAIL_VS, LBG_SAVE_FAIL_POOL, LBG_SAVE_FAIL_PM};
  static const uint16_t kResult[] = {0, LBERR_SAVE_GLOBAL, LBERR_SAVE_LBS, LBERR_SAVE_LSP,
                                     LBERR_SAVE_VS, LBERR_SAVE_POOL, LBERR_SAVE_PM};
  lb_inc(lb_global.counters[kCounter[type]]);
  SaveEvent(-1, -1, -1, kResult[type]);
}

// Stops at the first entry that fails, after `put` has counted and reported it once under its own
// type. Lists without items are passed over here, in step with ListLen.
uint32_t PutService(Out* o, const l4lb_lbs* lbs) {
  auto put = [&](uint32_t type, const l4lb_pool_uuid* pn) {
    uint32_t err = PutEntry(o, type, lbs, pn);
    if (err) SaveFailed(type);
    return err;
  };
  if (uint32_t err = put(LB_EXP_LBS, nullptr)) return err;
  if (lbs->lsp_configured && !hmap_is_empty(lbs->lsp_configured)) {
    if (uint32_t err = put(LB_EXP_LSP, nullptr)) return err;
  }
  if (!hmap_is_empty(lbs->pools)) {
    if (uint32_t err = put(LB_EXP_POOL, nullptr)) return err;
    // Members go out as one list per pool, with the pool's uuid in the list header, and after the
    // pool list because ImportPmList looks that pool up.
    for (hmap_node* n = hmap_first(lbs->pools); n; n = hmap_next(lbs->pools, n)) {
      const l4lb_pool_uuid* pn = HMAP_OBJ(n, l4lb_pool_uuid, node);
      if (!pn->pool || pn->pool->count == 0) continue;
      if (uint32_t err = put(LB_EXP_PM, pn)) return err;
    }
  }
  if (!hmap_is_empty(lbs->vs_by_uuid)) return put(LB_EXP_VS, nullptr);
  return 0;
}

// Three pools take 56 + 3 * 48 = 200 bytes; no items take 0, because no entry is written for them,
// not even its headers.
uint32_t ListLen(uint32_t items, uint32_t item_len) { return items ? kListBase + items * item_len : 0; }

}  // namespace

// Adds up fixed sizes over the same maps the export walks, without building anything. One service
// with two pools and no ports, members or virtual servers gives 16 + 556 + 437 + 56 + 2 * 48 =
// 1161. Objects added after this call are not in the figure.
uint32_t PFLBExportGlobalConfigLen() {
  if (!lb_global.ready || !lb_global.lbs_map) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config save error: LB is not initialized\n");
    SaveEvent(-1, -1, -1, LBERR_SAVE_UNINIT);
    return 0;
  }
  uint32_t total = sizeof(pflb_export_hdr) + kGlobalEntryLen;
  for (hmap_node* n = hmap_first(lb_global.lbs_map); n; n = hmap_next(lb_global.lbs_map, n)) {
    const l4lb_lbs* lbs = HMAP_OBJ(n, l4lb_lbs, node);
    total += kLbsEntryLen;
    total += ListLen(lbs->lsp_configured ? uint32_t(hmap_count(lbs->lsp_configured)) : 0, kLspItemLen);
    total += ListLen(uint32_t(hmap_count(lbs->pools)), kPoolItemLen);
    for (hmap_node* p = hmap_first(lbs->pools); p; p = hmap_next(lbs->pools, p)) {
      const l4lb_pool_uuid* pn = HMAP_OBJ(p, l4lb_pool_uuid, node);
      total += ListLen(pn->pool ? pn->pool->count : 0, kPmItemLen);
    }
    total += ListLen(uint32_t(hmap_count(lbs->vs_by_uuid)), kVsItemLen);
  }
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: LB global config export size is %u\n", __func__, total);
  return total;
}

// `len` carries the buffer size in and the blob size out; on failure it keeps the caller's value.
uint32_t PFLBExportGlobalConfig(uint8_t* buf, uint32_t* len) {
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_INFO, "Received request to save LB global config data, buffer len %u\n", *len);
  lb_inc(lb_global.counters[LBG_SAVE_REQ]);
  if (!lb_global.lbs_map) return kLbNoFilter;
  if (*len < sizeof(pflb_export_hdr)) {
    SaveEvent(-1, -1, -1, LBERR_SAVE_BUF);
    return kLbNoRoom;
  }
  // The item headers' `zero` bytes are not written anywhere else, so they rely on this clearing.
  memset(buf, 0, *len);
  Out o{buf, *len, uint32_t(sizeof(pflb_export_hdr))};
  *o.hdr() = {kLbExportVersion, uint32_t(sizeof(pflb_export_hdr)), 0, 0};
  uint32_t err = PutEntry(&o, LB_EXP_GLOBAL, nullptr, nullptr);
  if (err) SaveFailed(LB_EXP_GLOBAL);
  for (hmap_node* n = err ? nullptr : hmap_first(lb_global.lbs_map); n && !err; n = hmap_next(lb_global.lbs_map, n)) {
    err = PutService(&o, HMAP_OBJ(n, l4lb_lbs, node));
  }
  if (err) return err;
  *len = o.used;
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_INFO,
         "LB global config save: exported %u entries, buffer len %u, export version %d\n", o.hdr()->num_entries,
         o.used, int(kLbExportVersion));
  SaveEvent(int32_t(o.hdr()->num_entries), int32_t(o.used), int32_t(kLbExportVersion), 0);
  return 0;
}

}  // namespace lumo
