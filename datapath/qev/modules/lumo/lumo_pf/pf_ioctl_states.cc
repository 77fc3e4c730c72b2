// Requests on a filter's connections: removing them all, reading them out
// as records (with times relative to now, or for export), the action new
// ones get, the action given to named ones, and one connection's
// round-trip data.
// They run under the filter's rules lock (pfioctl); the state list has its
// own lock against the packet paths that add to it.
#include <cerrno>
#include <cstring>

#include "pf_export.h"
#include "pf_ioctl.h"
#include "pf_kern.h"

namespace lumo {

namespace {

constexpr uint32_t kStateActionAll = 0xffffffff;
constexpr uint32_t kStateActionReset = 13;

pf_state* NextState(pfi_kif* kif, pf_state* s) {
  mtx_lock(&kif->state_list_lock);
  pf_state* next = s ? kif->state_list.next(s) : kif->state_list.first;
  mtx_unlock(&kif->state_list_lock);
  return next;
}

bool Linked(const pf_state* s) { return !(s->state_flags & PFSTATE_UNLINKED); }

// The purge frees what this unlinks; a state a lookup still holds stays.
int ClearStates(pfi_kif* kif, pfioc_state_kill* io) {
  if (io->ifname[0] && strncmp(io->ifname, kif->pfik_name, sizeof io->ifname) != 0) {
    io->killed = 0;
    return 0;
  }
  uint32_t killed = 0;
  for (pf_state* s = NextState(kif, nullptr); s; s = NextState(kif, s)) {
    if (!Linked(s)) continue;
    pf_unlink_state(s);
    killed += !Linked(s);
  }
  io->killed = uint8_t(killed);
  return 0;
}

// The export versions whose records are not the 640-byte one.
constexpr uint32_t kExportV5 = 5, kExportV6 = 6, kExportV500 = 500;

void ApplyDefaultAction(const pfi_kif* kif, pf_state_export* e) { pf_state_apply_default_action(kif, e); }

// Readers of DIOCGETSTATES see how old a state is and how long it has
// left, not when those fall.
void RelativeTimes(pfi_kif* kif, pf_state* s, pf_state_export* e) {
  uint32_t now = uint32_t(pf_time_uptime());
  uint32_t expires = pf_state_expires(kif, s);
  e->creation = now > s->creation ? now - s->creation : 0;
  e->expire = expires > now ? expires - now : 0;
}

bool Copied(const pfioc_flows* io, const pf_state* s) {
  if (!Linked(s) || (s->state_flags & PFSTATE_NOMATCH)) return false;
  return __builtin_bswap64(s->id) >= __builtin_bswap64(io->start_id);
}

uint32_t CountExported(pfi_kif* kif) {
  uint32_t n = 0;
  mtx_lock(&kif->state_list_lock);
  for (pf_state* s = kif->state_list.first; s; s = kif->state_list.next(s)) n += Linked(s);
  mtx_unlock(&kif->state_list_lock);
  return n;
}

// DIOCEXPORTSTATES for a version-500 reader: 472-byte records behind the
// same head; the size query also gives the count.
int ExportV500(pfi_kif* kif, pfioc_flows* io) {
  io->zeroed = 0;
  io->counts[0] = io->counts[1] = 0;
  if (io->len == 0) {
    uint32_t n = CountExported(kif);
    uint64_t need = uint64_t(n) * PF_STATE_V500_SIZE;
    io->counts[0] = n;
    io->len = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
    return 0;
  }
  auto* out = reinterpret_cast<uint8_t*>(io + 1);
  uint32_t room = io->len / PF_STATE_V500_SIZE, used = 0;
  pf_state_export e;
  mtx_lock(&kif->state_list_lock);
  for (pf_state* s = kif->state_list.first; s && used < room; s = kif->state_list.next(s)) {
    if (!Linked(s) || __builtin_bswap64(s->id) < __builtin_bswap64(io->start_id)) continue;
    pf_state_export_live(kif, s, &e);
    if (e.not_exported) continue;
    ApplyDefaultAction(kif, &e);
    pf_convert_pf_state_to_v500(&e, out + size_t(used) * PF_STATE_V500_SIZE);
    ++used;
  }
  mtx_unlock(&kif->state_list_lock);
  io->len = uint32_t(used * PF_STATE_V500_SIZE);
  return 0;
}

// DIOCEXPORTSTATES for a version 5 or 6 reader: 280-byte records from
// byte 32 of the head, over the fields such a reader does not have.
constexpr size_t kV6Records = 32;

int ExportV6(pfi_kif* kif, pfioc_flows* io) {
  if (io->len == 0) {
    uint64_t need = uint64_t(CountExported(kif)) * sizeof(pf_state_v6);
    io->len = need > UINT32_MAX ? UINT32_MAX : uint32_t(need);
    return 0;
  }
  uint64_t start = __builtin_bswap64(io->start_id);
  auto* out = reinterpret_cast<pf_state_v6*>(reinterpret_cast<uint8_t*>(io) + kV6Records);
  uint32_t room = io->len / sizeof(pf_state_v6), used = 0;
  pf_state_export e;
  mtx_lock(&kif->state_list_lock);
  for (pf_state* s = kif->state_list.first; s && used < room; s = kif->state_list.next(s)) {
    if (!Linked(s) || (s->state_flags & PFSTATE_NOMATCH) || __builtin_bswap64(s->id) < start) continue;
    pf_state_export_live(kif, s, &e);
    ApplyDefaultAction(kif, &e);
    pf_convert_pf_state_to_v6(&e, &out[used]);
    ++used;
  }
  mtx_unlock(&kif->state_list_lock);
  io->len = uint32_t(used * sizeof(pf_state_v6));
  return 0;
}

// DIOCGETSTATES and DIOCEXPORTSTATES: the states from the first id wanted
// that fit the room, in list order; the size query is the flow export's.
int CopyStates(pfi_kif* kif, uint32_t cmd, pfioc_flows* io) {
  if (cmd == DIOCEXPORTSTATES) {
    uint32_t v = kif->export_version;
    if (v == kExportV500) return ExportV500(kif, io);
    if (v == kExportV5 || v == kExportV6) return ExportV6(kif, io);
  }
  if (io->len == 0) return pf_ioctl_get_flows(kif, io);
  io->zeroed = 0;
  io->counts[0] = io->counts[1] = 0;
  auto* out = reinterpret_cast<pf_state_export*>(io + 1);
  uint32_t room = io->len / PF_EXPORTED_STATE_SIZE, used = 0;
  mtx_lock(&kif->state_list_lock);
  for (pf_state* s = kif->state_list.first; s && used < room; s = kif->state_list.next(s)) {
    if (!Copied(io, s)) continue;
    pf_state_export* e = &out[used];
    pf_state_export_live(kif, s, e);
    if (e->not_exported) continue;
    if (cmd == DIOCGETSTATES) {
      RelativeTimes(kif, s, e);
    } else {
      ApplyDefaultAction(kif, e);
      e->rtt_us = e->rtt_samples = 0;
    }
    ++used;
  }
  mtx_unlock(&kif->state_list_lock);
  io->len = used * PF_EXPORTED_STATE_SIZE;
  return 0;
}

int SetDefaultStateAction(pfi_kif* kif, const uint32_t* io) {
  uint32_t action = io[0];
  if (action != PF_PASS && action != PF_DROP && action != kStateActionReset && action != kStateActionAll) {
    return EINVAL;
  }
  kif->default_state_action = action;
  return 0;
}

int GetDefaultStateAction(const pfi_kif* kif, uint32_t* io) {
  io[0] = kif->default_state_action;
  return 0;
}

int GetRtt(pfi_kif* kif, pfioc_rtt* io) {
  pf_state* s = pf_find_state_byid(kif, io->id, kif->hostid);
  if (!s) return EINVAL;
  if (!s->rtt) {
    io->present = 0;
  } else {
    uint64_t out_us = 0, in_us = 0;
    io->present = 1;
    io->len = sizeof(pfioc_rtt);
    io->rtt = *s->rtt;
    io->usec = uint32_t(getRTTus(s, &out_us, &in_us));
    io->zero[0] = io->zero[1] = 0;
    if (io->clear) memset(s->rtt, 0, sizeof *s->rtt);
  }
  pf_release_state(kif, s, false);
  return 0;
}

int SetStateActions(pfi_kif* kif, pfioc_state_actions* io) {
  auto* e = reinterpret_cast<pfioc_state_action*>(io + 1);
  for (uint32_t i = 0; i < io->count; ++i) {
    pf_state* s = pf_find_state_named(kif, e[i].lookup, e[i].id, e[i].key);
    if (!s) {
      e[i].result = EINVAL;
      continue;
    }
    __atomic_store_n(&s->set_action, e[i].action, __ATOMIC_RELAXED);
    __atomic_store_n(&s->set_action_flags, e[i].flag, __ATOMIC_RELEASE);
    e[i].result = 0;
    pf_release_state(kif, s, false);
  }
  return 0;
}

}  // namespace

pf_state* pf_find_state_named(pfi_kif* kif, uint32_t lookup, uint64_t id, const pf_state_cmp_key& cmp) {
  if (lookup == PF_STATE_BY_ID) return pf_find_state_byid(kif, id, kif->hostid);
  if (lookup != PF_STATE_BY_KEY) return nullptr;
  int which;
  if (cmp.direction == PF_STATE_CMP_OUT) {
    which = 0;
  } else if (cmp.direction == PF_STATE_CMP_IN) {
    which = 1;
  } else {
    return nullptr;
  }
  pf_state_key key;
  memset(&key, 0, sizeof key);
  key.lan = cmp.lan;
  key.gwy = cmp.gwy;
  key.ext = cmp.ext;
  key.af = cmp.af;
  key.proto = cmp.proto;
  return pf_find_state_recurse(kif, &key, which);
}

bool pf_ioctl_is_state_cmd(uint32_t cmd) {
  return cmd == DIOCGETFLOWS || cmd == DIOCGETSTATE || cmd == DIOCSETSTATEATTR || cmd == DIOCGETSTATEATTRINFO ||
         cmd == DIOCCLRSTATES || cmd == DIOCSETDEFAULTSTATEACTION || cmd == DIOCGETRTTDATA ||
         cmd == DIOCSETSTATEACTION || cmd == DIOCGETSTATES || cmd == DIOCEXPORTSTATES ||
         cmd == DIOCGETDEFAULTSTATEACTION;
}

int pf_ioctl_states(pfi_kif* kif, uint32_t cmd, void* addr) {
  switch (cmd) {
    case DIOCGETFLOWS:
      return pf_ioctl_get_flows(kif, static_cast<pfioc_flows*>(addr));
    case DIOCGETSTATE:
      return pf_ioctl_get_state(kif, static_cast<pfioc_states_get*>(addr));
    case DIOCSETSTATEATTR:
      return pf_ioctl_set_state_attr(kif, static_cast<pfioc_state_attr*>(addr));
    case DIOCGETSTATEATTRINFO:
      return pf_ioctl_get_state_attr_info(kif, static_cast<pfioc_state_attr_info*>(addr));
    case DIOCCLRSTATES:
      return ClearStates(kif, static_cast<pfioc_state_kill*>(addr));
    case DIOCGETSTATES:
    case DIOCEXPORTSTATES:
      return CopyStates(kif, cmd, static_cast<pfioc_flows*>(addr));
    case DIOCGETDEFAULTSTATEACTION:
      return GetDefaultStateAction(kif, static_cast<uint32_t*>(addr));
    case DIOCSETDEFAULTSTATEACTION:
      return SetDefaultStateAction(kif, static_cast<const uint32_t*>(addr));
    case DIOCGETRTTDATA:
      return GetRtt(kif, static_cast<pfioc_rtt*>(addr));
    case DIOCSETSTATEACTION:
      return SetStateActions(kif, static_cast<pfioc_state_actions*>(addr));
    default:
      return ENODEV;
  }
}

}  // namespace lumo
