// Load-balancer objects: services, virtual servers, pools, pool nodes and
// members, how they are keyed, built, attached and freed.
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pf_lb.h"

namespace lumo {

// The state shared by the whole module. The map of services and the port lists in them are changed
// under lbs_lock, while ready tells whether lock and map exist.
pflb_global_t lb_global;

// Severity per component, in the order of the names below. The first entry applies to all
// components, so at start messages up to level 5 pass whatever their component.
int8_t g_pf_lb_log_severity[LB_COMP_MAX] = {5, 0, 0, 0, 0, 0, 0};
const char* const g_pf_lb_log_comp_names[LB_COMP_MAX] = {"all", "config", "rcu", "dp", "filter", "ioctl", "migrate"};

namespace {

// Indexed by error code, so the order is fixed by the LBERR values. The last text serves codes
// outside the range.
const char* const kErrText[LBERR_MAX + 1] = {
    "success",
    "rule direction is wrong",
    "incorrect LB rule type",
    "lbs creation failure",
    "invalid uuid",
    "memory allocation failure",
    "object not found",
    "object already exists",
    "uuid not found",
    "invalid pm count",
    "uuid mismatch",
    "invalid arguments",
    "pm node is null",
    "l4 flow max limit reached",
    "config update - lbs not found",
    "config update - lbs cnt is zero",
    "config update - pool not found",
    "config update - vs max reached",
    "global config save - lb uninitialized",
    "global config save - export size is 0",
    "global config save - buffer error",
    "global config save - global lbs fail",
    "global config save - lbs entry fail",
    "global config save - lsp list fail",
    "global config save - pool entry fail",
    "global config save - pm list fail",
    "global config save - vs entry fail",
    "global config save - tlv error",
    "global config restore - buffer error",
    "global config restore - unknown type",
    "global config restore - tlv error",
    "global config restore - no memory",
    "invalid error message",
};

}  // namespace

// Engine state timeouts a new virtual server starts from.
const uint32_t kDefaultTimeouts[kLbStateTimeouts] = {120, 30, 43200, 120, 45, 20, 60, 30, 60, 20, 10, 60,
                                                     30,  60, 30,    10,  200000, 270000, 0, 30, 600, 600, 120};

namespace {

// Positions in the timeout table that a virtual server's record can override. They must match the
// order of kDefaultTimeouts, where for example position 2 holds 43200.
enum { kTmTcpEstablished = 2, kTmTcpFinWait = 4, kTmTcpClosed = 5, kTmUdpFirst = 6, kTmUdpSingle = 7,
       kTmUdpMultiple = 8 };

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Any family other than PF_AF_INET is taken as IPv6.
size_t AddrLen(uint8_t af) { return af == PF_AF_INET ? 4 : 16; }

// The member key as it is hashed: pool word, port, address.
uint32_t PmHash(const l4lb_uuid& pool_uuid, const pf_addr* addr, uint16_t port, uint8_t af) {
  // The largest key is 4 + 2 + 16 = 22 bytes; an IPv4 member uses 10. Only the first word of the
  // pool uuid goes in, so members of different pools can share a hash and l4lb_pm_find must
  // compare the full uuid.
  uint8_t key[22];
  memcpy(key, &pool_uuid.w[0], 4);
  memcpy(key + 4, &port, 2);
  memcpy(key + 6, addr, AddrLen(af));
  return pf_hash_bytes(key, 6 + AddrLen(af));
}

void FreeVs(l4lb_vs* vs) { free(vs, M_TEMP); }

}  // namespace

// ---- uuids, texts, log gate ----------------------------------------------------------

bool uuid_from_string_prefix(l4lb_uuid* out, const char* text) {
  // Parses the 8-4-4-4-12 form and ignores what follows it. The parse stops at the first wrong
  // character, and a terminator counts as one, so a short string isn't read past its end. The
  // result is written only once all digits have been accepted.
  static const int kGroups[] = {8, 4, 4, 4, 12};
  uint8_t bytes[16];
  int nib = 0;
  const char* p = text;
  for (int g = 0; g < 5; ++g) {
    if (g > 0 && *p++ != '-') return false;
    for (int i = 0; i < kGroups[g]; ++i) {
      int d = HexDigit(*p++);
      if (d < 0) return false;
      // The high digit assigns and the low one is or-ed in, so the uninitialized byte never leaks
      // through: "4f" gives 0x40, then 0x4f.
      if (nib % 2 == 0) bytes[nib / 2] = uint8_t(d << 4);
      else bytes[nib / 2] |= uint8_t(d);
      ++nib;
    }
  }
  for (int w = 0; w < 4; ++w) {
    // The first byte becomes the highest of the word, so text starting "12345678" gives 0x12345678
    // on any host.
    out->w[w] = uint32_t(bytes[4 * w]) << 24 | uint32_t(bytes[4 * w + 1]) << 16 | uint32_t(bytes[4 * w + 2]) << 8 |
                bytes[4 * w + 3];
  }
  return true;
}

int l4lb_uuid_str2val(const char* text, l4lb_uuid* out) {
  // The exact length is checked here because the prefix parser accepts trailing text. The bounded
  // strnlen looks just one character beyond the valid length, however long the input is.
  if (!text || strnlen(text, kLbUuidTextLen + 1) != kLbUuidTextLen) return LBERR_INVALID_UUID;
  l4lb_uuid u;
  if (!uuid_from_string_prefix(&u, text)) return LBERR_INVALID_UUID;
  *out = u;
  return LBERR_OK;
}

void l4lb_uuid_str(const l4lb_uuid& u, char* out, size_t size) { snprintf(out, size, LB_UUID_FMT, LB_UUID_ARGS(u)); }

// Negative codes and codes past the table both get the last text, so any int may be passed.
const char* pflb_err_str(int code) { return kErrText[code >= 0 && code < LBERR_MAX ? code : LBERR_MAX]; }

// A message passes if either its component's severity or the common one reaches its level.
// Lowering one component therefore has no effect while the common severity is higher.
bool pflb_log_on(int comp, int level) {
  return g_pf_lb_log_severity[comp] >= level || g_pf_lb_log_severity[LB_COMP_ALL] >= level;
}

void pflb_log(int level, const char* fmt, ...) {
  // Lower levels are more severe; each word covers the levels up to its own constant.
  const char* word = level <= LB_LVL_ERR ? "ERR" : level <= LB_LVL_INFO ? "INFO" : level <= LB_LVL_DEBUG ? "DEBUG"
                                                                                                       : "VERBOSE";
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  ::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // The expanded text goes through %s, so a percent sign that came in with a name isn't taken as a
  // conversion.
  printf("[%s] lb: %s", word, line);
}

// ---- maps and services ----------------------------------------------------------------

hmap* l4lb_new_hmap() {
  // Gives null when memory is short, without waiting; callers must check.
  auto* map = static_cast<hmap*>(malloc(sizeof(hmap), M_TEMP, M_NOWAIT | M_ZERO));
  if (map) hmap_init(map);
  return map;
}

// Frees the table but not the objects linked in it, so the map has to be emptied first. Null is
// accepted, which lets l4lb_lbs_cleanup run on a half-built service.
void l4lb_free_hmap(hmap* map) {
  if (!map) return;
  hmap_destroy(map);
  free(map, M_TEMP);
}

// Only a failure of the map or of the lock stops the start. The retire queue and the event buffer
// may fail with no more than a log line, and the call still returns 0.
int l4lb_init() {
  LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO, "Starting LB initialization\n");
  memset(&lb_global, 0, sizeof lb_global);
  lb_global.lbs_map = l4lb_new_hmap();
  if (!lb_global.lbs_map) return LBERR_NOMEM;
  if (int err = rw_init_flags(&lb_global.lbs_lock, "global lbs hmap lock", 0)) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "failed to initialize global lbs hmap lock %d\n", err);
    // Undone here because l4lb_cleanup does nothing until ready is set.
    l4lb_free_hmap(lb_global.lbs_map);
    lb_global.lbs_map = nullptr;
    return err;
  }
  if (int err = pflb_rcu_queue_init()) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "failed to initialize rcu queue %d\n", err);
  }
  if (int err = pflb_ebuf_init()) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "failed to initialize lb event buffer %d\n", err);
  }
  // Set after the map and the lock exist, since l4lb_cleanup and pflb_kif_forget take it as their
  // permission to use both.
  lb_global.ready = true;
  pflb_ebuf_add_dlb_init_event(LB_SRC_MODULE_LOAD);
  return 0;
}

