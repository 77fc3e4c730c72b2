// Address tables: the table and entry records, the records the table
// commands exchange, and the operations on tables, their entries, their use
// by rules, pools and the spoofguard, and their export and import.
//
// Byte forms (host order unless said):
//   pfr_table (116): anchor[64] | name[40] (at most 37 characters, zero
//     from the terminator to byte 37) | u32 flags | u32 content type |
//     u32 content size.  The older form ends after flags (108 bytes).
//   pfr_addr (24): address[16] (network order) | af | net | not | fback |
//     4 zero bytes.  For af 41 the address holds: u16 field | u16 element
//     type (2) | u32 value length | value pointer (8 bytes).
//   pfr_addr_v1 (20): the same without the zero tail.  pfr_addr_v2 (140):
//     address[16] | 120 unused bytes | af | net | not | fback.
//   pfr_astats (104): pfr_addr | u64 packets[in,out][block,pass] |
//     u64 bytes[..][..] | u32 connections now | u32 most | u64 tzero.
//   pfr_tstats (160): pfr_table | pad 4 | u64 match (120) | u64 nomatch |
//     u64 tzero | i32 cnt (144) | i32 rule refs | i32 anchor refs | pad 4.
//   validity record (32): pfr_addr | u8 valid | 7 zero bytes.
//
// Concurrency: every operation runs with the instance's rules lock held
// exclusively by the command layer.  Tables of pfi_all are shared by every
// instance: changes to them also hold pfr_global_lock exclusively, and
// packet paths of other instances read them holding it shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pf_attr.h"
#include "pf_export_tlv.h"
#include "pfvar.h"

namespace lumo {

// ---- records of the commands ------------------------------------------------------


enum : uint32_t {
  PFR_TFLAG_PERSIST = 0x01,
  PFR_TFLAG_CONST = 0x02,
  PFR_TFLAG_ACTIVE = 0x04,
  PFR_TFLAG_INACTIVE = 0x08,
  PFR_TFLAG_REFERENCED = 0x10,
  PFR_TFLAG_REFDANCHOR = 0x20,
  PFR_TFLAG_COUNTERS = 0x40,
  PFR_TFLAG_NOSTATS = 0x80,
  PFR_TFLAG_USRMASK = 0xc3,
  PFR_TFLAG_SETMASK = 0x3c,
};

enum : uint32_t {
  PFR_FLAG_ATOMIC = 0x01,
  PFR_FLAG_DUMMY = 0x02,
  PFR_FLAG_FEEDBACK = 0x04,
  PFR_FLAG_CLSTATS = 0x08,
  PFR_FLAG_ADDRSTOO = 0x10,
  PFR_FLAG_REPLACE = 0x20,
  PFR_FLAG_ALLRSETS = 0x40,
  PFR_FLAG_ALLMASK = 0x80,
  PFR_FLAG_USERIOCTL = 0x10000000,
  PFR_FLAG_KERNEL = 0x20000000,
  PFR_FLAG_SINGLE = 0x80000000,
};

enum { PFR_FB_NONE = 0, PFR_FB_MATCH, PFR_FB_ADDED, PFR_FB_DELETED, PFR_FB_CHANGED, PFR_FB_CLEARED,
       PFR_FB_DUPLICATE, PFR_FB_NOTMATCH, PFR_FB_CONFLICT };

constexpr uint8_t PF_AF_TLV = 41;  // attribute-value entries
constexpr uint8_t PF_AF_ATTR = 40; // the older attribute record (import only)

struct pfr_addr {
  union {
    pf_addr a;
    uint8_t raw[16];
    struct {
      uint16_t field;
      uint16_t type;  // element type, 2
      uint32_t len;   // value length
      uint8_t* value;
    } tlv;
  } pfra_u;
  uint8_t pfra_af;
  uint8_t pfra_net;
  uint8_t pfra_not;
  uint8_t pfra_fback;
  uint32_t pad;
};
static_assert(sizeof(pfr_addr) == 24);

struct pfr_addr_v1 {
  uint8_t addr[16];
  uint8_t pfra_af, pfra_net, pfra_not, pfra_fback;
};
static_assert(sizeof(pfr_addr_v1) == 20);

struct pfr_addr_v2 {
  uint8_t addr[16];
  uint8_t unused[120];
  uint8_t pfra_af, pfra_net, pfra_not, pfra_fback;
};
static_assert(sizeof(pfr_addr_v2) == 140);

struct pfr_astats {
  pfr_addr pfras_a;
  uint64_t pfras_packets[2][2];
  uint64_t pfras_bytes[2][2];
  uint32_t tcp_conn_cur;
  uint32_t tcp_conn_max;
  uint64_t pfras_tzero;
};
static_assert(sizeof(pfr_astats) == 104);

struct pfr_addrvalid {
  pfr_addr a;
  uint8_t valid;
  uint8_t pad[7];
};
static_assert(sizeof(pfr_addrvalid) == 32);

struct pfr_tstats {
  pfr_table pfrts_t;
  uint32_t pad;
  uint64_t pfrts_match;
  uint64_t pfrts_nomatch;
  uint64_t pfrts_tzero;
  int32_t pfrts_cnt;
  int32_t pfrts_refcnt[2];
  uint32_t pad2;
};
static_assert(sizeof(pfr_tstats) == 160 && offsetof(pfr_tstats, pfrts_match) == 120 &&
              offsetof(pfr_tstats, pfrts_cnt) == 144);

extern rwlock pfr_global_lock;
// Shared hold of pfr_global_lock for a packet path; nested holds on one
// thread take it once (a waiting writer would otherwise block the inner).
class PfrGlobalRead {
 public:
  explicit PfrGlobalRead(bool take);
  ~PfrGlobalRead();
  PfrGlobalRead(const PfrGlobalRead&) = delete;
  PfrGlobalRead& operator=(const PfrGlobalRead&) = delete;

