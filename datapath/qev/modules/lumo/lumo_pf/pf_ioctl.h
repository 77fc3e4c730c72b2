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
  DIOCGETRULES = 0xC5404406,
  DIOCGETRULE = 0xC5404407,
  DIOCSETSTATUSIF = 0xC0104414,
  DIOCGETSTATUS = 0xC2804415,
  DIOCNATLOOK = 0xC04C4417,
  DIOCSETDEBUG = 0xC0044418,
  DIOCCHANGERULE = 0xC540441A,
  DIOCSETTIMEOUT = 0xC008441D,
  DIOCGETTIMEOUT = 0xC008441E,
  DIOCCLRRULECTRS = 0x20004426,
  DIOCGETLIMIT = 0xC0084427,
  DIOCSETLIMIT = 0xC0084428,
  DIOCBEGINADDRS = 0xC0B84433,
  DIOCADDADDR = 0xC0B84434,
  DIOCGETADDRS = 0xC0B84435,
  DIOCGETADDR = 0xC0B84436,
  DIOCGETRULESETS = 0xC084443A,
  DIOCGETRULESET = 0xC084443B,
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
  DIOCSETHOSTID = 0xC0044456,
  DIOCCLRIFFLAG = 0xC028445A,
  DIOCRSETADDRVALID = 0xC0B0445C,
  DIOCRGETADDRVALID = 0xC0B0445D,
  DIOCRULESETSEXPORT = 0xC010445E,
  DIOCSETSPOOFGUARD = 0xC070445F,
  DIOCCLRSPOOFGUARD = 0x20004460,
  DIOCCHKSPOOFGUARD = 0xC0704461,
  DIOCTABLESEXPORT = 0xC0104467,
  DIOCTABLESIMPORT = 0xC0104468,
  DIOCGETKIFFLAGS = 0xC008446E,
  DIOCSETKIFFLAGS = 0xC008446F,
  DIOCGETEXPORTVER = 0xC0044470,
  DIOCSETEXPORTVER = 0xC0044471,
  DIOCGETTIMEOUTS = 0xC05C4472,
  DIOCSETTIMEOUTS = 0xC05C4473,
  DIOCSETSPOOFGUARDADDRS = 0xC0104474,
  DIOCGETSPOOFGUARDADDRS = 0xC0104475,
  DIOCSETSPOOFGUARDCTL = 0xC0404476,
  DIOCGETSPOOFGUARDCTL = 0xC0404477,
  DIOCGETKIFCOUNTERS = 0xC7304479,
  DIOCSETKIFCOUNTERS = 0xC730447A,
  DIOCGETCPSSTATS = 0xC018447C,
  DIOCSETFAILPOLICY = 0xC004447F,
  DIOCGETFAILPOLICY = 0xC0044480,
  DIOCDEBUGCOMPONENT = 0xC0024482,
  DIOCDEBUGSTATUS = 0xC0174483,
  DIOCGETKIFCOUNTERSV5 = 0xC5484484,
  DIOCSETKIFCOUNTERSV5 = 0xC5484485,
  DIOCGETKIFCOUNTERSV6 = 0xC5504486,
  DIOCSETKIFCOUNTERSV6 = 0xC5504487,
  DIOCGETKIFCOUNTERSV500 = 0xC5B84488,
  DIOCSETKIFCOUNTERSV500 = 0xC5B84489,
  DIOCGETRULESTATS = 0xC09C4494,
  DIOCEXPORTTLVTABLES = 0xC008449A,
  DIOCIMPORTTLVTABLES = 0xC00844A1,
  DIOCEXPORTTLVATTRS = 0xC030449D,
  DIOCIMPORTTLVATTRS = 0xC03044A4,
  DIOCIMPORTTLVATTRSOLD = 0xC03044AE,
  DIOCSETFLOODCFG = 0xC02444AB,
  // Their 12424-byte record does not fit the size field, which reads 4232.
  DIOCGETFLOODSTAT = 0xD08844AC,
  DIOCSETFLOODSTAT = 0xD08844AD,
  DIOCADDUID2SIDMAP = 0xC05444AF,
  DIOCDELUID2SIDMAP = 0xC05444B0,
  DIOCDUMPUID2SIDMAP = 0xC05444B1,
  DIOCEXPORTTLVSIDCACHE = 0xC00844B2,
  DIOCIMPORTTLVSIDCACHE = 0xC00844B3,
  DIOCKIFFPFLAG = 0xC00844B8,
  DIOCGETALGS = 0xC0084463,
  DIOCGETALGPORTS = 0xC0084466,
  DIOCGETTOTALFQDN = 0xC0084497,
  DIOCGETFQDNENTRY = 0xC0384498,
  DIOCGETUUIDENTRY = 0xC4584499,
  DIOCDELETEFQDNTREE = 0xC00444A8,
  DIOCGETLBCONFIG = 0xC1E544B9,
  DIOCGETLBCONFIGSIZE = 0xCE6944BA,
  DIOCGETLBSTAT = 0xD67D44BB,
  DIOCGETLBSTATSIZE = 0xD67D44BC,
  DIOCCLRLBSTAT = 0xD67D44BD,
  DIOCCLRSTATES = 0xC0D84412,
  DIOCGETSTATE = 0xC0084413,
  DIOCGETFLOWS = 0xC030446A,
  DIOCGETSTATES = 0xC0304419,
  DIOCEXPORTSTATES = 0xC0304469,
  DIOCGETDEFAULTSTATEACTION = 0xC008446C,
  DIOCSETSTATEACTION = 0xC008446B,
  DIOCSETSTATEATTR = 0xC008448C,
  DIOCGETSTATEATTRINFO = 0xC078448E,
  DIOCSETDEFAULTSTATEACTION = 0xC008446D,
  DIOCGETRTTDATA = 0xC06844BE,
  DIOCSETIDSMODE = 0xC00444C8,
  DIOCADDSTATES = 0xC030445D,
  DIOCEXPORTTLVRULES = 0xC008449B,
  DIOCEXPORTTLVSTATES = 0xC008449C,
  DIOCEXPORTTLVALGS = 0xC008449E,
  DIOCEXPORTTLVALGPORTS = 0xC008449F,
  DIOCIMPORTTLVALGS = 0xC00844A5,
  DIOCIMPORTTLVALGPORTS = 0xC00844A6,
  DIOCEXPORTTLVSOURCEHOST = 0xC00C44BF,
  DIOCIMPORTTLVSOURCEHOST = 0xC00C44C0,
  // The source-IP persistence table's migration (unnamed in the table).
  PF_CMD_SIP_PERSIST_EXPORT = 0xC00844C1,
  PF_CMD_SIP_PERSIST_IMPORT = 0xC00844C2,
  DIOCGETIDSMODE = 0xC00444C9,
};