void l4lb_cleanup() {
  if (!lb_global.ready) return;
  LB_LOG(LB_COMP_CONFIG, LB_LVL_INFO, "Starting LB cleanup\n");
  rw_wlock(&lb_global.lbs_lock);
  hmap* map = lb_global.lbs_map;
  while (hmap_node* n = hmap_first(map)) {
    // Unlinked first, because the cleanup frees the memory the node lies in. Services are freed
    // outright here, whatever their reference count.
    hmap_remove(map, n);
    l4lb_lbs_cleanup(HMAP_OBJ(n, l4lb_lbs, node));
  }
  l4lb_free_hmap(map);
  lb_global.lbs_map = nullptr;
  rw_wunlock(&lb_global.lbs_lock);
  // Runs once the map is gone, so no service is left that could be reached through it. The lock
  // has been released by then and can be destroyed.
  pflb_rcu_queue_cleanup(1);
  rw_destroy(&lb_global.lbs_lock);
  pflb_ebuf_cleanup();
  lb_global.ready = false;
}

// Returns a service with four empty maps that isn't yet in the global map; the caller fills it in
// and inserts it. Null means memory ran out.
l4lb_lbs* l4lb_lbs_create(const l4lb_uuid& uuid) {
  auto* lbs = static_cast<l4lb_lbs*>(malloc(sizeof(l4lb_lbs), M_TEMP, M_NOWAIT | M_ZERO));
  if (!lbs) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "failed to create lb " LB_UUID_FMT " - out of memory\n", LB_UUID_ARGS(uuid));
    lb_inc(lb_global.counters[LBG_LBS_NOMEM]);
    return nullptr;
  }
  lbs->vs_by_uuid = l4lb_new_hmap();
  lbs->vs_by_key = l4lb_new_hmap();
  lbs->pools = l4lb_new_hmap();
  lbs->pms = l4lb_new_hmap();
  if (!lbs->vs_by_uuid || !lbs->vs_by_key || !lbs->pools || !lbs->pms) {
    // The structure was zeroed on allocation, so maps that failed are null and the cleanup skips
    // them.
    l4lb_lbs_cleanup(lbs);
    return nullptr;
  }
  // Room for the full number of virtual servers is taken at once, so adding them up to the limit
  // needs no growth of the lookup table.
  hmap_reserve_at(lbs->vs_by_key, kLbVsMax, "l4lb_lbs_create");
  // Packet threads and the purge walk these while updates grow them.
  lbs->vs_by_key->retire = lbs->vs_by_uuid->retire = lbs->pms->retire = pflb_rcu_retire_buckets;
  lbs->uuid = uuid;
  return lbs;
}

