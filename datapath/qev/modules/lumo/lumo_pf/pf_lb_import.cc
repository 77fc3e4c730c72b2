// Reader of the load balancer's configuration blob (see
// pf_lb_export_fields.h).  The blob comes from another module instance
// and is read as outside input: every entry, record, item and element is
// bounded by the one that holds it, and the blob by the buffer.
#include <netinet/in.h>

#include <cerrno>

#include "pf_lb_export_fields.h"

namespace lumo {

namespace {

// A record inside the caller's buffer, not owned. `len` includes the record's or list's own header
// but not the entry header before it.
struct Span {
  const uint8_t* at;
  uint32_t len;
};

void RestoreEvent(uint16_t error) {
  pflb_ebuf_add_upgrade_event(LB_UP_RESTORE, LB_SRC_UPGRADE, -1, -1, -1, nullptr, error);
}

// A framing fault; those of the blob's and entries' heads are recorded as
// events too.
uint32_t BufferError(bool record = false) {
  lb_inc(lb_global.counters[LBG_RESTORE_BUF_ERR]);
  if (record) RestoreEvent(LBERR_RESTORE_BUF);
  return kLbFailure;
}

void ConfigEvent(uint8_t type, uint8_t obj, const l4lb_uuid* lbs, const l4lb_uuid* vs, const l4lb_uuid* pool,
                 uint16_t error) {
  pflb_ebuf_add_config_event(type, obj, 0, LB_SRC_UPGRADE, lbs, vs, pool, 0, 0, error);
}

int ImportGlobal(Span rec, const pflb_export_rec_hdr& h) {
  pflb_global_image g{};
  // The image starts from the running values, so a field the blob does not carry, such as the
  // skipped counter, keeps its present value.
  g.next_lbs_id = lb_global.next_lbs_id;
  memcpy(g.counters, lb_global.counters, sizeof g.counters);
  pflb_fields f;
  pflb_fields_global(&f, &g);
  if (int err = pflb_import_elements(rec.at + sizeof h, rec.at + rec.len, h.num_elem, f, "global lbs")) return err;
  // Written back after all elements have parsed, so a parse failure applies none of them. The
  // carried counters replace the present ones; they are not added.
  lb_global.next_lbs_id = g.next_lbs_id;
  memcpy(lb_global.counters, g.counters, sizeof g.counters);
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: restored global lbs info\n", __func__);
  return 0;
}

// Parses into a zeroed scratch image first, then creates the service, fills it and puts it in the
// global map. A service that already exists is an error that ends the import, unlike a repeated
// pool, member or virtual server, which is reported and passed over.
int ImportLbs(Span rec, const pflb_export_rec_hdr& h) {
  auto* im = static_cast<pflb_lbs_image*>(malloc(sizeof(pflb_lbs_image), M_TEMP, M_NOWAIT | M_ZERO));
  if (!im) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: failed to alloc memory\n");
    RestoreEvent(LBERR_RESTORE_NOMEM);
    return EINVAL;
  }
  pflb_fields f;
  pflb_fields_lbs(&f, im);
  int err = pflb_import_elements(rec.at + sizeof h, rec.at + rec.len, h.num_elem, f, "lbs");
  const l4lb_uuid uuid = im->lbs.uuid;
  l4lb_lbs* lbs = nullptr;
  if (!err && l4lb_lbs_find(uuid)) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: lbs " LB_UUID_FMT " already exists\n",
           LB_UUID_ARGS(uuid));
    ConfigEvent(LB_CFG_CREATE, LB_OBJ_LBS, &uuid, nullptr, nullptr, LBERR_EXISTS);
    err = EINVAL;
  } else if (!err && !(lbs = l4lb_lbs_create(uuid))) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
           "LB global config restore error: failed to restore lbs info for lbs " LB_UUID_FMT "\n", LB_UUID_ARGS(uuid));
    ConfigEvent(LB_CFG_CREATE, LB_OBJ_LBS, &uuid, nullptr, nullptr, LBERR_NOMEM);
    err = ENOMEM;
  }
  if (lbs) {
    // Copied member by member: the image holds zeros for the node and the maps, and a copy of the
    // whole object would wipe those of the new service.
    lbs->local_ctime = im->lbs.local_ctime;
    lbs->mgr_ctime = im->lbs.mgr_ctime;
    lbs->id = im->lbs.id;
    lbs->session_limit = im->lbs.session_limit;
    lbs->total_sessions = im->lbs.total_sessions;
    memcpy(lbs->counters, im->lbs.counters, sizeof lbs->counters);
    // LBS_F_RESTORED stays set until PFLBStateImportPostOp clears it. Of the exporter's flags,
    // just the default bit is carried.
    lbs->flags = LBS_F_VALID | LBS_F_RESTORED | ((im->is_default & 1) ? LBS_F_DEFAULT : 0);
    lbs->ref_cnt = 1;
    // The insert comes after the fields are set. The service's list entries, which follow in the
    // blob, look it up by uuid.
    hmap_insert_at(lb_global.lbs_map, &lbs->node, uuid_hash(uuid), "pflb_import_lbs");
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: restored lbs " LB_UUID_FMT ", global lbs hmap size %u\n", __func__,
           LB_UUID_ARGS(uuid), unsigned(hmap_count(lb_global.lbs_map)));
    ConfigEvent(LB_CFG_CREATE, LB_OBJ_LBS, &uuid, nullptr, nullptr, 0);
  }
  free(im, M_TEMP);
  return err;
}