// ---- the command table -----------------------------------------------------------

// Who may run a command without write access.
enum class PfCmdAccess : uint8_t {
  kWrite,            // never
  kRead,             // always
  kReadUnlessClear,  // DIOCGETRULE, unless it also clears counters
  kReadIfDryRun,     // table changes asked as a dry run
};
// Numbers the engine knows but does not serve fall to the default branch
// (ENODEV); a few are taken and ignored.
enum class PfCmdKind : uint8_t { kRun, kUnsupported, kNoEffect };

// The file that serves a command, where it is not the dispatcher itself.
enum class PfCmdFamily : uint8_t { kOther, kRules, kPool, kStatus };

struct PfCmdInfo {
  uint32_t cmd;
  const char* name;  // none: traced as "UNKNOWN"
  PfCmdAccess access;
  bool task_lock;  // also under pf_task_lock
  PfCmdKind kind;
  PfCmdFamily family = PfCmdFamily::kOther;
};
const PfCmdInfo* pf_find_cmd(uint32_t cmd);
const char* pf_cmd_name(uint32_t cmd);
size_t pf_cmd_count();
const PfCmdInfo* pf_cmd_at(size_t i);
// The fixed part of a command's record (0 for the commands without one).
size_t pf_cmd_record_size(uint32_t cmd);

