// Attribute keys and values: the key table, value records (allocation,
// order, validity, text form) and the attribute-value index of a table.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "pf_attr.h"
#include "pf_kern.h"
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

// Sizes below the header cannot hold the record's own length field, and the 4096 ceiling is the
// one pfa_check_value applies. M_NOWAIT means memory may be refused, so null stands for either a
// bad size or no memory. The bytes come zeroed.
uint8_t* pfa_alloc_value(uint32_t size) {
  if (size < PFA_VALUE_HDR || size > 4096) return nullptr;
  return static_cast<uint8_t*>(malloc(size, M_IFMADDR, M_NOWAIT | M_ZERO));
}

void pfa_free_value(uint8_t* value) { free(value, M_IFMADDR); }

// Stores a private copy of the record; the caller keeps its own. The length is the caller's
// argument, not read from the record, and one outside pfa_alloc_value's bounds is also reported as
// ENOMEM. On failure the count is unchanged and the list stays usable.
int pfa_value_list_append(pfa_value_list* list, const uint8_t* value, uint32_t len) {
  if (list->count == list->cap) {
    // Capacity goes 4, 8, 16 and so on. The new array is filled before the old one is freed, so a
    // failed allocation loses nothing.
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

// The list owns both the records and the array that points at them, so the records go first.
// Clearing the structure leaves an empty list that can be appended to again.
void pfa_value_list_free(pfa_value_list* list) {
  for (uint32_t i = 0; i < list->count; ++i) pfa_free_value(list->values[i]);
  free(list->values, M_IFMADDR);
  *list = {};
}

// Plain indexing works because the row number in pfa_keyArray equals the key id; keep that order
// when adding keys.
const pfa_key* pfa_keyID2key(uint8_t id) { return id < PFA_KEY_COUNT ? &pfa_keyArray[id] : nullptr; }

namespace {

// A payload starts at byte 10 of its record, so the number may be unaligned; memcpy reads it
// without an aligned load.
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
  // Comparing instead of subtracting keeps the sign right for 64-bit values, whose difference may
  // not fit an int.
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

// The bytes a value record of each kind needs (header included).
// The configuration side's address record.
size_t getFWAddressSize() { return 144; }

// Counted from byte 10: a number needs 10 + 8 = 18 bytes, an interval 10 + 8 + 8 + 4 = 30.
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

namespace {

// The name table of an enumerated key and the row of a value in it.
struct NameTable {
  const char* const* rows;
  uint32_t count;
};

// By key id; HTTP_PATH (5) and the keys after FTP_COMMAND have none.
const NameTable kNameTables[] = {
    {APP_ID_value2str, APP_ID_value2str_length},
    {TLS_VERSION_value2str, TLS_VERSION_value2str_length},
    {TLS_CIPHER_SUITE_value2str, TLS_CIPHER_SUITE_value2str_length},
    {CIFS_SMB_VERSION_value2str, CIFS_SMB_VERSION_value2str_length},
    {HTTP_METHOD_value2str, HTTP_METHOD_value2str_length},
    {nullptr, 0},
    {FTP_COMMAND_value2str, FTP_COMMAND_value2str_length},
};

bool NameTableOf(uint16_t key, NameTable* t) {
  // Key 5 lies inside the array but has null rows, so the bound alone would not be enough.
  if (key >= std::size(kNameTables) || !kNameTables[key].rows) return false;
  *t = kNameTables[key];
  return true;
}

// Application ids start at -1, TLS versions at 767; cipher suites are the
// code points 0..0xB9, then 0xC001..0xC03B from row 186.
constexpr int64_t kAppIdFirst = -1, kTlsVersionFirst = 767;
// The low block fills rows 0 to 185 (0xB9), so the high block begins at row 186. For example,
// 0xC02F gives 0xC02F - 0xC001 + 186 = 232, and the last one, 0xC03B, gives 244.
constexpr int64_t kCipherLowLast = 0xB9, kCipherHighFirst = 0xC001, kCipherHighLast = 0xC03B,
                  kCipherHighRow = 186;

// Turns a value into a row number without checking it against the table's length; EintName does
// that. A false result means no row can be computed.
bool RowOf(uint16_t key, int64_t v, int64_t* row) {
  switch (key) {
    // A value near the ends of the range has no row; the subtraction must
    // not wrap.
    case PFA_KEY_APP_ID:
      // The builtin returns true on overflow, hence the negation. Application id -1 becomes row 0,
      // while the largest int64 would overflow and is refused.
      return !__builtin_sub_overflow(v, kAppIdFirst, row);
    case PFA_KEY_TLS_VERSION:
      return !__builtin_sub_overflow(v, kTlsVersionFirst, row);
    case PFA_KEY_TLS_CIPHER:
      if (v >= 0 && v <= kCipherLowLast) {
        *row = v;
      } else if (v >= kCipherHighFirst && v <= kCipherHighLast) {
        *row = v - kCipherHighFirst + kCipherHighRow;
      } else {
        return false;
      }
      return true;
    default:
      *row = v;
      return true;
  }
}

// The name of an encoded integer, or null.
const char* EintName(const uint8_t* value) {
  NameTable t;
  int64_t row;
  uint16_t key = pfa_value_key(value);
  if (!NameTableOf(key, &t) || !RowOf(key, int64_t(U64(value + PFA_VALUE_HDR)), &row)) return nullptr;
  // The row is signed and may be negative here, as with application id -2, which gives row -1;
  // both ends must be tested before indexing.
  return row >= 0 && row < int64_t(t.count) ? t.rows[row] : nullptr;
}

// snprintf returns the length the full text would need, without its NUL, so a result equal to the
// size already means truncation.
bool Fits(int n, size_t size) { return n >= 0 && size_t(n) < size; }

}  // namespace

const pfa_key* pfa_value2key(const uint8_t* value) {
  uint16_t id = pfa_value_key(value);
  if (id >= PFA_KEY_COUNT) {
    printf("%s: value %d out of range (0, %d)", "pfa_value2key", int(id), PFA_KEY_COUNT - 1);
    return nullptr;
  }
  return &pfa_keyArray[id];
}

// Covers the whole record, header included, whereas pfa_value_order_hash takes only the bytes that
// pfa_value_compare orders by.
uint32_t pfa_hash_value(const uint8_t* value) { return pf_hash_bytes(value, pfa_value_len(value)); }

int pfa_check_eint_TLS_CIPHER_SUITE(const pfi_kif*, const uint8_t* value) {
  if (EintName(value)) return 1;
  printf("%s: unsupported TLS_CIPHER_SUITE encoded integer %lu", "pfa_check_eint_TLS_CIPHER_SUITE",
         static_cast<unsigned long>(U64(value + PFA_VALUE_HDR)));
  return 0;
}

// Returns 1 for a valid value and 0 for an invalid one, the reverse of pfa_check_value, where 0 is
// success.
int pfa_check_value_eint(const pfi_kif* kif, const uint8_t* value) {
  uint16_t key = pfa_value_key(value);
  NameTable t;
  if (!NameTableOf(key, &t)) {
    printf("%s: unsupported encoded integer %u", "pfa_check_value_eint", unsigned(key));
    return 0;
  }
  if (key == PFA_KEY_TLS_CIPHER) return pfa_check_eint_TLS_CIPHER_SUITE(kif, value);
  if (EintName(value)) return 1;
  printf("%s: invalid eint attribute value for key: %s and value: %ld\n", "pfa_check_value",
         pfa_keyid2str_array[key], static_cast<long>(U64(value + PFA_VALUE_HDR)));
  return 0;
}

// Beyond the key and kind, the record must be as long as its kind reads
// and agree with its key's kind: the engine reads values where they lie.
int pfa_check_value(const pfi_kif* kif, const uint8_t* value) {
  if (!value) return EINVAL;
  uint16_t id = pfa_value_key(value), kind = pfa_value_kind(value);
  if (id >= PFA_KEY_COUNT) {
    printf("%s: invalid key id %u\n", "pfa_check_value", unsigned(id));
    return EINVAL;
  }
  if (kind > PFA_VALUE_INTERVAL) {
    printf("%s: invalid attribute type %u\n", "pfa_check_value", unsigned(kind));
    return EINVAL;
  }
  uint32_t len = pfa_value_len(value);
  // The id was bounded above, so indexing the key table is valid here. The length test must come
  // before the name check below, which reads the 8 payload bytes.
  if (pfa_keyArray[id].kind != kind || len < pfa_value_min_size(kind) || len > 4096) return EINVAL;
  if (kind == PFA_VALUE_ENC && !pfa_check_value_eint(kif, value)) return EINVAL;
  return 0;
}

int pfa_value2str_uuid(const uint8_t* value, char* buf, size_t size) {
  uint16_t name_len;
  memcpy(&name_len, value + PFA_UUID_NAME_LEN_AT, sizeof name_len);
  const uint8_t* u = value + PFA_VALUE_HDR;
  // A name is read only as far as the record holds it.
  uint32_t room = pfa_value_len(value) > PFA_UUID_NAME_AT ? pfa_value_len(value) - PFA_UUID_NAME_AT : 0;
  // The precision passed to %.*s is the smallest of the bytes left in the record, the stated name
  // length and 1024, cut at the first NUL. The longest text is then 1024 + 38 characters plus the
  // NUL, within PFA_TEXT_MAX.
  int name_chars = name_len ? int(strnlen(reinterpret_cast<const char*>(value + PFA_UUID_NAME_AT),
                                          std::min<uint32_t>({room, name_len, 1024}))) : 0;
  int n = snprintf(buf, size,
                   "%.*s(%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x)", name_chars,
                   reinterpret_cast<const char*>(value + PFA_UUID_NAME_AT), u[0], u[1], u[2], u[3], u[4], u[5],
                   u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return Fits(n, size) ? 0 : -1;
}

// S-1-<authority, 48 bits big-endian>-<sub-authority>...
int pfa_value2str_sid(const uint8_t* payload, char* buf, size_t size) {
  // A rejected SID then leaves an empty string instead of whatever the buffer held.
  if (size) buf[0] = '\0';
  // The payload opens with a 4-byte carried word that is not part of the SID.
  const uint8_t* sid = payload + 4;
  uint8_t rev = sid[0], n = sid[1];
  // At most 15 sub-authorities keep the reads below within 8 + 4 * 15 = 68 bytes, the SID's room
  // in the record.
  if (rev != 1 || n > 15) return -1;
  uint64_t auth = 0;
  // The most significant byte comes first, so the bytes 0 0 0 0 0 5 give 5 and the text starts
  // "S-1-5".
  for (int i = 0; i < 6; ++i) auth = auth << 8 | sid[2 + i];
  int used = snprintf(buf, size, "S-1-%lld", static_cast<long long>(auth));
  // Stopping once the text no longer fits keeps size - used from wrapping below zero.
  for (int i = 0; i < n && Fits(used, size); ++i) {
    used += snprintf(buf + used, size - size_t(used), "-%lu", static_cast<unsigned long>(U32(sid + 8 + 4 * i)));
  }
  return Fits(used, size) ? 0 : -1;
}

void pfa_value2str(const uint8_t* value, char* buf, size_t size) {
  if (!size) return;
  bool ok = false;
  switch (pfa_value_kind(value)) {
    case PFA_VALUE_INT:
      ok = Fits(snprintf(buf, size, "%ld", static_cast<long>(U64(value + PFA_VALUE_HDR))), size);
      break;
    case PFA_VALUE_UINT:
      ok = Fits(snprintf(buf, size, "%lu", static_cast<unsigned long>(U64(value + PFA_VALUE_HDR))), size);
      break;
    case PFA_VALUE_ENC:
      // A number without a name row leaves ok false and ends as "INVALID ATTR", as do intervals
      // and unknown kinds.
      if (const char* name = EintName(value)) ok = Fits(snprintf(buf, size, "%s", name), size);
      break;
    case PFA_VALUE_UUID:
      ok = pfa_value2str_uuid(value, buf, size) == 0;
      break;
    case PFA_VALUE_SID:
      ok = pfa_value2str_sid(value + PFA_VALUE_HDR, buf, size) == 0;
      break;
    default:
      break;
  }
  // Overwrites any partial text, so a truncated value is not shown as if it were complete.
  if (!ok) snprintf(buf, size, "INVALID ATTR");
}

int pfa_value_compare(const uint8_t* a, const uint8_t* b) {
  uint16_t ka = pfa_value_kind(a), kb = pfa_value_kind(b);
  // Values of one key share a kind; keep the order total otherwise.
  if (ka != kb) return Cmp(ka, kb);
  switch (ka) {
    case PFA_VALUE_INT:
    case PFA_VALUE_ENC:
      // Encoded values compare as signed because application ids start at -1.
      return Cmp(int64_t(U64(a + 10)), int64_t(U64(b + 10)));
    case PFA_VALUE_UINT:
      return Cmp(U64(a + 10), U64(b + 10));
    case PFA_VALUE_UUID:
      // Only the 16 UUID bytes count: two records with different names but the same UUID are
      // equal.
      return Bytes(a + 10, b + 10, 16);
    case PFA_VALUE_SID:
      // Starts at 14 to skip the carried word at 10, and compares all 68 bytes, including
      // sub-authority slots beyond the SID's count.
      return Bytes(a + 14, b + 14, 68);
    case PFA_VALUE_INTERVAL:
      if (int c = Cmp(U64(a + 10), U64(b + 10))) return c;
      if (int c = Cmp(U64(a + 18), U64(b + 18))) return c;
      return Cmp(U32(a + 26), U32(b + 26));
    default:
      printf("%s: unknown value type (%d)\n", "pfr_kentry_compare", int(ka));
      // Returned whichever way round the two are given, so an unknown kind does not even equal
      // itself.
      return -1;
  }
}

// Must cover the same bytes as pfa_value_compare, so that equal values hash alike: 8 for a number,
// 16 for a UUID, 68 for a SID and 8 + 8 + 4 = 20 for an interval. Change the two together.
uint32_t pfa_value_order_hash(const uint8_t* v) {
  switch (pfa_value_kind(v)) {
    case PFA_VALUE_INT:
    case PFA_VALUE_ENC:
    case PFA_VALUE_UINT:
      return pf_hash_bytes(v + 10, 8);
    case PFA_VALUE_UUID:
      return pf_hash_bytes(v + 10, 16);
    case PFA_VALUE_SID:
      return pf_hash_bytes(v + 14, 68);
    case PFA_VALUE_INTERVAL:
      return pf_hash_bytes(v + 10, 20);
    default:
      return 0;  // ordered equal to nothing
  }
}

int pfa_key_node_compare(const pfa_key_node* a, const pfa_key_node* b) { return Cmp(a->kind.id, b->kind.id); }

int pfa_sid_entry_compare(const pfa_sid_entry* a, const pfa_sid_entry* b) {
  return pfa_value_compare(a->value, b->value);
}

int pfp_sid_entry_compare(const pfp_sid_entry* a, const pfp_sid_entry* b) {
  // Skips the first 4 bytes and compares the following 68, the same split pfa_value_compare makes
  // for SID payloads.
  return memcmp(a->sid + 4, b->sid + 4, 68);
}

// Visits entries in key order, then in value order within a key. The first non-zero result of f
// stops the walk and is returned; a null tree counts as an empty one.
int kv_walktree(pfa_kv_tree* kv, int (*f)(radix_node*, void*), void* arg) {
  if (!kv) return 0;
  for (pfa_key_node* n = kv->min(); n;) {
    // Both successors are fetched before f runs, so f may remove the entry it is given, and even
    // its key node once that was the last entry. It must not remove the entry or key that follows.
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
