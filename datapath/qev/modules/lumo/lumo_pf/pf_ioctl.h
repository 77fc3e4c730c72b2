// Records of the rule-transaction commands of the configuration dispatcher
// (pfioctl).  Multi-byte fields are in host byte order.
//
// pfioc_rule (1344 bytes):
//   0 u32 action | 4 u32 ticket | 8 u32 pool ticket | 12 u32 rule number
//   16 anchor path [64] | 80 anchor call [64] | 144 u8 in effect
//   152 u64 commit time | 160 u64 generation | 168 the rule (1176 bytes)
// pfioc_trans: 0 i32 element count | 4 i32 element size (72) | 8 u64
//   generation | elements from 24, each {i32 ruleset kind, anchor [64],
//   u32 ticket}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pf_table.h"
#include "pfvar.h"

namespace lumo {

enum : uint32_t {
  DIOCSTART = 0x20004401,
  DIOCSTOP = 0x20004402,
  DIOCADDRULE = 0xC5404404,
  DIOCBEGINADDRS = 0xC0B84433,
  DIOCADDADDR = 0xC0B84434,
  DIOCRCLRTABLES = 0xC0B0443C,
  DIOCRADDTABLES = 0xC0B0443D,
  DIOCRDELTABLES = 0xC0B0443E,
  DIOCRGETTABLES = 0xC0B0443F,
  DIOCRGETTSTATS = 0xC0B04440,
  DIOCRCLRTSTATS = 0xC0B04441,
  DIOCRCLRADDRS = 0xC0B04442,
  DIOCRADDADDRS = 0xC0B04443,
  DIOCRDELADDRS = 0xC0B04444,
  DIOCRSETADDRS = 0xC0B04445,
  DIOCRGETADDRS = 0xC0B04446,
  DIOCRGETASTATS = 0xC0B04447,
  DIOCRCLRASTATS = 0xC0B04448,
  DIOCRTSTADDRS = 0xC0B04449,
  DIOCRSETTFLAGS = 0xC0B0444A,
  DIOCRGETTFLAGS = 0xC0B0444B,
  DIOCRINADEFINE = 0xC0B0444D,
  DIOCXBEGIN = 0xC0184451,
  DIOCXCOMMIT = 0xC0184452,
  DIOCXROLLBACK = 0xC0184453,
  DIOCRSETADDRVALID = 0xC0B0445C,
  DIOCRGETADDRVALID = 0xC0B0445D,
  DIOCSETSPOOFGUARD = 0xC070445F,
  DIOCCLRSPOOFGUARD = 0x20004460,
  DIOCCHKSPOOFGUARD = 0xC0704461,
  DIOCTABLESEXPORT = 0xC0104467,
  DIOCTABLESIMPORT = 0xC0104468,
  DIOCGETEXPORTVER = 0xC0044470,
  DIOCSETEXPORTVER = 0xC0044471,
  DIOCSETSPOOFGUARDADDRS = 0xC0104474,
  DIOCGETSPOOFGUARDADDRS = 0xC0104475,
  DIOCSETSPOOFGUARDCTL = 0xC0404476,
  DIOCGETSPOOFGUARDCTL = 0xC0404477,
  DIOCGETCPSSTATS = 0xC018447C,
  DIOCEXPORTTLVTABLES = 0xC008449A,
  DIOCIMPORTTLVTABLES = 0xC00844A1,
  DIOCSETFLOODCFG = 0xC02444AB,
  // Their 12424-byte record does not fit the size field, which reads 4232.
  DIOCGETFLOODSTAT = 0xD08844AC,
  DIOCSETFLOODSTAT = 0xD08844AD,
  DIOCADDUID2SIDMAP = 0xC05444AF,
  DIOCDELUID2SIDMAP = 0xC05444B0,
  DIOCDUMPUID2SIDMAP = 0xC05444B1,
  DIOCEXPORTTLVSIDCACHE = 0xC00844B2,
  DIOCIMPORTTLVSIDCACHE = 0xC00844B3,
};

// Table commands (176 bytes; elements inline from byte 176):
//   0 pfr_table (116) | 120 u64 buffer (unused) | 128 i32 element size |
//   132 i32 size | 136 i32 size2 | 140 i32 nadd | 144 i32 ndel | 148 i32
//   nchange | 152 i32 flags | 156 u32 ticket | 160 u64 info 1 | 168 u64
//   info 2.
struct pfioc_table {
  pfr_table pfrio_table;
  uint32_t pad;
  uint64_t pfrio_buffer;
  int32_t pfrio_esize;
  int32_t pfrio_size;
  int32_t pfrio_size2;
  int32_t pfrio_nadd;
  int32_t pfrio_ndel;
  int32_t pfrio_nchange;
  int32_t pfrio_flags;
  uint32_t pfrio_ticket;
  uint64_t pfrio_info1;
  uint64_t pfrio_info2;
};
static_assert(sizeof(pfioc_table) == 176 && offsetof(pfioc_table, pfrio_esize) == 128 &&
              offsetof(pfioc_table, pfrio_flags) == 152);
inline void* pfioc_table_elements(pfioc_table* t) { return reinterpret_cast<uint8_t*>(t) + sizeof(pfioc_table); }
// Request flag of the shared-address-set operations.
constexpr int32_t PFR_FLAG_SHARED = 0x200;

// Pool addresses (184 bytes): 0 u32 action | 8 u32 ticket | 12 u32 number |
//   16 u32 rule number | 20 u8 rule action | 21 u8 last | 22 u8 af |
//   23 anchor[64] | 88 pf_pooladdr (96).
struct pfioc_pooladdr {
  uint32_t action;
  uint32_t unused;
  uint32_t ticket;
  uint32_t nr;
  uint32_t r_num;
  uint8_t r_action;
  uint8_t r_last;
  uint8_t af;
  char anchor[64];
  uint8_t addr[96];
};
static_assert(sizeof(pfioc_pooladdr) == 184);

// Spoofguard addresses (16 bytes, addresses inline from 16): MAC[6] | pad 2
//   | u32 count | u32 element size (24).
struct pfioc_sg_addrs {
  uint8_t mac[6];
  uint8_t pad[2];
  uint32_t count;
  uint32_t esize;
};
static_assert(sizeof(pfioc_sg_addrs) == 16);

// Flood configuration (36 bytes): i32 UDP, ICMP, TCP, other limits | SYN
//   cache | SYN-cache size | ACK spoofing | RST spoofing | reset counters.
//   Positive sets, 0 turns off, negative leaves as it is.
struct pfioc_floodcfg {
  int32_t udp, icmp, tcp, other;
  int32_t syncache;
  int32_t syncache_size;
  int32_t ack_spoof;
  int32_t rst_spoof;
  int32_t reset;
};
static_assert(sizeof(pfioc_floodcfg) == 36);

// Flood protection state (12424 bytes): {u32 limit, u32 count} for UDP,
//   ICMP, TCP, other | 32 u32 SYN cache on | 36 u32 dimensions [2] | 44 u32
//   ACK spoofing | 48 u32 RST spoofing | 52 u32 SYN-cache nodes | 56 u64
//   evictions | 64 u64 deletions that found nothing | 72 six u64 counters
//   (drops of the four limits, spoofed ACKs, reported evictions) | 120 u32
//   bucket entry size (24) | 124 u32 bucket entries, room in, written out |
//   128 bucket entries [512] | 12416 u32 clear counters after reading.
struct pfioc_floodstat {
  struct {
    uint32_t limit, count;
  } gauge[4];
  uint32_t syncache;
  uint32_t dim[2];
  uint32_t ack_spoof;
  uint32_t rst_spoof;
  uint32_t sc_inuse;
  uint64_t sc_purge;
  uint64_t sc_notfound;
  uint64_t counters[6];
  uint32_t esize;
  uint32_t nbuckets;
  pf_syncache_stat buckets[512];
  uint32_t clear;
  uint32_t pad;
};
static_assert(sizeof(pfioc_floodstat) == 12424 && offsetof(pfioc_floodstat, counters) == 72 &&
              offsetof(pfioc_floodstat, buckets) == 128 && offsetof(pfioc_floodstat, clear) == 12416);

// Spoofguard control (64 bytes): u8 enable | MAC[6] at 1 | seven u64
//   counters at 8 (source drops, layer-2 drops, then the ARP check's
//   malformed, skipped, sender MAC, sender IP and passed counts).
struct pfioc_sg_ctl {
  uint8_t enable;
  uint8_t mac[6];
  uint8_t pad;
  uint64_t counters[7];
};
static_assert(sizeof(pfioc_sg_ctl) == 64);
// DIOCSETSPOOFGUARD and DIOCCHKSPOOFGUARD carry a pfi_spoofguard_cfg in a
// 112-byte record; its seven counters sit at 48.

// Identity map (84 bytes, data inline from 84): u32 status | u32 count |
//   u32 value | user key: u32 and 68 SID bytes (a 72-byte record).
struct pfioc_uid2sid {
  uint32_t status;
  uint32_t count;
  uint32_t value;
  uint8_t uid[72];
};
static_assert(sizeof(pfioc_uid2sid) == 84);

// Tables take part in transactions under this kind.
constexpr int PF_RULESET_TABLE = 8;

struct pfioc_rule {
  uint32_t action;
  uint32_t ticket;
  uint32_t pool_ticket;
  uint32_t nr;
  char anchor[64];
  char anchor_call[64];
  uint8_t in_effect;
  uint8_t pad[7];
  uint64_t commit_time;
  uint64_t gen;
  pf_rule rule;
};
static_assert(sizeof(pfioc_rule) == 1344);
static_assert(offsetof(pfioc_rule, rule) == 168);

struct pfioc_trans_e {
  int32_t rs_num;
  char anchor[64];
  uint32_t ticket;
};
static_assert(sizeof(pfioc_trans_e) == 72);

struct pfioc_trans {
  int32_t size;
  int32_t esize;
  uint64_t gen;
  uint8_t unused[8];
  // The elements follow at offset 24.
};
static_assert(sizeof(pfioc_trans) == 24);

// Commands on a filter's settings (pf_ioctl_kif.cc), under its rules lock.
// The six flood counters and both counters of every SYN-cache bucket.
void pf_clear_flood_counters(pfi_kif* kif);
int pf_ioctl_get_floodstat(pfi_kif* kif, pfioc_floodstat* fs);
int pf_ioctl_set_floodstat(pfi_kif* kif, const pfioc_floodstat* fs);
// Checks and installs the classic spoofguard setting: its address, or the
// addresses of the table it names, become the spoofguard table.
int pfi_set_spoofguard(pfi_kif* kif, const pfi_spoofguard_cfg* cfg);
void pfi_clear_spoofguard(pfi_kif* kif);
int pf_ioctl_spoofguard(pfi_kif* kif, uint32_t cmd, void* addr);
int pf_ioctl_export_version(pfi_kif* kif, uint32_t cmd, uint32_t* version);
// Answers 0 and leaves the operation's status in the record.
int pf_ioctl_uid2sid(pfi_kif* kif, uint32_t cmd, pfioc_uid2sid* io);
// Element-form images: an 8-byte head (u32 count, u32 size, which names
// the room on export) and the image inline after it.
int pf_ioctl_tlv(pfi_kif* kif, uint32_t cmd, uint8_t* buf);

// Appends one rule to an open transaction; `checked` applies the command's
// refusal of keep-state values above 1 (tests of modulation pass false).
int pf_add_rule(pfi_kif* kif, pfioc_rule* pr, bool checked);
uint32_t pf_calc_rule_hash(const pf_rule* r);
int pf_validate_port(pfi_kif* kif, const pf_rule_addr* a);

}  // namespace lumo
