// The distributed layer-4 load balancer inside the engine.
//
// Map of the files:
//   pf_lb_obj.cc     objects, keys, uuids, result texts, the log gate
//   pf_lb_ebuf.cc    the event history
//   pf_lb_lsp.cc     services applied to logical switch ports
//   pf_lb_select.cc  virtual-server lookup, member selection, admission,
//                    session counts, re-validation and purge decisions
//   pf_lb_persist.cc source-IP persistence entries of an interface
//   pf_lb_rcu.cc     the deferred-release queue
//   pf_lb_update.cc  configuration updates and full synchronisation
//   pf_lb_cmd.cc     configuration, log-level and trace commands
//   pf_lb_stat.cc    statistics commands
//   pf_lb_log.cc     the access log
//
// A service owns its virtual servers, pool nodes and members; the service
// map owns the services.  Packet threads read all of them without locks:
// objects are built whole before they are inserted, and a removed object
// goes through the deferred-release queue, which frees it no sooner than a
// second later and only once the flows holding it let go.  The service map,
// the port lists and the interface links change under the service-map lock
// ("global lbs hmap lock"), which ranks before the event-buffer lock.
#ifndef LUMO_PF_PF_LB_H_
#define LUMO_PF_PF_LB_H_

#include <cstdint>
#include <cstring>

#include "lumo_lb_msg.h"
#include "pf_hmap.h"
#include "pf_tree.h"
#include "pfvar.h"