 private:
  bool held_;
};
extern uma_zone_t pfr_ktable_pl, pfr_kentry_pl, pfr_kentry_pl2, pfa_key_ke_pl, pfa_key_tree_pl;
extern pf_addr pfr_ffaddr;

uint32_t pfa_value_min_size(uint16_t kind);
// The configuration side's address record size (144).
size_t getFWAddressSize();

// ---- tables (pf_table.cc) ----------------------------------------------------------------
// The radix key of an address: length byte, family, the address at its offset.
void pfr_make_key(uint8_t* key, uint8_t af, const void* a);
void pfr_initialize();
pfr_ktable* pfr_create_ktable(pfi_kif* kif, const pfr_table* tbl, uint64_t tzero, int attachruleset);
void pfr_destroy_ktable(pfi_kif* kif, pfr_ktable* kt, int flushaddr);
void pfr_destroy_ktables(pfi_kif* kif, pfr_ktableworkq* q, int flushaddr);
void pfr_insert_ktable(pfi_kif* kif, pfr_ktable* kt);
void pfr_insert_ktables(pfi_kif* kif, pfr_ktableworkq* q);
void pfr_setflags_ktable(pfi_kif* kif, pfr_ktable* kt, uint32_t newf);
void pfr_setflags_ktables(pfi_kif* kif, pfr_ktableworkq* q);
void pfr_clstats_ktable(pfr_ktable* kt, uint64_t tzero, int recurse);
void pfr_clstats_ktables(pfr_ktableworkq* q, uint64_t tzero, int recurse);
int pfr_validate_table(pfr_table* tbl, uint32_t allowedflags, int no_reserved);
int pfr_fix_anchor(char* anchor);
int pfr_skip_table(const pfr_table* filter, const pfr_ktable* kt, uint32_t flags);
pfr_ktable* pfr_lookup_table(pfi_kif* kif, const pfr_table* tbl);
int pfr_table_count(pfi_kif* kif, const pfr_table* filter, uint32_t flags);
int pfr_clr_tables(pfi_kif* kif, pfr_table* filter, int* ndel, uint32_t flags);
int pfr_add_tables(pfi_kif* kif, const void* tbl, size_t tbllen, int size, int* nadd, uint32_t flags);
int pfr_del_tables(pfi_kif* kif, pfr_table* tbl, int size, int* ndel, uint32_t flags);
int pfr_get_tables(pfi_kif* kif, pfr_table* filter, pfr_table* tbl, int* size, uint32_t flags);
int pfr_get_tstats(pfi_kif* kif, pfr_table* filter, pfr_tstats* tbl, int* size, uint32_t flags);
int pfr_clr_tstats(pfi_kif* kif, pfr_table* tbl, int size, int* nzero, uint32_t flags);
int pfr_set_tflags(pfi_kif* kif, pfr_table* tbl, int size, uint32_t setflag, uint32_t clrflag, int* nchange,
                   int* ndel, uint32_t flags);
int pfr_get_tflags(pfi_kif* kif, pfr_table* tbl, int size, uint32_t flags);
int pfr_get_table_info(pfi_kif* kif, pfr_table* tbl, uint64_t* commit_time, uint64_t* commit_version);
void pfr_clr_persist_flags(pfi_kif* kif);
int pfr_ina_begin(pfi_kif* kif, pfr_table* trs, uint32_t* ticket, int* ndel, uint32_t flags);
int pfr_ina_define(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* nadd, int* naddr, uint32_t ticket,
                   uint32_t flags);
int pfr_ina_commit(pfi_kif* kif, pfr_table* trs, uint32_t ticket, int* nadd, int* nchange, uint32_t flags,
                   uint64_t version);
int pfr_ina_rollback(pfi_kif* kif, pfr_table* trs, uint32_t ticket, int* ndel, uint32_t flags);
// Frees every table of an instance (its clean-up).
void pfr_free_all_tables(pfi_kif* kif);

// ---- entries (pf_table.cc) ---------------------------------------------------------------
int pfr_validate_addr(const pfr_addr* ad);
void pfr_prepare_network(uint8_t* key, uint8_t af, int net);
pfr_kentry* pfr_lookup_addr(pfr_ktable* kt, const pfr_addr* ad, int exact);
pfr_kentry* pfr_create_kentry(const pfr_addr* ad, int intr);
void pfr_destroy_kentry(pfr_kentry* ke);
// Raises the table's entry generation (pfr_ktable::ke_gen), before one of
// its entries leaves it or flips its negation.
void pfr_kentries_changed(pfr_ktable* kt);
void pfr_destroy_kentries(pfr_kentryworkq* q);
int pfr_route_kentry(pfr_ktable* kt, pfr_kentry* ke);
int pfr_unroute_kentry(pfr_ktable* kt, pfr_kentry* ke);
void pfr_clean_node_mask(pfr_ktable* kt, pfr_kentryworkq* q);
void pfr_insert_kentries(pfi_kif* kif, pfr_ktable* kt, pfr_kentryworkq* q, uint64_t tzero);
void pfr_remove_kentries(pfi_kif* kif, pfr_ktable* kt, pfr_kentryworkq* q);
void pfr_clstats_kentries(pfr_ktable* kt, pfr_kentryworkq* q, uint64_t tzero, int negchange);
void pfr_enqueue_addrs(pfr_ktable* kt, pfr_kentryworkq* q, int* naddr, int sweep);
void pfr_mark_addrs(pfr_ktable* kt);
void pfr_copyout_addr(pfr_addr* ad, const pfr_kentry* ke);
void pfr_reset_feedback(pfr_addr* addr, int size, uint32_t flags);
int pfr_ensure_kentry_ready(pfr_ktable* kt, const pfr_addr* ad, uint8_t af);
int pfr_add_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* nadd, uint32_t flags);
int pfr_add_addrs_v1(pfi_kif* kif, pfr_table* tbl, pfr_addr_v1* addr, int size, int* nadd, uint32_t flags);
int pfr_add_addrs_v2(pfi_kif* kif, pfr_table* tbl, pfr_addr_v2* addr, int size, int* nadd, uint32_t flags);
int pfr_del_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* ndel, uint32_t flags);
int pfr_set_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* size2, int* nadd, int* ndel,
                  int* nchange, uint32_t flags, uint32_t ignore_pfrt_flags);