// Walks the items of a list: each must fit in the list, its elements in
// the item.  `item` is called with the item's elements.
template <class Fn>
int EachItem(Span rec, const pflb_export_list_hdr& h, const char* what, Fn item) {
  // `used` never exceeds rec.len, so the subtractions below cannot wrap: CheckEntry has made sure
  // that the 40-byte list header fits, and each item is tested against what is left.
  uint32_t used = sizeof h;
  for (uint32_t i = 0; i < h.num_items; ++i) {
    pflb_export_item_hdr ih;
    if (rec.len - used < sizeof ih) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
             "LB global config restore error: incomplete %s header. len %u, used %u, header len %lu\n", what, rec.len,
             used, sizeof ih);
      return EINVAL;
    }
    // Items need not be aligned: after one 239-byte member the next header is at 40 + 239 = 279.
    // Hence the copy.
    memcpy(&ih, rec.at + used, sizeof ih);
    // An item no shorter than its header also keeps the walk moving forward; a zero length would
    // read the same item again.
    if (ih.len < sizeof ih || ih.len > rec.len - used) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
             "LB global config restore error: incomplete %s data entry. entry list len %u, entry len %u, used %u\n",
             what, rec.len, ih.len, used);
      return EINVAL;
    }
    // The first error ends the walk, and items handled before it stay restored.
    if (int err = item(rec.at + used + sizeof ih, rec.at + used + ih.len, ih.num_elem)) return err;
    used += ih.len;
  }
  return 0;
}

int ImportLspList(l4lb_lbs* lbs, Span rec, const pflb_export_list_hdr& h) {
  return EachItem(rec, h, "lsp", [&](const uint8_t* at, const uint8_t* end, uint32_t n) {
    pflb_lsp_image im{};
    pflb_fields f;
    pflb_fields_lsp(&f, &im);
    if (int err = pflb_import_elements(at, end, n, f, "lsp")) return err;
    // The id arrives as raw bytes and may fill the whole array, so the terminator is forced here,
    // at the cost of the last byte.
    im.id[kLspIdLen - 1] = 0;
    // The map pointer goes by address, as a service may have no port map yet.
    if (l4lb_lsp_add(&lbs->lsp_configured, im.id, nullptr) != 0) {
      ConfigEvent(LB_CFG_CREATE, LB_OBJ_LBS, &lbs->uuid, nullptr, nullptr, LBERR_NOMEM);
      return EINVAL;
    }
    return 0;
  });
}

