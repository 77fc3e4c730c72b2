// Attribute connections as element sets: written per connection that has a
// state, read back and attached to the states a migration brought along.
// An image comes from outside, so the import reads it twice: once to prove
// every element lies inside the length and the sets are well formed, then
// to apply it, so a bad image changes nothing.
#include <cerrno>
#include <cstring>

#include "pf_attr.h"
#include "pf_export_tlv.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// Turns a kif's attribute connections into a flat image and back. The image opens with two 32-bit
// words, set count and total length; each set is a 32-bit element count followed by tagged
// elements from BEGIN to END. Export walks the connection table with an ExportWalk whose cursor
// and totals move one finished set at a time. Import runs Walk twice over the same bytes, feeding
// each element to Element, which keeps the open set in an ImportWalk. On the applying pass a set
// builds a private connection, and END hands it to the state it names.
constexpr uint32_t kSidMapUpTo = 1000;  // later releases carry user maps apart
constexpr uint16_t kReserved = 0xFFFF;
constexpr const char* kExportFn = "pfr_export_tlv_attr_set";
constexpr const char* kImportFn = "pfr_import_tlv_attr_set";

bool Debug(const pfi_kif* kif) { return pf_dbg(kif, PF_DBG_CONFIG, 5); }

// Words go through memcpy because elements vary in length, so a count can fall on an unaligned
// address. They are stored in the machine's own byte order, which Get32 expects in return.
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// ---- export ----------------------------------------------------------------------

int ValueTag(uint16_t kind) {
  switch (kind) {
    case PFA_VALUE_INT:
    case PFA_VALUE_ENC:
      // Two kinds share this tag, so the tag alone can't restore the kind. The import takes it
      // from the key's definition and only checks that the tag agrees.
      return PFA_TLV_NUMBER;
    case PFA_VALUE_UINT:
      return PFA_TLV_UNSIGNED;
    case PFA_VALUE_SID:
      return PFA_TLV_SID;
    case PFA_VALUE_UUID:
      return PFA_TLV_UUID;
    default:
      return -1;
  }
}

// State of one export. `used` starts past the head and counts every byte of the image, so it ends
// up as the total length written to the second word.
struct ExportWalk {
  pfi_kif* kif;
  uint8_t* buf;
  uint32_t capacity;
  uint32_t version;
  int size_only;
  uint8_t* cursor;
  uint32_t used = PFA_SETS_HEAD;
  uint32_t sets = 0;
};

// The user map's identifiers, for importers that know no separate map.
void PutUserSids(pf_tlv_writer& w, const pfa_attrconn* ac) {
  uint16_t key = PFA_KEY_WIN_SID;
  for (pfa_sid_entry* e = ac->uid_node->sids.min(); e; e = pfa_sid_tree::next(e)) {
    // The first four bytes of each record stay zero; only the identifier's own bytes are taken
    // from the cached value.
    uint8_t rec[PFA_SID_RECORD] = {};
    memcpy(rec + 4, e->value + PFA_VALUE_HDR + 4, PFA_SID_BYTES);
    w.Put(PFA_TLV_KEY, &key, sizeof key);
    w.Put(PFA_TLV_SID, rec, sizeof rec);
  }
}

void PutContext(pf_tlv_writer& w, const pfa_ctx* ctx) {
  for (pfa_key_ace* k = pfa_ctx_walk_keys(ctx, nullptr); k; k = pfa_ctx_walk_keys(ctx, k)) {
    uint16_t id = k->key.id;
    // The key is written once and holds for all values after it: a key with two SIDs gives KEY,
    // SID, SID. A value of unknown kind is skipped without ending the set.
    w.Put(PFA_TLV_KEY, &id, sizeof id);
    for (pfa_value_ace* v = pfa_key_walk_values(k, nullptr); v; v = pfa_key_walk_values(k, v)) {
      int tag = ValueTag(pfa_value_kind(v->value));
      if (tag < 0) {
        printf("%s : unknown attribute type\n", "pfr_export_tlv_attr_set_helper");
        continue;
      }
      // Only the payload travels. The record header is left out here and rebuilt by AddValue on
      // the other side.
      w.Put(uint8_t(tag), v->value + PFA_VALUE_HDR, pfa_value_len(v->value) - PFA_VALUE_HDR);
    }
  }
}

