// Attribute contexts: per key a set of owned value copies, in key and value
// order, and the first-in first-out lists of contexts a connection queues.
#include <cerrno>
#include <cstring>

#include "pf_attr.h"
#include "pf_kern.h"

namespace lumo {

namespace {

// M_NOWAIT lets the allocation fail with null instead of waiting, so callers must test the result.
// No constructor runs: M_ZERO is what leaves a new node's trees empty and its counts at zero.
template <class T>
T* Alloc() {
  return static_cast<T*>(malloc(sizeof(T), M_IFMADDR, M_NOWAIT | M_ZERO));
}

constexpr uint32_t kValueMax = 4096;  // the longest value pfa_alloc_value takes

// A value node carries its copy right behind it: a match reads both, and
// one block costs the packet one cache miss where two would cost two.
pfa_value_ace* NewValueNode(const uint8_t* value, uint32_t len) {
  // Both bounds are inclusive: 4096 bytes pass, 4097 give null. Callers see the same null for a
  // bad length as for a failed allocation and report ENOMEM for both.
  if (len < PFA_VALUE_HDR || len > kValueMax) return nullptr;
  auto* n = static_cast<pfa_value_ace*>(malloc(sizeof(pfa_value_ace) + len, M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!n) return nullptr;
  n->value = reinterpret_cast<uint8_t*>(n + 1);
  memcpy(n->value, value, len);
  return n;
}

// A key is made with its first value in the same block, node behind node:
// a match walks from the key to the value, and this way the two cost the
// packet one wait on memory, not two.
pfa_value_ace* FirstOf(pfa_key_ace* key) { return reinterpret_cast<pfa_value_ace*>(key + 1); }

pfa_key_ace* NewKeyWithValue(const pfa_key* key, const uint8_t* value, uint32_t len) {
  if (len < PFA_VALUE_HDR || len > kValueMax) return nullptr;
  // The block holds the key node, then the value node, then the value bytes. FirstOf and the
  // prefetch in pf_attr_match.cc compute addresses from this layout, so a change here must be made
  // there too.
  size_t size = sizeof(pfa_key_ace) + sizeof(pfa_value_ace) + len;
  auto* k = static_cast<pfa_key_ace*>(malloc(size, M_IFMADDR, M_NOWAIT | M_ZERO));
  if (!k) return nullptr;
  k->key = *key;
  pfa_value_ace* v = FirstOf(k);
  v->value = reinterpret_cast<uint8_t*>(v + 1);
  memcpy(v->value, value, len);
  // Marks the value behind the key as in use. FreeValueNode needs the mark to tell this node from
  // one with a block of its own.
  k->first = PFA_FIRST_HELD;
  k->values.insert(v);
  k->count = 1;
  return k;
}

// The value must already be out of the tree. The first value lies inside the key's block, so it is
// only marked as gone and its bytes stay until the key is freed; passing it to free would hand
// over an address in the middle of a block.
void FreeValueNode(pfa_key_ace* key, pfa_value_ace* n) {
  if (key->first == PFA_FIRST_HELD && n == FirstOf(key)) {
    key->first = PFA_FIRST_GONE;
    return;
  }
  free(n, M_IFMADDR);
}

bool Tracing(const pfi_kif* kif) { return kif && pf_dbg(kif, PF_DBG_FLOW, 5); }

}  // namespace

int pfa_value_ace_compare(const pfa_value_ace* a, const pfa_value_ace* b) {
  return pfa_value_compare(a->value, b->value);
}

// Only the id decides order and equality, which is why a probe with nothing but the id set is
// enough to find a key.
int pfa_key_ace_compare(const pfa_key_ace* a, const pfa_key_ace* b) {
  return a->key.id < b->key.id ? -1 : a->key.id > b->key.id ? 1 : 0;
}

pfa_ctx* pfa_ctx_create() {
  auto* ctx = Alloc<pfa_ctx>();
  if (!ctx) printf("%s: allocation failed\n", "pfa_ctx_create");
  return ctx;
}

void pfa_ctx_destroy(pfa_ctx* ctx) {
  if (!ctx) return;
  // Takes the smallest key until none is left. Each key leaves the tree before it is destroyed,
  // because removal still works on links inside the node.
  while (pfa_key_ace* k = ctx->keys.min()) {
    ctx->keys.remove(k);
    pfa_key_ace_destroy(k);
  }
  free(ctx, M_IFMADDR);
}

// Makes a key without values and without the HELD mark, so values added to it later each get a
// block of their own.
pfa_key_ace* pfa_key_ace_create(const pfa_key* key) {
  auto* n = Alloc<pfa_key_ace>();
  if (n) n->key = *key;
  return n;
}

// The node must already be out of its context's tree. Values go first and the key's block last,
// since that block may also hold the first value.
void pfa_key_ace_destroy(pfa_key_ace* node) {
  if (!node) return;
  while (pfa_value_ace* v = node->values.min()) {
    node->values.remove(v);
    FreeValueNode(node, v);
  }
  free(node, M_IFMADDR);
}

// A null key gives null rather than a fault, so pfa_ctx_find_value and pfa_ctx_del_value can pass
// on the result of pfa_value2key untested.
pfa_key_ace* pfa_ctx_find_key(const pfa_ctx* ctx, const pfa_key* key) {
  if (!ctx || !key) return nullptr;
  pfa_key_ace probe{};
  probe.key.id = key->id;
  return ctx->keys.find(&probe);
}

// Inserts without looking for an equal key, so the caller must know that the id is absent. The
// node handed out still belongs to the context.
int pfa_ctx_add_key(pfa_ctx* ctx, const pfa_key* key, pfa_key_ace** out) {
  if (!ctx || !key) return EINVAL;
  pfa_key_ace* n = pfa_key_ace_create(key);
  if (!n) return ENOMEM;
  ctx->keys.insert(n);
  if (out) *out = n;
  return 0;
}

// An absent key counts as success. The key's values go with it, but num_attr and attr_size are not
// adjusted here.
int pfa_ctx_del_key(pfa_ctx* ctx, const pfa_key* key) {
  if (!ctx || !key) return EINVAL;
  if (pfa_key_ace* n = pfa_ctx_find_key(ctx, key)) {
    ctx->keys.remove(n);
    pfa_key_ace_destroy(n);
  }
  return 0;
}

pfa_value_ace* pfa_key_find_value(const pfa_key_ace* node, const uint8_t* value) {
  if (!node || !value) return nullptr;
  pfa_value_ace probe{};
  probe.value = const_cast<uint8_t*>(value);
  return node->values.find(&probe);
}

// Neither looks for a duplicate nor touches the context's totals; pfa_ctx_add_value does the
// lookup before it calls this.
int pfa_key_add_value(pfa_key_ace* node, const uint8_t* value) {
  if (!node || !value) return EINVAL;
  pfa_value_ace* n = NewValueNode(value, pfa_value_len(value));
  if (!n) return ENOMEM;
  node->values.insert(n);
  node->count++;
  return 0;
}

int pfa_key_del_value(pfa_key_ace* node, const uint8_t* value, uint32_t* len) {
  pfa_value_ace* n = pfa_key_find_value(node, value);
  if (!n) return EINVAL;
  // The length is read from the stored copy before the node is released. The key stays in the
  // context even when its count falls to 0.
  if (len) *len = pfa_value_len(n->value);
  node->values.remove(n);
  node->count--;
  FreeValueNode(node, n);
  return 0;
}

pfa_value_ace* pfa_ctx_find_value(const pfa_ctx* ctx, const uint8_t* value) {
  if (!ctx || !value) return nullptr;
  return pfa_key_find_value(pfa_ctx_find_key(ctx, pfa_value2key(value)), value);
}

int pfa_ctx_add_value(const pfi_kif*, pfa_ctx* ctx, const uint8_t* value) {
  if (!ctx || !value) return EINVAL;
  const pfa_key* key = pfa_value2key(value);
  if (!key) return EINVAL;
  pfa_key_ace* node = pfa_ctx_find_key(ctx, key);
  // A new key comes with its first value in one block, so there is no moment at which the context
  // holds the key without a value.
  if (!node) {
    node = NewKeyWithValue(key, value, pfa_value_len(value));
    if (!node) return ENOMEM;
    ctx->keys.insert(node);
    return 0;
  }
  if (pfa_key_find_value(node, value)) return EEXIST;
  int err = pfa_key_add_value(node, value);
  // A key emptied by earlier deletions is still in the tree with count 0. If refilling it fails,
  // it is removed instead of being left without values.
  if (err && node->count == 0) pfa_ctx_del_key(ctx, key);
  return err;
}

int pfa_ctx_del_value(pfa_ctx* ctx, const uint8_t* value, uint32_t* len) {
  if (!ctx || !value) return EINVAL;
  pfa_key_ace* node = pfa_ctx_find_key(ctx, pfa_value2key(value));
  return node ? pfa_key_del_value(node, value, len) : EINVAL;
}

// Adds a value and keeps the totals. A duplicate is success but is not counted: adding the same
// value twice leaves num_attr raised by 1 and attr_size by one length.
int pfa_ctx_add_attribute(const pfi_kif* kif, pfa_ctx* ctx, const uint8_t* value) {
  int err = pfa_ctx_add_value(kif, ctx, value);
  if (err == EEXIST) {
    if (Tracing(kif)) printf("%s: attribute value exists\n", "pfa_ctx_add_attribute");
    return 0;
  }
  if (err) {
    if (Tracing(kif)) {
      printf("%s: failed to add attribute value to context (ret = %d)\n", "pfa_ctx_add_attribute", err);
    }
    return err;
  }
  ctx->num_attr++;
  ctx->attr_size += pfa_value_len(value);
  return 0;
}

int pfa_ctx_del_attribute(const pfi_kif* kif, pfa_ctx* ctx, const uint8_t* value) {
  if (!ctx || !value) return EINVAL;
  if (!pfa_ctx_find_value(ctx, value)) {
    if (Tracing(kif)) printf("%s: attribute value does not exists\n", "pfa_ctx_del_attribute");
    return 0;
  }
  // The size to subtract comes back from the deletion itself, so nothing has to be read from the
  // value once its node is gone.
  uint32_t len = 0;
  if (int err = pfa_ctx_del_value(ctx, value, &len)) {
    if (Tracing(kif)) {
      printf("%s: failed to del attribute value to context (ret = %d)\n", "pfa_ctx_del_attribute", err);
    }
    return err;
  }
  ctx->num_attr--;
  ctx->attr_size -= len;
  return 0;
}

// Null starts the walk. The previous key must still be in the tree, so a caller that deletes while
// walking has to fetch the successor first.
pfa_key_ace* pfa_ctx_walk_keys(const pfa_ctx* ctx, pfa_key_ace* previous) {
  if (!ctx) return nullptr;
  return previous ? pfa_key_tree::next(previous) : ctx->keys.min();
}

pfa_value_ace* pfa_key_walk_values(const pfa_key_ace* node, pfa_value_ace* previous) {
  if (!node) return nullptr;
  return previous ? pfa_value_tree::next(previous) : node->values.min();
}

// Makes a deep copy in walk order. The target should be empty, because its totals are overwritten
// and keys are inserted without a lookup. After an error the target keeps what was copied so far
// and still has to be destroyed by its owner.
int pfa_ctx_copy(const pfa_ctx* src, pfa_ctx* dst) {
  if (!src || !dst) return EINVAL;
  dst->num_attr = src->num_attr;
  dst->attr_size = src->attr_size;
  for (pfa_key_ace* k = pfa_ctx_walk_keys(src, nullptr); k; k = pfa_ctx_walk_keys(src, k)) {
    pfa_key_ace* to = nullptr;
    if (pfa_ctx_add_key(dst, &k->key, &to)) {
      printf("%s : failed to copy key %s\n", "pfa_ctx_copy", "KEY");
      return ENOMEM;
    }
    for (pfa_value_ace* v = pfa_key_walk_values(k, nullptr); v; v = pfa_key_walk_values(k, v)) {
      int err = v->value ? pfa_key_add_value(to, v->value) : EINVAL;
      if (err) {
        printf("%s : failed to copy value\n", "pfa_ctx_copy");
        return err;
      }
    }
  }
  return 0;
}

// Appends at the tail. On success the list owns the context; on ENOMEM it remains the caller's.
int pfa_ctx_push(pfa_ctx_list* list, pfa_ctx* ctx) {
  auto* e = Alloc<pfa_ctx_elem>();
  if (!e) {
    printf("%s: allocation failed\n", "pfa_ctx_push");
    return ENOMEM;
  }
  e->ctx = ctx;
  e->prev = list->tail;
  if (list->tail) {
    list->tail->next = e;
  } else {
    list->head = e;
  }
  list->tail = e;
  return 0;
}

// Takes the oldest element, frees the element and hands its context to the caller, who must
// destroy it.
pfa_ctx* pfa_ctx_pop(pfa_ctx_list* list) {
  pfa_ctx_elem* e = list ? list->head : nullptr;
  if (!e) {
    printf("%s: ctx list is NULL\n", "pfa_ctx_pop");
    return nullptr;
  }
  list->head = e->next;
  if (list->head) {
    list->head->prev = nullptr;
  } else {
    // The last element is gone, so the tail must be cleared too, or the next push would link to
    // freed memory.
    list->tail = nullptr;
  }
  pfa_ctx* ctx = e->ctx;
  free(e, M_IFMADDR);
  return ctx;
}

// Testing the head first ends the loop quietly; popping an empty list would print a message.
void pfa_ctx_cleanup_list(pfa_ctx_list* list) {
  while (list && list->head) pfa_ctx_destroy(pfa_ctx_pop(list));
}

}  // namespace lumo