int ImportPoolList(l4lb_lbs* lbs, Span rec, const pflb_export_list_hdr& h) {
  return EachItem(rec, h, "pool", [&](const uint8_t* at, const uint8_t* end, uint32_t n) {
    pflb_pool_image im{};
    pflb_fields f;
    pflb_fields_pool(&f, &im);
    if (int err = pflb_import_elements(at, end, n, f, "pool")) return err;
    // Returning 0 for a known pool lets the remaining pools of the list be restored; its cursor is
    // left as it is.
    if (l4lb_pool_find(lbs, im.pool.uuid)) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
             "LB global config restore error: pool " LB_UUID_FMT " already exists. lbs " LB_UUID_FMT "\n",
             LB_UUID_ARGS(im.pool.uuid), LB_UUID_ARGS(lbs->uuid));
      ConfigEvent(LB_CFG_CREATE, LB_OBJ_POOL, &lbs->uuid, nullptr, &im.pool.uuid, LBERR_EXISTS);
      return 0;
    }
    // Two objects per pool: the node in lbs->pools that carries the uuid, and the pool it points
    // to. If the second cannot be made, the node is taken out of the map before it is freed, or
    // the map would keep a dangling entry.
    l4lb_pool_uuid* pn = l4lb_pool_uuid_add(lbs, im.pool.uuid);
    l4lb_pool* pool = pn ? l4lb_pool_create(lbs, nullptr, im.pool.uuid) : nullptr;
    if (!pool) {
      ConfigEvent(LB_CFG_CREATE, LB_OBJ_POOL, &lbs->uuid, nullptr, &im.pool.uuid, LBERR_NOMEM);
      if (pn) {
        hmap_remove(lbs->pools, &pn->node);
        free(pn, M_TEMP);
      }
      return ENOMEM;
    }
    pool->cursor = im.pool.cursor;
    pn->pool = pool;
    ConfigEvent(LB_CFG_CREATE, LB_OBJ_POOL, &lbs->uuid, nullptr, &im.pool.uuid, 0);
    return 0;
  });
}

int ImportPmList(l4lb_lbs* lbs, Span rec, const pflb_export_list_hdr& h) {
  // The pool list has to come earlier in the blob; a member list does not create its pool.
  l4lb_pool_uuid* pn = l4lb_pool_find(lbs, h.pool_uuid);
  if (!pn || !pn->pool) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
           "LB global config restore error: cannot find pool " LB_UUID_FMT " to restore pm-list\n",
           LB_UUID_ARGS(h.pool_uuid));
    return EINVAL;
  }
  l4lb_pool* pool = pn->pool;
  const l4lb_uuid pool_uuid = h.pool_uuid;
  const uint64_t grown = lbs->counters[LBS_C_PM_ARRAY_GROWN];
  int err = EachItem(rec, h, "pm", [&](const uint8_t* at, const uint8_t* end, uint32_t n) {
    pflb_pm_image im{};
    pflb_fields f;
    pflb_fields_pm(&f, &im);
    if (int e = pflb_import_elements(at, end, n, f, "pm")) return e;
    // Another family ends the list here, and with it the import.
    if (im.pm.af != PF_AF_INET && im.pm.af != PF_AF_INET6) return EINVAL;
    // A member is identified by pool, address, port and family together; a repeat is logged and
    // passed over.
    if (l4lb_pm_find(lbs->pms, h.pool_uuid, &im.pm.addr, im.pm.port, im.pm.af)) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
             "LB global config restore error: pm already exists. pool " LB_UUID_FMT ", lbs " LB_UUID_FMT "\n",
             LB_UUID_ARGS(h.pool_uuid), LB_UUID_ARGS(lbs->uuid));
      return 0;
    }
    auto* pm = static_cast<l4lb_pm*>(malloc(sizeof(l4lb_pm), M_TEMP, M_NOWAIT | M_ZERO));
    if (pm) {
      // The image supplies address, port, family and counters. What ties the member to this
      // instance is set afterwards, and the current sessions start at 0 because the sessions
      // themselves are not in this blob; total_sessions is carried.
      memcpy(pm, &im.pm, sizeof *pm);
      memset(&pm->node, 0, sizeof pm->node);
      pm->pool_uuid = h.pool_uuid;
      pm->lbs = lbs;
      pm->ref_cnt = 1;
      pm->cur_sessions = 0;
    }
    if (!pm || l4lb_pool_add_pm(lbs, pool, pm) != 0) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
             "LB global config restore error: failed to add pool member, pool " LB_UUID_FMT ", lbs " LB_UUID_FMT "\n",
             LB_UUID_ARGS(h.pool_uuid), LB_UUID_ARGS(lbs->uuid));
      ConfigEvent(LB_CFG_CREATE, LB_OBJ_POOL, &lbs->uuid, nullptr, &pool_uuid, LBERR_NOMEM);
      free(pm, M_TEMP);
      return ENOMEM;
    }
    return 0;
  });
  // Members added before a failure are attached too: the pool owns them.
  l4lb_pool_attach_pm(lbs, pool);
  // Growing the member array is the restore's doing, not the traffic's:
  // the carried count stands.
  lbs->counters[LBS_C_PM_ARRAY_GROWN] = grown;
  return err;
}