// One set at the cursor; the cursor and `used` move only when it is whole.
int pfr_export_tlv_attr_set_helper(ExportWalk& x, const pfa_attrconn* ac) {
  // Leaves four bytes for the element count, which is known only after the last element. The
  // writer works on the local copies c and used, so a set that fails leaves the walk's position
  // untouched.
  uint8_t* c = x.cursor + 4;
  uint32_t used = x.used + 4, tlvs = 0;
  pf_tlv_writer w{&c, x.capacity, &used, &tlvs, nullptr, x.size_only};
  uint8_t begin = 0, end = 1;
  uint64_t id = ac->state_id;
  uint32_t creator = ac->creatorid;
  w.Put(PFA_TLV_BEGIN, &begin, 1);
  w.Put(PFA_TLV_STATE_ID, &id, sizeof id);
  w.Put(PFA_TLV_CREATOR, &creator, sizeof creator);
  // The limit is inclusive: version 1000 still gets the user's identifiers inside the set, 1001
  // does not.
  if (x.version <= kSidMapUpTo && (ac->flags & PFA_AC_UID2SID) && ac->uid_node) PutUserSids(w, ac);
  PutContext(w, ac->global);
  w.Put(PFA_TLV_END, &end, 1);
  if (!w.ok) {
    printf("%s : failed to serialize attribute connection\n", "pfr_export_tlv_attr_set_helper");
    return EINVAL;
  }
  if (!x.size_only) Put32(x.cursor, tlvs);
  if (Debug(x.kif)) printf("%s : num_tlvs : %u\n", "pfr_export_tlv_attr_set_helper", tlvs);
  x.cursor = c;
  x.used = used;
  ++x.sets;
  return 0;
}

// Called by pfa_attrconn_walk_kif with the bucket lock held, so taking the connection's lock here
// follows the table's lock order. Connections that no state has taken yet are passed over, and a
// nonzero return ends the walk.
int ExportOne(pfa_attrconn* ac, void* arg) {
  auto& x = *static_cast<ExportWalk*>(arg);
  if (!ac->state_id || !ac->global) return 0;
  // Room for the set's count word, which the writer doesn't account for. The subtraction relies on
  // used never exceeding capacity; the entry point makes that true at the start by refusing a
  // buffer shorter than the head.
  if (!x.size_only && x.capacity - x.used < 4) return ENOSPC;
  pfa_attrconn_lock_sig(ac, ac->sig);
  int rc = pfr_export_tlv_attr_set_helper(x, ac);
  pfa_attrconn_unlock_sig(ac, ac->sig);
  return rc ? ENOSPC : 0;
}

// ---- import ----------------------------------------------------------------------

// What one pass over the image knows: an open set and its fields.
struct ImportWalk {
  pfi_kif* kif;
  bool apply;
  bool open = false;
  // Owned by the walk from BEGIN until END passes it on or frees it; it stays null on the checking
  // pass.
  pfa_attrconn* ac = nullptr;
  uint64_t state_id = 0;
  uint32_t creator = 0;
  uint16_t key_id = 0;
};

// Rebuilds a full value record from a bare payload and adds it to the open connection. Failures
// are logged and the value dropped, so the rest of the set still imports.
void AddValue(ImportWalk& x, uint8_t tag, const uint8_t* payload, uint32_t len) {
  const pfa_key* key = x.key_id < PFA_KEY_COUNT ? pfa_keyID2key(uint8_t(x.key_id)) : nullptr;
  if (!key) {
    printf("%s: value %d out of range (0, %d)", "pfa_keyID2key", int(x.key_id), PFA_KEY_COUNT - 1);
    printf("%s : invalid key id %u\n", kImportFn, unsigned(x.key_id));
    return;
  }
  const char* name = pfa_keyid2str_array[key->id];
  if (key->kind == PFA_VALUE_INTERVAL) return;
  // Kinds that ValueTag doesn't know give -1, which no 8-bit tag can equal, so they are refused
  // here too.
  if (ValueTag(key->kind) != tag) {
    printf("%s : invalid value for key %s\n", kImportFn, name);
    return;
  }
  uint32_t size = len + PFA_VALUE_HDR;
  uint8_t* rec = pfa_alloc_value(size);
  if (!rec) {
    printf("%s : failed to allocate memory for pfa_value\n", kImportFn);
    return;
  }
  // Header layout: key id at byte 0, kind at 2, whole record size at 4, reserved mark at 8, then
  // the payload at PFA_VALUE_HDR. The size must equal the descriptor's length below, or
  // pfa_attrconn_add_attributes rejects the record.
  uint16_t head[2] = {key->id, key->kind};
  uint16_t reserved = kReserved;
  memcpy(rec, head, sizeof head);
  memcpy(rec + 4, &size, 4);
  memcpy(rec + 8, &reserved, 2);
  memcpy(rec + PFA_VALUE_HDR, payload, len);
  char text[PFA_TEXT_MAX];
  if (pfa_check_value(x.kif, rec) != 0) {
    printf("%s : invalid value for key : %s\n", kImportFn, name);
  } else {
    pfa_attr_desc d{1, 2, size, rec};
    pfa_value2str(rec, text, sizeof text);
    if (pfa_attrconn_add_attributes(x.kif, x.ac, &d, 1) != 0) {
      printf("%s : failed to add attribute value : %s\n", kImportFn, text);
    } else if (pf_dbg(x.kif, PF_DBG_CONFIG, 6)) {
      printf("%s : successfully added value %s : %s\n", kImportFn, name, text);
    }
  }
  pfa_free_value(rec);
}

