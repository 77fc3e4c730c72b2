// The console dump of one attribute connection: its counts, then every key
// of its global context with each value's kind, length and text.
#include "pf_kern.h"
#include "pf_table.h"

namespace lumo {

namespace {

// The dump's word for a value kind; null for kinds it does not know.
const char* KindWord(uint16_t kind) {
  switch (kind) {
    case PFA_VALUE_INT:
    case PFA_VALUE_ENC:
      return "INT";
    case PFA_VALUE_UINT:
      return "UINT";
    case PFA_VALUE_UUID:
      return "UUID";
    case PFA_VALUE_SID:
      return "SID";
  }
  return nullptr;
}

void DumpValue(const uint8_t* value) {
  uint16_t key, kind;
  __builtin_memcpy(&key, value, sizeof key);
  __builtin_memcpy(&kind, value + 2, sizeof kind);
  const char* word = KindWord(kind);
  if (!word) {
    printf("%s : unknown attribute type\n", "pfa_dump_ac");
    return;
  }
  printf("                 value_type = %s (%u), keyID = %u\n", word, unsigned(kind), unsigned(key));
  char text[PFA_TEXT_MAX];
  pfa_value2str(value, text, sizeof text);
  printf("                 length = %u\n", pfa_value_len(value));
  printf("                 value = %s\n", text);
}

}  // namespace

void pfa_dump_ac(const pfa_attrconn* ac) {
  printf("ac: active = %u\n", unsigned(ac->active));
  printf("    refcnt = %u\n", __atomic_load_n(&ac->refcnt, __ATOMIC_RELAXED));
  printf("    state_id = %lu\n", static_cast<unsigned long>(ac->state_id));
  printf("    creatorid = %u\n", ac->creatorid);
  printf("    global_ctx = %p\n", static_cast<const void*>(ac->global));
  const pfa_ctx* ctx = ac->global;
  if (!ctx) return;
  printf("        num_attrs = %u\n", unsigned(ctx->num_attr));
  printf("        attr_size = %u\n", ctx->attr_size);
  for (pfa_key_ace* k = pfa_ctx_walk_keys(ctx, nullptr); k; k = pfa_ctx_walk_keys(ctx, k)) {
    printf("             key = %s (%u), num_values = %u\n", pfa_keyid2str_array[k->key.id], unsigned(k->key.id),
           k->count);
    for (pfa_value_ace* v = pfa_key_walk_values(k, nullptr); v; v = pfa_key_walk_values(k, v)) DumpValue(v->value);
  }
}

}  // namespace lumo
