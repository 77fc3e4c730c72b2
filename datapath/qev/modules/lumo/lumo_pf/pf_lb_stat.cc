// Load-balancer statistics commands: sizes (6), counters (7) and clearing
// (8) of services, virtual servers, pools and members.  Object entries
// follow the request's fixed part and are bounded by the message.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pf_lb.h"

namespace lumo {

namespace {

constexpr size_t kUuidField = 64;
constexpr uint32_t kMaxServices = 500;

struct __attribute__((packed)) StatLbs {
  l4lb_uuid uuid;
  uint32_t vs, pools, pms;
  uint64_t cur_sessions, total_sessions;
};
static_assert(sizeof(StatLbs) == 44);

struct __attribute__((packed)) StatReq {
  uint32_t unused;
  uint32_t count;
  uint32_t index;
  char lbs[kUuidField];
  char obj[kUuidField];
  uint8_t flags;
  StatLbs entries[kMaxServices];
};
static_assert(sizeof(StatReq) == 22141);

struct __attribute__((packed)) StatVs {
  l4lb_uuid uuid;
  char host[50];
  char port[100];
  uint8_t proto;
  uint64_t c[4], d[2];
  uint64_t cur_sessions, total_sessions;
  uint64_t a[12];
  uint64_t b[14];
  uint8_t flags;
};
static_assert(sizeof(StatVs) == 440);

struct __attribute__((packed)) StatPool {
  l4lb_uuid uuid;
  uint64_t c1[4], c2[2], c3[12];
  uint8_t flags;
};
static_assert(sizeof(StatPool) == 161);

struct __attribute__((packed)) StatPm {
  char host[50];
  char port[100];
  uint64_t c1[4], c2[2];
  uint64_t cur_sessions, total_sessions;
  uint64_t c3[12];
  uint8_t flags;
};
static_assert(sizeof(StatPm) == 311);

enum : uint8_t { kLbsSet = 0x01, kObjSet = 0x02, kVs = 0x04, kPools = 0x08, kBadLbs = 0x40, kBadObj = 0x80 };

// The request's service and object; 0 or EINVAL with its flag set.
int Parse(StatReq* r, l4lb_lbs** lbs, l4lb_uuid* obj) {
  *lbs = nullptr;
  if (r->flags & kLbsSet) {
    l4lb_uuid u;
    r->lbs[kUuidField - 1] = 0;
    if (l4lb_uuid_str2val(r->lbs, &u)) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "lbs uuid '%s' invalid\n", r->lbs);
    } else if (!(*lbs = l4lb_lbs_find(u))) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "lbs '%s' not found\n", r->lbs);
    }
    if (!*lbs) {
      r->flags |= kBadLbs;
      r->count = 0;
      return EINVAL;
    }
  }
  if (r->flags & kObjSet) {
    r->obj[kUuidField - 1] = 0;
    if (l4lb_uuid_str2val(r->obj, obj)) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "uuid '%s' invalid\n", r->obj);
      r->flags |= kBadObj;
      r->count = 0;
      return EINVAL;
    }
  }
  return 0;
}

uint32_t PoolMembers(const l4lb_pool_uuid* pn) { return pn->pool ? pn->pool->count : 0; }

void SizeOne(l4lb_lbs* lbs, uint8_t flags, StatLbs* e) {
  if (flags & kVs) e->vs = uint32_t(hmap_count(lbs->vs_by_uuid));
  if (flags & kPools) {
    e->pools = uint32_t(hmap_count(lbs->pools));
    for (hmap_node* n = hmap_first(lbs->pools); n; n = hmap_next(lbs->pools, n)) {
      e->pms += PoolMembers(HMAP_OBJ(n, l4lb_pool_uuid, node));
    }
  }
}