int pfr_tst_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* nmatch, uint32_t flags);
int pfr_clr_addrs(pfi_kif* kif, pfr_table* tbl, int* ndel, uint32_t flags);
int pfr_get_addrs(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int* size, uint32_t flags);
int pfr_get_addrs_v1(pfi_kif* kif, pfr_table* tbl, pfr_addr_v1* addr, int* size, uint32_t flags);
int pfr_get_addrs_v2(pfi_kif* kif, pfr_table* tbl, pfr_addr_v2* addr, int* size, uint32_t flags);
int pfr_get_astats(pfi_kif* kif, pfr_table* tbl, pfr_astats* addr, int* size, uint32_t flags);
int pfr_clr_astats(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int size, int* nzero, uint32_t flags);
int pfr_insert_kentry(pfr_ktable* kt, const pfr_addr* ad, uint64_t tzero);
void pfr_evaluate_discovery_flags(pfi_kif* kif, pfr_ktable* kt);
// Calls f with every attribute entry of the index, in key then value order.
int kv_walktree(pfa_kv_tree* kv, int (*f)(radix_node*, void*), void* arg);
// Radix walk with a pfr walk record (the walk operations below).
enum { PFRW_MARK = 0, PFRW_SWEEP, PFRW_ENQUEUE, PFRW_GET_ADDRS, PFRW_GET_ADDRS_V1, PFRW_GET_ADDRS_V2,
       PFRW_GET_ADDRVALID, PFRW_GET_ASTATS, PFRW_POOL_GET, PFRW_DYNADDR_UPDATE };
