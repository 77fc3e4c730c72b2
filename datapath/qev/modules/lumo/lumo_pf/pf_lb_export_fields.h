// The elements of the load balancer's configuration blob, shared by its
// writer (pf_lb_export.cc) and reader (pf_lb_import.cc).
//
// Blob header, then entries back to back (all integers host order):
//
//    0               4               8               12              16
//   +---------------+---------------+---------------+---------------+
//   | version (1)   | total length  | entry count   | reserved (0)  |
//   +---------------+---------------+---------------+---------------+
//
// Entry header, then one record:
//
//    0               4               8               12              16
//   +---------------+---------------+---------------+---------------+
//   | entry type    | entry length  | item count    | reserved (0)  |
//   +---------------+---------------+---------------+---------------+
//
// Record of the global entry and of a service, then its elements:
//
//    0               4               8                               24
//   +---------------+---------------+-------------------------------+
//   | record length | element count | service uuid (zero: global)   |
//   +---------------+---------------+-------------------------------+
//
// Record of a list (ports, pools, members, virtual servers), then items:
//
//    0               4               8               24              40
//   +---------------+---------------+---------------+---------------+
//   | list length   | item count    | service uuid  | pool uuid     |
//   +---------------+---------------+---------------+---------------+
//
// Item, then its elements:
//
//    0               4               8                               24
//   +---------------+---------------+-------------------------------+
//   | item length   | element count | zero                          |
//   +---------------+---------------+-------------------------------+
//
// Lengths count their own header.  Elements are those of pf_export_tlv.h;
// a reader skips element and entry types it does not know.
#ifndef LUMO_PF_PF_LB_EXPORT_FIELDS_H_
#define LUMO_PF_PF_LB_EXPORT_FIELDS_H_

#include <cstdint>

#include "pf_export_tlv.h"
#include "pf_lb.h"

namespace lumo {

struct __attribute__((packed)) pflb_export_hdr {
  uint32_t version;
  uint32_t len;
  uint32_t num_entries;
  uint32_t reserved;
};
static_assert(sizeof(pflb_export_hdr) == 16);

struct __attribute__((packed)) pflb_export_entry_hdr {
  uint32_t type;
  uint32_t len;
  uint32_t item_cnt;
  uint32_t reserved;
};
static_assert(sizeof(pflb_export_entry_hdr) == 16);

struct __attribute__((packed)) pflb_export_rec_hdr {
  uint32_t len;
  uint32_t num_elem;
  l4lb_uuid lbs_uuid;
};
static_assert(sizeof(pflb_export_rec_hdr) == 24);

struct __attribute__((packed)) pflb_export_list_hdr {
  uint32_t len;
  uint32_t num_items;
  l4lb_uuid lbs_uuid;
  l4lb_uuid pool_uuid;
};
static_assert(sizeof(pflb_export_list_hdr) == 40);

struct __attribute__((packed)) pflb_export_item_hdr {
  uint32_t len;
  uint32_t num_elem;
  uint8_t zero[16];
};
static_assert(sizeof(pflb_export_item_hdr) == 24);

constexpr uint32_t kLbExportVersion = 1;
enum : uint32_t { LB_EXP_UNKNOWN, LB_EXP_GLOBAL, LB_EXP_LBS, LB_EXP_LSP, LB_EXP_VS, LB_EXP_POOL, LB_EXP_PM,
                  LB_EXP_TYPES };
extern const char* const g_pf_lb_export_types[LB_EXP_TYPES];
inline const char* pflb_export_type_name(uint32_t t) { return g_pf_lb_export_types[t < LB_EXP_TYPES ? t : 0]; }

// One element: its type and the bytes of the field it carries.
struct pflb_field {
  uint8_t type;
  void* at;
  uint32_t width;
};

// The elements of one record, built over an image of its object: the
// writer puts each, the reader copies what it finds into the image.
struct pflb_fields {
  static constexpr uint32_t kMax = 56;
  pflb_field f[kMax];
  uint32_t n = 0;
  void Add(uint8_t type, void* at, uint32_t width) { f[n++] = {type, at, width}; }
  // Counters of a block under consecutive types from `first`, leaving out
  // the position `skip` (none when negative).
  uint8_t Counters(uint8_t first, uint64_t* block, int count, int skip = -1) {
    for (int i = 0; i < count; ++i) {
      if (i != skip) Add(first++, &block[i], sizeof block[i]);
    }
    return first;
  }
  const pflb_field* Find(uint8_t type) const {
    for (uint32_t i = 0; i < n; ++i) {
      if (f[i].type == type) return &f[i];
    }
    return nullptr;
  }
};

// Images of the records: the object's own layout plus the elements that
// carry a flag bit or a timeout slot on their own.
struct pflb_global_image {
  uint32_t next_lbs_id;
  uint64_t counters[LBG_COUNTERS];
};
struct pflb_lbs_image {
  l4lb_lbs lbs;
  uint8_t is_default;
};
struct pflb_pool_image {
  l4lb_pool pool;
};
struct pflb_pm_image {
  l4lb_pm pm;
};
struct pflb_vs_image {
  l4lb_vs vs;
  uint32_t idle, close;
  uint8_t sip, access_log, access_log_sig;
};
struct pflb_lsp_image {
  char id[kLspIdLen];
};

void pflb_fields_global(pflb_fields* f, pflb_global_image* g);
void pflb_fields_lbs(pflb_fields* f, pflb_lbs_image* im);
void pflb_fields_lsp(pflb_fields* f, pflb_lsp_image* im);
void pflb_fields_pool(pflb_fields* f, pflb_pool_image* im);
void pflb_fields_pm(pflb_fields* f, pflb_pm_image* im);
void pflb_fields_vs(pflb_fields* f, pflb_vs_image* im);

// The virtual-server state-timeout slots the idle and close timeouts fill.
constexpr int kLbIdleSlots[] = {2, 6, 7, 8};
constexpr int kLbCloseSlots[] = {4, 5};

// Reads the elements of one record or item in [at, end) into the fields:
// 0, or 22 when an element overruns the record.  Unknown types are counted.
int pflb_import_elements(const uint8_t* at, const uint8_t* end, uint32_t num_elem, const pflb_fields& f,
                         const char* what);

}  // namespace lumo

#endif  // LUMO_PF_PF_LB_EXPORT_FIELDS_H_
