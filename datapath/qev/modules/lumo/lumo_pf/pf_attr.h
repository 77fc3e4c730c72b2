// Context attributes: value records and their text, attribute contexts
// (key to set of values), the connections that carry them keyed by
// interface and five-tuple, and their match against a rule's attribute
// profile.
//
// Value record (little-endian, exchanged unchanged with user space):
//   0 u16 key id | 2 u16 kind | 4 u32 total length | 8 u16 reserved |
//   10 payload:
//     kinds 0, 1, 2: u64 value (total 18)
//     kind 3: uuid[16] | 26 u16 name length incl. NUL (0: none) | 28 name
//     kind 4: u32 carried word | 14 revision | count (<= 15) |
//             authority[6] big-endian | u32 sub-authorities[15] (total 82)
//     kind 5: u64 | u64 | u32 (total 30)
//
// Nothing here locks: a context belongs to one connection and is read and
// changed under that connection's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pf_attr_names.h"
#include "pfvar.h"

namespace lumo {

constexpr uint32_t PFA_TEXT_MAX = 1090;  // a value's text, NUL included
constexpr uint32_t PFA_VALUE_INT_LEN = 18;
constexpr uint32_t PFA_VALUE_UUID_LEN = 28;
constexpr uint32_t PFA_UUID_NAME_LEN_AT = 26, PFA_UUID_NAME_AT = 28;
constexpr uint32_t PFA_SID_AT = 14, PFA_SID_BYTES = 68;
enum : uint32_t { PFA_DISC_STATIC = 1, PFA_DISC_DPI = 4, PFA_DISC_REQUEST = 8 };
enum { PFA_KEY_APP_ID = 0, PFA_KEY_TLS_VERSION = 1, PFA_KEY_TLS_CIPHER = 2, PFA_KEY_CIFS_SMB = 3,
       PFA_KEY_HTTP_METHOD = 4, PFA_KEY_FTP_COMMAND = 6, PFA_KEY_FQDN = 7 };
// Errors of the attribute features beyond errno's.
constexpr int PFA_ERR_NO_MAPPING = 87;

inline uint32_t pfa_value_len(const uint8_t* v) {
  uint32_t len;
  __builtin_memcpy(&len, v + 4, sizeof len);
  return len;
}

// ---- values -------------------------------------------------------------------
// The text form; "INVALID ATTR" when the value has none or it does not fit.
void pfa_value2str(const uint8_t* value, char* buf, size_t size);
// "name(uuid)"; 0 or -1.  (pfa_value2str_sid, given the kind-4 payload,
// writes "S-1-..." likewise.)
int pfa_value2str_uuid(const uint8_t* value, char* buf, size_t size);
// 1 when an encoded integer has a name row, else 0.
int pfa_check_value_eint(const pfi_kif* kif, const uint8_t* value);
int pfa_check_eint_TLS_CIPHER_SUITE(const pfi_kif* kif, const uint8_t* value);
// The key of a value record, or null for a key id out of range.
const pfa_key* pfa_value2key(const uint8_t* value);
uint32_t pfa_hash_value(const uint8_t* value);

// ---- contexts -----------------------------------------------------------------
struct pfa_value_ace;
int pfa_value_ace_compare(const pfa_value_ace* a, const pfa_value_ace* b);
struct pfa_value_ace {
  TreeLink<pfa_value_ace> link;
  uint8_t* value;  // an owned copy of exactly its total length
};
using pfa_value_tree = Tree<pfa_value_ace, &pfa_value_ace::link, pfa_value_ace_compare>;

struct pfa_key_ace;
int pfa_key_ace_compare(const pfa_key_ace* a, const pfa_key_ace* b);
struct pfa_key_ace {
  TreeLink<pfa_key_ace> link;
  pfa_key key;
  pfa_value_tree values;
  uint32_t count;
  uint8_t first;  // PFA_FIRST_*: the node of the value the key was made with, right behind it
};
static_assert(sizeof(pfa_key_ace) == 64, "a key node is one cache line");
inline constexpr uint8_t PFA_FIRST_NONE = 0;
inline constexpr uint8_t PFA_FIRST_HELD = 1;
inline constexpr uint8_t PFA_FIRST_GONE = 2;  // deleted; its room goes with the key
using pfa_key_tree = Tree<pfa_key_ace, &pfa_key_ace::link, pfa_key_ace_compare>;

struct pfa_ctx {
  pfa_key_tree keys;
  uint16_t num_attr;   // values added by the counting operations
  uint32_t attr_size;  // their total lengths
};

pfa_ctx* pfa_ctx_create();
void pfa_ctx_destroy(pfa_ctx* ctx);
inline void pfa_ctx_free(pfa_ctx* ctx) { pfa_ctx_destroy(ctx); }
pfa_key_ace* pfa_ctx_find_key(const pfa_ctx* ctx, const pfa_key* key);
int pfa_ctx_add_key(pfa_ctx* ctx, const pfa_key* key, pfa_key_ace** out);
int pfa_ctx_del_key(pfa_ctx* ctx, const pfa_key* key);
pfa_key_ace* pfa_key_ace_create(const pfa_key* key);
void pfa_key_ace_destroy(pfa_key_ace* node);
pfa_value_ace* pfa_key_find_value(const pfa_key_ace* node, const uint8_t* value);
int pfa_key_add_value(pfa_key_ace* node, const uint8_t* value);
int pfa_key_del_value(pfa_key_ace* node, const uint8_t* value, uint32_t* len);
pfa_value_ace* pfa_ctx_find_value(const pfa_ctx* ctx, const uint8_t* value);
// 0, 17 (an equal value is held), 22, 12.
int pfa_ctx_add_value(const pfi_kif* kif, pfa_ctx* ctx, const uint8_t* value);
int pfa_ctx_del_value(pfa_ctx* ctx, const uint8_t* value, uint32_t* len);
// The counting forms: an equal value held already is success, uncounted.
int pfa_ctx_add_attribute(const pfi_kif* kif, pfa_ctx* ctx, const uint8_t* value);
int pfa_ctx_del_attribute(const pfi_kif* kif, pfa_ctx* ctx, const uint8_t* value);
pfa_key_ace* pfa_ctx_walk_keys(const pfa_ctx* ctx, pfa_key_ace* previous);
pfa_value_ace* pfa_key_walk_values(const pfa_key_ace* node, pfa_value_ace* previous);
int pfa_ctx_copy(const pfa_ctx* src, pfa_ctx* dst);

struct pfa_ctx_elem {
  pfa_ctx_elem* next;
  pfa_ctx_elem* prev;
  pfa_ctx* ctx;
};
struct pfa_ctx_list {
  pfa_ctx_elem* head;
  pfa_ctx_elem* tail;
};
int pfa_ctx_push(pfa_ctx_list* list, pfa_ctx* ctx);
pfa_ctx* pfa_ctx_pop(pfa_ctx_list* list);
void pfa_ctx_cleanup_list(pfa_ctx_list* list);

// ---- connections ----------------------------------------------------------------
struct pf_fqdn_ip;

// The 48 key bytes, hashed whole: interface | src[16] | dst[16] (IPv4 in
// the first 4) | sport | dport (network order) | proto | af | dir | 0.
struct pfa_attrconn_key {
  uint64_t kif;
  uint8_t src[16];
  uint8_t dst[16];
  uint16_t sport;
  uint16_t dport;
  uint8_t proto;
  uint8_t af;
  uint8_t dir;
  uint8_t pad;
};
static_assert(sizeof(pfa_attrconn_key) == 48);

enum : uint8_t { PFA_REF_STATE = 1, PFA_REF_LOOKUP = 2 };
constexpr int64_t PFA_AC_LIFE = 180;  // seconds an unlinked connection lives
constexpr uint64_t PFA_PASSIVE_SLOTS = 10;

struct pfa_attrconn {
  pfa_attrconn_key key;
  uint8_t changed;      // an insertion changed the global context or queued a local one
  uint8_t active;       // lookups may find it
  uint8_t ref_reasons;  // PFA_REF_STATE while a state holds it
  uint16_t flags;       // PFA_AC_*
  uint32_t refcnt;      // atomic, every holder
  uint32_t lookup_refs; // atomic, the part lookups hold
  int64_t expire;
  uint32_t sig;
  uint64_t state_id;
  uint32_t creatorid;
  pfa_ctx* global;
  pfa_uid2sid_node* uid_node;
  pf_fqdn_ip* fqdn;  // the destination's resolved address, linked
  pfa_ctx_list local;
  pfa_ring_buffer passive;
  pfa_attrconn* hnext;
  pfa_attrconn** hprev;
};

// A value handed to the engine (16 bytes): u16 type | u16 kind (2) | u32
//   length | the value record, which stays the caller's.
struct pfa_attr_desc {
  uint16_t type;
  uint16_t kind;
  uint32_t len;
  const uint8_t* value;
};
static_assert(sizeof(pfa_attr_desc) == 16);

pfa_attrconn* pfa_attrconn_alloc();
// Frees a connection no table holds, with its contexts and links.
void pfa_attrconn_free(pfa_attrconn* ac);
// The connection as a state's packets carry it: inbound ext -> gwy,
// outbound lan -> ext.
pfa_attrconn_key pfa_attrconn_key_of_state(pfi_kif* kif, const pf_state* s);
void pfa_attrconn_build_key(const pfi_kif* kif, const pf_addr* src, uint16_t sport, const pf_addr* dst,
                            uint16_t dport, uint8_t proto, uint8_t af, uint8_t dir, pfa_attrconn_key* key);
uint32_t pfa_hash_attrconn_value(const pfa_attrconn_key* key);
uint32_t pfa_hash_attrconn_get_index(const pfi_kif* kif, const pfa_attrconn_key* key);
void pfa_attrconn_add(pfi_kif* kif, const pfa_attrconn_key* key, pfa_attrconn* ac);
// The active connection of the key with one lookup reference, or null.
pfa_attrconn* pfa_attrconn_lookup(pfi_kif* kif, const pfa_attrconn_key* key);
// As above for a connection towards a resolved address (`ip`, whose
// lookup reference this takes over): the connection is linked to it, made
// when none is announced; null only without memory.
pfa_attrconn* pfa_attrconn_lookup_fqdn(pfi_kif* kif, const pfa_attrconn_key* key, pf_fqdn_ip* ip);
void pfa_attrconn_ref_hold(pfa_attrconn* ac, int reason);
void pfa_attrconn_ref_rel(pfa_attrconn* ac, int reason);
void pfa_attrconn_lock_sig(pfa_attrconn* ac, uint32_t sig);
void pfa_attrconn_unlock_sig(pfa_attrconn* ac, uint32_t sig);
// A state without a connection takes this one (one state reference).
void pfa_attrconn_link_ac_state(pf_state* s, pfa_attrconn* ac);
// Inserts values; 0, 22 (a bad list or key), 87 (a user without a
// mapping), 45 (a second user), 12.  Values before a failing one stay in
// the global context.
int pfa_attrconn_add_attributes(pfi_kif* kif, pfa_attrconn* ac, const pfa_attr_desc* list, uint32_t count);
int pfa_attrconn_modify(pfi_kif* kif, pfa_attrconn* ac, const pfa_attr_desc* list, uint32_t count);
int pfa_attrconn_copy(pfi_kif* kif, const pfa_attrconn* src, pfa_attrconn* dst);
// The state holding the connection is gone: frees it when nobody holds it,
// hides it from lookups while only lookups do.
void pfa_attrconn_del(pfi_kif* kif, const pfa_attrconn_key* key);
// Expired (or, forced, all) unreferenced connections of the interface go.
void pfa_purge_expired_attr_conn(pfi_kif* kif, int force);
// A state's connection at the state's end: inactive, the state's
// reference back, and deleted as above.
void pfa_attrconn_state_gone(pfi_kif* kif, pf_state* s);
// The packet path: the connection of a new TCP, UDP or ICMP packet (ICMP
// connections are keyed without ports), with a lookup
// reference (null when none is announced), and, once the rules decided,
// its link to the new state (null: none) and the lookup reference back.
// A packet that may be a first one keys its connection before the state
// lookup, for the loads started ahead of the connection's lookup, and hands
// key and hash on to that lookup.
struct pfa_packet_probe {
  pfa_attrconn_key key;
  uint32_t sig = 0;
  bool keyed = false;  // a connection was listed and the packet has a key
};
pfa_attrconn* pfa_attrconn_packet_lookup(pfi_kif* kif, const pf_pdesc* pd, int dir,
                                         const pfa_packet_probe* probe = nullptr);
void pfa_attrconn_packet_done(pfa_attrconn* ac, pf_state* s);
// Before the state lookup: the bucket loads, if any connection is listed.
void pfa_attrconn_packet_prefetch(const pfi_kif* kif, const pf_pdesc* pd, int dir, pfa_packet_probe* probe);
// Once the state lookup found none: the locks' and the chain's loads.
void pfa_attrconn_packet_prefetch_chain(const pfi_kif* kif, const pfa_packet_probe* probe);
uint32_t pfa_get_attrlen(const pfa_attrconn* ac);
uint32_t pfa_get_attrcount(const pfa_attrconn* ac);
// The global context's values back to back; 0, or -1 when the next one
// does not fit (those before it are written).
int pfa_get_attrs(const pfa_attrconn* ac, uint8_t* buf, uint32_t capacity, uint32_t* count, uint32_t* size);
void pfa_get_counts(pfi_kif* kif, uint32_t* values, uint32_t* bytes);
// Console dump of the interface's connections, each under its bucket lock
// and then its own lock; pfa_dump_ac prints one (its lock held).
void pfa_dump_attributes(pfi_kif* kif);
void pfa_dump_ac(const pfa_attrconn* ac);
// Each connection of the interface under its bucket lock (not its own);
// the first non-zero result of `visit` ends the walk and is returned.
using pfa_attrconn_visit = int (*)(pfa_attrconn* ac, void* arg);
int pfa_attrconn_walk_kif(pfi_kif* kif, pfa_attrconn_visit visit, void* arg);
// The shared tables, made with the first interface record.
bool pfa_attrconn_tables_create(pfi_kif* kif);
void pfa_attrconn_tables_free(pfi_kif* kif);

// ---- attribute-set transfer -------------------------------------------------------
// The connections of an interface as element sets, for a new module
// instance or another host (little-endian):
//
//    0               4               8
//   +---------------+---------------+--------------------------------+
//   | u32 sets      | u32 length    | sets ...                       |
//   +---------------+---------------+--------------------------------+
//
// The length is the caller's capacity on export (0 only sizes) and the
// bytes written, head included, on return; an import reads no byte past
// it.  A set is a u32 element count, then the elements: 0 begin (1), 2
// state id (8), 3 creator id (4), 4 key id (2), then per value of that key
// 5 (kinds 0, 2), 6 (kind 1), 7 (kind 4) or 8 (kind 3) carrying the value
// record from its byte 10, and 1 end (1).
constexpr uint32_t PFA_SETS_HEAD = 8;
enum : uint8_t { PFA_TLV_BEGIN = 0, PFA_TLV_END = 1, PFA_TLV_STATE_ID = 2, PFA_TLV_CREATOR = 3, PFA_TLV_KEY = 4,
                 PFA_TLV_NUMBER = 5, PFA_TLV_UNSIGNED = 6, PFA_TLV_SID = 7, PFA_TLV_UUID = 8 };
// 0, 22 (a set would not serialize) or 28 (no space).
int pfr_export_tlv_attr_set(pfi_kif* kif, uint8_t* buf, uint32_t version);
// 0; 22 when an element or set runs past the length (or the head is
// short), 28 for sets out of order; nothing is applied then.
int pfr_import_tlv_attr_set(pfi_kif* kif, const uint8_t* buf);

// ---- attributes of older module versions ---------------------------------------------
// The request of DIOCIMPORTTLVATTRSOLD (pf_attr_old.cc draws it).
constexpr uint32_t PFA_OLD_COUNT_AT = 36, PFA_OLD_HEAD = 52, PFA_OLD_REC_HEAD = 14, PFA_OLD_ELEM = 14;
constexpr uint8_t PFA_OLD_SEL_APP = 0, PFA_OLD_SEL_SID = 11;
constexpr int PFA_OLD_SHORT = -2;  // pf_create_attrs: an element passes the end
// Imports the records of `size` bytes of request; 0, 12, 22 (a record or
// element runs past the size) or 28 (a malformed group); nothing is
// applied unless the whole request is sound.
int pf_add_attributes(pfi_kif* kif, const uint8_t* req, size_t size);
// The walk alone: 0, 22 or 28 as above.
int pf_add_attributes_check(const uint8_t* req, size_t size);
// One record's groups from *cursor (moved past them) into `ac` (null: only
// walked); 0, -1 for a malformed group, PFA_OLD_SHORT.
int pf_create_attrs(pfi_kif* kif, const uint8_t** cursor, const uint8_t* end, uint16_t groups, uint32_t word,
                    pfa_attrconn* ac);
int pfa_create_attrs_appid_helper(pfi_kif* kif, pfa_attrconn* ac, const uint8_t* element);
int pfa_create_attrs_sid_helper(pfi_kif* kif, pfa_attrconn* ac, const uint8_t* payload);
// One kind-2 (number) or kind-4 (SID record) value; 0, 12 or 22.
int pfa_create_attrs_helper(pfi_kif* kif, uint16_t key_id, uint16_t kind, uint64_t number, const uint8_t* sid,
                            pfa_attrconn* ac);

// ---- table attributes of older module versions --------------------------------------
// An address-table entry of older versions that holds an application id
// or a security identifier in place of an address (packed):
//
//    0      1          2            6
//   +------+----------+------------+---------------------------------------+
//   | kind | selector | u32 word   | u64 application id, or SID[68]        |
//   +------+----------+------------+---------------------------------------+
//
// Kind 0 with selector 0 is an application id, kind 5 with selector 11 a
// security identifier; the word and the SID together are a kind-4 payload.
struct pfr_addr;
struct __attribute__((packed)) pfa_table_attr {
  uint8_t kind;
  uint8_t selector;
  uint32_t word;
  union __attribute__((packed)) {
    uint64_t app_id;
    uint8_t sid[PFA_SID_BYTES];
  } u;
};
static_assert(sizeof(pfa_table_attr) == 74);
constexpr uint8_t PFA_TBL_KIND_APP = 0, PFA_TBL_KIND_SID = 5;
// What a converted value adds to a table's content size beyond its record.
constexpr uint32_t PFA_TBL_ENTRY_EXTRA = 8;
// How many table entries the attribute becomes: 2 for an application id
// that also names a protocol version, else 1.
uint32_t pfa_attr2num_pf_tlv(const pfi_kif* kif, const pfa_table_attr* attr);
// Writes the attribute's entries (attribute-value family, each pointing at
// a new value record the caller frees with pfa_free_value) into at most
// `capacity` slots; *count gets the entries written and *size grows by
// each record's length plus PFA_TBL_ENTRY_EXTRA.  0, 12 (no room or no
// memory: nothing is left allocated), 22 (a kind that does not suit the
// selector), 45 (a selector other than 0 and 11).
int pfa_convert_attr2tlv_addr(const pfi_kif* kif, pfr_addr* entries, uint32_t capacity, const pfa_table_attr* attr,
                              uint32_t* count, uint32_t* size);
int pfa_convert_attr2tlv_addr_appid(const pfi_kif* kif, pfr_addr* entries, uint32_t capacity,
                                    const pfa_table_attr* attr, uint32_t* count, uint32_t* size);
int pfa_convert_attr2tlv_addr_sid(const pfi_kif* kif, pfr_addr* entries, uint32_t capacity,
                                  const pfa_table_attr* attr, uint32_t* count, uint32_t* size);
// ---- matching -------------------------------------------------------------------
// The four bytes a rule's match leaves (the engine's layer-7 result).
enum : uint8_t { PFA_MATCH_PENDING = 1, PFA_MATCH_MATCHED = 2 };
enum : uint8_t { PFA_COPY_CONTINUOUS = 1, PFA_COPY_STOP = 3 };
enum { PFA_RES_PENDING = 0, PFA_RES_MATCH = 5, PFA_RES_NOMATCH = 6 };
// Table attribute flags, as the table layer derives them.
enum : uint32_t { PFA_TBL_STATIC = 0x1, PFA_TBL_DPI = 0x2, PFA_TBL_REQUEST = 0x8 };

void pfa_log_init(pfa_log* log);

// One attribute profile against a connection (null: none) in an inspection
// state (null: none); 5, 6 or 0 (pending).
int pf_attribute_match(pfi_kif* kif, uint8_t proto, const pf_rule_profile* profile, const pf_rule* r,
                       pfa_attrconn* ac, const uint8_t* dpi_state, uint8_t result[4], pfa_log* log, int save);
int pf_attribute_match_key(pfi_kif* kif, const pfa_key_node* node, const pfa_ctx* ctx, pfa_log* log, int save,
                           int* dns);
// The key's values against the domain values of a resolved address.
int pf_attribute_match_fqdn(pfi_kif* kif, const pfa_key_node* node, const pf_fqdn_ip* ip, pfa_log* log, int save);
int pf_attribute_match_sid_cache(pfi_kif* kif, const pfa_key_node* node, pfa_uid2sid_node* user, pfa_log* log,
                                 int save);
// The rule evaluation's test of a rule's layer-7 profile (the inspection
// state is the connection's DPI mode, null for a first packet): true for a
// match or a pending result, which `l7_state` then holds; a logging rule's
// matched values then are in `log`.
bool pf_rule_l7_match(pfi_kif* kif, const pf_rule* r, uint8_t proto, void* attrconn, const uint8_t* dpi_state,
                      uint8_t l7_state[4], pfa_log* log);
// Binds a layer-7 rule's profile table when the rule is loaded; 0 or errno.
int pf_rule_bind_l7_profile(pfi_kif* kif, pf_ruleset* rs, pf_rule* r);
// The logged values as one text; 0, or 1 when it does not fit.
int pf_retrive_attributes(pfi_kif* kif, char* out, const pfa_log* log);
constexpr size_t PFA_LOG_TEXT = 5120;
// A rule-log line's attribute text: of the last of `logs` (null entries:
// rules that do not log) that holds values, formatted under the
// connection's lock into `out` (PFA_LOG_TEXT bytes); null when none does.
const char* pf_rule_log_attributes(pfi_kif* kif, void* attrconn, const pfa_log* const* logs, int n, char* out);

}  // namespace lumo
