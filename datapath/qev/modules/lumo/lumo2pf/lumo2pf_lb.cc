// The configuration-update message walker: entries back to back after a
// 16-byte head, each with its type and its length.  The message comes from
// user space, so every entry is bounded by the bytes copied in and by the
// size its type needs before an operation reads it.
#include "lumo2pf/lumo2pf_lb.h"

#include <cstring>

namespace lumo {

namespace {

// The head and the object's uuid: no entry is shorter.
constexpr uint32_t kMinEntry = sizeof(pflb_entry_hdr) + sizeof(l4lb_uuid);

struct Walk {
  const uint8_t* data;
  size_t len;
  bool full_sync;
  int32_t count;
  uint32_t by_type[LB_UPD_POOL_DEL + 1];
};

// The bytes an entry of its type needs, from its own counts; 0 for a type
// the walker does not know.
size_t Needed(const uint8_t* e, size_t room) {
  pflb_entry_hdr h;
  memcpy(&h, e, sizeof h);
  switch (h.type) {
    case LB_UPD_LBS: {
      if (room < sizeof(pflb_lbs_rec)) return sizeof(pflb_lbs_rec);
      uint32_t n;
      memcpy(&n, e + offsetof(pflb_lbs_rec, lsp_count), 4);
      return sizeof(pflb_lbs_rec) + size_t(n) * sizeof(l4lb_uuid);
    }
    case LB_UPD_LBS_DEL:
      return sizeof(pflb_lbs_del_rec);
    case LB_UPD_VS:
      return sizeof(pflb_vs_rec);
    case LB_UPD_VS_DEL:
      return sizeof(pflb_vs_del_rec);
    case LB_UPD_POOL: {
      if (room < sizeof(pflb_pool_rec)) return sizeof(pflb_pool_rec);
      uint32_t nl, nm;
      memcpy(&nl, e + offsetof(pflb_pool_rec, lbs_count), 4);
      memcpy(&nm, e + offsetof(pflb_pool_rec, pm_count), 4);
      return sizeof(pflb_pool_rec) + size_t(nl) * sizeof(l4lb_uuid) + size_t(nm) * sizeof(pflb_pm_rec);
    }
    case LB_UPD_POOL_DEL: {
      if (room < sizeof(pflb_pool_del_rec)) return sizeof(pflb_pool_del_rec);
      uint32_t n;
      memcpy(&n, e + offsetof(pflb_pool_del_rec, lbs_count), 4);
      return sizeof(pflb_pool_del_rec) + size_t(n) * sizeof(l4lb_uuid);
    }
  }
  return 0;
}

// The entry at off, or none when it does not lie whole inside the message
// or is shorter than its type needs.
const uint8_t* EntryAt(const Walk& w, size_t off, uint32_t* entry_len) {
  if (off > w.len || w.len - off < sizeof(pflb_entry_hdr)) return nullptr;
  const uint8_t* e = w.data + off;
  pflb_entry_hdr h;
  memcpy(&h, e, sizeof h);
  size_t room = w.len - off;
  if (h.len < kMinEntry || h.len > room) return nullptr;
  size_t need = Needed(e, h.len);
  if (need && need > h.len) return nullptr;
  *entry_len = h.len;
  return e;
}

uint32_t Apply(const uint8_t* e, bool fs) {
  switch (e[0]) {
    case LB_UPD_LBS:
      return pflb_config_update_lbs_update(reinterpret_cast<const pflb_lbs_rec*>(e), fs);
    case LB_UPD_LBS_DEL: {
      l4lb_uuid u;
      memcpy(&u, e + offsetof(pflb_lbs_del_rec, uuid), sizeof u);
      if (l4lb_lbs* lbs = l4lb_lbs_find(u)) return pflb_config_update_lbs_delete(lbs, fs);
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "lb delete failed - lbs not found, uuid " LB_UUID_FMT "\n", LB_UUID_ARGS(u));
      lb_inc(lb_global.counters[LBG_LBS_DEL_NO_LBS]);
      return 0;
    }
    case LB_UPD_VS:
      return pflb_config_update_vs_update(reinterpret_cast<const pflb_vs_rec*>(e), fs);
    case LB_UPD_VS_DEL:
      return pflb_config_update_vs_delete(reinterpret_cast<const pflb_vs_del_rec*>(e), fs);
    case LB_UPD_POOL:
      return pflb_config_update_pool_update(reinterpret_cast<const pflb_pool_rec*>(e), fs);
    case LB_UPD_POOL_DEL:
      return pflb_config_update_pool_delete(reinterpret_cast<const pflb_pool_del_rec*>(e), fs);
  }
  return kLbFailure;
}

// Counts the entries by type for the receipt line; a walk stops where an
// entry does not fit.
void Tally(Walk& w) {
  size_t off = sizeof(pflb_msg_hdr);
  uint32_t elen;
  for (int32_t i = 0; i < w.count; ++i) {
    const uint8_t* e = EntryAt(w, off, &elen);
    if (!e) break;
    if (e[0] <= LB_UPD_POOL_DEL) w.by_type[e[0]]++;
    off += elen;
  }
}

// Runs every entry; the first that fails or does not fit stops the walk.
uint32_t RunEntries(const Walk& w) {
  size_t off = sizeof(pflb_msg_hdr);
  for (int32_t i = 0; i < w.count; ++i) {
    uint32_t elen = 0;
    const uint8_t* e = EntryAt(w, off, &elen);
    if (!e) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "entry-%d does not fit the message (%zu bytes at %zu)\n", i, w.len, off);
      return kLbFailure;
    }
    LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: entry-%d (%s) entry_len %d\n", "LUMOLBProcessConfigUpdate", i,
           pflb_config_type_name(e[0]), int(elen));
    // Records are read in place: copy the entry so that they are aligned.
    auto* copy = static_cast<uint8_t*>(malloc(elen, M_TEMP, M_NOWAIT));
    if (!copy) return kLbFailure;
    memcpy(copy, e, elen);
    uint32_t st = Apply(copy, w.full_sync);
    free(copy, M_TEMP);
    if (st) return st;
    off += elen;
  }
  return 0;
}