// A virtual server from its image, inserted into the service's maps.
int AddVs(l4lb_lbs* lbs, const pflb_vs_image& im) {
  if (l4lb_vs_find(lbs, im.vs.uuid)) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: vs " LB_UUID_FMT " already exists\n",
           LB_UUID_ARGS(im.vs.uuid));
    ConfigEvent(LB_CFG_CREATE, LB_OBJ_VS, &lbs->uuid, &im.vs.uuid, &im.vs.pool_uuid, LBERR_EXISTS);
    return 0;
  }
  if (hmap_count(lbs->vs_by_uuid) > kLbVsMax) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: vs add reached maximum limit: %zu\n",
           size_t(kLbVsMax));
    ConfigEvent(LB_CFG_CREATE, LB_OBJ_VS, &lbs->uuid, &im.vs.uuid, &im.vs.pool_uuid, LBERR_FLOW_LIMIT);
    return EINVAL;
  }
  auto* vs = static_cast<l4lb_vs*>(malloc(sizeof(l4lb_vs), M_TEMP, M_NOWAIT | M_ZERO));
  if (!vs) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: failed to create vs, lbs " LB_UUID_FMT "\n",
           LB_UUID_ARGS(lbs->uuid));
    ConfigEvent(LB_CFG_CREATE, LB_OBJ_VS, &lbs->uuid, &im.vs.uuid, &im.vs.pool_uuid, LBERR_NOMEM);
    return ENOMEM;
  }
  const l4lb_vs& s = im.vs;
  // Member by member for the same reason as in ImportLbs: the nodes and the pool and service
  // pointers belong to this instance.
  vs->uuid = s.uuid;
  vs->pool_uuid = s.pool_uuid;
  vs->addr = s.addr;
  vs->port = s.port;
  vs->af = s.af;
  vs->proto = s.proto;
  vs->total_sessions = s.total_sessions;
  memcpy(vs->a, s.a, sizeof vs->a);
  memcpy(vs->b, s.b, sizeof vs->b);
  memcpy(vs->c, s.c, sizeof vs->c);
  memcpy(vs->d, s.d, sizeof vs->d);
  vs->persist_timeout = s.persist_timeout;
  // Defaults go in first because slots outside the idle and close groups are not carried.
  memcpy(vs->timeouts, kDefaultTimeouts, sizeof vs->timeouts);
  // The blob carries one slot of each group; a value that is that slot's
  // default was not configured, and the group keeps its own defaults.
  if (im.idle != kDefaultTimeouts[kLbIdleSlots[0]]) {
    // Slot 2's value is spread to slots 2, 6, 7 and 8; below, slot 5's value goes to slots 4 and
    // 5.
    for (int i : kLbIdleSlots) vs->timeouts[i] = im.idle;
  }
  if (im.close != kDefaultTimeouts[kLbCloseSlots[1]]) {
    for (int i : kLbCloseSlots) vs->timeouts[i] = im.close;
  }
  // Bit 0 of each byte counts; a flag without an element reads as off.
  vs->flags = uint8_t((im.sip & 1) ? VS_F_SIP : 0) | ((im.access_log & 1) ? VS_F_ACCESS_LOG : 0) |
              ((im.access_log_sig & 1) ? VS_F_ACCESS_LOG_SIG : 0);
  vs->ref_cnt = 1;
  // The pool may be absent: the virtual server is then kept with a null pool. When found, it gains
  // a reference, and a TCP server also raises its tcp_vs count. Pool lists must precede this
  // entry, since the lookup is not repeated here.
  vs->pool = l4lb_pool_find(lbs, vs->pool_uuid);
  if (vs->pool) {
    lb_inc(vs->pool->ref_cnt);
    if (vs->proto == IPPROTO_TCP) lb_inc(vs->pool->tcp_vs);
  }
  vs->lbs = lbs;
  lb_inc(lbs->ref_cnt);
  uint32_t key = l4lb_vs_hash(&vs->addr, vs->port, vs->af, vs->proto);
  // One object sits in two maps through two embedded nodes, one hashed by uuid and one by address,
  // port, family and protocol. Removal has to undo both.
  hmap_insert_at(lbs->vs_by_uuid, &vs->uuid_node, uuid_hash(vs->uuid), "pflb_import_vs");
  hmap_insert_at(lbs->vs_by_key, &vs->key_node, key, "pflb_import_vs");
  ConfigEvent(LB_CFG_CREATE, LB_OBJ_VS, &lbs->uuid, &vs->uuid, &vs->pool_uuid, 0);
  return 0;
}