// Table commands and the element size each demands.
struct PfTableCmdInfo {
  uint32_t cmd;
  const char* name;
  int32_t esize;
};
const PfTableCmdInfo* pf_find_table_cmd(uint32_t cmd);

// pfioctl reads and writes the record in place and trusts it to be whole:
// a caller that holds the record in a buffer of its own first checks the
// fixed part and every inline array the record's counts announce against
// the buffer's length.  0, or EINVAL when the record overruns the buffer.
int pf_ioctl_check_length(uint32_t cmd, const void* rec, size_t len);
// The check, then the command with the given access.
int pfioctl_buf(pfi_kif* kif, uint32_t cmd, void* rec, size_t len, int flags);
// The bytes of the caller's buffer while a command runs from pfioctl_buf;
// an in-kernel caller of pfioctl vouches for its record (SIZE_MAX).
size_t pf_ioctl_buf_len();

// An address inside a record (DIOCGETRULESTATS') is the calling process's
// and is written by copyout once the command has let its locks go, since a
// user copy may sleep.  In-kernel callers whose records carry kernel
// addresses say so with this access bit.
constexpr int PF_IOCTL_KERNEL_ADDRS = 0x100;
bool pf_ioctl_kernel_addrs();
// Hands pfioctl bytes (M_TEMP, now its own) to copy to the caller's
// address after the locks.
void pf_ioctl_defer_copyout(void* data, size_t len, uint64_t user);

// DIOCGETRULESTATS (156 bytes): u8 rule action (in a u32) | 4 u32 ticket |
//   12 u32 count (wanted in, written out) | 16 anchor path | 144 u32 first
//   rule index | 148 u64 address of the entries.
struct __attribute__((packed)) pfioc_rulestats {
  uint32_t action;
  uint32_t ticket;
  uint32_t unused;
  uint32_t count;
  char anchor[128];
  uint32_t first;
  uint64_t buffer;
};
static_assert(sizeof(pfioc_rulestats) == 156);
// One rule's counters (64 bytes).
struct pf_rulestat {
  uint32_t rule_id;
  uint32_t pad;
  uint64_t evaluations;
  uint64_t matches;
  uint64_t states_tot;
  uint64_t packets[2];
  uint64_t bytes[2];
};
static_assert(sizeof(pf_rulestat) == 64);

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

// Anchors below a path (132 bytes): u32 number | path[64] | child name[64].
struct pfioc_ruleset {
  uint32_t nr;
  char path[64];
  char name[64];
};
static_assert(sizeof(pfioc_ruleset) == 132);

// The status block (640 bytes): u64 reason counters [38] | 304 u64 limit
//   counters [7] | 360 u64 state counters [3] | 384 u64 source-node
//   counters [3] | 548 u32 states | 552 u32 source nodes | 556 u32 since |
//   560 u32 debug | 564 u32 host id | 568 status interface [16] | 600 the
//   component debug levels [22].
struct pf_status {
  uint64_t counters[PFRES_MAX];
  uint64_t lcounters[LCNT_MAX];
  uint64_t fcounters[FCNT_MAX];
  uint64_t scounters[SCNT_MAX];
  uint8_t pad408[140];
  uint32_t states;
  uint32_t src_nodes;
  uint32_t since;
  uint32_t debug;
  uint32_t hostid;
  char ifname[16];
  uint8_t pad584[16];
  uint8_t debug_levels[PF_DBG_COMPONENTS];
  uint8_t pad622[18];
};
static_assert(sizeof(pf_status) == 640 && offsetof(pf_status, lcounters) == 304 &&
              offsetof(pf_status, states) == 548 && offsetof(pf_status, debug) == 560 &&
              offsetof(pf_status, ifname) == 568 && offsetof(pf_status, debug_levels) == 600);