// Ends a set on the applying pass. If the state isn't here, the set is dropped and the import goes
// on without an error.
void pfr_import_tlv_attr_set_attrconn_helper(ImportWalk& x) {
  pf_state* s = pf_find_state_byid(x.kif, x.state_id, x.creator);
  if (!s) {
    if (Debug(x.kif)) printf("%s : no state found with id : %lu\n", kImportFn, static_cast<unsigned long>(x.state_id));
    pfa_attrconn_free(x.ac);
    x.ac = nullptr;
    return;
  }
  pf_lock_stateid_sig(s, x.kif, s->hash_id);
  pfa_attrconn_key key = pfa_attrconn_key_of_state(x.kif, s);
  // Linked before it is added, so a connection the state accepts enters the table already holding
  // the state's reference and a delete by key can't free it. pfa_attrconn_add takes a bucket lock,
  // which must come after the state's lock held here.
  pfa_attrconn_link_ac_state(s, x.ac);
  pfa_attrconn_add(x.kif, &key, x.ac);
  pf_unlock_stateid_sig(s, x.kif, s->hash_id);
  pf_release_state(x.kif, s, false);
  if (Debug(x.kif)) {
    printf("%s : successfully added attribute connection for state_id : %lu\n", kImportFn,
           static_cast<unsigned long>(x.state_id));
  }
  // The state and the table have it now; leaving the pointer would make Walk free it at the end.
  x.ac = nullptr;
}

// One element; 0, or the import's error.  The checking pass refuses what
// the applying pass would stumble on, so only memory can fail the latter.
int Element(ImportWalk& x, uint8_t tag, const uint8_t* v, uint32_t len) {
  switch (tag) {
    case PFA_TLV_BEGIN:
      if (x.open) {
        printf("%s : invalid attribute state for tag : %u\n", kImportFn, unsigned(tag));
        return ENOSPC;
      }
      // Identifiers are reset so that a set never inherits those of the set before it.
      x.open = true;
      x.state_id = 0;
      x.creator = 0;
      x.key_id = 0;
      if (x.apply && !(x.ac = pfa_attrconn_alloc())) {
        printf("%s : failed to allocate memory for attribute connection\n", kImportFn);
        return ENOSPC;
      }
      return 0;
    case PFA_TLV_STATE_ID:
      pf_tlv_copy(&x.state_id, sizeof x.state_id, v, len);
      return 0;
    case PFA_TLV_CREATOR:
      pf_tlv_copy(&x.creator, sizeof x.creator, v, len);
      return 0;
    case PFA_TLV_KEY:
      // Cleared first, so a payload shorter than two bytes can't leave part of the previous key
      // behind.
      x.key_id = 0;
      pf_tlv_copy(&x.key_id, sizeof x.key_id, v, len);
      return 0;
    case PFA_TLV_NUMBER:
    case PFA_TLV_UNSIGNED:
    case PFA_TLV_SID:
    case PFA_TLV_UUID:
      if (!x.open) {
        printf("%s : failed to import attribute value\n", kImportFn);
        return ENOSPC;
      }
      if (x.apply) AddValue(x, tag, v, len);
      return 0;
    case PFA_TLV_END:
      if (!x.open) {
        printf("%s : failed to add attrconn\n", kImportFn);
        return ENOSPC;
      }
      x.open = false;
      if (x.apply) pfr_import_tlv_attr_set_attrconn_helper(x);
      return 0;
    default:
      // Unknown elements are stepped over rather than refused, so an image with extra tags can
      // still be read.
      printf("%s : unknown tag\n", kImportFn);
      return 0;
  }
}