l4lb_lbs* l4lb_lbs_find_in(hmap* map, const l4lb_uuid& uuid) {
  if (!map) return nullptr;
  // Different uuids can share a hash, so the full uuid decides.
  return HMAP_FIND(map, uuid_hash(uuid), l4lb_lbs, node, [&](const l4lb_lbs* lbs) { return uuid_same(lbs->uuid, uuid); });
}

l4lb_lbs* l4lb_lbs_find(const l4lb_uuid& uuid) { return l4lb_lbs_find_in(lb_global.lbs_map, uuid); }

void lbs_config_gen_inc(l4lb_lbs* lbs) {
  // Relaxed order gives each change its own number but doesn't publish the configuration itself;
  // readers can't rely on it for that.
  uint32_t gen = __atomic_add_fetch(&lbs->config_gen, 1, __ATOMIC_RELAXED);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE, "%s: lbs " LB_UUID_FMT " config gen incremented to %u\n", __func__,
         LB_UUID_ARGS(lbs->uuid), gen);
}

void l4lb_lbs_unref(l4lb_lbs* lbs) {
  // The call returns the count before the decrement, so 1 means this was the last holder, while 2
  // leaves the service alive. Acquire-release order makes the other holders' writes visible before
  // the memory is freed.
  if (lbs && __atomic_fetch_sub(&lbs->ref_cnt, 1, __ATOMIC_ACQ_REL) <= 1) l4lb_lbs_cleanup(lbs);
}

// Frees the service and all it owns. It must already be out of the global map, and no thread may
// still be using it, since nothing here goes through the retire queue.
void l4lb_lbs_cleanup(l4lb_lbs* lbs) {
  const char* label = "l4lb_lbs_hmap_cleanup";
  if (hmap* m = lbs->vs_by_uuid) {
    while (hmap_node* n = hmap_first(m)) {
      l4lb_vs* vs = HMAP_OBJ(n, l4lb_vs, uuid_node);
      hmap_remove(m, n);
      // Each virtual server is linked in two maps but is a single allocation, so it must leave
      // both before it is freed.
      if (lbs->vs_by_key) hmap_remove(lbs->vs_by_key, &vs->key_node);
      LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE, "%s: virtual server '%s' " LB_UUID_FMT " is deleted\n",
             "l4lb_vs_delete_all", vs->name, LB_UUID_ARGS(vs->uuid));
      FreeVs(vs);
    }
  }
  l4lb_free_hmap(lbs->vs_by_uuid);
  l4lb_free_hmap(lbs->vs_by_key);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE, "%s: vs hmap is cleaned up\n", label);
  if (hmap* m = lbs->pms) {
    while (hmap_node* n = hmap_first(m)) {
      l4lb_pm* pm = HMAP_OBJ(n, l4lb_pm, node);
      hmap_remove(m, n);
      char text[50];
      // The text is made before the member is freed, for the log line that follows.
      l4lb_pm_str(pm, text, sizeof text);
      LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE, "%s: pool member %s of pool " LB_UUID_FMT " is deleted from hmap\n",
             "l4lb_pm_delete_all", text, LB_UUID_ARGS(pm->pool_uuid));
      free(pm, M_TEMP);
    }
  }
  l4lb_free_hmap(lbs->pms);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE, "%s: pm hmap is cleaned up\n", label);
  if (hmap* m = lbs->pools) {
    while (hmap_node* n = hmap_first(m)) {
      l4lb_pool_uuid* pn = HMAP_OBJ(n, l4lb_pool_uuid, node);
      hmap_remove(m, n);
      LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE, "%s: pool " LB_UUID_FMT " deleted\n", "l4lb_pool_delete_all",
             LB_UUID_ARGS(pn->uuid));
      // The member map owned the members.
      if (pn->pool) {
        // Only the pointer array goes here. Calling l4lb_pool_cleanup instead would free each
        // member a second time.
        free(pn->pool->pms, M_TEMP);
        free(pn->pool, M_TEMP);
      }
      free(pn, M_TEMP);
    }
  }
  l4lb_free_hmap(lbs->pools);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE, "%s: pool hmap is cleaned up\n", label);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: all hmap tables are freed\n", label);
  // Only the list entries are released; an interface that still points at this service isn't
  // touched, so it has to be unlinked beforehand.
  l4lb_lsp_list_cleanup(&lbs->lsp_configured);
  l4lb_lsp_list_cleanup(&lbs->lsp_applied);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: lbs '%s' " LB_UUID_FMT " is freed\n", "l4lb_lbs_cleanup", lbs->name,
         LB_UUID_ARGS(lbs->uuid));
  free(lbs, M_TEMP);
}

