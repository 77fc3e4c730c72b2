// Attributes saved by older module versions: records of a state id and
// attribute groups, attached to the states the same image brought.  The
// request comes from outside: it is walked once within its size to prove
// every record and element is there, and only then applied.
//
// Request: records from byte 52, their number an i32 at byte 36.
// Record: u64 state id | u32 word | u16 groups | groups.
// Group:  u8 kind | u8 selector | u16 elements | elements:
//   kinds 0, 1, 3: 14 bytes (kind 0: u64 application id at 6);
//   kinds 2, 5: u16 length, that many bytes (kind 5: a SID record in the
//   first 72, zero-padded); kind 4 and above 5: malformed.
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "pf_attr.h"
#include "pf_kern.h"
#include "pf_table.h"

namespace lumo {

namespace {

constexpr const char* kFn = "pf_add_attributes";
constexpr uint8_t kDpiDone = 3;
constexpr uint16_t kReserved = 0xFFFF;

// Builds the number from bytes, low byte first, so alignment does not matter: 34 12 in hex gives
// 1234.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A composite application id and the two values it stands for.
struct Composite {
  uint64_t id;
  uint16_t key2;
  uint64_t value2;
};
constexpr uint64_t kAppSsl = 321, kAppCifs = 323;
const Composite kComposites[] = {
    {1000321, PFA_KEY_TLS_VERSION, 768}, {1001321, PFA_KEY_TLS_VERSION, 769}, {1002321, PFA_KEY_TLS_VERSION, 770},
    {1003321, PFA_KEY_TLS_VERSION, 771}, {1004321, PFA_KEY_TLS_VERSION, 772}, {1001323, PFA_KEY_CIFS_SMB, 1},
    {1002323, PFA_KEY_CIFS_SMB, 2},
};

const Composite* FindComposite(uint64_t id) {
  for (const Composite& c : kComposites) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// Bytes one element of a group of this kind takes at p, or 0 when it does
// not fit before end; -1 for a kind no version wrote.
int64_t ElementSize(uint8_t kind, const uint8_t* p, const uint8_t* end) {
  switch (kind) {
    case 0:
    case 1:
    case 3:
      return end - p >= int64_t(PFA_OLD_ELEM) ? int64_t(PFA_OLD_ELEM) : 0;
    case 2:
    case 5: {
      if (end - p < 2) return 0;
      // The two length bytes count towards the size, so an empty element still takes 2 bytes and
      // cannot be confused with the 0 that means too short. The sum is held in 64 bits and reaches
      // at most 65537.
      int64_t n = 2 + Get16(p);
      return end - p >= n ? n : 0;
    }
    default:
      return -1;
  }
}

}  // namespace

// Builds one value record and adds it to the connection. For PFA_VALUE_SID the number is ignored
// and sid must point to PFA_SID_RECORD readable bytes; for PFA_VALUE_ENC sid is ignored and may be
// null.
int pfa_create_attrs_helper(pfi_kif* kif, uint16_t key_id, uint16_t kind, uint64_t number, const uint8_t* sid,
                            pfa_attrconn* ac) {
  if (kind != PFA_VALUE_ENC && kind != PFA_VALUE_SID) {
    printf("%s : unsupported key\n", "pfa_create_attrs_helper");
    return EINVAL;
  }
  uint32_t size = kind == PFA_VALUE_ENC ? PFA_VALUE_INT_LEN : PFA_SID_VALUE;
  uint8_t* rec = pfa_alloc_value(size);
  if (!rec) {
    printf("%s: allocation failed\n", "pfa_alloc_value");
    printf("%s : failed to allocate attribute value\n", "pfa_create_attrs_helper");
    return ENOMEM;
  }
  uint16_t head[2] = {key_id, kind};
  uint16_t reserved = kReserved;
  // The head is key, kind, total size at byte 4 and the reserved word at byte 8; the payload
  // starts at PFA_VALUE_HDR. NewValue writes the same layout for table entries.
  memcpy(rec, head, sizeof head);
  memcpy(rec + 4, &size, 4);
  memcpy(rec + 8, &reserved, 2);
  if (kind == PFA_VALUE_ENC) {
    memcpy(rec + PFA_VALUE_HDR, &number, 8);
  } else {
    memcpy(rec + PFA_VALUE_HDR, sid, PFA_SID_RECORD);
  }
  pfa_attr_desc d{1, 2, size, rec};
  int rc = 0;
  if (pfa_attrconn_add_attributes(kif, ac, &d, 1) != 0) {
    printf("%s : failed to add attribute\n", "pfa_create_attrs_helper");
    rc = EINVAL;
  }
  // The record is only a vehicle for the call and is released here whether or not the attribute
  // was added.
  pfa_free_value(rec);
  return rc;
}

int pfa_create_attrs_appid_helper(pfi_kif* kif, pfa_attrconn* ac, const uint8_t* element) {
  uint64_t id;
  // The id fills the last 8 of the element's 14 bytes. ElementSize has already proved that they
  // are there.
  memcpy(&id, element + 6, 8);
  const Composite* c = FindComposite(id);
  if (!c) return pfa_create_attrs_helper(kif, PFA_KEY_APP_ID, PFA_VALUE_ENC, id, nullptr, ac);
  uint64_t app = c->key2 == PFA_KEY_TLS_VERSION ? kAppSsl : kAppCifs;
  // The application goes in first; if that fails, the second value is not tried. If only the
  // second fails, the application stays and the error is returned.
  if (int rc = pfa_create_attrs_helper(kif, PFA_KEY_APP_ID, PFA_VALUE_ENC, app, nullptr, ac)) return rc;
  return pfa_create_attrs_helper(kif, c->key2, PFA_VALUE_ENC, c->value2, nullptr, ac);
}

int pfa_create_attrs_sid_helper(pfi_kif* kif, pfa_attrconn* ac, const uint8_t* payload) {
  return pfa_create_attrs_helper(kif, PFA_KEY_WIN_SID, PFA_VALUE_SID, 0, payload, ac);
}

// Walks the groups of one record. With a null connection it only measures, which is how the
// checking pass uses it. The cursor moves only on success; PFA_OLD_SHORT means the data ended
// early and -1 a kind that is not known.
int pf_create_attrs(pfi_kif* kif, const uint8_t** cursor, const uint8_t* end, uint16_t groups, uint32_t,
                    pfa_attrconn* ac) {
  const uint8_t* p = *cursor;
  for (uint16_t g = 0; g < groups; ++g) {
    if (end - p < 4) return PFA_OLD_SHORT;
    uint8_t kind = p[0], selector = p[1];
    uint16_t n = Get16(p + 2);
    p += 4;
    // Groups with other selectors are still measured element by element, since that is the only
    // way to find where the next group starts. Kinds 1, 2 and 3 are likewise stepped over without
    // being applied.
    bool take = selector == PFA_OLD_SEL_APP || selector == PFA_OLD_SEL_SID;
    for (uint16_t e = 0; e < n; ++e) {
      int64_t size = ElementSize(kind, p, end);
      if (size < 0) return -1;
      if (size == 0) return PFA_OLD_SHORT;
      if (ac && take && kind == 0) {
        // The result is not tested: an attribute that cannot be added is left out, and the walk
        // goes on with the next element.
        pfa_create_attrs_appid_helper(kif, ac, p);
      } else if (ac && take && kind == 5) {
        // Starts zeroed so that a shorter record is padded, and a longer one is cut to
        // PFA_SID_RECORD. The step below still uses the full element size, so cutting does not
        // shift the walk.
        uint8_t sid[PFA_SID_RECORD] = {};
        uint16_t len = Get16(p);
        memcpy(sid, p + 2, len < sizeof sid ? len : sizeof sid);
        pfa_create_attrs_sid_helper(kif, ac, sid);
      }
      p += size;
    }
  }
  *cursor = p;
  return 0;
}

namespace {

// Takes over the connection: it is freed if the state is not found, otherwise linked to the state
// and added under the state's key.
void Attach(pfi_kif* kif, uint64_t id, pfa_attrconn* ac) {
  pf_state* s = pf_find_state_byid(kif, id, 0);
  if (!s) {
    if (pf_dbg(kif, PF_DBG_CONFIG, 5)) {
      printf("%s: add state id: %llx not found, &key: %p\n", kFn, static_cast<unsigned long long>(id),
             static_cast<void*>(ac));
    }
    pfa_attrconn_free(ac);
    return;
  }
  // The layer-7 bytes, the link and the insertion are all done under the state's lock, so other
  // holders of that lock do not see them half made.
  pf_lock_stateid_sig(s, kif, s->hash_id);
  pfa_attrconn_key key = pfa_attrconn_key_of_state(kif, s);
  // Old layer-7 status is dropped first. If the restored attributes include inspected ones,
  // inspection is marked as done, so it is not asked for again.
  memset(s->l7_state, 0, sizeof s->l7_state);
  if (ac->flags & PFA_AC_DPI) s->l7_state[0] = kDpiDone;
  pfa_attrconn_link_ac_state(s, ac);
  pfa_attrconn_add(kif, &key, ac);
  pf_unlock_stateid_sig(s, kif, s->hash_id);
  // Gives back the state obtained by the lookup, after the lock has been released.
  pf_release_state(kif, s, false);
}

// One pass over the records; with `apply` false only their shape counts.
int Records(pfi_kif* kif, const uint8_t* req, size_t size, bool apply) {
  // The fixed head must be present before the count is read from it. A count of zero or below runs
  // no loop and succeeds.
  if (size < PFA_OLD_HEAD) return EINVAL;
  int32_t count;
  memcpy(&count, req + PFA_OLD_COUNT_AT, 4);
  const uint8_t* p = req + PFA_OLD_HEAD;
  const uint8_t* end = req + size;
  for (int32_t i = 0; i < count; ++i) {
    if (end - p < int64_t(PFA_OLD_REC_HEAD)) return EINVAL;
    uint64_t id;
    uint32_t word;
    memcpy(&id, p, 8);
    memcpy(&word, p + 8, 4);
    uint16_t groups = Get16(p + 12);
    p += PFA_OLD_REC_HEAD;
    pfa_attrconn* ac = nullptr;
    // A connection is made only when applying. In the checking pass it stays null, so
    // pf_create_attrs stores nothing and Attach is not reached.
    if (apply && !(ac = pfa_attrconn_alloc())) {
      printf("%s : failed to allocate attribute connection\n", kFn);
      return ENOMEM;
    }
    int rc = pf_create_attrs(kif, &p, end, groups, word, ac);
    if (rc != 0) {
      if (ac) pfa_attrconn_free(ac);
      // Data that ends early becomes EINVAL and an unknown kind ENOSPC, so callers can tell the
      // two apart.
      return rc == PFA_OLD_SHORT ? EINVAL : ENOSPC;
    }
    if (ac) Attach(kif, id, ac);
  }
  return 0;
}

}  // namespace

// The interface may be null here because it is used only when attributes are applied.
int pf_add_attributes_check(const uint8_t* req, size_t size) { return Records(nullptr, req, size, false); }

// The first pass rejects a malformed request before any state is touched. The second can still run
// out of memory, and records attached by then stay attached.
int pf_add_attributes(pfi_kif* kif, const uint8_t* req, size_t size) {
  if (int rc = Records(kif, req, size, false)) return rc;
  return Records(kif, req, size, true);
}

namespace {

constexpr uint16_t kTableEntryField = 1, kTableEntryType = 2;
constexpr int kNotSupported = 45;  // the engine's number, not the host's

// A value record of `size` bytes with its head filled, or null.
uint8_t* NewValue(uint16_t key, uint16_t kind, uint32_t size) {
  uint8_t* rec = pfa_alloc_value(size);
  if (!rec) return nullptr;
  uint16_t head[2] = {key, kind};
  uint16_t reserved = kReserved;
  memcpy(rec, head, sizeof head);
  memcpy(rec + 4, &size, 4);
  memcpy(rec + 8, &reserved, 2);
  return rec;
}

void PutEntry(pfr_addr* e, uint8_t* rec) {
  memset(e, 0, sizeof *e);
  e->pfra_u.tlv.field = kTableEntryField;
  e->pfra_u.tlv.type = kTableEntryType;
  e->pfra_u.tlv.len = pfa_value_len(rec);
  // The entry holds the record itself, not a copy, so dropping the entry means freeing this
  // pointer.
  e->pfra_u.tlv.value = rec;
  e->pfra_af = PF_AF_TLV;
}

}  // namespace

// Tells how many entries a conversion will write: 2 for a composite application id such as
// 1003321, otherwise 1. It must agree with the table of composites that the conversion uses.
uint32_t pfa_attr2num_pf_tlv(const pfi_kif*, const pfa_table_attr* attr) {
  return attr->selector == PFA_OLD_SEL_APP && FindComposite(attr->u.app_id) ? 2 : 1;
}

// Writes one entry per value. On success count is set, while size is added to, so a caller can sum
// over several attributes. On failure neither is changed.
int pfa_convert_attr2tlv_addr_appid(const pfi_kif* kif, pfr_addr* entries, uint32_t capacity,
                                    const pfa_table_attr* attr, uint32_t* count, uint32_t* size) {
  const char* fn = "pfa_convert_attr2tlv_addr_appid";
  uint32_t n = pfa_attr2num_pf_tlv(kif, attr);
  if (n > capacity) {
    printf("%s : insufficent buffer space\n", fn);
    return ENOMEM;
  }
  if (attr->kind != PFA_TBL_KIND_APP) return EINVAL;
  uint64_t id = attr->u.app_id;
  struct {
    uint16_t key;
    uint64_t value;
  } values[2] = {{PFA_KEY_APP_ID, id}, {}};
  if (const Composite* c = FindComposite(id)) {
    // The composite id itself is not stored: the first entry gets the plain application id and the
    // second the version value, the same split as for restored attributes.
    values[0].value = c->key2 == PFA_KEY_TLS_VERSION ? kAppSsl : kAppCifs;
    values[1] = {c->key2, c->value2};
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t* rec = NewValue(values[i].key, PFA_VALUE_ENC, PFA_VALUE_INT_LEN);
    if (!rec) {
      printf("%s: allocation failed\n", "pfa_alloc_value");
      // Frees the records of entries already written. Their pointers remain in the array, so the
      // caller must not use the entries after an error.
      for (uint32_t j = 0; j < i; ++j) pfa_free_value(entries[j].pfra_u.tlv.value);
      return ENOMEM;
    }
    memcpy(rec + PFA_VALUE_HDR, &values[i].value, 8);
    PutEntry(&entries[i], rec);
  }
  *count = n;
  *size += n * (PFA_VALUE_INT_LEN + PFA_TBL_ENTRY_EXTRA);
  return 0;
}

int pfa_convert_attr2tlv_addr_sid(const pfi_kif*, pfr_addr* entries, uint32_t capacity, const pfa_table_attr* attr,
                                  uint32_t* count, uint32_t* size) {
  const char* fn = "pfa_convert_attr2tlv_addr_sid";
  if (capacity < 1) {
    printf("%s: insufficient buffer space\n", fn);
    return ENOMEM;
  }
  // The selector chose this function, but kind says how the payload is laid out, so it is checked
  // before the payload is read as a SID.
  if (attr->kind != PFA_TBL_KIND_SID) {
    printf("%s : invalid value for SID\n", fn);
    return EINVAL;
  }
  uint8_t* rec = NewValue(PFA_KEY_WIN_SID, PFA_VALUE_SID, PFA_SID_VALUE);
  if (!rec) {
    printf("%s: allocation failed\n", "pfa_alloc_value");
    return ENOMEM;
  }
  // the word and the identifier are the kind-4 payload as they stand
  memcpy(rec + PFA_VALUE_HDR, reinterpret_cast<const uint8_t*>(attr) + offsetof(pfa_table_attr, word), PFA_SID_RECORD);
  PutEntry(entries, rec);
  *count = 1;
  *size += PFA_SID_VALUE + PFA_TBL_ENTRY_EXTRA;
  return 0;
}

int pfa_convert_attr2tlv_addr(const pfi_kif* kif, pfr_addr* entries, uint32_t capacity, const pfa_table_attr* attr,
                              uint32_t* count, uint32_t* size) {
  // Only the selector is tested here; each converter checks the kind and the capacity itself. An
  // unknown selector leaves entries, count and size untouched.
  switch (attr->selector) {
    case PFA_OLD_SEL_APP:
      return pfa_convert_attr2tlv_addr_appid(kif, entries, capacity, attr, count, size);
    case PFA_OLD_SEL_SID:
      return pfa_convert_attr2tlv_addr_sid(kif, entries, capacity, attr, count, size);
    default:
      printf("%s : unsupported key\n", "pfa_convert_attr2tlv_addr");
      return kNotSupported;
  }
}

}  // namespace lumo