// Every set of the image, each element bounded by the image's length.
int Walk(ImportWalk& x, const uint8_t* buf) {
  uint32_t sets = Get32(buf), length = Get32(buf + 4);
  if (length < PFA_SETS_HEAD) return EINVAL;
  const uint8_t* p = buf + PFA_SETS_HEAD;
  const uint8_t* end = buf + length;
  int rc = 0;
  for (uint32_t i = 0; i < sets && rc == 0; ++i) {
    if (end - p < 4) {
      rc = EINVAL;
      break;
    }
    uint32_t tlvs = Get32(p);
    p += 4;
    for (uint32_t k = 0; k < tlvs && rc == 0; ++k) {
      uint8_t tag;
      uint32_t len;
      const uint8_t* v;
      if (pf_export_tlv_get_bounded(&p, end, &tag, &len, &v) != 0) {
        rc = EINVAL;
      } else {
        rc = Element(x, tag, v, len);
      }
    }
    // A set ends with its own elements.
    if (rc == 0 && x.open) rc = ENOSPC;
  }
  // Still set only when the applying pass stopped inside a set. Sets finished before that stay
  // attached to their states.
  if (x.ac) pfa_attrconn_free(x.ac);
  x.ac = nullptr;
  return rc;
}

}  // namespace

// Builds the key from the side the direction makes the source: ext to gwy inbound, lan to ext
// outbound. Any other direction gives zero addresses and ports.
pfa_attrconn_key pfa_attrconn_key_of_state(pfi_kif* kif, const pf_state* s) {
  pf_state_host none;
  memset(&none, 0, sizeof none);
  const pf_state_host* src = &none;
  const pf_state_host* dst = &none;
  if (s->direction == PF_IN) {
    src = &s->ext;
    dst = &s->gwy;
  } else if (s->direction == PF_OUT) {
    src = &s->lan;
    dst = &s->ext;
  }
  pfa_attrconn_key key;
  pfa_attrconn_build_key(kif, &src->addr, src->port, &dst->addr, dst->port, s->proto, s->af, s->direction, &key);
  return key;
}

// On entry the buffer's second word holds its capacity, and zero asks for the size alone. On
// success both head words are overwritten, also when only sizing, so the buffer must always have
// room for the head. A caller that sizes first can still get ENOSPC if attributes were added in
// between.
int pfr_export_tlv_attr_set(pfi_kif* kif, uint8_t* buf, uint32_t version) {
  uint32_t capacity = Get32(buf + 4);
  ExportWalk x{kif, buf, capacity, version, capacity == 0, buf + PFA_SETS_HEAD};
  if (Debug(kif)) printf("%s : %s\n", kExportFn, x.size_only ? "get_size_only" : "write_buffer");
  if (!x.size_only && capacity < PFA_SETS_HEAD) return ENOSPC;
  if (pfa_attrconn_walk_kif(kif, ExportOne, &x) != 0) {
    printf("%s : Failed to export attributes\n", kExportFn);
    return ENOSPC;
  }
  Put32(buf, x.sets);
  Put32(buf + 4, x.used);
  if (Debug(kif)) printf("%s : num_attr_sets : %u, total_len : %u\n", kExportFn, x.sets, x.used);
  return 0;
}

int pfr_import_tlv_attr_set(pfi_kif* kif, const uint8_t* buf) {
  // This pass allocates nothing and touches no state; its own walk record is thrown away before
  // the applying pass starts afresh.
  ImportWalk check{kif, false};
  if (int rc = Walk(check, buf)) {
    printf("%s : Failed to import attributes\n", kImportFn);
    return rc;
  }
  ImportWalk apply{kif, true};
  if (int rc = Walk(apply, buf)) {
    printf("%s : Failed to import attributes\n", kImportFn);
    return rc;
  }
  return 0;
}

}  // namespace lumo