struct pfr_walktree {
  int op;
  union {
    pfr_addr* addr;
    pfr_addr_v1* addr_v1;
    pfr_addr_v2* addr_v2;
    pfr_addrvalid* valid;
    pfr_astats* astats;
    pfr_kentryworkq* workq;
    pfr_kentry* kentry;
    pfi_dynaddr* dyn;
  } u;
  int cnt;
  uint32_t flags;
};
int pfr_walk(radix_node* rn, void* arg);
// Walks the three radix trees, then (all_four) the attribute index.
int pfr_walk_all(pfr_ktable* kt, pfr_walktree* w, bool all_four);

// ---- use by rules, pools and the spoofguard (pf_table_use.cc) -----------------------------
pfr_ktable* pfr_attach_table(pfi_kif* kif, pf_ruleset* rs, const char* name);
pfr_ktable* pfr_attach_table_local(pfi_kif* kif, pf_ruleset* rs, const char* name);
void pfr_detach_table(pfi_kif* kif, pfr_ktable* kt);
int pf_tbladdr_setup(pfi_kif* kif, pf_ruleset* rs, pf_addr_wrap* aw);
int pf_tbladdr_setup_local(pfi_kif* kif, pf_ruleset* rs, pf_addr_wrap* aw);
void pf_tbladdr_remove(pfi_kif* kif, pf_addr_wrap* aw);
int pf_verify_tbladdr(pfi_kif* kif, const pf_addr_wrap* aw);
void pf_tbladdr_copyout(pf_addr_wrap* aw);
void pf_tbladdr_copyout_v6(uint8_t* wrapper);
int pf_tblprofile_setup(pfi_kif* kif, pf_ruleset* rs, pf_rule_profile* p);
void pf_tblprofile_remove(pfi_kif* kif, pf_rule_profile* p);
int pfr_mutate_table(pfi_kif* kif, pfr_ktable* kt);
// kt is the local table; its root is the global table it registers at.
int pfr_register_ktbp(pfi_kif* kif, pfr_ktable* kt, pf_anchor* anchor);
void pfr_unregister_ktbp(pfi_kif* kif, pfr_ktable* kt, pf_anchor* anchor);
pfr_ktable* pfr_ktbp_lookup(pfr_ktable* global, pfi_kif* kif, pf_anchor* anchor);
// The table lookups answer for: itself when active, else its active root.
pfr_ktable* pfr_active_table(pfr_ktable* kt);
int pfr_match_addr(pfr_ktable* kt, const pf_addr* a, uint8_t af);
pfr_kentry* pfr_match_addr_ke(pfr_ktable* kt, const pf_addr* a, uint8_t af);
pfr_kentry* pfr_find_kentry_from_pf_addr(pfr_ktable* kt, const pf_addr* a, uint8_t af);
void pfr_update_stats(pfi_kif* kif, pfr_ktable* kt, const pf_addr* a, uint8_t af, uint64_t len, int dir_out,
                      int op_pass, int notrule, int alloc_counters, int count_conn);