int ImportVsList(l4lb_lbs* lbs, Span rec, const pflb_export_list_hdr& h) {
  return EachItem(rec, h, "vs", [&](const uint8_t* at, const uint8_t* end, uint32_t n) {
    auto* im = static_cast<pflb_vs_image*>(malloc(sizeof(pflb_vs_image), M_TEMP, M_NOWAIT | M_ZERO));
    if (!im) return ENOMEM;
    pflb_fields f;
    pflb_fields_vs(&f, im);
    int err = pflb_import_elements(at, end, n, f, "vs");
    if (!err && im->vs.af != PF_AF_INET && im->vs.af != PF_AF_INET6) err = EINVAL;
    if (!err) err = AddVs(lbs, *im);
    // ENOMEM reaching this point comes from AddVs, which has logged it already.
    if (err == EINVAL) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: failed to restore vs for lbs " LB_UUID_FMT "\n",
             LB_UUID_ARGS(lbs->uuid));
    }
    free(im, M_TEMP);
    return err;
  });
}

int ImportList(uint32_t type, Span rec) {
  pflb_export_list_hdr h;
  memcpy(&h, rec.at, sizeof h);
  const l4lb_uuid lbs_uuid = h.lbs_uuid;
  l4lb_lbs* lbs = l4lb_lbs_find(lbs_uuid);
  if (!lbs) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
           "LB global config restore error: cannot find lbs " LB_UUID_FMT ", entry list type %s\n",
           LB_UUID_ARGS(h.lbs_uuid), pflb_export_type_name(type));
    ConfigEvent(LB_CFG_CREATE, LB_OBJ_LBS, &lbs_uuid, nullptr, nullptr, LBERR_UPD_LBS_NOT_FOUND);
    return EINVAL;
  }
  // A list that claims items needs at least 40 + 24 = 64 bytes. A list with 0 items passes and
  // restores nothing.
  if (h.num_items && rec.len < sizeof h + sizeof(pflb_export_item_hdr)) return EINVAL;
  switch (type) {
    case LB_EXP_LSP: return ImportLspList(lbs, rec, h);
    case LB_EXP_POOL: return ImportPoolList(lbs, rec, h);
    case LB_EXP_PM: return ImportPmList(lbs, rec, h);
    // LB_EXP_VS is the one type left here: ImportEntry sends the global and service records
    // elsewhere, and unknown types are skipped before it.
    default: return ImportVsList(lbs, rec, h);
  }
}

// One entry whose record lies in `rec`; 0 or a reader's error.
int ImportEntry(uint32_t type, Span rec) {
  if (type == LB_EXP_GLOBAL || type == LB_EXP_LBS) {
    pflb_export_rec_hdr h;
    memcpy(&h, rec.at, sizeof h);
    return type == LB_EXP_GLOBAL ? ImportGlobal(rec, h) : ImportLbs(rec, h);
  }
  return ImportList(type, rec);
}