// One timeout or limit by index: u32 index | u32 value.
struct pfioc_tm {
  uint32_t timeout;
  int32_t seconds;
};
struct pfioc_limit {
  uint32_t index;
  uint32_t limit;
};
// Interface flags under a mask: u32 mask | u32 flags.
struct pfioc_kifflags {
  uint32_t mask;
  uint32_t flags;
};
// Interface flags cleared by name (40 bytes): name[16] | 36 u32 flags.
struct pfioc_iface {
  char name[16];
  uint8_t pad[20];
  uint32_t flags;
};
static_assert(sizeof(pfioc_iface) == 40 && offsetof(pfioc_iface, flags) == 36);
// One component's debug level, or all of them with component 255.
struct pfioc_debug_component {
  uint8_t level;
  uint8_t component;
};
struct pfioc_debug_status {
  uint8_t levels[PF_DBG_COMPONENTS];
  uint8_t count;
};
static_assert(sizeof(pfioc_debug_status) == 23);
// The fast-path flag: u32 value | u32 get.
struct pfioc_fpflag {
  uint32_t value;
  uint32_t get;
};

// Memory limits shared by every instance: states, source nodes, fragment
// entries, tables, table entries, gateway buffers.
struct pf_pool_limit {
  uma_zone_t zone;
  uint32_t limit;
};
constexpr int PF_LIMIT_MAX = 6;
extern pf_pool_limit pf_pool_limits[PF_LIMIT_MAX];

// Status, debug levels, flags, timeouts, limits and counters
// (pf_ioctl_status.cc); ENODEV for a command that is not theirs.
int pf_ioctl_status(pfi_kif* kif, uint32_t cmd, void* addr);
// Rule and anchor reads and counter clearing (pf_ioctl_rules.cc).
int pf_ioctl_rules(pfi_kif* kif, uint32_t cmd, void* addr);
// Pool addresses: the pool buffer commands and the pools of loaded rules
// (pf_ioctl_pool.cc).
int pf_ioctl_pool(pfi_kif* kif, uint32_t cmd, pfioc_pooladdr* pp);
pf_palist* pf_pool_list(pf_pool* pool);
// The pool of the active or inactive rule of a list, by number or the
// last one; none when the ticket is checked and differs.
pf_pool* pf_get_pool(pfi_kif* kif, const char* anchor, uint32_t ticket, uint8_t rule_action, uint32_t rule_number,
                     uint8_t r_last, uint8_t active, uint8_t check_ticket);