void pfr_inc_tcp_conn(pfi_kif* kif, pfr_kentry* ke);
void pfr_dec_tcp_conn(pfi_kif* kif, pfr_ktable* kt, const pf_addr* a, uint8_t af);
pfr_kentry* pfr_kentry_byidx(pfr_ktable* kt, int idx, uint8_t af);
int pfr_pool_get(pfr_ktable* kt, int* pidx, pf_addr* counter, uint8_t af);
int pfr_pool_get_random(pfr_ktable* kt, pf_addr* addr, void* spare, uint8_t af);
int pfr_pool_get_tcpconnbalance(pfr_ktable* kt, pf_addr* addr, void* spare, uint8_t af);
int pfr_validate_counter(pf_pool* pool, uint8_t af);
int pfr_dlb_setvalid(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, int healthy);
void pfr_mark_addr_valid(pfi_kif* kif, pfr_ktable* kt, const pf_addr* a, uint8_t af);
void pfr_mark_addr_invalid(pfi_kif* kif, pfr_ktable* kt, const pf_addr* a, uint8_t af);
int pfr_set_addrvalid(pfi_kif* kif, pfr_table* tbl, pfr_addr* addr, int* valid, int* oldvalid, int* found,
                      uint32_t flags);
int pfr_get_addrvalid(pfi_kif* kif, pfr_table* tbl, pfr_addrvalid* addr, int* size, uint32_t flags);
int pfr_is_spoofguard_table(pfi_kif* kif, const pfr_table* tbl);
int pfr_set_spoofguard_addrs(pfi_kif* kif, const uint8_t* mac, const pfr_addr* addrs, int n);
int pfr_get_spoofguard_addrs(pfi_kif* kif, uint8_t* mac, void* addrs, int* size, uint32_t version);
int pfr_match_spoofguard_addr(pfi_kif* kif, const pf_addr* a, uint8_t af);
void pfr_destroy_spoofguard_table(pfi_kif* kif);
// Weights of network entries in weighted-random choice are bounded so that
// the 32-bit sum cannot wrap.
constexpr uint32_t PFR_MAX_POOL_WEIGHT = 1u << 16;

// ---- the fast path of tables (pf_fastpath.cc) ----------------------------------------------
int pfp_add_table_one_addr(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, uint8_t side, int active);
int pfp_del_table_one_addr(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, uint8_t side, int active);
int pfp_add_table_addrs(pfi_kif* kif, pfr_ktable* kt, uint8_t side, int active);
int pfp_del_table_addrs(pfi_kif* kif, pfr_ktable* kt, uint8_t side, int active);
int pfr_table_set_rule(pfi_kif* kif, pfr_ktable* kt, pf_rule* r, pf_anchor* anchor);
// From the table's rules of the active (1) or the inactive (0) index set.
int pfr_table_clr_rule(pfi_kif* kif, pfr_ktable* kt, pf_rule* r, pf_anchor* anchor, int active);
void pfr_table_swap_rules(pfi_kif* kif);
// What the rules staged on a (non-global) root table other than `except`
// index of it: the sides (PFFE_SRC, PFFE_DST) their table endpoints name
// it on, and whether an identity rule reads its SIDs.  Index entries of a
// table are shared by all of them, so undoing one rule keeps what these need.
uint8_t pfr_table_staged_sides(const pfr_ktable* root, const pf_rule* except);
bool pfr_table_staged_identity(const pfr_ktable* root, const pf_rule* except);
// As the staged one, of the active (1) or the inactive (0) set.
bool pfr_table_rule_identity(const pfr_ktable* root, const pf_rule* except, int active);