// ---- virtual servers ------------------------------------------------------------------

uint32_t l4lb_vs_hash(const pf_addr* addr, uint16_t port, uint8_t af, uint8_t proto) {
  // The largest key is 16 + 2 + 1 = 19 bytes; an IPv4 server uses 7. The port goes in as stored,
  // in network order, so a lookup has to pass it the same way.
  uint8_t key[19];
  size_t n = AddrLen(af);
  memcpy(key, addr, n);
  memcpy(key + n, &port, 2);
  key[n + 2] = proto;
  return pf_hash_bytes(key, n + 3);
}

l4lb_vs* l4lb_vs_find(l4lb_lbs* lbs, const l4lb_uuid& uuid) {
  return HMAP_FIND(lbs->vs_by_uuid, uuid_hash(uuid), l4lb_vs, uuid_node,
                   [&](const l4lb_vs* vs) { return uuid_same(vs->uuid, uuid); });
}

namespace {

void FillVs(l4lb_vs* vs, const pflb_vs_rec* rec) {
  // Relies on a zeroed target: the untouched last byte ends the name, and the flags below are
  // or-ed onto zero.
  memcpy(vs->name, rec->name, kLbNameLen - 1);
  vs->af = rec->ipv4 ? PF_AF_INET : PF_AF_INET6;
  // An IPv4 address fills four bytes and the rest stays zero, which preserve_stats_vs needs when
  // it compares the whole field.
  memcpy(&vs->addr, rec->addr, AddrLen(vs->af));
  vs->port = rec->port;
  vs->proto = rec->proto;
  vs->persist_timeout = rec->persist_timeout;
  // There is no separate switch for VS_F_SIP: a timeout other than zero turns it on.
  if (rec->persist_timeout) vs->flags |= VS_F_SIP;
  if (rec->access_log & 1) vs->flags |= VS_F_ACCESS_LOG;
  if (rec->access_log_sig & 1) vs->flags |= VS_F_ACCESS_LOG_SIG;
  memcpy(vs->timeouts, kDefaultTimeouts, sizeof vs->timeouts);
  // Zero keeps the defaults. An idle timeout of 300 replaces the 43200 at position 2 and the 60,
  // 30 and 60 at positions 6 to 8.
  if (rec->idle_timeout) {
    for (int i : {kTmTcpEstablished, kTmUdpFirst, kTmUdpSingle, kTmUdpMultiple}) vs->timeouts[i] = rec->idle_timeout;
  }
  if (rec->close_timeout) {
    // A close timeout of 10 likewise replaces the 45 at position 4 and the 20 at position 5.
    for (int i : {kTmTcpFinWait, kTmTcpClosed}) vs->timeouts[i] = rec->close_timeout;
  }
  vs->ref_cnt = 1;
  vs->pool_uuid = rec->pool_uuid;
}

}  // namespace