StatVs VsEntry(const l4lb_vs* vs, bool first) {
  StatVs e{};
  e.uuid = vs->uuid;
  pf_snprintf_host(e.host, sizeof e.host, &vs->addr, 0, vs->af);
  snprintf(e.port, sizeof e.port, "%u", unsigned(pf_ntohs(vs->port)));
  e.proto = vs->proto;
  memcpy(e.c, vs->c, sizeof e.c);
  memcpy(e.d, vs->d, sizeof e.d);
  e.cur_sessions = vs->cur_sessions;
  e.total_sessions = vs->total_sessions;
  memcpy(e.a, vs->a, sizeof e.a);
  memcpy(e.b, &vs->b[VS_B_MATCHED], sizeof e.b);
  e.flags = first ? 1 : 0;
  return e;
}

StatPm PmEntry(const l4lb_pm* pm, uint8_t flags) {
  StatPm e{};
  pf_snprintf_host(e.host, sizeof e.host, &pm->addr, 0, pm->af);
  snprintf(e.port, sizeof e.port, "%u", unsigned(pf_ntohs(pm->port)));
  memcpy(e.c1, pm->c1, sizeof e.c1);
  memcpy(e.c2, pm->c2, sizeof e.c2);
  e.cur_sessions = pm->cur_sessions;
  e.total_sessions = pm->total_sessions;
  memcpy(e.c3, pm->c3, sizeof e.c3);
  e.flags = flags;
  return e;
}

template <size_t N>
void Sum(uint64_t (&to)[N], const uint64_t (&from)[N]) {
  for (size_t i = 0; i < N; ++i) to[i] += from[i];
}

// One pool entry and its members; false when the member capacity or the
// message ran out.  The pool entry is written last, once its sums are known.
bool PutPool(pflb_writer& c, l4lb_pool_uuid* pn, bool first, uint32_t* pm_room) {
  StatPool e{};
  e.uuid = pn->uuid;
  e.flags = uint8_t((first ? 1 : 0) | (pn->tcp_vs ? 4 : 0));
  l4lb_pool* pool = pn->pool;
  uint32_t count = pool ? pool->count : 0;
  if (!count) e.flags |= 2;
  pflb_writer here = c;
  if (!c.Put(e)) return false;
  uint64_t c1[4] = {}, c2[2] = {}, c3[12] = {};
  bool fits = true;
  for (uint32_t i = 0; i < count; ++i) {
    if (*pm_room == 0) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: exceeded expected pm count\n", "pflb_get_lb_stat_per_lbs");
      fits = false;
      break;
    }
    const l4lb_pm* pm = pool->pms[i];
    bool last = i + 1 == count || *pm_room == 1;
    if (!c.Put(PmEntry(pm, uint8_t((i == 0 ? 1 : 0) | (last ? 2 : 0))))) {
      fits = false;
      break;
    }
    --*pm_room;
    Sum(c1, pm->c1);
    Sum(c2, pm->c2);
    if (pn->tcp_vs) Sum(c3, pm->c3);
  }
  memcpy(e.c1, c1, sizeof c1);
  memcpy(e.c2, c2, sizeof c2);
  memcpy(e.c3, c3, sizeof c3);
  here.Put(e);  // with the sums
  return fits;
}

void FillVs(pflb_writer& c, l4lb_lbs* lbs, const l4lb_uuid* obj, uint8_t* flags, StatLbs* e) {
  if (obj) {
    l4lb_vs* vs = l4lb_vs_find(lbs, *obj);
    if (!vs || !c.Put(VsEntry(vs, true))) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: vs node not found\n", "pflb_get_lb_stat_per_lbs");
      e->vs = 0;
      *flags |= kBadObj;
      return;
    }
    e->vs = 1;
    return;
  }
  uint32_t cap = e->vs, n = 0;
  hmap_node* p = hmap_first(lbs->vs_by_uuid);
  for (; p && n < cap; p = hmap_next(lbs->vs_by_uuid, p)) {
    if (!c.Put(VsEntry(HMAP_OBJ(p, l4lb_vs, uuid_node), n == 0))) break;
    ++n;
  }
  if (p) LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: exceeded expected vs count\n", "pflb_get_lb_stat_per_lbs");
  e->vs = n;
}

