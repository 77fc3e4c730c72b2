// Attribute keys and values, as far as the engine core uses them: the key
// table, value records (allocation, order, the SID text form) and the
// attribute-value index of a table.
#include <cerrno>
#include <cstring>

#include "pf_table.h"

namespace lumo {

// Key id, value kind and discovery class of every attribute key.
const pfa_key pfa_keyArray[PFA_KEY_COUNT] = {
    {PFA_VALUE_ENC, 0, 4, {}},   {PFA_VALUE_ENC, 1, 4, {}},  {PFA_VALUE_ENC, 2, 4, {}},
    {PFA_VALUE_ENC, 3, 4, {}},   {PFA_VALUE_ENC, 4, 8, {}},  {PFA_VALUE_UUID, 5, 8, {}},
    {PFA_VALUE_ENC, 6, 8, {}},   {PFA_VALUE_UUID, 7, 1, {}}, {PFA_VALUE_SID, 8, 1, {}},
    {PFA_VALUE_SID, 9, 1, {}},   {PFA_VALUE_UINT, 10, 1, {}}, {PFA_VALUE_UUID, 11, 8, {}},
    {PFA_VALUE_UINT, 12, 1, {}}, {PFA_VALUE_UINT, 13, 1, {}}, {PFA_VALUE_UINT, 14, 1, {}},
    {PFA_VALUE_INTERVAL, 15, 1, {}}, {PFA_VALUE_UINT, 16, 1, {}},
};

uint8_t* pfa_alloc_value(uint32_t size) {
  if (size < PFA_VALUE_HDR || size > 4096) return nullptr;
  return static_cast<uint8_t*>(malloc(size, M_IFMADDR, M_NOWAIT | M_ZERO));
}

void pfa_free_value(uint8_t* value) { free(value, M_IFMADDR); }

int pfa_value_list_append(pfa_value_list* list, const uint8_t* value, uint32_t len) {
  if (list->count == list->cap) {
    uint32_t cap = list->cap ? list->cap * 2 : 4;
    auto** grown = static_cast<uint8_t**>(malloc(cap * sizeof(uint8_t*), M_IFMADDR, M_NOWAIT | M_ZERO));
    if (!grown) return ENOMEM;
    if (list->count) memcpy(grown, list->values, list->count * sizeof(uint8_t*));
    free(list->values, M_IFMADDR);
    list->values = grown;
    list->cap = cap;
  }
  uint8_t* copy = pfa_alloc_value(len);
  if (!copy) return ENOMEM;
  memcpy(copy, value, len);
  list->values[list->count++] = copy;
  return 0;
}

void pfa_value_list_free(pfa_value_list* list) {
  for (uint32_t i = 0; i < list->count; ++i) pfa_free_value(list->values[i]);
  free(list->values, M_IFMADDR);
  *list = {};
}

const pfa_key* pfa_keyID2key(uint8_t id) { return id < PFA_KEY_COUNT ? &pfa_keyArray[id] : nullptr; }

namespace {

uint64_t U64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
uint32_t U32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

int Bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return int(a[i]) - int(b[i]);
  }
  return 0;
}

template <class T>
int Cmp(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// The bytes a value record of each kind needs (header included).
// The configuration side's address record.
size_t getFWAddressSize() { return 144; }

uint32_t pfa_value_min_size(uint16_t kind) {
  switch (kind) {
    case PFA_VALUE_INT:
    case PFA_VALUE_UINT:
    case PFA_VALUE_ENC:
      return 18;
    case PFA_VALUE_UUID:
      return 26;
    case PFA_VALUE_SID:
      return PFA_SID_VALUE;
    case PFA_VALUE_INTERVAL:
      return 30;
    default:
      return PFA_VALUE_HDR;
  }
}

int pfa_check_value(const pfi_kif*, const uint8_t* value) {
  if (!value) return EINVAL;
  uint32_t len = U32(value + 4);
  const pfa_key* key = pfa_keyID2key(uint8_t(pfa_value_key(value)));
  if (!key || pfa_value_key(value) >= PFA_KEY_COUNT || key->kind != pfa_value_kind(value)) return EINVAL;
  if (len < pfa_value_min_size(key->kind) || len > 4096) return EINVAL;
  return 0;
}

int pfa_value_compare(const uint8_t* a, const uint8_t* b) {
  uint16_t ka = pfa_value_kind(a), kb = pfa_value_kind(b);
  // Values of one key share a kind; keep the order total otherwise.
  if (ka != kb) return Cmp(ka, kb);
  switch (ka) {
    case PFA_VALUE_INT:
    case PFA_VALUE_ENC:
      return Cmp(int64_t(U64(a + 10)), int64_t(U64(b + 10)));
    case PFA_VALUE_UINT:
      return Cmp(U64(a + 10), U64(b + 10));
    case PFA_VALUE_UUID:
      return Bytes(a + 10, b + 10, 16);
    case PFA_VALUE_SID:
      return Bytes(a + 14, b + 14, 68);
    case PFA_VALUE_INTERVAL:
      if (int c = Cmp(U64(a + 10), U64(b + 10))) return c;
      if (int c = Cmp(U64(a + 18), U64(b + 18))) return c;
      return Cmp(U32(a + 26), U32(b + 26));
    default:
      printf("%s: unknown value type (%d)\n", "pfr_kentry_compare", int(ka));
      return -1;
  }
}

// S-R-I-S1-S2...: revision, authority (48-bit, big-endian), sub-authorities.
int pfa_value2str_sid(const uint8_t* rec, char* buf, size_t size) {
  const uint8_t* sid = rec + 4;
  uint8_t rev = sid[0], n = sid[1];
  if (n > 15 || size < 8) {
    if (size) snprintf(buf, size, "INVALID_ATTR");
    return 1;
  }
  uint64_t auth = 0;
  for (int i = 0; i < 6; ++i) auth = auth << 8 | sid[2 + i];
  int used = snprintf(buf, size, "S-%u-%llu", rev, (unsigned long long)auth);
  for (int i = 0; i < n && used > 0 && size_t(used) < size; ++i) {
    used += snprintf(buf + used, size - size_t(used), "-%u", U32(sid + 8 + 4 * i));
  }
  return used > 0 && size_t(used) < size ? 0 : 1;
}

int pfa_key_node_compare(const pfa_key_node* a, const pfa_key_node* b) { return Cmp(a->kind.id, b->kind.id); }

int pfa_sid_entry_compare(const pfa_sid_entry* a, const pfa_sid_entry* b) {
  return pfa_value_compare(a->value, b->value);
}

int pfp_sid_entry_compare(const pfp_sid_entry* a, const pfp_sid_entry* b) {
  return memcmp(a->sid + 4, b->sid + 4, 68);
}

int kv_walktree(pfa_kv_tree* kv, int (*f)(radix_node*, void*), void* arg) {
  if (!kv) return 0;
  for (pfa_key_node* n = kv->min(); n;) {
    pfa_key_node* nn = pfa_kv_tree::next(n);
    for (pfr_kentry* ke = n->entries.min(); ke;) {
      pfr_kentry* next = pfr_kv_entries::next(ke);
      if (int err = f(ke->rn, arg)) return err;
      ke = next;
    }
    n = nn;
  }
  return 0;
}

}  // namespace lumo
