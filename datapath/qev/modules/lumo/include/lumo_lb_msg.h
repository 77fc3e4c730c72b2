// The load balancer's configuration-update message (device command 43), as
// the configuration agent writes it and the module walks it: a 16-byte head,
// then entries back to back, each starting with its kind and its length
// (every length a multiple of 8).  Integers are in host order; addresses and
// ports in network order.  Unset and reserved bytes are 0.
//
// Head:
//
//    0               4               8               12  13          16
//   +---------------+---------------+---------------+---+-----------+
//   | entries       | data length   | buffer length |fs | reserved  |
//   +---------------+---------------+---------------+---+-----------+
//
// Entry head:
//
//    0   1           4               8
//   +---+-----------+---------------+
//   |kind| reserved | entry length  |
//   +---+-----------+---------------+
//
// A uuid is four 32-bit words: left >> 32, left & 0xffffffff, right >> 32,
// right & 0xffffffff.  An address is 16 bytes: an IPv4 address in the first
// four (first octet first), or the IPv6 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo {

struct l4lb_uuid {
  uint32_t w[4];  // host order
};

constexpr size_t kLbNameLen = 100;  // NUL-padded, at most 99 bytes of text

enum : uint8_t { LB_UPD_LBS = 1, LB_UPD_LBS_DEL, LB_UPD_VS, LB_UPD_VS_DEL, LB_UPD_POOL, LB_UPD_POOL_DEL };

// "none" for 0, "unknown" past the last kind.
inline const char* LbConfigTypeName(uint8_t type) {
  static const char* const kNames[] = {"none",      "lbs update",  "lbs delete", "vs update",
                                       "vs delete", "pool update", "pool delete"};
  return type <= LB_UPD_POOL_DEL ? kNames[type] : "unknown";
}

struct __attribute__((packed)) pflb_msg_hdr {
  int32_t count;
  uint32_t data_len;  // the head and the entries written
  uint32_t buf_len;   // the buffer as allocated
  uint8_t full_sync;
  uint8_t pad1[3];
};
static_assert(sizeof(pflb_msg_hdr) == 16);

struct __attribute__((packed)) pflb_entry_hdr {
  uint8_t type;
  uint8_t pad0[3];
  uint32_t len;
};
static_assert(sizeof(pflb_entry_hdr) == 8);

// Service update: 8 uuid | 24 u64 creation time | 32 name | 132 u32 port
// count | 136 u8 default (1: no attachment) | 137 reserved | 144 port uuids.
struct __attribute__((packed)) pflb_lbs_rec {
  uint8_t type;
  uint8_t pad0[3];
  uint32_t len;
  l4lb_uuid uuid;
  uint64_t mgr_ctime;
  char name[kLbNameLen];
  uint32_t lsp_count;
  uint8_t flags;
  uint8_t pad1[7];
  // lsp_count uuids follow
};
static_assert(sizeof(pflb_lbs_rec) == 144);

// Service delete: 8 uuid.
struct __attribute__((packed)) pflb_lbs_del_rec {
  pflb_entry_hdr h;
  l4lb_uuid uuid;
};
static_assert(sizeof(pflb_lbs_del_rec) == 24);

// Virtual-server update: 8 uuid | 24 service | 40 pool | 56 address |
// 72 persistence, 76 idle, 80 close timeouts | 84 port | 86 protocol |
// 87 IPv4 flag | 88 name | 188 access log | 189 significant events only |
// 190 reserved.
struct __attribute__((packed)) pflb_vs_rec {
  uint8_t type;
  uint8_t pad0[3];
  uint32_t len;
  l4lb_uuid uuid;
  l4lb_uuid lbs_uuid;
  l4lb_uuid pool_uuid;
  uint8_t addr[16];
  uint32_t persist_timeout;
  uint32_t idle_timeout;
  uint32_t close_timeout;
  uint16_t port;
  uint8_t proto;
  uint8_t ipv4;
  char name[kLbNameLen];
  uint8_t access_log;
  uint8_t access_log_sig;
  uint8_t pad1[2];
};
static_assert(sizeof(pflb_vs_rec) == 192);

// Virtual-server delete: 8 uuid | 24 service (zero: whichever holds it).
struct __attribute__((packed)) pflb_vs_del_rec {
  pflb_entry_hdr h;
  l4lb_uuid uuid;
  l4lb_uuid lbs_uuid;
};
static_assert(sizeof(pflb_vs_del_rec) == 40);

// Pool update: 8 uuid | 24 name | 124 u32 service count | 128 u32 member
// count | 132 reserved | 136 service uuids, then the members.
struct __attribute__((packed)) pflb_pool_rec {
  pflb_entry_hdr h;
  l4lb_uuid uuid;
  char name[kLbNameLen];
  uint32_t lbs_count;
  uint32_t pm_count;
  uint8_t pad0[4];
  // lbs_count uuids, then pm_count members
};
static_assert(sizeof(pflb_pool_rec) == 136);

// Pool member: 0 IPv4 flag | 1 reserved | 4 address | 20 port | 22 reserved.
struct __attribute__((packed)) pflb_pm_rec {
  uint8_t ipv4;
  uint8_t pad0[3];
  uint8_t addr[16];
  uint16_t port;
  uint8_t pad1[2];
};
static_assert(sizeof(pflb_pm_rec) == 24);

// Pool delete: 8 uuid | 24 u32 service count (0: from every service) |
// 28 reserved | 32 service uuids.
struct __attribute__((packed)) pflb_pool_del_rec {
  pflb_entry_hdr h;
  l4lb_uuid uuid;
  uint32_t lbs_count;
  uint8_t pad0[4];
  // lbs_count uuids
};
static_assert(sizeof(pflb_pool_del_rec) == 32);

}  // namespace lumo