void pf_mv_pool(pf_palist* from, pf_palist* to);
void pf_empty_pool(pfi_kif* kif, pf_palist* pool);
// Moves the pool buffer into a rule being added; EINVAL when a table of it
// cannot be bound (the rule owns the pool either way).
int pf_take_pool(pfi_kif* kif, pf_ruleset* rs, pf_rule* rule);
// A rule into a request's rule part as a reader sees it: skip steps as rule
// numbers, table addresses as counts, no kernel pointers; its anchor call
// into the request.  0, EBUSY or EIO (a table address that fails its
// check).
int pf_rule_copyout(pfi_kif* kif, pf_ruleset* rs, pf_rule* r, pfioc_rule* pr);
// Rule records of older releases (pf_rule_versions.cc).
constexpr size_t PF_RULE_V5_SIZE = 792, PF_RULE_V6_SIZE = 848, PF_RULE_V500_SIZE = 1024;
// Where a version-500 record carries its rule's first pool address (96 bytes).
constexpr size_t PF_RULE_V500_POOL = 928;
// The record size of an export version's rules; 0 for one without them.
size_t pf_rule_record_size(uint32_t version);
int pf_rule_from_version(uint32_t version, const uint8_t* old, pfioc_rule* cur);
int pf_rule_to_version(uint32_t version, const pfioc_rule* cur, uint8_t* old);
// One ruleset's header and its SCRUB and FILTER rules; ENOSPC when `room`
// does not hold them.
int pf_export_one_ruleset(pfi_kif* kif, pf_ruleset* rs, uint32_t version, uint8_t* dst, size_t room, size_t* used);
// DIOCRULESETSEXPORT (16 bytes, the rulesets inline from 16): u32 size (in:
//   room with the head, 0 asks the size; out: bytes used or needed) | u32
//   ticket | u32 rulesets | u32 rule record size.
struct pfioc_rulesets_export {
  uint32_t size;
  uint32_t ticket;
  uint32_t count;
  uint32_t rule_size;
};
static_assert(sizeof(pfioc_rulesets_export) == 16);
int pf_ioctl_rulesets_export(pfi_kif* kif, pfioc_rulesets_export* io);
// A route-label address as a reader sees it: this engine resolves none.
void pf_rtlabel_copyout(pf_addr_wrap* a);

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

// ---- connection requests (pf_ioctl_states.cc) ----------------------------------

// DIOCGETFLOWS, DIOCGETSTATES and DIOCEXPORTSTATES (48 bytes, exported
//   states of 640 bytes inline after it; the skip and clear bytes are
//   the flow export's only):
//   u32 size (room in; used, or needed when 0, out) | 16 u64 zeroed | 24
//   u64 first id wanted | 32 u8 skip quiet rules | 33 u8 clear round trips
//   | 34 u8 with counts | 36 u32 count | 40 u32 second count.
struct pfioc_flows {
  uint32_t len;
  uint32_t pad[3];
  uint64_t zeroed;
  uint64_t start_id;
  uint8_t skip_quiet;
  uint8_t clear_rtt;
  uint8_t with_counts;
  uint8_t pad2;
  uint32_t counts[2];
  uint32_t pad3;
};
static_assert(sizeof(pfioc_flows) == 48 && offsetof(pfioc_flows, start_id) == 24 &&
              offsetof(pfioc_flows, counts) == 36);
constexpr uint32_t PF_EXPORTED_STATE_SIZE = 640;

// One side of an exported connection (40 bytes): u32 lowest, highest and
//   modulated sequence | 12 u16 largest window | 14 u8 TCP state | 15 u8
//   window scale | 16 u8 established | 17 u8 zero window | 18 u8 has
//   normalization data.
struct __attribute__((packed)) pf_state_peer_export {
  uint32_t seqlo;
  uint32_t seqhi;
  uint32_t seqdiff;
  uint16_t max_win;
  uint8_t state;
  uint8_t wscale;
  uint8_t tcp_est;
  uint8_t zero_window;
  uint8_t scrub;
  uint8_t pad[21];
};
static_assert(sizeof(pf_state_peer_export) == 40);