int l4lb_vs_add(l4lb_lbs* lbs, const pflb_vs_rec* rec, bool full_sync) {
  // Checked before looking for an older version, so at the limit a replacement is refused too. Old
  // and new are in the maps together for a while, and this keeps even that within the reserved
  // room.
  if (hmap_count(lbs->vs_by_uuid) > kLbVsMax - 1) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "vs add failed - maximum limit %zu reached\n", size_t(kLbVsMax));
    lb_inc(lbs->counters[LBS_C_VS_LIMIT]);
    return LBERR_UPD_VS_MAX;
  }
  l4lb_vs* old = l4lb_vs_find(lbs, rec->uuid);
  l4lb_pool_uuid* pn = l4lb_pool_find(lbs, rec->pool_uuid);
  // A change is made by building a new object and swapping it in, not by editing the old one,
  // which packet threads may be reading.
  auto* vs = static_cast<l4lb_vs*>(malloc(sizeof(l4lb_vs), M_TEMP, M_NOWAIT | M_ZERO));
  if (!vs) {
    char name[kLbNameLen] = {};
    memcpy(name, rec->name, kLbNameLen - 1);
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "vs update failed - out of memory, vs '%s', uuid " LB_UUID_FMT "\n", name,
           LB_UUID_ARGS(rec->uuid));
    lb_inc(lbs->counters[LBS_C_VS_NOMEM]);
    return LBERR_NOMEM;
  }
  FillVs(vs, rec);
  // May be null if the pool isn't known yet; the uuid copied by FillVs then remains the only tie
  // to it.
  vs->pool = pn;
  if (pn) {
    lb_inc(pn->ref_cnt);
    if (vs->proto == IPPROTO_TCP) lb_inc(pn->tcp_vs);
  } else {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: pool uuid node not found " LB_UUID_FMT "\n", __func__,
           LB_UUID_ARGS(rec->pool_uuid));
  }
  vs->lbs = lbs;
  // Each virtual server holds a reference on its service, so the service's count doesn't reach
  // zero while one of them is in use.
  lb_inc(lbs->ref_cnt);
  // Done before the inserts, so a lookup that finds the new object finds the old counts in it and
  // not zeros.
  if (old) preserve_stats_vs(vs, old);
  vs->uuid = rec->uuid;
  // Can be computed only after FillVs has set address, port, family and protocol.
  uint32_t key = l4lb_vs_hash(&vs->addr, vs->port, vs->af, vs->proto);
  // In before the old one goes out: a lookup meanwhile finds one of them.
  hmap_insert_at(lbs->vs_by_uuid, &vs->uuid_node, uuid_hash(vs->uuid), "l4lb_vs_add");
  hmap_insert_at(lbs->vs_by_key, &vs->key_node, key, "l4lb_vs_add");
  if (pflb_log_on(LB_COMP_CONFIG, LB_LVL_DEBUG)) {
    char host[50];
    pf_snprintf_host(host, sizeof host, &vs->addr, vs->port, vs->af);
    LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG,
           "%s: added new vs '%s', %s, proto %d, lookup hash %u, uuid " LB_UUID_FMT ", lbs uuid " LB_UUID_FMT
           ", pool uuid " LB_UUID_FMT "\n",
           __func__, vs->name, host, vs->proto, key, LB_UUID_ARGS(vs->uuid), LB_UUID_ARGS(lbs->uuid),
           LB_UUID_ARGS(vs->pool_uuid));
  }
  pflb_ebuf_add_config_event(old ? LB_CFG_UPDATE : LB_CFG_CREATE, LB_OBJ_VS, 0,
                             full_sync ? LB_SRC_FULL_SYNC : LB_SRC_CONFIG_UPDATE, &lbs->uuid, &vs->uuid,
                             &vs->pool_uuid, vs->flags & VS_F_SIP, 0, 0);
  if (old) {
    hmap_remove(lbs->vs_by_uuid, &old->uuid_node);
    hmap_remove(lbs->vs_by_key, &old->key_node);
    // A packet thread may have found the old object just before it left the maps, so it is handed
    // to the retire queue instead of being freed here.
    pflb_rcu_queue_add_node(LB_RCU_VS, old);
  }
  return LBERR_OK;
}

// ---- pools and members ----------------------------------------------------------------

l4lb_pool_uuid* l4lb_pool_find(l4lb_lbs* lbs, const l4lb_uuid& pool_uuid) {
  for (hmap_node* n = hmap_first_with_hash(lbs->pools, uuid_hash(pool_uuid)); n; n = hmap_next_with_hash(n)) {
    l4lb_pool_uuid* pn = HMAP_OBJ(n, l4lb_pool_uuid, node);
    // The walk covers nodes with an equal hash, so the uuid itself has to be compared.
    if (uuid_same(pn->uuid, pool_uuid)) return pn;
  }
  return nullptr;
}

// Adds a node that stands for the uuid and has no pool behind it yet. It doesn't look for an
// existing node, so the caller should try l4lb_pool_find first or the map will hold two.
l4lb_pool_uuid* l4lb_pool_uuid_add(l4lb_lbs* lbs, const l4lb_uuid& pool_uuid) {
  auto* pn = static_cast<l4lb_pool_uuid*>(malloc(sizeof(l4lb_pool_uuid), M_TEMP, M_NOWAIT | M_ZERO));
  if (!pn) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "failed to add pool " LB_UUID_FMT " - out of memory, lbs " LB_UUID_FMT "\n",
           LB_UUID_ARGS(pool_uuid), LB_UUID_ARGS(lbs->uuid));
    lb_inc(lbs->counters[LBS_C_POOL_NOMEM]);
    return nullptr;
  }
  pn->uuid = pool_uuid;
  pn->ref_cnt = 1;
  hmap_insert_at(lbs->pools, &pn->node, uuid_hash(pool_uuid), "l4lb_pool_uuid_add");
  return pn;
}

