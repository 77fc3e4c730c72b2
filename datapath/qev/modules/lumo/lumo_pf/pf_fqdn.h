// What a VM's guest resolved: per VM, the addresses its domain names stood
// for, each with the domain values and a time to live.  One machine tree
// is shared by every filter.  References are atomic, so lookups run beside
// each other; the periodic purge never frees a referenced entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pf_fqdn_index.h"
#include "pf_tree.h"
#include "pfvar.h"

namespace lumo {

constexpr uint32_t DIOCADDDOMAIN2IPMAP = 0xC0044496;
constexpr uint32_t DIOCEXPORTFQDNS = 0xC00844A9, DIOCIMPORTTLVFQDNS = 0xC00844AA;
constexpr uint32_t DIOCSETDNSPROFILE = 0xC01044B4, DIOCGETDNSPROFILE = 0xC01044B5;
constexpr uint32_t DIOCEXPORTFQDNVMNODEPROP = 0xC00844B6, DIOCIMPORTFQDNVMNODEPROP = 0xC00844B7;

// TTL modes of a machine: entries never expire, or the TTL given with an
// entry plus a minute; any other value uses the machine's fixed TTL.
enum : uint8_t { PF_FQDN_TTL_STICKY = 1, PF_FQDN_TTL_GIVEN = 2 };
constexpr uint32_t PF_FQDN_TTL_SLACK = 60;
// Purge modes: expired entries, a flush, everything (the machine goes).
enum { PF_FQDN_PURGE_EXPIRED = 0, PF_FQDN_PURGE_ALL = 1, PF_FQDN_PURGE_FLUSH = 2 };
// Reference reasons: a connection's link, a packet-path lookup.
enum { PF_FQDN_REF_LINK = 1, PF_FQDN_REF_LOOKUP = 2 };

// DIOCADDDOMAIN2IPMAP (20 bytes, entries of 64 inline after it): u32
//   entries | 4 u16 type, u16 kind, u32 value length | 12 u64 the domain's
//   value record (kind 3) | entry: u8 family | 4 u32 time to live (s) | 8
//   address [16].
struct __attribute__((packed)) pfioc_domain_map {
  uint32_t count;
  uint16_t type;
  uint16_t kind;
  uint32_t value_len;
  uint64_t value;
};
static_assert(sizeof(pfioc_domain_map) == 20);
struct __attribute__((packed)) pfioc_domain_addr {
  uint8_t af;
  uint8_t pad[3];
  uint32_t ttl;
  pf_addr addr;
  uint8_t rest[40];
};
static_assert(sizeof(pfioc_domain_addr) == 64);

// DIOCGETFQDNENTRY (56 bytes): address [16] | 16 u8 family (0 starts the
//   walk) | 20 u32 domains (0: no further entry) | 24 u64 last update | 32
//   u64 expiry (uptime seconds) | 40 u32 time to live | 44 u8 sticky | 45
//   u8 active | 48 u32 connections linked.
struct pfioc_fqdn_entry {
  pf_addr addr;
  uint8_t af;
  uint8_t pad[3];
  uint32_t domains;
  uint64_t updated;
  uint64_t expire;
  uint32_t ttl;
  uint8_t sticky;
  uint8_t active;
  uint8_t pad2[2];
  uint32_t refs;
  uint32_t pad3;
};
static_assert(sizeof(pfioc_fqdn_entry) == 56);

// DIOCSETDNSPROFILE, DIOCGETDNSPROFILE (16 bytes): u32 status (0 or 22,
//   written back) | 4 u8 TTL mode | 8 u32 TTL value (s).
struct pfioc_dns_profile {
  uint32_t status;
  uint8_t mode;
  uint8_t pad[3];
  uint32_t ttl;
  uint32_t pad2;
};
static_assert(sizeof(pfioc_dns_profile) == 16);

// DIOCGETUUIDENTRY: slots of 1112 bytes; slot 0 names the address (16, u8
//   family at 16) and the slots (u32 at 1108); slot i gets the i-th domain's
//   text at 17.
constexpr uint32_t PF_FQDN_SLOT = 1112, PF_FQDN_SLOT_TEXT = 17, PF_FQDN_SLOT_TEXT_LEN = 1090,
                   PF_FQDN_SLOT_COUNT = 1108;

// One domain value an address stands for; the value record is owned.
struct pf_fqdn_domain {
  ListLink<pf_fqdn_domain> link;
  uint8_t* value;
};
using pf_fqdn_domain_list = List<pf_fqdn_domain, &pf_fqdn_domain::link>;

// An address: family first; IPv4 by its word as stored, IPv6 by its four
// words, the last first; other families are equal.
struct pf_fqdn_ip;
int pf_fqdn_compare_ip(const pf_fqdn_ip* a, const pf_fqdn_ip* b);
// What a lookup reads comes first, so that it reads one cache line of the
// entry: the key, the flags and the counts.
struct pf_fqdn_ip {
  pf_addr addr;  // IPv4 in the first four bytes, the rest zero
  uint8_t af;
  uint8_t active;  // lookups may return it
  uint8_t sticky;  // never expires
  uint32_t link_refs;  // atomic, each of the three
  // The lookup and total counts share one aligned word, so that a lookup
  // takes and returns its reference with one atomic operation each way.
  alignas(8) uint32_t lookup_refs;
  uint32_t refs;
  uint32_t ndomains;  // as announced or imported
  uint32_t ttl;       // seconds, as the timer rule left it
  uint64_t updated;   // uptime seconds
  uint64_t expire;    // uptime seconds
  pf_fqdn_domain_list domains;
  TreeLink<pf_fqdn_ip> link;
};
static_assert(offsetof(pf_fqdn_ip, refs) + sizeof(uint32_t) <= 64, "a lookup reads the first line");
using pf_fqdn_ip_tree = Tree<pf_fqdn_ip, &pf_fqdn_ip::link, pf_fqdn_compare_ip>;

// A machine: the UUID's four words as unsigned numbers, the last first.
struct pf_fqdn_vm_uuid;
int pf_fqdn_compare_vm_uuid(const pf_fqdn_vm_uuid* a, const pf_fqdn_vm_uuid* b);
struct pf_fqdn_vm_uuid {
  uint8_t uuid[16];
  uint32_t filters;  // attached filters of the machine
  TreeLink<pf_fqdn_vm_uuid> link;
  pf_fqdn_ip_tree ips;  // the walk's order
  pf_fqdn_index index;  // the same entries, for the packet path
  uint32_t naddr;
  uint32_t ndom;  // domain values over all entries
  uint8_t ttl_mode;
  uint32_t ttl;  // seconds, for the fixed mode
};
using pf_fqdn_vm_tree = Tree<pf_fqdn_vm_uuid, &pf_fqdn_vm_uuid::link, pf_fqdn_compare_vm_uuid>;
// Lookups hold `lock` shared; the commands and the periodic purge hold it
// exclusive.  Matching reads linked entries' domains under the task lock
// held shared, which the commands hold exclusive; the purge frees no
// linked entry.
struct pf_fqdn_vm_uuid_tree {
  pf_fqdn_vm_tree root;
  uint32_t count;
  rwlock lock;
};

// ---- the cache (pf_fqdn.cc) ----------------------------------------------------------
pf_fqdn_vm_uuid_tree* pf_fqdn_init_vm_uuid_tree();
// The filter joins its machine, which is made (mode 2, TTL 0) when absent;
// 0, or 1 when it cannot be made.
int pf_fqdn_insert_vm_uuid(pfi_kif* kif, const uint8_t* uuid);
pf_fqdn_vm_uuid* pf_fqdn_find_vm_uuid(const pfi_kif* kif, const uint8_t* uuid);
// The filter leaves; the last one takes the machine and its entries.
void pf_fqdn_free_vm_uuid(pfi_kif* kif, pf_fqdn_vm_uuid* vm);
// Every machine purged with `mode` and freed, then the tree (mode 0: none).
void pf_fqdn_purge_vm_uuid_entries(pfi_kif* kif, int mode);
// The interface's machine, expired entries; the caller holds the task lock
// shared.
void pf_fqdn_purge_expired_ip_entries(pfi_kif* kif);
void pf_purge_fqdn_ip_entries(pf_fqdn_vm_uuid* vm, int mode);
// 0, or 1 when an equal entry is there; the address count is the caller's.
int pf_insert_fqdn_ip(pfi_kif* kif, pf_fqdn_vm_uuid* vm, pf_fqdn_ip* ip);
pf_fqdn_ip* pf_find_fqdn_ip(pfi_kif* kif, pf_fqdn_vm_uuid* vm, const pf_fqdn_ip* key);
// Entries come from a zone of their own, made with the engine's other zones.
extern uma_zone_t pf_fqdn_ip_pl;
// An entry made for an address, with an empty domain list; null without memory.
pf_fqdn_ip* pf_fqdn_ip_alloc(const pf_addr* addr, uint8_t af);
// Frees an entry that is in no machine.
void pf_fqdn_ip_free(pf_fqdn_ip* ip);
// Takes the entry out of its machine and frees it with its domains.
void pf_fqdn_ip_remove(pf_fqdn_vm_uuid* vm, pf_fqdn_ip* ip);
// Appends a copy of the value; 0 or ENOMEM.
int pf_fqdn_add_domain(pf_fqdn_vm_uuid* vm, pf_fqdn_ip* ip, const uint8_t* value, uint32_t len);
// The element holding this very value, name and all, or null: one domain
// object may stand for several names, and each is listed and moved.
pf_fqdn_domain* pf_fqdn_find_domain(pf_fqdn_ip* ip, const uint8_t* value);
// The packet path: the interface's active entry for the address with one
// lookup reference held, or null.
pf_fqdn_ip* pf_lookup_fqdn_tree(pfi_kif* kif, const pf_addr* addr, uint8_t af);
void pf_fqdn_ref_hold(pf_fqdn_ip* ip, int reason);
void pf_fqdn_ref_rel(pf_fqdn_ip* ip, int reason);
struct pfa_attrconn;
void pf_fqdn_link_ac(pfa_attrconn* ac, pf_fqdn_ip* ip);
void pf_fqdn_unlink_ac(pfa_attrconn* ac, pf_fqdn_ip* ip);
void pf_fqdn_set_timers(pfi_kif* kif, pf_fqdn_ip* ip, const pf_fqdn_vm_uuid* vm, uint64_t now, uint32_t ttl);
// The UUID as 8-4-4-4-12 lower-case hexadecimal (37 bytes).
void pf_fqdn_uuid_text(const uint8_t* uuid, char out[37]);

// ---- commands (pf_fqdn_ioctl.cc) ---------------------------------------------------
bool pf_ioctl_is_fqdn_cmd(uint32_t cmd);
int pf_ioctl_fqdn(pfi_kif* kif, uint32_t cmd, void* addr);
int pfioc_fqdn_set_dns_profile(pfi_kif* kif, pfioc_dns_profile* io);
int pfioc_fqdn_get_dns_profile(pfi_kif* kif, pfioc_dns_profile* io);
void pfioc_fqdn_update_ttl_value(pfi_kif* kif, pf_fqdn_vm_uuid* vm);
void pf_fqdn_show_vm_uuid_entries(pfi_kif* kif, int detail);

// ---- element transfer (pf_fqdn_tlv.cc) ---------------------------------------------
// Entries: u32 nodes | u32 length (capacity on entry, 0 sizes only; the
//   total on return) | per entry {u32 node length, u32 elements} and its
//   elements.  Export 0 or 28, import 0 or 22.
int pf_export_tlv_fqdns(pfi_kif* kif, uint8_t* buf);
int pf_import_tlv_fqdns(pfi_kif* kif, uint8_t* buf);
// The machine's TTL profile: u32 length (as above) | u32 elements | the
//   elements.  0 or 28.
int pf_export_tlv_fqdn_node_props(pfi_kif* kif, uint8_t* buf);
int pf_import_tlv_fqdn_node_props(pfi_kif* kif, uint8_t* buf);
// Import steps: an entry made (or re-timed) from the scratch entry; a
// domain record (taken over, or freed) attached to the scratch address's
// entry.  0 or 22; `made` (when given) receives an entry made anew.
int pf_import_tlv_insert_fqdn_ip(pfi_kif* kif, pf_fqdn_vm_uuid* vm, pf_fqdn_ip* scratch,
                                 pf_fqdn_ip** made = nullptr);
int pf_import_tlv_insert_fqdn_domain(pfi_kif* kif, const pf_fqdn_ip* scratch, pf_fqdn_vm_uuid* vm, uint8_t* value);

}  // namespace lumo