// A connection as the engine hands it out (640 bytes):
//   0 u64 id (network order) | 8 u32 creator | 12, 32, 52 inside,
//   translated and outside hosts | 72 u8 family | 73 protocol | 74
//   direction | 75 translation flags | 76 log | 77 state flags | 78 u8
//   invalid | 80 interface name [16] | 96 u16 ethertype | 98 MACs [2][6] |
//   110 u8 ICMP type, code | 112 u32 retransmissions in, out | 120 u32
//   rule ids of the NAT and anchor rules | 252 u32 timeout class | 256,
//   296 peers | 336 u32 rule number | 344 NAT rule number | 352 anchor rule
//   number (all ones: none) | 416 u64 gateway words [2] | 432 u64 packets
//   [2], bytes [2] | 464 u32 creation | 468 u32 expiry | 482 u8 bit 0 being
//   purged | 508 u32 rule id | 512 u8 action flags | 513 action | 518 u16
//   attribute ids | 520 u64 their array | 536 u32 round trip (us) | 540
//   u32 samples | 544 u8 inspection state | 548 u8 not exported.
// Times are seconds since the epoch once exported.
struct __attribute__((packed)) pf_state_export {
  uint64_t id;
  uint32_t creatorid;
  pf_state_host lan;
  pf_state_host gwy;
  pf_state_host ext;
  uint8_t af;
  uint8_t proto;
  uint8_t direction;
  uint8_t xlate_flags;
  uint8_t log;
  uint8_t state_flags;
  uint8_t invalid;
  uint8_t pad79;
  char ifname[16];
  uint16_t ethertype;
  uint8_t mac[2][6];
  uint8_t icmp_type;
  uint8_t icmp_code;
  uint32_t retrans[2];
  uint32_t rule_ids[2];
  uint8_t pad128[124];
  uint32_t timeout;
  pf_state_peer_export src;
  pf_state_peer_export dst;
  uint32_t rule_nr;
  uint32_t pad340;
  uint32_t nat_nr;
  uint32_t pad348;
  uint32_t anchor_nr;
  uint8_t pad356[60];
  uint64_t gateway[2];
  uint64_t packets[2];
  uint64_t bytes[2];
  uint32_t creation;
  uint32_t expire;
  uint8_t pad472[10];
  uint8_t purge_flags;
  uint8_t pad483[25];
  uint32_t rule_id;
  uint8_t action_flags;
  uint8_t action;
  uint8_t pad514[4];
  uint16_t attr_ids;
  uint64_t attr_id_array;
  uint8_t pad528[8];
  uint32_t rtt_us;
  uint32_t rtt_samples;
  uint8_t inspection;
  uint8_t pad545[3];
  uint8_t not_exported;
  uint8_t pad549[3];
  uint8_t svc_path[40];  // the connection's service path, as the state holds it
  uint8_t pad592[48];
};
static_assert(sizeof(pf_state_export) == PF_EXPORTED_STATE_SIZE && offsetof(pf_state_export, ifname) == 80 &&
              offsetof(pf_state_export, timeout) == 252 && offsetof(pf_state_export, src) == 256 &&
              offsetof(pf_state_export, rule_nr) == 336 && offsetof(pf_state_export, anchor_nr) == 352 &&
              offsetof(pf_state_export, gateway) == 416 && offsetof(pf_state_export, creation) == 464 &&
              offsetof(pf_state_export, purge_flags) == 482 && offsetof(pf_state_export, rule_id) == 508 &&
              offsetof(pf_state_export, attr_ids) == 518 && offsetof(pf_state_export, rtt_us) == 536 &&
              offsetof(pf_state_export, inspection) == 544 && offsetof(pf_state_export, not_exported) == 548 &&
              offsetof(pf_state_export, svc_path) == 552);
constexpr uint8_t PF_EXPORT_PURGING = 1u << 0;
constexpr uint32_t PF_EXPORT_NO_RULE = 0xffffffff;

// DIOCGETSTATE (8 bytes, exported connections inline after it): u32 lookup
//   (0 by id, 1 by key) | 4 u32 records.  Each record names its connection
//   by id, or by its hosts, family, protocol and direction (1 in, 2 out),
//   and is filled with it; one not found reads back with id 0.
struct pfioc_states_get {
  uint32_t lookup;
  uint32_t count;
};
static_assert(sizeof(pfioc_states_get) == 8);

