// A connection's context attributes: static and connection-wide values in
// its global context, per-request values queued as local contexts, and the
// user's cache node a user's SID links it to, so identity rules see the
// user's groups.
#include <cerrno>
#include <cstring>

#include "pf_fqdn.h"
#include "pf_kern.h"
#include "pf_table.h"

namespace lumo {

namespace {

// Creates, fills, copies and frees attribute connections, and ties them to states and user nodes.
// Values come in as descriptor lists through pfa_attrconn_add_attributes, which checks each record
// and lets AddOne choose between the lasting global context and a local one built for that call. A
// nonempty local context is queued on the connection, and `changed` is raised when either side
// grew. Table membership and locks live elsewhere, so callers must hold the connection's lock or
// own it alone while adding.
constexpr int kSecondUser = 45;

bool Tracing(const pfi_kif* kif) { return kif && pf_dbg(kif, PF_DBG_FLOW, 5); }

// One value into its context; the user node a USER_SID names is linked
// once the value is held.
int AddOne(pfi_kif* kif, pfa_attrconn* ac, pfa_ctx* local, const uint8_t* v) {
  static const char* const fn = "pfa_attrconn_add_attributes";
  const pfa_key* key = pfa_value2key(v);
  if (!key) {
    if (Tracing(kif)) printf("%s: unknown key %d\n", fn, int(pfa_value_key(v)));
    return EINVAL;
  }
  if (Tracing(kif)) {
    char text[PFA_TEXT_MAX];
    pfa_value2str(v, text, sizeof text);
    printf("%s: adding attribute (%s - %s)\n", fn, pfa_keyid2str_array[key->id], text);
  }
  pfa_uid2sid_node* user = nullptr;
  if (key->id == PFA_KEY_USER_SID) {
    // A found node comes with a lookup reference, and each way out below has to give it back.
    user = pfa_uid2sid_cache_lookup_kif(kif, v + PFA_VALUE_HDR);
    if (!user) {
      if (Tracing(kif)) printf("%s : failed to find uid to sid mapping\n", fn);
      return PFA_ERR_NO_MAPPING;
    }
    // A connection belongs to one user at most. Naming the same user again is fine; a different
    // one is refused before its value is stored.
    if (ac->uid_node && ac->uid_node != user) {
      if (Tracing(kif)) {
        printf("%s : linking another uid2sid map to an existing connection (%p != %p)\n", fn,
               static_cast<void*>(ac->uid_node), static_cast<void*>(user));
      }
      pfa_uid2sid_ref_rel(user, PFA_REF_LOOKUP);
      return kSecondUser;
    }
  }
  // Only per-request keys go to the local context; static and connection-wide ones share the
  // global context.
  bool global = key->discovery != PFA_DISC_REQUEST;
  if (Tracing(kif)) printf(global ? "%s: adding attributes to global ctx\n" : "%s: adding attributes to local ctx\n", fn);
  pfa_ctx* ctx = global ? ac->global : local;
  int err = ctx ? pfa_ctx_add_attribute(kif, ctx, v) : EINVAL;
  if (err) {
    printf("%s: failed to add attribute\n", fn);
    pfa_uid2sid_ref_rel(user, PFA_REF_LOOKUP);
    return err;
  }
  if (Tracing(kif)) printf("%s: key attribute discovery flag %d\n", fn, int(key->discovery));
  // Anything not static counts as DPI here, per-request values included.
  ac->flags |= key->discovery == PFA_DISC_STATIC ? PFA_AC_STATIC : PFA_AC_DPI;
  if (user) {
    if (!ac->uid_node) {
      if (Tracing(kif)) printf("%s : linking uid2sid\n", fn);
      pfa_uid2sid_link_ac(ac, user);
    }
    pfa_uid2sid_ref_rel(user, PFA_REF_LOOKUP);
  }
  return 0;
}

}  // namespace

// May fail, since M_NOWAIT doesn't sleep. The zeroing matters: a zero key.kif later tells
// pfa_attrconn_link_ac_state that the connection was never put in a table.
pfa_attrconn* pfa_attrconn_alloc() {
  auto* ac = static_cast<pfa_attrconn*>(malloc(sizeof(pfa_attrconn), M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!ac) return nullptr;
  ac->global = pfa_ctx_create();
  if (!ac->global) printf("failed to allocate global attribute context\n");
  if (!ac->global || pfa_ring_buffer_init(&ac->passive, PFA_PASSIVE_SLOTS,
                                          [](void* c) { pfa_ctx_destroy(static_cast<pfa_ctx*>(c)); }) != 0) {
    pfa_ctx_destroy(ac->global);
    free(ac, M_IFMADDR);
    return nullptr;
  }
  return ac;
}

// Does not check references or take the connection off its hash chain, so the caller must have
// unlinked it first, as the delete and purge paths do. Null is accepted.
void pfa_attrconn_free(pfa_attrconn* ac) {
  if (!ac) return;
  pfa_ctx_destroy(ac->global);
  pfa_uid2sid_unlink_ac(ac, ac->uid_node);
  pf_fqdn_unlink_ac(ac, ac->fqdn);
  pfa_ring_buffer_destroy(&ac->passive);
  pfa_ctx_cleanup_list(&ac->local);
  free(ac, M_IFMADDR);
}

// Called with the connection's lock held, or on one nobody else sees yet.
int pfa_attrconn_add_attributes(pfi_kif* kif, pfa_attrconn* ac, const pfa_attr_desc* list, uint32_t count) {
  static const char* const fn = "pfa_attrconn_add_attributes";
  if (Tracing(kif)) printf("%s\n", fn);
  if (!ac || (!list && count)) return EINVAL;
  uint16_t before = ac->global ? ac->global->num_attr : 0;
  // One local context serves the whole call, so the per-request values of one list stay together.
  // A list with one static and two per-request values adds one to the global context and queues a
  // single context of two.
  pfa_ctx* local = pfa_ctx_create();
  if (!local) {
    printf("%s: failed to create attribute context\n", fn);
    return ENOMEM;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* v = list[i].value;
    if (!v) {
      printf("%s: null attribute value\n", fn);
      continue;
    }
    // The record is read as long as it says it is: that must be what
    // its descriptor gives, and its kind must be readable.
    int err = pfa_value_len(v) == list[i].len && pfa_check_value(kif, v) == 0 ? AddOne(kif, ac, local, v) : EINVAL;
    if (err) {
      // The first bad value ends the call and discards the local context, but values already
      // placed in the global one remain.
      pfa_ctx_destroy(local);
      return err;
    }
  }
  // Compares counts, so an addition that leaves num_attr as it was doesn't mark the connection
  // changed.
  if (ac->global && ac->global->num_attr != before) ac->changed = 1;
  if (local->num_attr) {
    // Once pushed, the context belongs to the queue; if the push fails it is still ours to
    // destroy.
    if (int err = pfa_ctx_push(&ac->local, local)) {
      printf("%s: failed to push attribute ctx (ret = %d)\n", fn, err);
      pfa_ctx_destroy(local);
      return err;
    }
    ac->changed = 1;
  } else {
    pfa_ctx_destroy(local);
  }
  if (Tracing(kif)) printf("%s: attribute insertion succesfull\n", fn);
  return 0;
}

// The lock is reached through the interface in the connection's key, so key.kif must be set before
// this is called.
int pfa_attrconn_modify(pfi_kif* kif, pfa_attrconn* ac, const pfa_attr_desc* list, uint32_t count) {
  if (!ac) return EINVAL;
  pfa_attrconn_lock_sig(ac, ac->sig);
  int err = pfa_attrconn_add_attributes(kif, ac, list, count);
  pfa_attrconn_unlock_sig(ac, ac->sig);
  return err;
}

// Copies the key, lifetime, flags and global context. The signature, table links, references,
// state identifiers and queued local contexts are not carried over.
int pfa_attrconn_copy(pfi_kif* kif, const pfa_attrconn* src, pfa_attrconn* dst) {
  if (Tracing(kif)) printf("%s\n", "pfa_attrconn_copy");
  if (!src || !dst) return EINVAL;
  dst->key = src->key;
  dst->expire = src->expire;
  dst->active = src->active;
  // The user flag is held back because dst's tie to the user is made by its own link below, not by
  // copying bits.
  dst->flags = uint16_t(src->flags & ~PFA_AC_UID2SID);
  if (src->uid_node) pfa_uid2sid_link_ac(dst, src->uid_node);
  if (int err = pfa_ctx_copy(src->global, dst->global)) {
    printf("%s : failed to copy global context\n", "pfa_attrconn_copy");
    return err;
  }
  dst->changed = src->changed;
  return 0;
}

void pfa_attrconn_link_ac_state(pf_state* s, pfa_attrconn* ac) {
  if (!s || !ac) return;
  auto* held = static_cast<pfa_attrconn*>(s->attrconn);
  // Linking the same pair twice does nothing, so the state's reference is counted once. A
  // different connection already held is kept, not replaced.
  if (held == ac) return;
  if (held) {
    printf("%s: failed to replace attribute connection\n", "pfa_attrconn_link_ac_state");
    return;
  }
  // A connection made for the state alone is in no table: its lock is
  // still reached through its interface.
  if (!ac->key.kif) {
    ac->key.kif = reinterpret_cast<uint64_t>(s->kif);
    ac->sig = pfa_hash_attrconn_value(&ac->key);
  }
  // The reference and identifiers are set before the pointer is published. The release store keeps
  // that order for a reader that loads the pointer with acquire.
  pfa_attrconn_ref_hold(ac, PFA_REF_STATE);
  ac->state_id = s->id;
  ac->creatorid = s->creatorid;
  __atomic_store_n(&s->attrconn, ac, __ATOMIC_RELEASE);
}

uint32_t pfa_get_attrlen(const pfa_attrconn* ac) { return ac && ac->global ? ac->global->attr_size : 0; }

uint32_t pfa_get_attrcount(const pfa_attrconn* ac) { return ac && ac->global ? ac->global->num_attr : 0; }

// Copies whole records, headers included, from the global context only. On -1, count and size
// still describe the records copied before the stop.
int pfa_get_attrs(const pfa_attrconn* ac, uint8_t* buf, uint32_t capacity, uint32_t* count, uint32_t* size) {
  *count = *size = 0;
  if (!ac || !ac->global) return 0;
  for (pfa_key_ace* k = pfa_ctx_walk_keys(ac->global, nullptr); k; k = pfa_ctx_walk_keys(ac->global, k)) {
    for (pfa_value_ace* v = pfa_key_walk_values(k, nullptr); v; v = pfa_key_walk_values(k, v)) {
      uint16_t kind = pfa_value_kind(v->value);
      if (kind > PFA_VALUE_SID) {
        printf("%s : unknown attribute type, %d\n", "pfa_get_attrs", int(kind));
        return -1;
      }
      uint32_t len = pfa_value_len(v->value);
      // With capacity 100 and 80 bytes used, a 24-byte record would reach 104 and is refused; a
      // 20-byte one fits exactly.
      if (*size + len > capacity) {
        printf("%s: attr_size > maxlen (%u + %u > %u)\n", "pfa_get_attrs", *size, len, capacity);
        return -1;
      }
      memcpy(buf + *size, v->value, len);
      *size += len;
      ++*count;
    }
  }
  return 0;
}

}  // namespace lumo