void FillPools(pflb_writer& c, l4lb_lbs* lbs, const l4lb_uuid* obj, uint8_t* flags, StatLbs* e) {
  uint32_t pm_room = e->pms;
  if (obj) {
    l4lb_pool_uuid* pn = l4lb_pool_find(lbs, *obj);
    if (!pn) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: pool node not found\n", "pflb_get_lb_stat_per_lbs");
      e->pools = e->pms = 0;
      *flags |= kBadObj;
      return;
    }
    PutPool(c, pn, true, &pm_room);
    e->pools = 1;
    return;
  }
  uint32_t cap = e->pools, n = 0;
  for (hmap_node* p = hmap_first(lbs->pools); p; p = hmap_next(lbs->pools, p)) {
    if (n >= cap) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: exceeded expected pool count\n", "pflb_get_lb_stat_per_lbs");
      break;
    }
    bool fits = PutPool(c, HMAP_OBJ(p, l4lb_pool_uuid, node), n == 0, &pm_room);
    ++n;
    if (!fits) break;
  }
  e->pools = n;
}

// One service entry, its object entries appended at the cursor.
void pflb_get_lb_stat_per_lbs(pflb_writer& c, l4lb_lbs* lbs, const l4lb_uuid* obj, uint8_t* flags, StatLbs* e) {
  e->uuid = lbs->uuid;
  e->cur_sessions = lbs->cur_sessions;
  e->total_sessions = lbs->total_sessions;
  if (*flags & kVs) FillVs(c, lbs, obj, flags, e);
  else if (*flags & kPools) FillPools(c, lbs, obj, flags, e);
}

}  // namespace

int pflb_lb_get_stat_size(void* data, size_t len) {
  if (len < sizeof(StatReq)) return EINVAL;
  auto* r = static_cast<StatReq*>(data);
  l4lb_lbs* lbs;
  l4lb_uuid obj;
  int err = 0;
  rw_wlock(&lb_global.lbs_lock);
  if ((err = Parse(r, &lbs, &obj)) == 0 && lbs) {
    StatLbs& e = r->entries[0];
    if (!(r->flags & kObjSet)) {
      SizeOne(lbs, (r->flags & kVs) ? uint8_t(kVs) : r->flags, &e);
    } else if (r->flags & kVs) {
      if (l4lb_vs_find(lbs, obj)) e.vs = 1;
      else err = EINVAL;
    } else if (r->flags & kPools) {
      l4lb_pool_uuid* pn = l4lb_pool_find(lbs, obj);
      if (pn) {
        e.pools = 1;
        e.pms = PoolMembers(pn);
      } else {
        err = EINVAL;
      }
    }
    if (err) {
      LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: object node not found\n", __func__);
      r->flags |= kBadObj;
      r->count = 0;
    } else {
      r->count = 1;
    }
  } else if (!err) {
    uint32_t skip = r->index, n = 0;
    hmap* map = lb_global.lbs_map;
    for (hmap_node* p = map ? hmap_first(map) : nullptr; p && n < kMaxServices; p = hmap_next(map, p)) {
      if (skip) {
        --skip;
        continue;
      }
      SizeOne(HMAP_OBJ(p, l4lb_lbs, node), r->flags, &r->entries[n++]);
    }
    r->count = n;
  }
  rw_wunlock(&lb_global.lbs_lock);
  return err;
}