// Framing of one entry at `used`: 0 and the entry's span, or a failure.
uint32_t CheckEntry(const uint8_t* buf, uint32_t len, uint32_t used, pflb_export_entry_hdr* e, Span* rec) {
  // Callers keep `used` within `len`, so the difference cannot wrap. With len 100 and used 90, 10
  // bytes are left and the 16-byte header is refused.
  if (len - used < sizeof *e) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: incomplete type header. buffer size %u, used %u\n",
           len, used);
    return BufferError(true);
  }
  memcpy(e, buf + used, sizeof *e);
  const char* name = pflb_export_type_name(e->type);
  // Length 0 is accepted as a bare header; the callers step over its 16 bytes.
  if (e->len != 0 && (e->len < sizeof *e || e->len > len - used)) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
           "LB global config restore error: incomplete type entry. type %s, buffer size %u, used %u, type entry len %d\n",
           name, len, used, int(e->len));
    return BufferError(true);
  }
  *rec = {buf + used + sizeof *e, e->len ? e->len - uint32_t(sizeof *e) : 0};
  // The inner layout of an unknown type cannot be judged, so its check stops at the outer length.
  if (e->len == 0 || e->type == LB_EXP_UNKNOWN || e->type >= LB_EXP_TYPES) return 0;
  // Relies on the enum order: global (1) and service (2) records come before the list types.
  size_t need = e->type <= LB_EXP_LBS ? sizeof(pflb_export_rec_hdr) : sizeof(pflb_export_list_hdr);
  if (rec->len < need) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
           "LB global config restore error: incomplete %s entry header. available size %u, used %u, header len %lu\n",
           name, rec->len, used, need);
    return BufferError();
  }
  uint32_t rec_len;
  memcpy(&rec_len, rec->at, sizeof rec_len);
  // The two lengths must agree to the byte. Two 48-byte pools make a list of 40 + 96 = 136 and an
  // entry of 152; the 16 between them is the entry header.
  if (rec_len != rec->len) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR,
           "LB global config restore error: inconsistent %s entry. type header len: %u, entry/list len %u\n", name,
           rec_len, rec->len);
    return BufferError();
  }
  return 0;
}

// Whether the elements of one record or item lie within it.
bool ElementsFit(const uint8_t* at, const uint8_t* end, uint32_t num_elem) {
  for (uint32_t i = 0; i < num_elem; ++i) {
    uint8_t type;
    uint32_t len;
    const uint8_t* value;
    if (pf_export_tlv_get_bounded(&at, end, &type, &len, &value) != 0) return false;
  }
  return true;
}

// Walks records by the same bounds as EachItem but restores nothing, so CheckBlob can run it over
// the whole blob first. A change to the bounds in one walk belongs in the other too.
bool RecordFits(uint32_t type, Span rec) {
  if (type == LB_EXP_GLOBAL || type == LB_EXP_LBS) {
    pflb_export_rec_hdr h;
    memcpy(&h, rec.at, sizeof h);
    return ElementsFit(rec.at + sizeof h, rec.at + rec.len, h.num_elem);
  }
  pflb_export_list_hdr h;
  memcpy(&h, rec.at, sizeof h);
  uint32_t used = sizeof h;
  for (uint32_t i = 0; i < h.num_items; ++i) {
    pflb_export_item_hdr ih;
    if (rec.len - used < sizeof ih) return false;
    memcpy(&ih, rec.at + used, sizeof ih);
    if (ih.len < sizeof ih || ih.len > rec.len - used) return false;
    if (!ElementsFit(rec.at + used + sizeof ih, rec.at + used + ih.len, ih.num_elem)) return false;
    used += ih.len;
  }
  return true;
}