// ---- the SID rule index (pf_sid.cc) --------------------------------------------------------
int pfp_add_sid_entry(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, int active);
void pfp_del_sid_entry(pfi_kif* kif, pfr_ktable* kt, pfr_kentry* ke, int active);
int pfp_add_table_sids(pfi_kif* kif, pfr_ktable* kt, int active);
void pfp_del_table_sids(pfi_kif* kif, pfr_ktable* kt, int active);
int pfp_add_sid_rule(pfi_kif* kif, pf_rule* r);
int pfp_del_sid_rule(pfi_kif* kif, pf_rule* r, int active);
void pfp_cleanup_sid_entries(pfi_kif* kif, int active);

// ---- identity (pf_sid.cc) -------------------------------------------------------------------
struct pfa_sid_rule_cache;
extern uma_zone_t pfa_fastpath_sid_pl, pfa_fastpath_sid_table_pl;
pfa_uid2sid_node* pfa_uid2sid_node_create();
int pfa_uid2sid_node_insert_sid(pfa_uid2sid_node* n, const uint8_t* sid_record);
void pfa_uid2sid_node_destroy(pfa_uid2sid_node* n);
int pfa_uid2sid_node_diff(pfi_kif* kif, pfa_uid2sid_node* a, pfa_uid2sid_node* b);
void pfa_uid2sid_cache_add_kif(pfi_kif* kif, pfa_uid2sid_node* n);
pfa_uid2sid_node* pfa_uid2sid_cache_lookup_kif(pfi_kif* kif, const uint8_t* uid);
void pfa_uid2sid_ref_rel(pfa_uid2sid_node* n, int kind);
void pfa_uid2sid_link_ac(pfa_attrconn* ac, pfa_uid2sid_node* n);
void pfa_uid2sid_unlink_ac(pfa_attrconn* ac, pfa_uid2sid_node* n);
void pfa_uid2sid_cache_del_kif(pfi_kif* kif, const uint8_t* uid);
void pfa_uid2sid_cache_purge(pfi_kif* kif, int force);
// Frees every node of every VM: the table itself goes next.
void pfa_uid2sid_cache_clear(pf_hash_table* t);
// The command path's mapping change: a user (72-byte record) and its SIDs.
int pfa_uid2sid_set_mapping(pfi_kif* kif, const uint8_t* uid, uint32_t corr_id, const uint8_t* sids, uint32_t nsid);
void pfa_uid2sid_cache_dump_size(pfi_kif* kif, uint64_t* size, uint32_t* count);
int pfa_uid2sid_cache_dump(pfi_kif* kif, uint8_t* buf, uint64_t size, uint32_t* count);
int pfa_uid2sid_tlv_export(pfi_kif* kif, uint8_t* buf, void* arg);
int pfa_uid2sid_tlv_import(pfi_kif* kif, const uint8_t* buf);
pfp_sid_entry* pfp_lookup_sid_entry(pfi_kif* kif, const uint8_t* sid, int active);
int pfp_get_sid_rules_sid(pfi_kif* kif, pf_ruleset* rs, const uint8_t* sid, pf_fp_rlist* list);
int pfp_get_sid_rules_uid2sid_node(pfi_kif* kif, pf_ruleset* rs, pfa_uid2sid_node* n, pf_fp_rlist* list);
pfa_sid_rule_cache* pfa_sid_rule_cache_alloc();
void pfa_sid_rule_cache_free(pfa_sid_rule_cache* e);
pfa_sid_rule_cache* pfa_sid_rule_cache_lookup(pfi_kif* kif, const uint8_t* key);
// Drops the reference a lookup took.
void pfa_sid_rule_cache_release(pfa_sid_rule_cache* e);
int pfa_sid_rule_cache_add(pfi_kif* kif, const uint8_t* key, pfa_sid_rule_cache* entry);
int pfa_get_rules_sid_rule_cache(pfi_kif* kif, pfa_sid_rule_cache* entry, pf_fp_rlist* list);
int pfa_add_rules_sid_rule_cache(pfi_kif* kif, pfa_sid_rule_cache* entry, pf_fp_rlist* list);
void pfa_invalidate_sid_rule_cache_kif(pfi_kif* kif);
void pfa_invalidate_sid_rule_cache_uid(pfi_kif* kif, const uint8_t* uid);
// The SIDs of a table that `kif`'s index holds changed outside a
// transaction: the lists gathered from that index are stale.
void pfa_invalidate_sid_rule_cache_index(pfi_kif* kif);
void pfa_purge_sid_rule_cache(pfi_kif* kif, int force);
int pfp_sort_sid_rules(pfi_kif* kif, pf_ruleset* rs, pfa_uid2sid_node* node, pfa_attrconn* ac, uint32_t flags,
                       pf_fp_rlist* rlist, uint32_t* max_nr, int kind);