// The new pool belongs to no service yet and has no member array; the first l4lb_pool_add_pm
// allocates that.
l4lb_pool* l4lb_pool_create(l4lb_lbs* lbs, const char* name, const l4lb_uuid& pool_uuid) {
  auto* pool = static_cast<l4lb_pool*>(malloc(sizeof(l4lb_pool), M_TEMP, M_NOWAIT | M_ZERO));
  if (!pool) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR,
           "pool creation failed - out of memory, pool '%s', uuid " LB_UUID_FMT ", lbs " LB_UUID_FMT "\n",
           name ? name : "", LB_UUID_ARGS(pool_uuid), LB_UUID_ARGS(lbs->uuid));
    lb_inc(lbs->counters[LBS_C_POOL_NOMEM]);
    return nullptr;
  }
  pool->uuid = pool_uuid;
  // Copies at most one byte less than the field, and the zeroed memory ends the name. A null name
  // leaves it empty.
  if (name) memcpy(pool->name, name, strnlen(name, kLbNameLen - 1));
  return pool;
}

l4lb_pm* l4lb_pm_find(hmap* pms, const l4lb_uuid& pool_uuid, const pf_addr* addr, uint16_t port, uint8_t af) {
  uint32_t h = PmHash(pool_uuid, addr, port, af);
  return HMAP_FIND(pms, h, l4lb_pm, node, [&](const l4lb_pm* pm) {
    // The address is compared over the length of its family, the same bytes PmHash took in.
    return pm->af == af && pm->port == port && memcmp(&pm->addr, addr, AddrLen(af)) == 0 &&
           uuid_same(pm->pool_uuid, pool_uuid);
  });
}

void l4lb_pm_str(const l4lb_pm* pm, char* out, size_t size) { pf_snprintf_host(out, size, &pm->addr, pm->port, pm->af); }

namespace {

int GrowPmArray(l4lb_lbs* lbs, l4lb_pool* pool) {
  // A count above the capacity means the pool's fields can't be trusted, and the copy below would
  // use that count as its length.
  if (pool->count > pool->capacity) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR,
           "pm list cannot be resized - invalid member count %d, current list size %d, pool '%s' " LB_UUID_FMT
           ", lbs '%s' " LB_UUID_FMT "\n",
           int(pool->count), int(pool->capacity), pool->name, LB_UUID_ARGS(pool->uuid), lbs->name,
           LB_UUID_ARGS(lbs->uuid));
    lb_inc(lbs->counters[LBS_C_PM_COUNT]);
    return LBERR_PM_COUNT;
  }
  // Starts at 32 and doubles from there: 64, 128 and so on, which keeps the number of copies small
  // for large pools.
  uint32_t cap = pool->capacity ? pool->capacity * 2 : 32;
  auto** pms = static_cast<l4lb_pm**>(malloc(cap * sizeof(l4lb_pm*), M_TEMP, M_NOWAIT | M_ZERO));
  if (!pms) {
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR,
           "pm list cannot be resized - out of memory, new size %d, pool '%s' " LB_UUID_FMT ", lbs '%s' " LB_UUID_FMT
           "\n",
           int(cap), pool->name, LB_UUID_ARGS(pool->uuid), lbs->name, LB_UUID_ARGS(lbs->uuid));
    lb_inc(lbs->counters[LBS_C_POOL_NOMEM]);
    return LBERR_NOMEM;
  }
  // Skipped for the first array, when there is no old one to copy from. Only pointers move; the
  // members stay where they are.
  if (pool->count) memcpy(pms, pool->pms, pool->count * sizeof(l4lb_pm*));
  free(pool->pms, M_TEMP);
  LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG,
         "%s: pm list is resized from %d to %d. current member count %d, pool '%s' " LB_UUID_FMT
         ", lbs '%s' " LB_UUID_FMT "\n",
         "l4lb_pool_pm_list_resize", int(pool->capacity), int(cap), int(pool->count), pool->name,
         LB_UUID_ARGS(pool->uuid), lbs->name, LB_UUID_ARGS(lbs->uuid));
  pool->pms = pms;
  pool->capacity = cap;
  lb_inc(lbs->counters[LBS_C_PM_ARRAY_GROWN]);
  return LBERR_OK;
}

}  // namespace

int l4lb_pool_add_pm(l4lb_lbs* lbs, l4lb_pool* pool, l4lb_pm* pm) {
  // Grows one step early so that a null slot remains behind the last member. At capacity 32 the
  // 31st member still fits, and the 32nd causes growth to 64.
  if (pool->count + 1 >= pool->capacity) {
    if (int err = GrowPmArray(lbs, pool)) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR,
             "pm list resize failed - %s, pool '%s' " LB_UUID_FMT ", lbs '%s' " LB_UUID_FMT "\n", pflb_err_str(err),
             pool->name, LB_UUID_ARGS(pool->uuid), lbs->name, LB_UUID_ARGS(lbs->uuid));
      return err;
    }
  }
  pool->pms[pool->count] = pm;
  if (pflb_log_on(LB_COMP_CONFIG, LB_LVL_DEBUG)) {
    char text[50];
    l4lb_pm_str(pm, text, sizeof text);
    LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: added pm %s to pool '%s' " LB_UUID_FMT " at index %d\n", __func__, text,
           pool->name, LB_UUID_ARGS(pool->uuid), int(pool->count));
  }
  pool->count++;
  return LBERR_OK;
}

