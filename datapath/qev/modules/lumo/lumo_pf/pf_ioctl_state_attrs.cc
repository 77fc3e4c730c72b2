// Context values given to a filter's connections from outside, and how
// many a connection holds.  Both run under the filter's rules lock, the only
// place a connection's values change; a state keeps its values until it is
// freed.
#include <cerrno>
#include <cstring>

#include "pf_ioctl.h"
#include "pf_kern.h"

namespace lumo {

namespace {

constexpr uint32_t kNoSidMapping = 87;
constexpr uint32_t kNoState = ENOENT;
constexpr uint32_t kValueMax = 4096;

// Values a process names are its own addresses: copied in, each with the
// length its descriptor gives.  Records of in-kernel callers are used as
// they stand.
struct Values {
  const pfa_attr_desc* list = nullptr;
  pfa_attr_desc* copied = nullptr;
  uint32_t count = 0;

  ~Values() {
    if (!copied) return;
    for (uint32_t i = 0; i < count; ++i) free(const_cast<uint8_t*>(copied[i].value), M_TEMP);
    free(copied, M_TEMP);
  }
  int Take(const pfa_attr_desc* given, uint32_t n) {
    if (pf_ioctl_kernel_addrs()) {
      list = given;
      count = n;
      return 0;
    }
    if (n == 0) return 0;
    copied = static_cast<pfa_attr_desc*>(malloc(n * sizeof *copied, M_TEMP, M_NOWAIT | M_ZERO));
    if (!copied) return ENOMEM;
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

pf_state* FindState(pfi_kif* kif, const pfioc_state_attr* io) {
  static const char* const fn = "pf_ioctl_set_state_attr";
  if (io->lookup == PF_STATE_BY_ID) {
    if (pf_dbg(kif, PF_DBG_CONFIG, 5)) {
      printf("%s: finding state using state id : %lu\n", fn, static_cast<unsigned long>(io->id));
    }
    pf_state* s = pf_find_state_byid(kif, io->id, kif->hostid);
    if (!s) printf("%s: failed to find state with id : %lu\n", fn, static_cast<unsigned long>(io->id));
    return s;
  }
  pf_state_cmp_key key;
  memset(&key, 0, sizeof key);
  key.lan = io->hosts[0];
  key.gwy = io->hosts[1];
  key.ext = io->hosts[2];
  key.af = io->af;
  key.proto = io->proto;
  key.direction = io->direction;
  // Values for a connection that has no state yet are not held.
  pf_state* s = pf_find_state_named(kif, PF_STATE_BY_KEY, 0, key);
  if (!s && pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: no state for the connection\n", fn);
  return s;
}

// A failed insertion other than an unknown user marks the connection for
// the purge; a connection made for it that holds nothing is dropped.
int Program(pfi_kif* kif, pf_state* s, const Values& v) {
  auto* ac = static_cast<pfa_attrconn*>(s->attrconn);
  bool made = !ac;
  if (made && !(ac = pfa_attrconn_alloc())) return ENOMEM;
  int rc = pfa_attrconn_add_attributes(kif, ac, v.list, v.count);
  if (rc != 0 && rc != int(kNoSidMapping)) {
    pf_set_timeout(s, PFTM_PURGE);
    if (made) pfa_attrconn_free(ac);
    return rc;
  }
  if (made && ac->list.count == 0 && !ac->uid_node) {
    pfa_attrconn_free(ac);
  } else if (made) {
    ac->state_id = s->id;
    ac->creatorid = s->creatorid;
    __atomic_store_n(&s->attrconn, ac, __ATOMIC_RELEASE);
  }
  return rc;
}

}  // namespace

int pf_ioctl_set_state_attr(pfi_kif* kif, pfioc_state_attr* io) {
  static const char* const fn = "pf_ioctl_set_state_attr";
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: kif %s\n", fn, kif->pfik_name);
  if (io->lookup != PF_STATE_BY_ID && io->lookup != PF_STATE_BY_KEY) {
    printf("%s: invalid selector %u\n", fn, io->lookup);
    return EINVAL;
  }
  Values v;
  if (int err = v.Take(reinterpret_cast<const pfa_attr_desc*>(io + 1), io->count)) return err;
  pf_state* s = FindState(kif, io);
  if (!s) return EINVAL;
  int rc = Program(kif, s, v);
  pf_release_state(kif, s, false);
  if (rc == int(kNoSidMapping)) printf("%s: failed to find user id to sid mapping\n", fn);
  if (pf_dbg(kif, PF_DBG_CONFIG, 5)) printf("%s: programmed %d attributes ret %d\n", fn, int(io->count), rc);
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
    io->count = ac->list.count;
    io->bytes = ac->attr_size;
  }
  pf_release_state(kif, s, false);
  return 0;
}

}  // namespace lumo