int pflb_lb_get_stat(void* data, size_t len) {
  if (len < sizeof(StatReq)) return EINVAL;
  auto* r = static_cast<StatReq*>(data);
  pflb_writer c(static_cast<uint8_t*>(data) + sizeof *r, len - sizeof *r);
  l4lb_lbs* lbs;
  l4lb_uuid obj;
  rw_wlock(&lb_global.lbs_lock);
  int err = Parse(r, &lbs, &obj);
  if (!err && lbs) {
    pflb_get_lb_stat_per_lbs(c, lbs, (r->flags & kObjSet) ? &obj : nullptr, &r->flags, &r->entries[0]);
  } else if (!err) {
    uint32_t skip = r->index, n = 0, want = r->count;
    hmap* map = lb_global.lbs_map;
    for (hmap_node* p = map ? hmap_first(map) : nullptr; p && n < kMaxServices; p = hmap_next(map, p)) {
      if (skip) {
        --skip;
        continue;
      }
      if (n >= want) {
        LB_LOG(LB_COMP_IOCTL, LB_LVL_DEBUG, "%s: exceeded expected lbs count %d\n", __func__, int(want));
        break;
      }
      pflb_get_lb_stat_per_lbs(c, HMAP_OBJ(p, l4lb_lbs, node), nullptr, &r->flags, &r->entries[n++]);
    }
    r->count = n;
  }
  rw_wunlock(&lb_global.lbs_lock);
  return err;
}

namespace {

void ClearVs(l4lb_vs* vs) {
  memset(vs->a, 0, sizeof vs->a);
  memset(vs->b, 0, sizeof vs->b);
  memset(vs->c, 0, sizeof vs->c);
  memset(vs->d, 0, sizeof vs->d);
  vs->total_sessions = vs->cur_sessions;
}

void ClearPm(l4lb_pm* pm) {
  memset(pm->c1, 0, sizeof pm->c1);
  memset(pm->c2, 0, sizeof pm->c2);
  memset(pm->c3, 0, sizeof pm->c3);
  pm->total_sessions = pm->cur_sessions;
}

void ClearAll(l4lb_lbs* lbs, uint8_t flags) {
  lbs->total_sessions = lbs->cur_sessions;
  if (flags & kVs) {
    for (hmap_node* p = hmap_first(lbs->vs_by_uuid); p; p = hmap_next(lbs->vs_by_uuid, p)) {
      ClearVs(HMAP_OBJ(p, l4lb_vs, uuid_node));
    }
  }
  if (flags & kPools) {
    for (hmap_node* p = hmap_first(lbs->pms); p; p = hmap_next(lbs->pms, p)) ClearPm(HMAP_OBJ(p, l4lb_pm, node));
  }
}

}  // namespace

int pflb_lb_clear_stat(void* data, size_t len) {
  if (len < sizeof(StatReq)) return EINVAL;
  auto* r = static_cast<StatReq*>(data);
  l4lb_lbs* lbs;
  l4lb_uuid obj;
  rw_wlock(&lb_global.lbs_lock);
  int err = Parse(r, &lbs, &obj);
  if (!err && lbs && (r->flags & kObjSet)) {
    if (r->flags & kVs) {
      lbs->total_sessions = lbs->cur_sessions;
      if (l4lb_vs* vs = l4lb_vs_find(lbs, obj)) ClearVs(vs);
    } else if (r->flags & kPools) {
      l4lb_pool_uuid* pn = l4lb_pool_find(lbs, obj);
      if (!pn) {
        LB_LOG(LB_COMP_IOCTL, LB_LVL_ERR, "pool node not found\n");
        r->flags |= kBadObj;
        err = EINVAL;
      } else {
        lbs->total_sessions = lbs->cur_sessions;
        for (uint32_t i = 0; pn->pool && i < pn->pool->count; ++i) ClearPm(pn->pool->pms[i]);
      }
    }
  } else if (!err && lbs) {
    ClearAll(lbs, (r->flags & kVs) ? uint8_t(kVs) : r->flags);
  } else if (!err) {
    hmap* map = lb_global.lbs_map;
    for (hmap_node* p = map ? hmap_first(map) : nullptr; p; p = hmap_next(map, p)) {
      ClearAll(HMAP_OBJ(p, l4lb_lbs, node), r->flags);
    }
  }
  rw_wunlock(&lb_global.lbs_lock);
  return err;
}

}  // namespace lumo
