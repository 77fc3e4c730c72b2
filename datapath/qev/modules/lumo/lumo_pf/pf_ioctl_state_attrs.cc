// Context values given to a filter's connections from outside, and how
// many a connection holds.  Values named by five-tuple go to the shared
// connection table, so they may come before the connection's first packet;
// a state holds its connection until it is freed.
#include <cerrno>
#include <cstring>

#include "pf_ioctl.h"
#include "pf_kern.h"

namespace lumo {

namespace {

constexpr uint32_t kNoState = ENOENT;
constexpr uint32_t kValueMax = 4096;

// Values a process names are its own addresses: copied in, each with the
// length its descriptor gives.  Records of in-kernel callers are used as
// they stand.
struct Values {
  const pfa_attr_desc* list = nullptr;
  pfa_attr_desc* copied = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;  // of `copied`; a failed copy leaves its value past `count`

  ~Values() { Clear(); }
  void Clear() {
    if (copied) {
      for (uint32_t i = 0; i < room; ++i) {
        if (copied[i].value) free(const_cast<uint8_t*>(copied[i].value), M_TEMP);
      }
      free(copied, M_TEMP);
    }
    list = copied = nullptr;
    count = room = 0;
  }
  int Take(const pfa_attr_desc* given, uint32_t n, bool kernel_addrs) {
    if (kernel_addrs) {
      list = given;
      count = n;
      return 0;
    }
    if (n == 0) return 0;
    copied = static_cast<pfa_attr_desc*>(malloc(n * sizeof *copied, M_TEMP, M_NOWAIT | M_ZERO));
    if (!copied) return ENOMEM;
    room = n;
    list = copied;
    for (; count < n; ++count) {
      copied[count] = given[count];
      copied[count].value = nullptr;
      uint32_t len = given[count].len;
      if (len < PFA_VALUE_HDR || len > kValueMax) return EINVAL;
      auto* v = static_cast<uint8_t*>(malloc(len, M_TEMP, M_NOWAIT));
      if (!v) return ENOMEM;
      copied[count].value = v;
      if (int err = copyin(reinterpret_cast<uint64_t>(given[count].value), v, len)) return err;
    }
    return 0;
  }
};

// Taken by pfioctl before it locks anything: a copy from the caller may
// sleep, which no holder of the engine's locks may do.
thread_local Values t_taken;
thread_local bool t_has_taken = false;

constexpr const char* kSetFn = "pf_ioctl_set_state_attr";

pf_state_cmp_key StateKey(const pfioc_state_attr* io) {
  pf_state_cmp_key key;
  memset(&key, 0, sizeof key);
  key.lan = io->hosts[0];
  key.gwy = io->hosts[1];
  key.ext = io->hosts[2];
  key.af = io->af;
  key.proto = io->proto;
  key.direction = io->direction;
  return key;
}

// The connection as its packets carry it: inbound ext -> gwy, outbound
// lan -> ext.
pfa_attrconn_key ConnKey(pfi_kif* kif, const pfioc_state_attr* io) {
  const pf_state_host& src = io->direction == PF_OUT ? io->hosts[0] : io->hosts[2];
  const pf_state_host& dst = io->direction == PF_OUT ? io->hosts[2] : io->hosts[1];
  pfa_attrconn_key key;
  pfa_attrconn_build_key(kif, &src.addr, src.port, &dst.addr, dst.port, io->proto, io->af, io->direction, &key);
  return key;
}

bool Empty(const pfa_attrconn* ac) { return !ac->global->num_attr && !ac->local.head && !ac->uid_node; }

// A state's own connection takes the values; a failed insertion other than
// an unknown user marks the state for the purge, and a connection made for
// it that holds nothing is dropped.
int ProgramState(pfi_kif* kif, pf_state* s, const Values& v) {
  pf_lock_stateid_sig(s, kif, s->hash_id);
  auto* ac = static_cast<pfa_attrconn*>(s->attrconn);
  bool made = !ac;
  int rc;
  if (made) {
    ac = pfa_attrconn_alloc();
    rc = ac ? pfa_attrconn_add_attributes(kif, ac, v.list, v.count) : ENOMEM;
  } else {
    rc = pfa_attrconn_modify(kif, ac, v.list, v.count);
  }
  if (rc != 0 && rc != PFA_ERR_NO_MAPPING) {
    pf_set_timeout(s, PFTM_PURGE);
    pf_counter_inc(kif->counters[PFRES_L7_ATTR_PROG_ERR]);
    if (made) pfa_attrconn_free(ac);
  } else if (made && Empty(ac)) {
    pfa_attrconn_free(ac);
  } else if (made) {
    pfa_attrconn_link_ac_state(s, ac);
  }
  pf_unlock_stateid_sig(s, kif, s->hash_id);
  return rc;
}

void TraceFailure(pfi_kif* kif, int rc) {
  if (rc == PFA_ERR_NO_MAPPING) {
    printf("%s: failed to find user id to sid mapping\n", kSetFn);
  } else if (rc != 0) {
    printf("%s: failed to set attribute (ret = %d)\n", kSetFn, rc);
  }
}

// Values for a five-tuple: its connection in the shared table takes them,
// made when the connection has none yet, before or after its first packet.
int ProgramTuple(pfi_kif* kif, const pfioc_state_attr* io, const Values& v) {
  pfa_attrconn_key key = ConnKey(kif, io);
  pf_state* s = pf_find_state_named(kif, PF_STATE_BY_KEY, 0, StateKey(io));
  int rc;
  if (pfa_attrconn* ac = pfa_attrconn_lookup(kif, &key)) {
    rc = pfa_attrconn_modify(kif, ac, v.list, v.count);
    TraceFailure(kif, rc);
    if (s) {
      pf_lock_stateid_sig(s, kif, s->hash_id);
      pfa_attrconn_link_ac_state(s, ac);
      pf_unlock_stateid_sig(s, kif, s->hash_id);
    }
    pfa_attrconn_ref_rel(ac, PFA_REF_LOOKUP);
  } else if (s && s->attrconn) {
    // The state's own connection, made when it was named by its id.
    rc = ProgramState(kif, s, v);
    TraceFailure(kif, rc);
  } else if (!(ac = pfa_attrconn_alloc())) {
    rc = ENOMEM;
  } else {
    rc = pfa_attrconn_add_attributes(kif, ac, v.list, v.count);
    TraceFailure(kif, rc);
    if (rc != 0 && rc != PFA_ERR_NO_MAPPING) {
      pfa_attrconn_free(ac);
    } else {
      if (s) pf_lock_stateid_sig(s, kif, s->hash_id);
      pfa_attrconn_add(kif, &key, ac);
      if (s) {
        if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: found existing state, linking attributes\n", kSetFn);
        pfa_attrconn_link_ac_state(s, ac);
        pf_unlock_stateid_sig(s, kif, s->hash_id);
      }
    }
  }
  if (s) pf_release_state(kif, s, false);
  return rc;
}

}  // namespace

int pf_ioctl_take_state_attrs(uint32_t cmd, const void* addr, int flags) {
  if (cmd != DIOCSETSTATEATTR) return 0;
  const auto* io = static_cast<const pfioc_state_attr*>(addr);
  t_taken.Clear();
  t_has_taken = true;
  return t_taken.Take(reinterpret_cast<const pfa_attr_desc*>(io + 1), io->count,
                      (flags & PF_IOCTL_KERNEL_ADDRS) != 0);
}

void pf_ioctl_drop_state_attrs() {
  t_taken.Clear();
  t_has_taken = false;
}

int pf_ioctl_set_state_attr(pfi_kif* kif, pfioc_state_attr* io) {
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: kif %s\n", kSetFn, kif->pfik_name);
  if (io->lookup != PF_STATE_BY_ID && io->lookup != PF_STATE_BY_KEY) {
    printf("%s: invalid selector %u\n", kSetFn, io->lookup);
    return EINVAL;
  }
  Values own;
  if (!t_has_taken) {
    if (int err = own.Take(reinterpret_cast<const pfa_attr_desc*>(io + 1), io->count, pf_ioctl_kernel_addrs())) {
      return err;
    }
  }
  const Values& v = t_has_taken ? t_taken : own;
  int rc;
  if (io->lookup == PF_STATE_BY_KEY) {
    rc = ProgramTuple(kif, io, v);
  } else {
    if (pf_dbg(kif, PF_DBG_CONFIG, 5)) {
      printf("%s: finding state using state id : %lu\n", kSetFn, static_cast<unsigned long>(io->id));
    }
    pf_state* s = pf_find_state_byid(kif, io->id, kif->hostid);
    if (!s) {
      printf("%s: failed to find state with id : %lu\n", kSetFn, static_cast<unsigned long>(io->id));
      return EINVAL;
    }
    rc = ProgramState(kif, s, v);
    pf_release_state(kif, s, false);
    if (rc == PFA_ERR_NO_MAPPING) TraceFailure(kif, rc);
  }
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: programmed %d attributes ret %d\n", kSetFn, int(io->count), rc);
  return rc;
}

int pf_ioctl_get_state_attr_info(pfi_kif* kif, pfioc_state_attr_info* io) {
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: getting attribute info\n", "pf_ioctl_get_state_attr_info");
  io->count = io->bytes = io->error = 0;
  pf_state* s = io->id ? pf_find_state_named(kif, PF_STATE_BY_ID, io->id, io->key)
                       : pf_find_state_named(kif, PF_STATE_BY_KEY, 0, io->key);
  if (!s) {
    io->error = kNoState;
    return 0;
  }
  if (auto* ac = static_cast<const pfa_attrconn*>(s->attrconn)) {
    io->count = pfa_get_attrcount(ac);
    io->bytes = pfa_get_attrlen(ac);
  }
  pf_release_state(kif, s, false);
  return 0;
}

}  // namespace lumo