// The full synchronisation failed: its services go, the old map returns.
void Rollback(hmap* old_map) {
  rw_wlock(&lb_global.lbs_lock);
  hmap* fresh = lb_global.lbs_map;
  while (hmap_node* n = hmap_first(fresh)) {
    hmap_remove(fresh, n);
    pflb_rcu_queue_add_node(LB_RCU_LBS, HMAP_OBJ(n, l4lb_lbs, node));
  }
  l4lb_free_hmap(fresh);
  lb_global.lbs_map = old_map;
  rw_wunlock(&lb_global.lbs_lock);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "lb full sync failed. no changes made to the current configuration.\n");
}

}  // namespace

uint32_t LUMOLBProcessConfigUpdate(const void* msg, size_t len) {
  if (!msg || len < sizeof(pflb_msg_hdr) || !lb_global.ready) return kLbFailure;
  Walk w{static_cast<const uint8_t*>(msg), len, false, 0, {}};
  pflb_msg_hdr h;
  memcpy(&h, msg, sizeof h);
  w.full_sync = h.full_sync != 0;
  w.count = h.count;
  Tally(w);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO,
         "received lb config update, full sync %d, %d lb messages: lbs-upd:%d lbs-del:%d vs-upd:%d vs-del:%d "
         "pool-upd:%d pool-del:%d\n",
         int(w.full_sync), int(w.count), int(w.by_type[1]), int(w.by_type[2]), int(w.by_type[3]), int(w.by_type[4]),
         int(w.by_type[5]), int(w.by_type[6]));
  lb_inc(lb_global.counters[LBG_UPDATES]);
  if (!w.full_sync) return RunEntries(w);
  lb_inc(lb_global.counters[LBG_FULL_SYNCS]);
  if (w.count <= 0) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "received full sync but no message entry is found\n");
    lb_inc(lb_global.counters[LBG_FS_EMPTY]);
    return kLbFailure;
  }
  hmap* old_map = nullptr;
  rw_wlock(&lb_global.lbs_lock);
  uint32_t st = pflb_config_update_full_sync_pre_op(&old_map);
  rw_wunlock(&lb_global.lbs_lock);
  if (st) return st;
  st = RunEntries(w);
  if (st) {
    Rollback(old_map);
    return st;
  }
  rw_wlock(&lb_global.lbs_lock);
  pflb_config_update_full_sync_post_op(old_map);
  rw_wunlock(&lb_global.lbs_lock);
  return 0;
}

}  // namespace lumo