// Creates a member and puts it in the pool's array but not in the service's map;
// l4lb_pool_attach_pm does that later. With replace set, an existing member stays in the map
// meanwhile and must be detached before the new one can be attached.
int l4lb_pm_add(l4lb_lbs* lbs, l4lb_pool* pool, bool replace, const pf_addr* addr, uint16_t port, uint8_t af) {
  l4lb_pm* prev = l4lb_pm_find(lbs->pms, pool->uuid, addr, port, af);
  if (prev && !replace) {
    char text[50];
    l4lb_pm_str(prev, text, sizeof text);
    LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG,
           "%s: duplicate pool member %s, pool '%s' " LB_UUID_FMT ", lbs '%s' " LB_UUID_FMT "\n", __func__, text,
           pool->name, LB_UUID_ARGS(pool->uuid), lbs->name, LB_UUID_ARGS(lbs->uuid));
    // Naming a member twice is counted and reported as success, so the rest of the pool is still
    // built.
    lb_inc(lbs->counters[LBS_C_PM_DUP_NEW]);
    return LBERR_OK;
  }
  auto* pm = static_cast<l4lb_pm*>(malloc(sizeof(l4lb_pm), M_TEMP, M_NOWAIT | M_ZERO));
  if (!pm) {
    char text[50];
    pf_snprintf_host(text, sizeof text, addr, port, af);
    LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR,
           "failed to add pool member %s, pool '%s' " LB_UUID_FMT ", lbs '%s' " LB_UUID_FMT "\n", text, pool->name,
           LB_UUID_ARGS(pool->uuid), lbs->name, LB_UUID_ARGS(lbs->uuid));
    lb_inc(lbs->counters[LBS_C_POOL_NOMEM]);
    return LBERR_NOMEM;
  }
  pm->pool_uuid = pool->uuid;
  // The rest of the zeroed address stays zero for IPv4; preserve_stats_pm compares the whole
  // field.
  memcpy(&pm->addr, addr, AddrLen(af));
  pm->af = af;
  pm->port = port;
  pm->ref_cnt = 1;
  pm->lbs = lbs;
  if (int err = l4lb_pool_add_pm(lbs, pool, pm)) {
    // The member is in neither the array nor the map at this point, so this is its only owner.
    free(pm, M_TEMP);
    return err;
  }
  if (prev) preserve_stats_pm(pm, prev);
  return LBERR_OK;
}

// Enters the pool's members into the service's map. A member whose key is taken by another object
// is freed and cut from the array, so afterwards array and map name the same objects.
void l4lb_pool_attach_pm(l4lb_lbs* lbs, l4lb_pool* pool) {
  uint32_t i = 0;
  while (i < pool->count) {
    l4lb_pm* pm = pool->pms[i];
    char text[50];
    l4lb_pm_str(pm, text, sizeof text);
    l4lb_pm* found = l4lb_pm_find(lbs->pms, pm->pool_uuid, &pm->addr, pm->port, pm->af);
    // A restore adds to a pool that may have members in the map already.
    if (found == pm) {
      ++i;
      continue;
    }
    if (found) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR, "can not attach pm %s - dup pm exists\n", text);
      lb_inc(lbs->counters[LBS_C_PM_DUP_ATTACH]);
      free(pm, M_TEMP);
      // With 5 members and a duplicate at index 2, 5 - 2 - 1 = 2 pointers move down, the count
      // becomes 4 and slot 4 is cleared.
      memmove(&pool->pms[i], &pool->pms[i + 1], (pool->count - i - 1) * sizeof(l4lb_pm*));
      pool->pms[--pool->count] = nullptr;
      continue;  // the member moved into this slot is next
    }
    hmap_insert_at(lbs->pms, &pm->node, PmHash(pm->pool_uuid, &pm->addr, pm->port, pm->af), "l4lb_pool_attach_pm");
    // Taken once per member entered; those already in the map were skipped above and aren't
    // counted twice.
    lb_inc(lbs->ref_cnt);
    LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE, "%s: attached pm %s to lbs\n", __func__, text);
    ++i;
  }
}