bool pf_attribute_match_identity(pfi_kif* kif, const pf_rule* r, pfa_attrconn* ac);

// ---- time-based rules (pf_tb.cc) --------------------------------------------------------------
extern uma_zone_t pf_tb_rule_node_pl;
int pf_rule_time_based_lookup(pfi_kif* kif, const pf_rule* r, int64_t* now);
int pf_tb_insert_rule_list(pfi_kif* kif, pf_rule* r, pf_rulequeue* queue);
// The instance keeps one pair of lists for all its rulesets and kinds, so a
// transaction moves only the nodes of the queues it replaces.
void pf_tb_forget_queue(pfi_kif* kif, pf_tb_rule_list* list, const pf_rulequeue* queue);
void pf_tb_commit_queue(pfi_kif* kif, const pf_rulequeue* now_active, const pf_rulequeue* now_inactive);
void pf_eval_tb_rules(pfi_kif* kif, int64_t now);
void pf_rm_tbrule(pfi_kif* kif, pf_tb_rule_list* list, pf_tb_rule_node* n);
void pf_delete_tbrule_list(pfi_kif* kif);
const char* pf_id_to_string(uint32_t id);
const char* intToDay(uint64_t day);
void time_based_log_gettime(int64_t seconds, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                            uint32_t* minute, uint32_t* second);
int dayofweek(uint32_t year, uint32_t month, uint32_t day);

// ---- export and import (pf_table_export.cc) -----------------------------------------------
// The fixed-layout buffer head (16 bytes), chunks from byte 16.
struct pfr_tables_buf {
  uint32_t count;
  uint32_t table_size;
  uint32_t address_size;
  uint32_t total_size;
};
static_assert(sizeof(pfr_tables_buf) == 16);
int pfr_export_tables_v3(pfi_kif* kif, pfr_tables_buf* buf, uint32_t version);
int pfr_export_tables_v1(pfi_kif* kif, pfr_tables_buf* buf);
int pfr_import_tables_v2(pfi_kif* kif, pfr_tables_buf* buf);
int pfr_import_tables_v3(pfi_kif* kif, pfr_tables_buf* buf);
// The element-form buffer: u32 table count | u32 size | records from 8.
int pfr_export_tlv_tables(pfi_kif* kif, uint8_t* buf, void* spare);
// buflen: the bytes the caller's buffer holds; the head's size must lie
// within it.
int pfr_import_tlv_tables(pfi_kif* kif, uint8_t* buf, size_t buflen);

}  // namespace lumo
