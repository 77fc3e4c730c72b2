// The element frame everything a filter hands to a new module instance or
// to another host is written in: type, length, value, back to back, with
// no alignment anywhere.
//
// Short form, value length 1 to 255:
//
//    0       1       2
//   +-------+-------+---------------------------+
//   | type  |  len  | value (len bytes) ...     |
//   +-------+-------+---------------------------+
//
// Long form, value length 0 or 256 and more:
//
//    0       1       2                               6
//   +-------+-------+-------------------------------+---------------------+
//   | type  |   0   | length, u32 host order (LE)   | value (length) ...  |
//   +-------+-------+-------------------------------+---------------------+
//
// Types mean something only inside their family; values are the raw bytes
// of the field they carry, and an importer keeps at most its own field's
// width of them, so fields may grow or shrink between releases.  Records
// of several elements are framed by their family (a small header with a
// length and an element count, or begin and end elements).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumo {

struct __attribute__((packed)) pf_tlv_short_hdr {
  uint8_t type;
  uint8_t len;  // 1..255
};
static_assert(sizeof(pf_tlv_short_hdr) == 2);

struct __attribute__((packed)) pf_tlv_long_hdr {
  uint8_t type;
  uint8_t zero;  // 0 marks the long form
  uint32_t len;
};
static_assert(sizeof(pf_tlv_long_hdr) == 6);

// What pf_export_tlv_add returns when an element does not fit.
constexpr int PF_TLV_NOSPACE = -1;  // 0xffffffff

inline uint32_t pf_export_tlv_size(uint32_t length) {
  return length >= 1 && length <= 255 ? sizeof(pf_tlv_short_hdr) + length : sizeof(pf_tlv_long_hdr) + length;
}

// Writes one element at *cursor unless `size_only`; then moves the cursor,
// `used`, `total` and `count` (either may be null) by it.  An element that
// would pass `capacity` is refused (PF_TLV_NOSPACE) and nothing moves;
// sizing passes are never refused.
int pf_export_tlv_add(uint8_t** cursor, uint32_t capacity, uint32_t* used, uint8_t tag, uint32_t length,
                      const void* value, uint32_t* count, uint32_t* total, int size_only);
// Reads the element at *cursor without any bound; always 0.  Only for
// images this module wrote itself.
int pf_export_tlv_get(const uint8_t** cursor, uint8_t* tag, uint32_t* length, const uint8_t** value);
// As pf_export_tlv_get, refusing (-1, cursor unmoved) an element whose
// header or value passes `end`.  Every image from outside is read so.
int pf_export_tlv_get_bounded(const uint8_t** cursor, const uint8_t* end, uint8_t* tag, uint32_t* length,
                              const uint8_t** value);

// Writes one family's elements in turn: after the first that does not fit
// nothing more is written, and Status says so once at the end.
struct pf_tlv_writer {
  uint8_t** cursor;
  uint32_t capacity;
  uint32_t* used;
  uint32_t* count;
  uint32_t* bytes;
  int size_only;
  bool ok = true;
  void Put(uint8_t type, const void* v, uint32_t width) {
    if (ok) ok = pf_export_tlv_add(cursor, capacity, used, type, width, v, count, bytes, size_only) == 0;
  }
  // Each field of a table of (type, offset, width) at `base`.
  template <typename Field, size_t N>
  void PutAll(const Field (&fields)[N], const uint8_t* base) {
    for (const Field& f : fields) Put(f.type, base + f.off, f.width);
  }
  int Status() const { return ok ? 0 : PF_TLV_NOSPACE; }
};

// Copies min(length, width) bytes of a value into a field that was zeroed
// first: a shorter value leaves the high bytes 0, a longer one is cut.
inline void pf_tlv_copy(void* field, size_t width, const uint8_t* value, uint32_t length) {
  memcpy(field, value, length < width ? length : width);
}

// The saved-state entry kinds that group the families.
enum : uint32_t {
  PF_EXPORT_TABLES = 1,
  PF_EXPORT_RULESETS = 2,
  PF_EXPORT_STATES = 3,
  PF_EXPORT_ATTRS_OLD = 4,  // read only
  PF_EXPORT_ALGS = 5,
  PF_EXPORT_ALGPORTS = 6,
  PF_EXPORT_MISCS = 7,
  PF_EXPORT_FQDNS = 8,
  PF_EXPORT_ATTRS = 9,
  PF_EXPORT_SIDCACHE = 10,
  PF_EXPORT_FQDN_VM_NODE_PROP = 11,
  PF_EXPORT_SOURCE_HOST = 12,
  PF_EXPORT_SIP_PERSIST = 13,
  PF_EXPORT_ENTRY_MAX = 13,
};
// The word log lines use for an entry kind; null for one above the last.
const char* pf_export_entry_name(uint32_t kind);

}  // namespace lumo