namespace lumo {

// ---- uuids and result codes ---------------------------------------------------------

#define LB_UUID_FMT "%08x-%04x-%04x-%04x-%04x%08x"
#define LB_UUID_ARGS(u) (u).w[0], (u).w[1] >> 16, (u).w[1] & 0xffff, (u).w[2] >> 16, (u).w[2] & 0xffff, (u).w[3]
constexpr size_t kLbUuidTextLen = 36;

inline bool uuid_same(const l4lb_uuid& a, const l4lb_uuid& b) {
  return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}
inline bool uuid_is_zero(const l4lb_uuid& a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }
inline uint32_t uuid_hash(const l4lb_uuid& a) { return a.w[0]; }
inline void uuid_copy(l4lb_uuid* to, const l4lb_uuid& from) { *to = from; }
// Parses the 36 characters of a uuid text; false at the first bad one.
bool uuid_from_string_prefix(l4lb_uuid* out, const char* text);
// 0, or LBERR_INVALID_UUID unless the text is 36 characters and a NUL.
int l4lb_uuid_str2val(const char* text, l4lb_uuid* out);
// Writes the text form (37 bytes with the NUL).
void l4lb_uuid_str(const l4lb_uuid& u, char* out, size_t size);

enum pflb_err : int {
  LBERR_OK = 0,
  LBERR_RULE_DIRECTION = 1,
  LBERR_RULE_TYPE = 2,
  LBERR_LBS_CREATE = 3,
  LBERR_INVALID_UUID = 4,
  LBERR_NOMEM = 5,
  LBERR_NOT_FOUND = 6,
  LBERR_EXISTS = 7,
  LBERR_UUID_NOT_FOUND = 8,
  LBERR_PM_COUNT = 9,
  LBERR_UUID_MISMATCH = 10,
  LBERR_INVALID_ARGS = 11,
  LBERR_PM_NULL = 12,
  LBERR_FLOW_LIMIT = 13,
  LBERR_UPD_LBS_NOT_FOUND = 14,
  LBERR_UPD_LBS_CNT_ZERO = 15,
  LBERR_UPD_POOL_NOT_FOUND = 16,
  LBERR_UPD_VS_MAX = 17,
  // The configuration's save and restore.
  LBERR_SAVE_UNINIT = 18,
  LBERR_SAVE_SIZE_ZERO = 19,
  LBERR_SAVE_BUF = 20,
  LBERR_SAVE_GLOBAL = 21,
  LBERR_SAVE_LBS = 22,
  LBERR_SAVE_LSP = 23,
  LBERR_SAVE_POOL = 24,
  LBERR_SAVE_PM = 25,
  LBERR_SAVE_VS = 26,
  LBERR_SAVE_TLV = 27,
  LBERR_RESTORE_BUF = 28,
  LBERR_RESTORE_TYPE = 29,
  LBERR_RESTORE_TLV = 30,
  LBERR_RESTORE_NOMEM = 31,
  LBERR_MAX = 32,  // "invalid error message"
};
const char* pflb_err_str(int code);

// Status of the message walker towards the ioctl.
constexpr uint32_t kLbFailure = 0xbad0001;

// ---- log gate -----------------------------------------------------------------

enum pflb_log_comp { LB_COMP_ALL, LB_COMP_CONFIG, LB_COMP_RCU, LB_COMP_DP, LB_COMP_FILTER, LB_COMP_IOCTL,
                     LB_COMP_MIGRATE, LB_COMP_MAX };
enum { LB_LVL_ERR = 3, LB_LVL_INFO = 4, LB_LVL_DEBUG = 6, LB_LVL_VERBOSE = 7 };
extern int8_t g_pf_lb_log_severity[LB_COMP_MAX];
extern const char* const g_pf_lb_log_comp_names[LB_COMP_MAX];
bool pflb_log_on(int comp, int level);
// Writes "[LEVEL] lb: " and the line.
void pflb_log(int level, const char* fmt, ...) HXK_PRINTF(2, 3);
// Errors and information lines always go out; the others pass the gate.
#define LB_LOG(comp, level, ...)                                       \
  do {                                                                 \
    if ((level) <= LB_LVL_INFO || ::lumo::pflb_log_on(comp, level)) \
      ::lumo::pflb_log(level, __VA_ARGS__);                           \
  } while (0)

// ---- objects -----------------------------------------------------------------------

enum : uint8_t { LBS_F_VALID = 1u << 0, LBS_F_FULLSYNC_DELETED = 1u << 1, LBS_F_RESTORED = 1u << 2,
                 LBS_F_DEFAULT = 1u << 3 };
enum : uint8_t { VS_F_SIP = 1u << 0, VS_F_ACCESS_LOG = 1u << 1, VS_F_ACCESS_LOG_SIG = 1u << 2 };

// Positions of a service's counter block.
enum : int {
  LBS_C_VS_MATCHED = 0, LBS_C_SELECTED = 1, LBS_C_REPLACED = 2, LBS_C_SIP_ADDED = 3, LBS_C_SIP_DELETED = 4,
  LBS_C_PM_ARRAY_GROWN = 5, LBS_C_IMP_SIP_MISS = 9, LBS_C_REJ_INVALID = 13, LBS_C_REJ_LIMIT = 14,
  LBS_C_VAL_DIFFERENT = 15,
  LBS_C_VAL_INVALID = 16, LBS_C_VAL_NO_KIF_LBS = 17, LBS_C_SIP_PURGE_ERR = 18, LBS_C_SIP_NO_STATE = 19,
  LBS_C_UPD_NOMEM = 20, LBS_C_FS_UNLINK = 21, LBS_C_LSP_ABSENT = 22, LBS_C_VS_LIMIT = 23, LBS_C_VS_NOMEM = 24,
  LBS_C_POOL_NOMEM = 25, LBS_C_PM_DUP_NEW = 26, LBS_C_PM_COUNT = 27, LBS_C_PM_DETACH_MISS = 28,
  LBS_C_PM_DUP_ATTACH = 29, LBS_C_VS_DEL_MISS = 30, LBS_C_POOL_DEL_MISS = 31,
  LBS_COUNTERS = 34
};
// Positions of a virtual server's flow counters (block B).
enum : int {
  VS_B_MATCHED = 8, VS_B_SELECTED, VS_B_ACCEPTED, VS_B_SIP_ADDED, VS_B_REJ_INVALID, VS_B_REJ_NO_POOL,
  VS_B_REJ_EMPTY_POOL, VS_B_REJ_SELECT, VS_B_REJ_SYN, VS_B_REJ_NO_SESSION, VS_B_REJ_LIMIT, VS_B_SIP_NO_PM,
  VS_B_SIP_NOMEM, VS_B_SIP_PURGE_ERR, VS_B_COUNTERS = 24
};
// Positions of the module-wide counter block.
enum : int {
  LBG_PURGE_INVALID = 0, LBG_PURGE_DIFFERENT, LBG_PURGE_FS_NO_LBS, LBG_PURGE_FS_OTHER, LBG_PURGE_VALIDATE,
  LBG_UPDATES, LBG_FULL_SYNCS, LBG_LBS_UPD, LBG_VS_UPD, LBG_POOL_UPD, LBG_LBS_DEL, LBG_VS_DEL, LBG_POOL_DEL,
  LBG_RCU_ADD_LBS, LBG_RCU_ADD_VS, LBG_RCU_ADD_POOL, LBG_RCU_ADD_POOL_UUID, LBG_RCU_REL_LBS, LBG_RCU_REL_VS,
  LBG_RCU_REL_POOL, LBG_RCU_REL_POOL_UUID, LBG_SAVE_REQ, LBG_RESTORE_UNKNOWN, LBG_RESTORE_TAG,
  LBG_NO_KIF_LBS = 25, LBG_RCU_LOCK, LBG_FS_EMPTY, LBG_FS_NOMEM, LBG_LBS_NOMEM, LBG_VS_UPD_NO_LBS,
  LBG_POOL_UPD_NO_LBS, LBG_LBS_DEL_NO_LBS, LBG_VS_DEL_NO_LBS, LBG_VS_DEL_NO_VS, LBG_POOL_DEL_NO_LBS,
  LBG_POOL_DEL_NO_POOL, LBG_RCU_ADD_BAD, LBG_RCU_ADD_NOMEM, LBG_RCU_REL_BAD, LBG_RCU_PM_LEFT,
  LBG_SAVE_FAIL_GLOBAL, LBG_SAVE_FAIL_LBS, LBG_SAVE_FAIL_LSP, LBG_SAVE_FAIL_POOL, LBG_SAVE_FAIL_PM,
  LBG_SAVE_FAIL_VS, LBG_SAVE_TLV_FAIL, LBG_RESTORE_BUF_ERR, LBG_RESTORE_ELEM_ERR,
  LBG_COUNTERS = 52
};

constexpr uint32_t kLbVsMax = 10000;
constexpr uint64_t kLbSessionLimit = 10000000;
constexpr size_t kLspIdLen = 48;
constexpr int kLbStateTimeouts = 23;
// Engine state timeouts a new virtual server starts from.
extern const uint32_t kDefaultTimeouts[kLbStateTimeouts];

struct l4lb_lbs {
  l4lb_uuid uuid;
  uint64_t mgr_ctime;
  uint64_t local_ctime;
  uint32_t id;
  uint32_t config_gen;
  char name[kLbNameLen];
  uint8_t flags;
  uint8_t trace;
  uint32_t ref_cnt;
  uint64_t session_limit;
  hmap* lsp_configured;
  hmap* lsp_applied;
  uint64_t cur_sessions;
  uint64_t total_sessions;
  uint64_t counters[LBS_COUNTERS];
  hmap* vs_by_uuid;
  hmap* vs_by_key;
  hmap* pools;  // of l4lb_pool_uuid
  hmap* pms;    // of l4lb_pm
  hmap_node node;
};

struct l4lb_pm;

struct l4lb_pool {
  l4lb_uuid uuid;
  uint32_t count;
  uint32_t capacity;
  uint32_t cursor;  // round robin, atomic
  l4lb_pm** pms;
  char name[kLbNameLen];
};

struct l4lb_pool_uuid {
  l4lb_uuid uuid;
  l4lb_pool* pool;
  uint32_t ref_cnt;
  uint32_t tcp_vs;
  hmap_node node;
};

struct l4lb_vs {
  l4lb_uuid uuid;
  l4lb_uuid pool_uuid;
  l4lb_pool_uuid* pool;
  l4lb_lbs* lbs;
  uint64_t a[12];
  uint64_t b[VS_B_COUNTERS];
  pf_addr addr;
  uint8_t af;
  uint16_t port;  // as the configuration gives it (network order)
  uint8_t proto;
  uint32_t ref_cnt;
  uint64_t cur_sessions;
  uint64_t total_sessions;
  uint64_t c[4];
  uint64_t d[2];
  hmap_node uuid_node;
  hmap_node key_node;
  uint32_t persist_timeout;
  uint32_t timeouts[kLbStateTimeouts];
  uint8_t flags;
  uint8_t trace;
  char name[kLbNameLen];
};

struct l4lb_pm {
  l4lb_uuid pool_uuid;
  pf_addr addr;
  uint16_t port;  // network order; 0: the virtual server's
  uint8_t af;
  uint32_t ref_cnt;
  l4lb_lbs* lbs;
  uint64_t cur_sessions;
  uint64_t total_sessions;
  uint64_t c1[4];
  uint64_t c2[2];
  uint64_t c3[12];
  hmap_node node;
};

struct l4lb_lsp {
  char id[kLspIdLen];
  pfi_kif* kif;
  hmap_node node;
};

// Event history (pf_lb_ebuf.cc).
struct pflb_event;
struct pflb_ebuf_state {
  pflb_event* newest;
  pflb_event* oldest;
  uint32_t counts[5];
  uint32_t max_size;
  uint32_t used_size;
  rwlock lock;
};

struct pflb_rcu_node;
struct pflb_rcu_queue {
  pflb_rcu_node* head;  // first node; none when empty
  pflb_rcu_node* tail;
  uint32_t count;
  rwlock lock;
};

struct pflb_global_t {
  uint32_t next_lbs_id;
  hmap* lbs_map;
  pflb_ebuf_state ebuf;
  rwlock lbs_lock;
  uint64_t counters[LBG_COUNTERS];
  uint8_t trace;
  pflb_rcu_queue rcu;
  bool ready;
};
extern pflb_global_t lb_global;

template <class T>
inline void lb_inc(T& counter) {
  __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
}
// What packet threads and the purge read of a service while updates change
// it: its flags, session count and configuration generation.
template <class T>
inline T lb_read(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
inline void lbs_flags_set(l4lb_lbs* lbs, uint8_t bits) { __atomic_or_fetch(&lbs->flags, bits, __ATOMIC_RELAXED); }
inline void lbs_flags_clear(l4lb_lbs* lbs, uint8_t bits) {
  __atomic_and_fetch(&lbs->flags, uint8_t(~bits), __ATOMIC_RELAXED);
}

// ---- object model (pf_lb_obj.cc) -------------------------------------------------

int l4lb_init();
void l4lb_cleanup();
l4lb_lbs* l4lb_lbs_create(const l4lb_uuid& uuid);
l4lb_lbs* l4lb_lbs_find(const l4lb_uuid& uuid);  // service-map lock held
l4lb_lbs* l4lb_lbs_find_in(hmap* map, const l4lb_uuid& uuid);
void l4lb_lbs_cleanup(l4lb_lbs* lbs);
hmap* l4lb_new_hmap();
void l4lb_free_hmap(hmap* map);

// pflb_vs_rec: the virtual-server record of a configuration update (lumo_lb_msg.h).

uint32_t l4lb_vs_hash(const pf_addr* addr, uint16_t port, uint8_t af, uint8_t proto);
int l4lb_vs_add(l4lb_lbs* lbs, const pflb_vs_rec* rec, bool full_sync);
l4lb_vs* l4lb_vs_find(l4lb_lbs* lbs, const l4lb_uuid& uuid);
l4lb_pool_uuid* l4lb_pool_uuid_add(l4lb_lbs* lbs, const l4lb_uuid& pool_uuid);
l4lb_pool_uuid* l4lb_pool_find(l4lb_lbs* lbs, const l4lb_uuid& pool_uuid);
l4lb_pool* l4lb_pool_create(l4lb_lbs* lbs, const char* name, const l4lb_uuid& pool_uuid);
int l4lb_pm_add(l4lb_lbs* lbs, l4lb_pool* pool, bool replace, const pf_addr* addr, uint16_t port, uint8_t af);
int l4lb_pool_add_pm(l4lb_lbs* lbs, l4lb_pool* pool, l4lb_pm* pm);
void l4lb_pool_attach_pm(l4lb_lbs* lbs, l4lb_pool* pool);
void l4lb_pool_detach_pm(l4lb_lbs* lbs, const l4lb_uuid& pool_uuid, l4lb_pool* pool);
void l4lb_pool_cleanup(l4lb_pool* pool);
void l4lb_pool_uuid_cleanup(l4lb_pool_uuid* node);
l4lb_pm* l4lb_pm_find(hmap* pms, const l4lb_uuid& pool_uuid, const pf_addr* addr, uint16_t port, uint8_t af);
void l4lb_pm_str(const l4lb_pm* pm, char* out, size_t size);
void preserve_stats_lbs(l4lb_lbs* to, l4lb_lbs* from);
void preserve_stats_vs(l4lb_vs* to, const l4lb_vs* from);
void preserve_stats_pm(l4lb_pm* to, const l4lb_pm* from);
void lbs_config_gen_inc(l4lb_lbs* lbs);
// Drops one service reference; the last frees the service.
void l4lb_lbs_unref(l4lb_lbs* lbs);

// ---- event history (pf_lb_ebuf.cc) --------------------------------------------------

enum : uint8_t { LB_EV_DLB_INIT = 1, LB_EV_CONFIG, LB_EV_LSP, LB_EV_UPGRADE };
enum : uint8_t { LB_SRC_NONE, LB_SRC_MODULE_LOAD, LB_SRC_CONFIG_UPDATE, LB_SRC_FULL_SYNC, LB_SRC_UPGRADE,
                 LB_SRC_MIGRATE, LB_SRC_LBS_CREATE, LB_SRC_LBS_UPDATE, LB_SRC_LBS_DELETE, LB_SRC_FILTER };
enum : uint8_t { LB_CFG_NONE, LB_CFG_RECEIVE, LB_CFG_CREATE, LB_CFG_UPDATE, LB_CFG_DELETE };
enum : uint8_t { LB_OBJ_LBS, LB_OBJ_VS, LB_OBJ_POOL, LB_OBJ_FULL_SYNC };
enum : uint8_t { LB_LSP_LINK, LB_LSP_UNLINK, LB_LSP_REPLACE };
enum : uint8_t { LB_UP_SAVE_RECV, LB_UP_SAVE, LB_UP_RESTORE_RECV, LB_UP_RESTORE, LB_UP_STATE_EXPORT,
                 LB_UP_STATE_IMPORT, LB_UP_SIP_EXPORT, LB_UP_SIP_IMPORT };

int pflb_ebuf_init();
void pflb_ebuf_cleanup();
int pflb_ebuf_add_dlb_init_event(uint8_t source);
int pflb_ebuf_add_config_event(uint8_t type, uint8_t obj, uint8_t recv_sub, uint8_t source, const l4lb_uuid* lbs,
                               const l4lb_uuid* vs, const l4lb_uuid* pool, uint32_t v1, uint32_t v2, uint16_t error);
int pflb_ebuf_add_lsp_event(uint8_t type, uint8_t source, const l4lb_uuid* lbs, const l4lb_uuid* old_lbs,
                            const char* lsp, uint32_t kif_flags, uint16_t error);
// Save and restore around an upgrade or a migration; a negative count,
// length or version, or no interface, is left out of the line.
int pflb_ebuf_add_upgrade_event(uint8_t type, uint8_t source, int32_t entries, int32_t buf_len, int32_t version,
                                const char* ifname, uint16_t error);
void pflb_ebuf_truncate_buffer(uint32_t megabytes);
// Events of a kind (0 all) that name the service and the port when given.
uint32_t pflb_ebuf_count(uint8_t kind, const l4lb_uuid* lbs, const char* lsp);
// Writes matching event lines, newest first after skipping as many events
// of any kind, while they fit; finished when the oldest was reached.
void pflb_ebuf_get_events(char* buf, uint32_t size, uint8_t kind, const l4lb_uuid* lbs, const char* lsp,
                          uint32_t skip, uint32_t* written, uint8_t* finished);
// Command 10: sizes, counts, resizing, clearing or the event text.
int pflb_lb_get_event_buf(void* data, size_t len);

// ---- services and ports (pf_lb_lsp.cc) ---------------------------------------------

// pflb_lbs_rec: the service record of a configuration update (lumo_lb_msg.h).

// The filter layer's answer for the ports a service names: it calls add
// for each filter carrying the port.  0 found, 0xbad0003 none, else a failure.
using pflb_lsp_add_fn = int (*)(hmap** list, const char* id, pfi_kif* kif);
using pflb_config_by_lsp_fn = uint32_t (*)(l4lb_lbs* lbs, const char* id, pflb_lsp_add_fn add);
using pflb_default_lsps_fn = uint32_t (*)(hmap** list, pflb_lsp_add_fn add);
void pflb_set_filter_layer(pflb_config_by_lsp_fn by_lsp, pflb_default_lsps_fn defaults);
constexpr uint32_t kLbNoFilter = 0xbad0003;

l4lb_lbs* l4lb_lbs_add(const pflb_lbs_rec* rec, bool full_sync);
void link_lbs_with_lsps(l4lb_lbs* lbs, uint8_t source);
void unlink_lbs_with_lsps(l4lb_lbs* lbs, hmap* removed, uint8_t source);
int lbs_qualify_to_apply(const l4lb_lbs* candidate, const l4lb_lbs* current);
int l4lb_lsp_add(hmap** list, const char* id, pfi_kif* kif);
l4lb_lsp* l4lb_lsp_find(hmap* list, const char* id);
void l4lb_lsp_remove(hmap** list, const char* id);
void l4lb_lsp_list_cleanup(hmap** list);
// The interface link: a service applied, or none.
void pflb_kif_apply(pfi_kif* kif, l4lb_lbs* lbs);
// An interface that goes away: no port list of any service names it after.
void pflb_kif_forget(pfi_kif* kif);

// ---- selection and admission (pf_lb_select.cc, pf_lb_persist.cc) --------------------

struct pflb_sip_entry;
struct pflb_sip_table;

l4lb_vs* pflb_vs_lookup(l4lb_lbs* lbs, const pf_addr* addr, uint16_t port, uint8_t af, uint8_t proto);
int pflb_select_server(l4lb_lbs* lbs, l4lb_vs* vs, pf_addr* addr, uint16_t* port, l4lb_pm** pm, pfi_kif* kif,
                       pflb_sip_entry** persist);
l4lb_pm* pflb_pm_validate(l4lb_lbs* lbs, const l4lb_uuid& pool_uuid, const pf_addr* addr, uint16_t port, uint8_t af);
int pflb_allow_l4flow(pf_state* s, l4lb_lbs* lbs, l4lb_vs* vs, l4lb_pm* pm, pflb_sip_entry* persist);
// The interface's persistence entry of a virtual server for a moved flow,
// with the flow's reference taken; none when the table has no such entry.
pflb_sip_entry* pflb_sip_hold_imported(pfi_kif* kif, const l4lb_uuid& vs_uuid);
void pflb_no_session(l4lb_vs* vs);
void pflb_syn_expected(l4lb_vs* vs);
void pflb_inc_counters(pf_state* s);
void pflb_dec_counters(pf_state* s);
void pflb_inc_ref_cnt(pf_state* s);
void pflb_dec_ref_cnt(pf_state* s);
void pflb_free_vs(l4lb_vs* vs);
void pflb_free_pm(l4lb_pm* pm);
int pflb_is_lbs_valid(const pf_state* s);
int pflb_session_validate_needed(pf_state* s, l4lb_lbs* kif_lbs);
// A flow's virtual server and member resolved anew in the interface's
// service when its configuration changed; a flow whose objects are gone is
// marked validation-failed.  Called with the state's stripe held.
void pflb_session_revalidate(pfi_kif* kif, pf_state* s);
int pflb_flow_purge_needed(pfi_kif* kif, pf_state* s);
// A state that was admitted but not kept: counts, references and its
// persistence entry go back.
void pflb_state_abandon(pfi_kif* kif, pf_state* s);
// A state that ends: its entry waits for expiry, its counts and references go.
void pflb_state_release(pfi_kif* kif, pf_state* s);
// Access log (pf_lb_log.cc): a balanced flow's creation or close, and a
// flow refused on its way to a virtual server (member and client may be
// absent; the reason is the engine's drop-reason code).
extern const char* const pflb_reasons[];
void pflb_access_log_create_close(const pf_state* s, int create);
void pflb_access_log_test(const l4lb_lbs* lbs, const l4lb_vs* vs, const l4lb_pm* pm, const pf_addr* caddr,
                          uint16_t cport, uint8_t af, uint16_t reason, int is_tcp);

// Trace (pf_lb_trace.cc): one console line for a packet (mode 2) or for
// a balancing decision (mode 1: whether a virtual server matched and the
// member chosen; either may be absent).  Direction PF_IN is "IN", any other
// "OUT".  Whether a decision or every packet of an interface whose service
// is `lbs` is traced, by the trace levels.
void pflb_trace(int mode, const char* ifname, int dir, const pf_pdesc* pd, const l4lb_vs* vs, const l4lb_pm* pm);
bool pflb_trace_decisions(const l4lb_lbs* lbs, const l4lb_vs* vs);
bool pflb_trace_packets(const l4lb_lbs* lbs);
enum : int { PFLB_TRACE_DECISION = 1, PFLB_TRACE_PACKET = 2 };

// One persistence entry as the table's readers see it; remaining is the
// seconds left of an entry waiting for expiry, -1 while flows hold it.
struct pflb_sip_view {
  const l4lb_uuid* vs_uuid;
  const pf_addr* vs_addr;
  uint16_t vs_port;  // network order
  uint8_t vs_af;
  uint8_t vs_proto;
  const pf_addr* pm_addr;
  uint16_t pm_port;  // network order
  uint8_t pm_af;
  uint32_t ref_cnt;
  int64_t remaining;
};
// Each entry of the interface's table under its persistence lock, while
// visit returns true.
using pflb_sip_visit_fn = bool (*)(const pflb_sip_view& e, void* arg);
void pflb_sip_each(pfi_kif* kif, pflb_sip_visit_fn visit, void* arg);

// The persistence-table query (command 9, pf_lb_persist_query.cc): the
// filter layer picks the filters the record names (by filter name, by
// port id, or all when both are empty) and hands each one's interface to
// the fill, which counts (size pass) or copies (fill pass) its entries.
using pflb_persist_fill_fn = uint32_t (*)(pfi_kif* kif, const char* filter_name, void* rec, size_t len);
using pflb_persist_filters_fn = uint32_t (*)(const char* name, const char* lsp, bool all, pflb_persist_fill_fn fill,
                                             void* rec, size_t len);
void pflb_set_persistence_filters(pflb_persist_filters_fn fn);
uint32_t pflb_persist_table_fill(pfi_kif* kif, const char* filter_name, void* rec, size_t len);
int pflb_lb_get_persistence(void* data, size_t len);

pflb_sip_table* pflb_kif_sip_persist_hmap_init();
void pflb_kif_sip_persist_hmap_cleanup(pflb_sip_table* table);
void pflb_add_persistence_to_purge(pfi_kif* kif, pf_state* s);
void pflb_sip_persist_delete(pflb_sip_entry* entry, pfi_kif* kif);
void pflb_purge_expired_persistence_entry(pfi_kif* kif);
// The persistence part of a selection (steps under the interface lock).
// An entry handed out carries the flow's reference; a flow that is not
// created gives it back with pflb_sip_persist_delete.
l4lb_pm* pflb_sip_lookup(pfi_kif* kif, l4lb_lbs* lbs, l4lb_vs* vs, pflb_sip_entry** persist);
pflb_sip_entry* pflb_sip_add(pfi_kif* kif, l4lb_lbs* lbs, l4lb_vs* vs, const l4lb_pm* pm);
uint32_t pflb_sip_count(pfi_kif* kif);  // entries in the map

// ---- configuration export and import (pf_lb_export*.cc, pf_lb_import.cc) -------------
// The blob that carries the configuration and counters to a new module
// instance: its size (0 before the balancer is up), its writer (0,
// 0xbad0003 no service map, 0xbad0006 no room, 0xbad0001 an entry failed;
// `len` in: capacity, out: bytes written) and its reader (0 or 0xbad0001;
// what was restored before a failure stays).
uint32_t PFLBExportGlobalConfigLen();
uint32_t PFLBExportGlobalConfig(uint8_t* buf, uint32_t* len);
uint32_t PFLBImportGlobalConfig(const uint8_t* buf, uint32_t len);
// After the states are imported: restored services lose their mark.
void PFLBStateImportPostOp();
constexpr uint32_t kLbNoRoom = 0xbad0006;

// An interface's persistence table (pf_lb_persist_export.cc).  Header:
//
//    0               4               8
//   +---------------+---------------+
//   | entry count   | total length  |   then entries: u32 length, u32
//   +---------------+---------------+   element count, elements
//
// On input to the writer the length holds the capacity, 0 asking for the
// size only.  Expiries travel as the milliseconds left, so that another
// host's clock takes them; 0 while flows hold the entry.
struct __attribute__((packed)) pflb_sip_table_hdr {
  uint32_t num_entries;
  uint32_t len;
};
static_assert(sizeof(pflb_sip_table_hdr) == 8);
struct __attribute__((packed)) pflb_sip_entry_hdr {
  uint32_t len;
  uint32_t num_elem;
};
static_assert(sizeof(pflb_sip_entry_hdr) == 8);
// 0 or 28 (ENOSPC).
int pf_export_tlv_sip_persist_table(pfi_kif* kif, pflb_sip_table_hdr* table);
// `len` bytes at `table` from outside: 0, or 22 for a malformed table
// (nothing restored then) or no memory (the entries before stay).
int pf_import_tlv_sip_persist_table(pfi_kif* kif, const uint8_t* table, uint32_t len);
// After the states of the interface are imported: entries no flow holds
// wait for expiry.
void pflb_import_states_sip_persist_post_op(pfi_kif* kif);

// ---- deferred release (pf_lb_rcu.cc) ------------------------------------------------

enum : uint32_t { LB_RCU_HEAD, LB_RCU_LBS, LB_RCU_VS, LB_RCU_POOL, LB_RCU_POOL_UUID, LB_RCU_BUCKETS };
// The retire function of maps packet threads walk: a grown map's old
// bucket array waits in the queue like a removed object.
void pflb_rcu_retire_buckets(void* buckets);
int pflb_rcu_queue_init();
int pflb_rcu_queue_add_node(uint32_t kind, void* obj);
void pflb_purge_rcu_queue();
void pflb_rcu_queue_cleanup(int release);
uint32_t pflb_rcu_queue_count();
// Release of a removed object (the queue's, and the full sync's rollback).
void pflb_release_pool(l4lb_pool* pool);
void pflb_release_pool_uuid(l4lb_pool_uuid* node);
void pflb_release_vs(l4lb_vs* vs);
void pflb_release_lbs(l4lb_lbs* lbs);

// ---- command channel (pf_lb_cmd.cc) --------------------------------------------------
// Records written one after another into a caller's message, never past
// its end.
class pflb_writer {
 public:
  pflb_writer(uint8_t* at, size_t room) : at_(at), room_(room) {}
  template <class T>
  bool Put(const T& rec) {
    if (room_ < sizeof rec) return false;
    memcpy(at_, &rec, sizeof rec);
    at_ += sizeof rec;
    room_ -= sizeof rec;
    return true;
  }
  uint8_t* at() const { return at_; }
  size_t room() const { return room_; }

 private:
  uint8_t* at_;
  size_t room_;
};

// Each takes the command's record and the bytes the message holds for it:
// 0, or 22 for a short record, a bad uuid or a missing object.  With a
// filter's interface, commands 1 and 2 answer for its applied service.
int pflb_lb_get_config_size(void* data, size_t len, pfi_kif* kif);
int pflb_lb_get_config(void* data, size_t len, pfi_kif* kif);
int pflb_lb_set_config(void* data, size_t len);
int pflb_lb_set_verbose(void* data, size_t len);
int pflb_lb_set_trace(void* data, size_t len);
// Statistics (pf_lb_stat.cc): sizes, counters and clearing.
int pflb_lb_get_stat_size(void* data, size_t len);
int pflb_lb_get_stat(void* data, size_t len);
int pflb_lb_clear_stat(void* data, size_t len);
// The engine's load-balancer commands (pf_lb_ioctl.cc).
bool pf_ioctl_is_lb_cmd(uint32_t cmd);
int pf_ioctl_lb(pfi_kif* kif, uint32_t cmd, void* addr);

// ---- configuration updates (pf_lb_update.cc) -----------------------------------------

// The message and its records: lumo_lb_msg.h.

const char* pflb_config_type_name(uint8_t type);
uint32_t pflb_config_update_lbs_update(const pflb_lbs_rec* rec, bool full_sync);
uint32_t pflb_config_update_lbs_delete(l4lb_lbs* lbs, bool full_sync);
uint32_t pflb_config_update_vs_update(const pflb_vs_rec* rec, bool full_sync);
uint32_t pflb_config_update_vs_delete(const pflb_vs_del_rec* rec, bool full_sync);
uint32_t pflb_config_update_pool_update(const pflb_pool_rec* rec, bool full_sync);
uint32_t pflb_config_update_pool_delete(const pflb_pool_del_rec* rec, bool full_sync);
uint32_t pflb_config_update_full_sync_pre_op(hmap** old_map);
void pflb_config_update_full_sync_post_op(hmap* old_map);
uint32_t pflb_config_update_lbs_delete_full_sync(l4lb_lbs* lbs);

}  // namespace lumo

#endif  // LUMO_PF_PF_LB_H_