// Takes the pool's members out of the service's map so that lookups stop finding them. Nothing is
// freed: the array still holds the members, and l4lb_pool_cleanup can release them later.
void l4lb_pool_detach_pm(l4lb_lbs* lbs, const l4lb_uuid& pool_uuid, l4lb_pool* pool) {
  LB_LOG(LB_COMP_CONFIG, LB_LVL_DEBUG, "%s: detaching pm nodes from hmap, pool '%s' " LB_UUID_FMT "\n", __func__,
         pool->name, LB_UUID_ARGS(pool_uuid));
  for (uint32_t i = 0; i < pool->count; ++i) {
    l4lb_pm* pm = pool->pms[i];
    l4lb_pm* found = l4lb_pm_find(lbs->pms, pm->pool_uuid, &pm->addr, pm->port, pm->af);
    if (!found) {
      LB_LOG(LB_COMP_CONFIG, LB_LVL_ERR,
             "pool member detach error - not found, pool '%s' " LB_UUID_FMT ", lbs '%s' " LB_UUID_FMT "\n",
             pool->name, LB_UUID_ARGS(pool_uuid), lbs->name, LB_UUID_ARGS(lbs->uuid));
      // A member that isn't in the map is counted and skipped, so the others are still detached.
      lb_inc(lbs->counters[LBS_C_PM_DETACH_MISS]);
      continue;
    }
    hmap_remove(lbs->pms, &found->node);
    if (pflb_log_on(LB_COMP_CONFIG, LB_LVL_VERBOSE)) {
      char text[50];
      l4lb_pm_str(pm, text, sizeof text);
      LB_LOG(LB_COMP_CONFIG, LB_LVL_VERBOSE,
             "%s: pm %s is detached, pool '%s' " LB_UUID_FMT ", lbs '%s' " LB_UUID_FMT "\n", __func__, text,
             pool->name, LB_UUID_ARGS(pool_uuid), lbs->name, LB_UUID_ARGS(lbs->uuid));
    }
  }
}

void l4lb_pool_cleanup(l4lb_pool* pool) {
  if (!pool) return;
  // Here the pool does own its members, so they must have been detached from the service's map, or
  // never attached, before this runs.
  for (uint32_t i = 0; i < pool->count; ++i) free(pool->pms[i], M_TEMP);
  free(pool->pms, M_TEMP);
  free(pool, M_TEMP);
}

void l4lb_pool_uuid_cleanup(l4lb_pool_uuid* node) {
  l4lb_pool_cleanup(node->pool);
  free(node, M_TEMP);
}

// ---- statistics across a rebuild ------------------------------------------------------

void preserve_stats_vs(l4lb_vs* to, const l4lb_vs* from) {
  // Counts carry over only if address, family, port and protocol are unchanged. A virtual server
  // moved to another address starts afresh even under the same uuid.
  if (memcmp(&to->addr, &from->addr, sizeof to->addr) != 0 || to->af != from->af || to->port != from->port ||
      to->proto != from->proto) {
    return;
  }
  memcpy(to->a, from->a, sizeof to->a);
  memcpy(to->c, from->c, sizeof to->c);
  memcpy(to->d, from->d, sizeof to->d);
  // Copies the inclusive range between the two positions, hence the + 1: positions 3 to 7 would be
  // 5 counters. Counters outside it keep the new object's values, so one added to the enumeration
  // is carried over only if it lies between them.
  memcpy(&to->b[VS_B_MATCHED], &from->b[VS_B_MATCHED], (VS_B_SIP_PURGE_ERR - VS_B_MATCHED + 1) * sizeof(uint64_t));
  to->trace = from->trace;
}

// The pool isn't compared, so callers must pair members of the same pool, as l4lb_pm_add and
// preserve_stats_lbs do by looking them up with the pool uuid.
void preserve_stats_pm(l4lb_pm* to, const l4lb_pm* from) {
  if (memcmp(&to->addr, &from->addr, sizeof to->addr) != 0 || to->port != from->port || to->af != from->af) return;
  memcpy(to->c1, from->c1, sizeof to->c1);
  memcpy(to->c2, from->c2, sizeof to->c2);
  memcpy(to->c3, from->c3, sizeof to->c3);
}

// Carries statistics from one build of a service to another. Objects are paired by lookup in the
// new service, so those it no longer has lose their counts, and those new to it are left
// untouched.
void preserve_stats_lbs(l4lb_lbs* to, l4lb_lbs* from) {
  for (hmap_node* n = hmap_first(from->vs_by_uuid); n; n = hmap_next(from->vs_by_uuid, n)) {
    l4lb_vs* old = HMAP_OBJ(n, l4lb_vs, uuid_node);
    // The uuid finds the pair, and preserve_stats_vs then still refuses it if the address has
    // changed.
    if (l4lb_vs* vs = l4lb_vs_find(to, old->uuid)) preserve_stats_vs(vs, old);
  }
  for (hmap_node* n = hmap_first(from->pms); n; n = hmap_next(from->pms, n)) {
    l4lb_pm* old = HMAP_OBJ(n, l4lb_pm, node);
    if (l4lb_pm* pm = l4lb_pm_find(to->pms, old->pool_uuid, &old->addr, old->port, old->af)) preserve_stats_pm(pm, old);
  }
  to->total_sessions = lb_read(from->total_sessions);
  to->trace = from->trace;
}

}  // namespace lumo