namespace lumo {

namespace {

struct __attribute__((packed)) LbIoctlHead {
  uint32_t cmd;
  uint32_t len;
};

constexpr uint32_t kMigrateCommand = 11;

// Migrate request: 0 u32 sub-command | 4 u32 the blob's size (out, for
//   the size query) | 8 the blob, written or read in place
struct __attribute__((packed)) LbMigrateHead {
  uint32_t sub;
  uint32_t size;
};

enum : uint32_t { kMigrateSize = 1, kMigrateExport = 2, kMigrateImport = 3 };

}  // namespace

uint32_t LUMOLBProcessMigrateIoctl(void* req, size_t len) {
  if (!req || len < sizeof(LbMigrateHead)) return kLbFailure;
  auto* h = static_cast<LbMigrateHead*>(req);
  uint8_t* blob = static_cast<uint8_t*>(req) + sizeof *h;
  // The blob's header counts in 32 bits; a longer request is the caller's
  // mistake, not room.
  uint32_t room = len - sizeof *h > UINT32_MAX ? UINT32_MAX : uint32_t(len - sizeof *h);
  switch (h->sub) {
    case kMigrateSize:
      h->size = PFLBExportGlobalConfigLen();
      return 0;
    case kMigrateExport:
      return PFLBExportGlobalConfig(blob, &room);
    case kMigrateImport:
      return PFLBImportGlobalConfig(blob, room);
  }
  LB_LOG(LB_COMP_MIGRATE, LB_LVL_ERR, "invalid lb migrate ioctl command %d\n", int(h->sub));
  return 0;
}

uint32_t LUMOLBProcessIoctl(void* msg, size_t len) {
  if (!msg) return kLbFailure;
  LbIoctlHead h{};
  if (len >= sizeof h) memcpy(&h, msg, sizeof h);
  // The declared length is the caller's word; the copied bytes bound it.
  if (len < sizeof h || h.len < sizeof h || h.len > len) {
    LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "incomplete data buffer received in LB command\n");
    return kLbFailure;
  }
  LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: received LB Ioctl cmd %d, len %d\n", __func__, int(h.cmd), int(h.len));
  void* data = static_cast<uint8_t*>(msg) + sizeof h;
  size_t room = h.len - sizeof h;
  // The commands' own results show in their records, not here.
  switch (h.cmd) {
    case 1:
      pflb_lb_get_config_size(data, room, nullptr);
      return 0;
    case 2:
      pflb_lb_get_config(data, room, nullptr);
      return 0;
    case 3:
      pflb_lb_set_config(data, room);
      return 0;
    case 4:
      pflb_lb_set_verbose(data, room);
      return 0;
    case 5:
      pflb_lb_set_trace(data, room);
      return 0;
    case 6:
      pflb_lb_get_stat_size(data, room);
      return 0;
    case 7:
      pflb_lb_get_stat(data, room);
      return 0;
    case 8:
      pflb_lb_clear_stat(data, room);
      return 0;
    case 9:
      pflb_lb_get_persistence(data, room);
      return 0;
    case 10:
      pflb_lb_get_event_buf(data, room);
      return 0;
    case kMigrateCommand:
      if (room < sizeof(LbMigrateHead)) {
        LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "incomplete data buffer received in LB migrate command %d\n", int(h.cmd));
        return kLbFailure;
      }
      return LUMOLBProcessMigrateIoctl(data, room);
  }
  return kLbFailure;
}

}  // namespace lumo