// Seconds since the host started as seconds since the epoch; a time later
// than now is taken as now.
uint32_t pf_uptime_to_epoch(uint32_t uptime);
// Connection lists and single connections read out (pf_ioctl_flows.cc).
int pf_ioctl_get_flows(pfi_kif* kif, pfioc_flows* io);
int pf_ioctl_get_state(pfi_kif* kif, pfioc_states_get* io);
// A connection its caller holds, as the listing exports it.
void pf_state_export_live(pfi_kif* kif, pf_state* s, pf_state_export* e);
// The values of an attribute connection, their records one after the other
// in `buf`, as pf_state_get_attrs gives them; the caller keeps them from
// changing meanwhile.
int pf_attrconn_copy(const pfa_attrconn* ac, uint8_t* buf, uint32_t room, uint32_t* count, uint32_t* len);
// The values a connection holds, their records one after the other in
// `buf`: 0 (a connection gone or holding none gives count 0), or ENOSPC
// with *len the bytes they need when that is more than `room`.
int pf_state_get_attrs(pfi_kif* kif, uint64_t id, uint32_t creatorid, uint8_t* buf, uint32_t room, uint32_t* count,
                       uint32_t* len);

// DIOCCLRSTATES (216 bytes): u8 number removed (modulo 256) | 200
//   interface name[16], empty for every connection.
struct pfioc_state_kill {
  uint8_t killed;
  uint8_t pad[199];
  char ifname[16];
};
static_assert(sizeof(pfioc_state_kill) == 216);

// DIOCGETRTTDATA (104 bytes): u64 connection id as states keep it (network
//   order) | 8 u32 has data | 12 u32 record length | 16 u32 (unread) | 20
//   u32 clear after reading | 24 the round-trip record | 88 u32 round trip
//   in microseconds | 92, 96 u32 0.
struct pfioc_rtt {
  uint64_t id;
  uint32_t present;
  uint32_t len;
  uint32_t arg;
  uint32_t clear;
  pf_rtt rtt;
  uint32_t usec;
  uint32_t zero[2];
  uint32_t pad;
};
static_assert(sizeof(pfioc_rtt) == 104 && offsetof(pfioc_rtt, rtt) == 24 && offsetof(pfioc_rtt, usec) == 88);

// A connection named by its addresses (63 bytes): the inside, translated
//   and outside hosts (address 16, port 2, 2 unused), then the family, the
//   protocol and the direction (1 inbound, 2 outbound).
struct __attribute__((packed)) pf_state_cmp_key {
  pf_state_host lan;
  pf_state_host gwy;
  pf_state_host ext;
  uint8_t af;
  uint8_t proto;
  uint8_t direction;
};
static_assert(sizeof(pf_state_cmp_key) == 63);
constexpr uint8_t PF_STATE_CMP_IN = 1, PF_STATE_CMP_OUT = 2;

// DIOCSETSTATEACTION (8 bytes, entries of 80 inline after it): u32 entries.
//   Entry: u32 lookup (0 by id, 1 by key) | 4 i32 result (0 found and set,
//   22 not found) | 8 u64 id or the key | 72 u8 action flags (bit 0 set,
//   bit 1 requested) | 73 u8 action.
struct pfioc_state_actions {
  uint32_t count;
  uint32_t pad;
};
struct __attribute__((packed)) pfioc_state_action {
  uint32_t lookup;
  int32_t result;
  union __attribute__((packed)) {
    uint64_t id;
    pf_state_cmp_key key;
  };
  uint8_t pad;
  uint8_t flag;
  uint8_t action;
  uint8_t pad2[6];
};
static_assert(sizeof(pfioc_state_action) == 80 && offsetof(pfioc_state_action, flag) == 72);
constexpr uint32_t PF_STATE_BY_ID = 0, PF_STATE_BY_KEY = 1;

// A connection named by id or by key, with a lookup reference the caller
// drops (pf_release_state); none for another lookup or another direction.
pf_state* pf_find_state_named(pfi_kif* kif, uint32_t lookup, uint64_t id, const pf_state_cmp_key& key);