// The whole blob's framing, down to each element, before anything is
// restored: a malformed blob changes nothing.
uint32_t CheckBlob(const uint8_t* buf, const pflb_export_hdr& h) {
  uint32_t used = sizeof h;
  for (uint32_t i = 0; i < h.num_entries; ++i) {
    pflb_export_entry_hdr e;
    Span rec;
    if (uint32_t err = CheckEntry(buf, h.len, used, &e, &rec)) return err;
    // Steps exactly as the restoring loop does; otherwise the two passes would look at different
    // entries.
    used += e.len ? e.len : uint32_t(sizeof e);
    // Unknown types pass the check on their length alone and are counted in the second pass, so
    // once per entry.
    if (e.len == 0 || e.type == LB_EXP_UNKNOWN || e.type >= LB_EXP_TYPES) continue;
    if (!RecordFits(e.type, rec)) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: failed to restore %s info\n",
             pflb_export_type_name(e.type));
      lb_inc(lb_global.counters[LBG_RESTORE_ELEM_ERR]);
      RestoreEvent(LBERR_RESTORE_TLV);
      return kLbFailure;
    }
  }
  return 0;
}

}  // namespace

uint32_t PFLBImportGlobalConfig(const uint8_t* buf, uint32_t len) {
  pflb_export_hdr h;
  if (!buf || len < sizeof h) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: incomplete export header. buffer size %u\n", len);
    return BufferError(true);
  }
  memcpy(&h, buf, sizeof h);
  // The buffer may be longer than the blob. An h.len of at least 16 is what lets `used` start at
  // 16 without wrapping `len - used` in CheckEntry.
  if (len < h.len || h.len < sizeof h) {
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "LB global config restore error: truncated buffer. buffer size %u, data length %u\n",
           len, h.len);
    return BufferError(true);
  }
  if (!lb_global.lbs_map) return kLbFailure;
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_INFO, "Received request to restore LB global config, import version %d, buffer len %u\n",
         int(h.version), len);
  pflb_ebuf_add_upgrade_event(LB_UP_RESTORE_RECV, LB_SRC_UPGRADE, int32_t(h.num_entries), int32_t(len),
                              int32_t(h.version), nullptr, 0);
  // Entries are walked within the blob's own length, not the buffer's.
  if (uint32_t err = CheckBlob(buf, h)) return err;
  // Second pass, which restores. The check covered framing and not content, so this can still fail
  // on an unknown service, a bad address family or lack of memory.
  uint32_t used = sizeof h;
  for (uint32_t i = 0; i < h.num_entries; ++i) {
    pflb_export_entry_hdr e;
    Span rec;
    if (uint32_t err = CheckEntry(buf, h.len, used, &e, &rec)) return err;
    used += e.len ? e.len : uint32_t(sizeof e);
    if (e.len == 0) continue;
    if (e.type == LB_EXP_UNKNOWN || e.type >= LB_EXP_TYPES) {
      LB_LOG(LB_COMP_MIGRATE, LB_LVL_INFO, "LB global config restore unrecognized entry type %d\n", int(e.type));
      lb_inc(lb_global.counters[LBG_RESTORE_UNKNOWN]);
      continue;
    }
    if (ImportEntry(e.type, rec) != 0) {
      // Nothing is rolled back: entries restored before this one stay in place.
      lb_inc(lb_global.counters[LBG_RESTORE_ELEM_ERR]);
      return kLbFailure;
    }
  }
  return 0;
}

// Ends the restored state after an import: clears the flag ImportLbs set, walking every service in
// the map. For a service that does not have the flag this changes nothing.
void PFLBStateImportPostOp() {
  if (!lb_global.lbs_map) return;
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: unsetting created_by_upgrade flag for all lbs\n", __func__);
  for (hmap_node* n = hmap_first(lb_global.lbs_map); n; n = hmap_next(lb_global.lbs_map, n)) {
    l4lb_lbs* lbs = HMAP_OBJ(n, l4lb_lbs, node);
    lbs_flags_clear(lbs, LBS_F_RESTORED);
    LB_LOG(LB_COMP_MIGRATE, LB_LVL_DEBUG, "%s: created_by_upgrade is set to 0 for lbs" LB_UUID_FMT "\n", __func__,
           LB_UUID_ARGS(lbs->uuid));
  }
}

}  // namespace lumo
