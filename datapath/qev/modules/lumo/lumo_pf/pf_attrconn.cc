// The context values a connection is given from outside (its application,
// its user, ...), held by its state for the state's life.  A user's SID
// also links the connection to the user's cache node, so identity rules
// see the user's groups.
#include <cerrno>
#include <cstring>

#include "pf_table.h"

namespace lumo {

namespace {

constexpr uint32_t kDiscoveryStatic = 1;
constexpr uint32_t kNoSidMapping = 87;
constexpr uint32_t kSecondUser = 45;

uint32_t ValueLen(const uint8_t* v) {
  uint32_t len;
  memcpy(&len, v + 4, sizeof len);
  return len;
}

bool Held(const pfa_attrconn* ac, const uint8_t* v) {
  for (uint32_t i = 0; i < ac->list.count; ++i) {
    const uint8_t* h = ac->list.values[i];
    if (pfa_value_key(h) == pfa_value_key(v) && ValueLen(h) == ValueLen(v) && pfa_value_compare(h, v) == 0) {
      return true;
    }
  }
  return false;
}

int Append(pfa_attrconn* ac, const uint8_t* v) {
  uint32_t len = ValueLen(v);
  if (int rc = pfa_value_list_append(&ac->list, v, len)) return rc;
  ac->attr_size += len;
  return 0;
}

// A user's SID must name a user the cache knows, and only one user may be
// linked to a connection.
int LinkUser(pfi_kif* kif, pfa_attrconn* ac, const uint8_t* v) {
  pfa_uid2sid_node* n = pfa_uid2sid_cache_lookup_kif(kif, v + PFA_VALUE_HDR);
  if (!n) {
    if (pf_dbg(kif, PF_DBG_FLOW, 5)) printf("%s : failed to find uid to sid mapping\n", "pfa_attrconn_add_attributes");
    return kNoSidMapping;
  }
  int rc = 0;
  if (ac->uid_node && ac->uid_node != n) {
    rc = kSecondUser;
  } else if (!ac->uid_node) {
    pfa_uid2sid_link_ac(ac, n);
  }
  pfa_uid2sid_ref_rel(n, 2);
  return rc;
}

}  // namespace

pfa_attrconn* pfa_attrconn_alloc() {
  return static_cast<pfa_attrconn*>(malloc(sizeof(pfa_attrconn), M_IFMADDR, M_NOWAIT | M_ZERO));
}

void pfa_attrconn_free(pfa_attrconn* ac) {
  if (!ac) return;
  pfa_uid2sid_unlink_ac(ac, ac->uid_node);
  pfa_value_list_free(&ac->list);
  free(ac, M_IFMADDR);
}

int pfa_attrconn_add_attributes(pfi_kif* kif, pfa_attrconn* ac, const pfa_attr_desc* list, uint32_t count) {
  if (!ac || (!list && count)) return EINVAL;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* v = list[i].value;
    if (!v) {
      printf("%s: null attribute value\n", "pfa_attrconn_add_attributes");
      continue;
    }
    uint16_t key = pfa_value_key(v);
    if (key >= PFA_KEY_COUNT || ValueLen(v) != list[i].len || pfa_check_value(kif, v) != 0) {
      printf("%s: value %d out of range (0, %d)", "pfa_value2key", int(key), PFA_KEY_COUNT - 1);
      return EINVAL;
    }
    if (key == PFA_KEY_USER_SID) {
      if (int rc = LinkUser(kif, ac, v)) return rc;
    }
    if (Held(ac, v)) continue;
    if (int rc = Append(ac, v)) {
      printf("%s: failed to add attribute\n", "pfa_attrconn_add_attributes");
      return rc;
    }
    ac->flags |= pfa_keyArray[key].discovery == kDiscoveryStatic ? PFA_AC_STATIC : PFA_AC_DPI;
  }
  return 0;
}

}  // namespace lumo