// DIOCSETSTATEATTR (120 bytes, values of 16 bytes inline after it): u32
//   lookup (0 by id, 1 by hosts) | 8 u64 id | 16 inside, translated and
//   outside hosts | 88 u8 family | 89 protocol | 90 direction (1 in, 2
//   out) | 104 u32 operation | 108 u32 values.
struct __attribute__((packed)) pfioc_state_attr {
  uint32_t lookup;
  uint32_t pad;
  uint64_t id;
  pf_state_host hosts[3];
  uint8_t pad76[12];
  uint8_t af;
  uint8_t proto;
  uint8_t direction;
  uint8_t pad91[13];
  uint32_t op;
  uint32_t count;
  uint8_t pad112[8];
};
static_assert(sizeof(pfioc_state_attr) == 120 && offsetof(pfioc_state_attr, af) == 88 &&
              offsetof(pfioc_state_attr, count) == 108);
// DIOCGETSTATEATTRINFO (120 bytes): u32 tuple flag | 8 u64 id, 0 to name
//   the connection by the key at 16 | 104 u32 values | 108 u32 their
//   bytes | 112 u32 error (2: no such connection).
struct __attribute__((packed)) pfioc_state_attr_info {
  uint32_t tuple_flag;
  uint32_t pad;
  uint64_t id;
  pf_state_cmp_key key;
  uint8_t pad79[25];
  uint32_t count;
  uint32_t bytes;
  uint32_t error;
  uint32_t pad116;
};
static_assert(sizeof(pfioc_state_attr_info) == 120 && offsetof(pfioc_state_attr_info, count) == 104);
// Context values of connections (pf_ioctl_state_attrs.cc).
int pf_ioctl_set_state_attr(pfi_kif* kif, pfioc_state_attr* io);
// The values of DIOCSETSTATEATTR, copied in before pfioctl takes its locks
// (a copy from a caller may sleep); dropped once the command has run.
int pf_ioctl_take_state_attrs(uint32_t cmd, const void* addr, int flags);
void pf_ioctl_drop_state_attrs();
int pf_ioctl_get_state_attr_info(pfi_kif* kif, pfioc_state_attr_info* io);

// Connection counts, removal, the default connection action, actions of
// named connections and round-trip data; ENODEV for a command that is not
// theirs.
bool pf_ioctl_is_state_cmd(uint32_t cmd);
int pf_ioctl_states(pfi_kif* kif, uint32_t cmd, void* addr);

// Connections for migration (pf_ioctl_states_tlv.cc).
// The action an exported connection carries: the one asked for, or else
// the filter's default.
void pf_state_apply_default_action(const pfi_kif* kif, pf_state_export* e);
struct pf_tlv_section_hdr;
// DIOCEXPORTTLVSTATES: pf_tlv_section_hdr (`len` the room with it, 0
// only counts), then one element record per connection.
int pf_ioctl_export_tlv_states(pfi_kif* kif, pf_tlv_section_hdr* sec);
// DIOCADDSTATES, by the filter's export version: 5 and 6 u32 byte length,
// 280-byte records from 32; 500 u32 count, 472-byte records from 48; 1000
// and 1100 the section DIOCEXPORTTLVSTATES wrote.  Bounded by the
// caller's buffer: EINVAL when the records pass it; ENOMEM when a
// connection could not be added (the others are).
int pf_ioctl_add_states(pfi_kif* kif, uint8_t* req);

// The element-form migration commands of rules, gateways and the source
// host (pf_ioctl_migrate.cc).
bool pf_ioctl_is_migrate_cmd(uint32_t cmd);
int pf_ioctl_migrate(pfi_kif* kif, uint32_t cmd, void* addr);

// Appends one rule to an open transaction; `checked` applies the command's
// refusal of keep-state values above 1 (tests of modulation pass false).
int pf_add_rule(pfi_kif* kif, pfioc_rule* pr, bool checked);
uint32_t pf_calc_rule_hash(const pf_rule* r);
int pf_validate_port(pfi_kif* kif, const pf_rule_addr* a);

}  // namespace lumo
