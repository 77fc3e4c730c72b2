// Element families of the engine's own configuration: rulesets and rules,
// connections, the engine-wide settings ("misc") and the exporting host's
// build identity, in the element frame of pf_export_tlv.h.
//
// Exporters take (cursor or base, capacity, in/out used, in/out element
// count, in/out bytes, size_only) and write one element per field; with
// size_only they count without writing.  Importers read a record that
// came from another host: every element is bounded by the record's end,
// a record that runs short is refused whole and leaves nothing behind,
// a known element fills min(its length, the field's width) bytes of a
// zeroed record, an unknown one is logged and passed over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pf_export_tlv.h"
#include "pf_ioctl.h"
#include "pfvar.h"

namespace lumo {

// A section's head as the export commands leave it: u32 records | u32
// length with this head (in: room, 0 only counts).
struct pf_tlv_section_hdr {
  uint32_t count;
  uint32_t len;
};
static_assert(sizeof(pf_tlv_section_hdr) == 8);

// A record of the gateway families: u32 length (this header and the
// elements) | u32 elements.
struct pf_tlv_record_hdr {
  uint32_t len;
  uint32_t nelems;
};
static_assert(sizeof(pf_tlv_record_hdr) == 8);

// ---- gateway bindings and expected ports (pf_alg_export.cc) ---------------------------

// Blocks of pf_tlv_section_hdr (`len` the room, 0 only counts) and one
// record per entry in key order.  Bindings: 5 af, one of 1 (IPv4, 4), 2
// (IPv6, 16), 3 (MAC, 6), 4 dport, 6 dir, 7 protocol mask, 8 gateway type.
// Expected ports: 5 af, the address, 4 dport, 7 dir, 6 protocol, 9 control
// port, 11 single use, 12 gateway type, 13 control flow id, 10 age in
// seconds.  0, or ENOSPC (records written so far stay).
int pf_export_tlv_algs(pfi_kif* kif, pf_tlv_section_hdr* block);
int pf_export_tlv_algports(pfi_kif* kif, pf_tlv_section_hdr* block);
// `buflen` bytes are readable.  The whole block is read before anything is
// added: EINVAL when it runs short, then EBUSY (16) at the first binding
// that exists already, ENOMEM when one cannot be added (those before stay).
int pf_import_tlv_algs(pfi_kif* kif, const pf_tlv_section_hdr* block, size_t buflen);
int pf_import_tlv_algports(pfi_kif* kif, const pf_tlv_section_hdr* block, size_t buflen);

// ---- rulesets and rules (pf_export_rules.cc) ------------------------------------------

// Rulesets section: pf_tlv_section_hdr, then per ruleset (main first, then
// the anchors in tree order):
//   u32 record length | u32 ruleset elements | u32 rules (this header) |
//   the ruleset elements | per rule of lists 0..6 in queue order:
//     u32 rule elements | the rule elements.
struct pf_tlv_ruleset_hdr {
  uint32_t len;
  uint32_t nelems;
  uint32_t nrules;
};
static_assert(sizeof(pf_tlv_ruleset_hdr) == 12);

// A ruleset's description (160 bytes): u32 rules of lists 0..6 | 28 anchor
//   path[64] | 92 second name[64] (written as zeros, not read).
// Elements: 1..5 the counts of lists 0..4, 131 list 5, 130 list 6, 6 the
// anchor path, 7 the second name.
struct pf_tlv_ruleset_info {
  uint32_t counts[PF_RULESET_MAX];
  char anchor[64];
  char name[64];
  uint32_t pad;
};
static_assert(sizeof(pf_tlv_ruleset_info) == 160);

// A rule as it travels (1440 bytes): the request record, then the first
// pool address of a NAT or RDR rule.  Element N carries the request byte
// range whose element number is N; 108..112 the pool address.
struct pf_tlv_rule_buf {
  pfioc_rule pr;
  uint8_t pool[96];
};
static_assert(sizeof(pf_tlv_rule_buf) == 1440);

int pf_export_tlv_convert_from_ruleset_info(const pf_tlv_ruleset_info* info, uint8_t** cursor, uint32_t capacity,
                                            uint32_t* used, uint32_t* count, uint32_t* bytes, int size_only);
// `with_pool`: the rule has a first pool address, written as 108..112.
int pf_export_tlv_convert_from_rule(const pf_tlv_rule_buf* rule, bool with_pool, uint8_t** cursor, uint32_t capacity,
                                    uint32_t* used, uint32_t* count, uint32_t* bytes, int size_only);
// One ruleset record at `dst` + *used.  0, EBUSY (16) when a rule cannot be
// copied out, PF_TLV_NOSPACE when an element does not fit or a list's
// count and its rules differ.
int pf_export_tlv_one_ruleset(pfi_kif* kif, pf_ruleset* rs, uint8_t* dst, uint32_t capacity, uint32_t* used,
                              int size_only);
// The whole section in place: `sec->len` is the room with the head, 0 only
// counts; out, the records and the bytes used (or needed).
int pf_rulesets_export_tlv(pfi_kif* kif, pf_tlv_section_hdr* sec);

// A ruleset record's header and elements, bounded by `end`.  0, or EINVAL
// when the header or an element passes `end` or the record's length.
// *used: the header and the ruleset elements.
int pf_ruleset_import_tlv_ruleset_info(const uint8_t* rec, const uint8_t* end, pf_tlv_ruleset_info* out,
                                       uint32_t* used);
// One rule block (u32 element count, then the elements).  0 or EINVAL;
// *used the block's bytes; *skip when an older exporter marked the rule as
// one this engine does not install.
int pf_ruleset_import_tlv_rule(const uint8_t* block, const uint8_t* end, pf_tlv_rule_buf* out, uint32_t* used,
                               bool* skip);

// ---- connections (pf_export_state.cc) --------------------------------------------------

// What travels with a connection beside its exported record: the balancer
// objects it holds and the gateway data of an FTP control connection.
struct pf_tlv_state_extra {
  bool lb;             // the connection belongs to a balancer service
  bool lbs_exported;   // and the service's export flag is set
  uint8_t lbs[16];
  bool has_vs;
  uint8_t vs[16];
  bool has_pm;
  uint8_t pm_addr[2][16];
  uint16_t pm_port;
  uint8_t pm_af;
  bool has_sip;
  uint8_t sip[16];
  bool ftp;
  uint8_t ftp_flags;
  uint32_t alg_id;
  uint8_t pasv;
  uint8_t epsv;
  // Its service takes no moved connections: this one is left behind and
  // the others still move.
  bool lb_ignored;
};

// A connection's record: u32 record length (this header and the elements)
// | u32 elements.
struct pf_tlv_state_hdr {
  uint32_t len;
  uint32_t nelems;
};
static_assert(sizeof(pf_tlv_state_hdr) == 8);

// The export version from which the round trip travels as two values.
constexpr uint32_t PF_EXPORT_RTT_SPLIT = 1100;
// The engine's time-scale factor of round-trip values below that version.
constexpr uint32_t PF_RTT_TIME_SCALE = 1000;

// One connection at `dst` + *used: 0, or ENOSPC (28) when its header or an
// element does not fit; the header then still counts what was written.
// *lb_states counts the connections that got balancer elements.
int pf_export_tlv_state(pfi_kif* kif, const pf_state_export* st, const pf_tlv_state_extra* extra, uint8_t* dst,
                        uint32_t capacity, uint32_t* used, int size_only, uint32_t version, uint32_t* lb_states);
// One connection record bounded by `end` into a zeroed 640-byte record
// and its extras.  0, or EINVAL for a record that runs short, or whose
// balancer service is unknown here or does not move with its VM.
int pf_convert_tlv_to_pf_state(pfi_kif* kif, const uint8_t* rec, const uint8_t* end, pf_state_export* out,
                               pf_tlv_state_extra* extra);

// The connection record of a version-500 saved state (472 bytes) as the
// current exported record; fields it lacks read as zero.
constexpr size_t PF_STATE_V500_SIZE = 472;
void pf_convert_v500_to_pf_state(const uint8_t* old, pf_state_export* out);
// The reverse, for a reader of that version: PF_STATE_V500_SIZE bytes at `old`.
void pf_convert_pf_state_to_v500(const pf_state_export* st, uint8_t* old);

// One side of a connection for a version 5 or 6 reader (32 bytes):
//   u32 lowest, highest and modulated sequence | 12 u16 largest window |
//   14 u16 established and zero-window bytes | 16 u8 TCP state, window
//   scale.
struct __attribute__((packed)) pf_state_peer_v6 {
  uint32_t seqlo;
  uint32_t seqhi;
  uint32_t seqdiff;
  uint16_t max_win;
  uint8_t est_zero[2];
  uint8_t state;
  uint8_t wscale;
  uint8_t pad[14];
};
static_assert(sizeof(pf_state_peer_v6) == 32);

// The outside and translated ends twice, as a version 5 or 6 reader keeps
// them (36 bytes): address [16] each | 32 u16 ports.
struct __attribute__((packed)) pf_state_ends_v6 {
  pf_addr ext;
  pf_addr gwy;
  uint16_t ext_port;
  uint16_t gwy_port;
};
static_assert(sizeof(pf_state_ends_v6) == 36);

// A connection for a version 5 or 6 reader (280 bytes):
//   0 u64 id | 8 interface "all" [16] | 24, 60 ends | 104, 136 peers | 176
//   interface "eth0" [16] | 204 u32 creation, expiry (epoch) | 212 u32
//   creator | 216 u64 packets [2], bytes [2] | 248 u32, u16, u32, u16, u16
//   older fields | 262 u8 family | protocol | direction | log | state flags
//   | timeout class | 270 action flags | action | 272 u8 older bytes [3].
struct __attribute__((packed)) pf_state_v6 {
  uint64_t id;
  char all[16];
  pf_state_ends_v6 ends[2];
  uint8_t pad96[8];
  pf_state_peer_v6 src;
  pf_state_peer_v6 dst;
  uint8_t pad168[8];
  char ifname[16];
  uint8_t pad192[12];
  uint32_t creation;
  uint32_t expire;
  uint32_t creatorid;
  uint64_t packets[2];
  uint64_t bytes[2];
  uint32_t old_a;
  uint16_t old_b;
  uint32_t old_c;
  uint16_t old_d;
  uint16_t old_e;
  uint8_t af;
  uint8_t proto;
  uint8_t direction;
  uint8_t log;
  uint8_t state_flags;
  uint8_t timeout;
  uint8_t pad268[2];
  uint8_t action_flags;
  uint8_t action;
  uint8_t old_bytes[3];
  uint8_t pad275[5];
};
static_assert(sizeof(pf_state_v6) == 280 && offsetof(pf_state_v6, src) == 104 &&
              offsetof(pf_state_v6, ifname) == 176 && offsetof(pf_state_v6, packets) == 216 &&
              offsetof(pf_state_v6, af) == 262 && offsetof(pf_state_v6, action_flags) == 270);
void pf_convert_pf_state_to_v6(const pf_state_export* st, pf_state_v6* out);

// ---- engine-wide settings and the source host (pf_export_misc.cc) ------------------------

// Misc section head: u32 groups | u32 length with this head | u32 element
// bytes | u32 elements; the groups' elements follow.
struct pf_tlv_misc_hdr {
  uint32_t groups;
  uint32_t len;
  uint32_t bytes;
  uint32_t count;
};
static_assert(sizeof(pf_tlv_misc_hdr) == 16);

// The kif-counters record: eight 192-byte slots, then a 304-byte block.
constexpr size_t PF_KIF_COUNTER_SLOT = 192, PF_KIF_COUNTER_SLOTS = 8, PF_KIF_COUNTER_TAIL = 304;
constexpr size_t PF_KIF_COUNTERS_SIZE = PF_KIF_COUNTER_SLOT * PF_KIF_COUNTER_SLOTS + PF_KIF_COUNTER_TAIL;
// Kif flags a saved state may carry at all, and those it sets here.
constexpr uint32_t PF_MISC_KIF_FLAGS_KNOWN = 0x1ffff, PF_MISC_KIF_FLAGS_APPLIED = 0x10c1;

int pf_convert_tlv_from_misc_action(const uint32_t* action, uint8_t* base, uint32_t capacity, uint32_t* used,
                                    uint32_t* count, uint32_t* bytes, int size_only);
int pf_convert_tlv_from_misc_timeouts(const uint32_t* timeouts, uint8_t* base, uint32_t capacity, uint32_t* used,
                                      uint32_t* count, uint32_t* bytes, int size_only);
int pf_convert_tlv_from_misc_kif_flags(const pfioc_kifflags* flags, uint8_t* base, uint32_t capacity, uint32_t* used,
                                       uint32_t* count, uint32_t* bytes, int size_only);
int pf_convert_tlv_from_misc_kif_counters(const uint8_t* counters, uint8_t* base, uint32_t capacity, uint32_t* used,
                                          uint32_t* count, uint32_t* bytes, int size_only);
int pf_convert_tlv_from_misc_flood(const pfioc_floodstat* fs, uint8_t* base, uint32_t capacity, uint32_t* used,
                                   uint32_t* count, uint32_t* bytes, int size_only);
// The section (head included, `len` bytes of it readable) read whole, then
// applied: 0, EINVAL when it runs short (nothing applied), PF_TLV_NOSPACE
// when a command fails (the settings before it stay).
int pf_import_tlv_misc(pfi_kif* kif, const uint8_t* sec, size_t len);

// Source-host section: u32 count (1) | u32 length with this head (in:
// room, 0 only counts) | u32 elements; element 1 the build identity (22
// bytes, NUL-terminated), 2 (read only) a build date.
struct pf_tlv_source_host_hdr {
  uint32_t count;
  uint32_t len;
  uint32_t nelems;
};
static_assert(sizeof(pf_tlv_source_host_hdr) == 12);
constexpr uint32_t PF_SOURCE_HOST_ID_LEN = 22;
// This module's build identity ("RELEASEbuild-<n>", cut to 21 characters).
void pf_source_host_id(char out[PF_SOURCE_HOST_ID_LEN]);
int pf_export_tlv_source_host(pfi_kif* kif, pf_tlv_source_host_hdr* req);
// Logs where the state came from; never fails.  `len` bytes are readable.
int pf_import_tlv_source_host(pfi_kif* kif, const pf_tlv_source_host_hdr* req, size_t len);

// ---- the saved state of a filter (pf_export_saved*.cc) ------------------------------------

// Element-format blob (versions 1000 and 1100), little-endian, unaligned:
//    0               4               8               12              16
//   +---------------+---------------+---------------+---------------+
//   | u32 version   | u32 entries   | u32 total len | u32 0         |  entries ...
//   +---------------+---------------+---------------+---------------+
// Each entry: u32 type (1 to 13) | u32 length with this head | u32 the
// section's record count | u32 0 | the section, as its export command
// left it.
struct pf_saved_hdr {
  uint32_t version;
  uint32_t entries;
  uint32_t total;
  uint32_t reserved;
};
static_assert(sizeof(pf_saved_hdr) == 16);
struct pf_saved_entry {
  uint32_t type;
  uint32_t len;
  uint32_t count;
  uint32_t reserved;
};
static_assert(sizeof(pf_saved_entry) == 16);

HXK_ReturnStatus pf_saved_state_len_tlv(pfi_kif* kif, uint32_t* len);
// 0xbad0006 when a header does not fit, 0xbad0001 when a command fails.
HXK_ReturnStatus pf_export_state_tlv(pfi_kif* kif, uint8_t* buf, uint32_t* len);
// Sections already applied stay when a later one fails (0xbad0001).
HXK_ReturnStatus pf_import_state_tlv(pfi_kif* kif, const uint8_t* blob, uint32_t len);
// A rulesets section of `len` bytes, ruleset by ruleset, each in a
// transaction of its own: 0, 0xbad0006 for lengths that do not agree,
// 0xbad0001 for a ruleset that runs short.
HXK_ReturnStatus PFImportRulesTLV(pfi_kif* kif, const uint8_t* sec, uint32_t len);

// The fixed-record layouts of versions 5, 6 and 500, by the filter's
// export version (already set to the blob's on import).
HXK_ReturnStatus pf_saved_state_len_fixed(pfi_kif* kif, uint32_t* len);
HXK_ReturnStatus pf_export_state_fixed(pfi_kif* kif, uint8_t* buf, uint32_t* len);
HXK_ReturnStatus pf_import_state_fixed(pfi_kif* kif, const uint8_t* blob, uint32_t len);
// The rules section of those layouts, ruleset by ruleset.
HXK_ReturnStatus pf_import_rules_fixed(pfi_kif* kif, const uint8_t* sec, uint32_t len);

// The firewall solution's saved-state callbacks; `engine` is the filter's
// glue record.  The length query reports nothing for an unsupported
// version; export and import refuse it with 0xbad0006.
HXK_ReturnStatus PFGetSavedStateLen(void* engine, uint32_t* len);
HXK_ReturnStatus PFExportState(void* engine, void* buf, uint32_t* len);
HXK_ReturnStatus PFImportState(void* engine, const void* blob, uint32_t len);

}  // namespace lumo
