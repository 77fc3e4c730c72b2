// The element frame's writer and readers.  The long form's length is
// stored unaligned: elements sit at any byte.
#include "pf_export_tlv.h"

namespace lumo {

int pf_export_tlv_add(uint8_t** cursor, uint32_t capacity, uint32_t* used, uint8_t tag, uint32_t length,
                      const void* value, uint32_t* count, uint32_t* total, int size_only) {
  // Lengths 1 to 255 cost 2 bytes more than the value, others 6: 255 gives 257, 256 gives 262 and
  // 0 gives 6.
  uint32_t size = pf_export_tlv_size(length);
  if (!size_only) {
    if (uint64_t(*used) + size > capacity) return PF_TLV_NOSPACE;
    uint8_t* p = *cursor;
    if (length >= 1 && length <= 255) {
      pf_tlv_short_hdr h{tag, uint8_t(length)};
      memcpy(p, &h, sizeof h);
      p += sizeof h;
    } else {
      pf_tlv_long_hdr h{tag, 0, length};
      memcpy(p, &h, sizeof h);
      p += sizeof h;
    }
    // An empty value may come with a null pointer, which memcpy must not be given.
    if (length) memcpy(p, value, length);
  }
  *cursor += size;
  *used += size;
  if (total) *total += size;
  if (count) *count += 1;
  return 0;
}

int pf_export_tlv_get(const uint8_t** cursor, uint8_t* tag, uint32_t* length, const uint8_t** value) {
  const uint8_t* p = *cursor;
  pf_tlv_short_hdr s;
  memcpy(&s, p, sizeof s);
  uint32_t len = s.len;
  p += sizeof s;
  // The short header was only a guess until here; for the long form the header is read again from
  // the element's first byte.
  if (len == 0) {
    pf_tlv_long_hdr l;
    memcpy(&l, *cursor, sizeof l);
    len = l.len;
    p = *cursor + sizeof l;
  }
  *tag = s.type;
  *length = len;
  *value = p;
  *cursor = p + len;
  return 0;
}

int pf_export_tlv_get_bounded(const uint8_t** cursor, const uint8_t* end, uint8_t* tag, uint32_t* length,
                              const uint8_t** value) {
  const uint8_t* p = *cursor;
  if (end < p || size_t(end - p) < sizeof(pf_tlv_short_hdr)) return -1;
  uint32_t len = p[offsetof(pf_tlv_short_hdr, len)];
  size_t head = sizeof(pf_tlv_short_hdr);
  if (len == 0) {
    if (size_t(end - p) < sizeof(pf_tlv_long_hdr)) return -1;
    memcpy(&len, p + offsetof(pf_tlv_long_hdr, len), sizeof len);
    head = sizeof(pf_tlv_long_hdr);
  }
  // Compares what is left after the header with len instead of adding len to a pointer; the checks
  // above keep the subtraction from going below zero.
  if (size_t(end - p) - head < len) return -1;
  // Header and value are known to fit, so the unbounded reader can finish; the cursor moves only
  // here.
  return pf_export_tlv_get(cursor, tag, length, value);
}

const char* pf_export_entry_name(uint32_t kind) {
  // Indexed by entry kind, 14 slots for kinds 0 to 13; raising PF_EXPORT_ENTRY_MAX needs a name
  // here too, or the lookup reads past the end.
  static const char* const kNames[] = {nullptr,  "tables",  "rulesets", "states",   "attrsold",
                                       "algs",   "algports", "miscs",   "fqdns",    "attrs_new",
                                       "sidcache", "fqdn_vm_node_prop", "source_host", "sip persist"};
  return kind <= PF_EXPORT_ENTRY_MAX ? kNames[kind] : nullptr;
}

}  // namespace lumo
