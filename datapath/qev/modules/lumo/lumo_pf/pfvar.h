// Records and code tables of the packet-filter engine: addresses, rules,
// states, the packet descriptor, the packet buffer, the per-filter instance
// (pfi_kif), rulesets and anchors, the fast-path index, and the prototypes
// that tie the engine's files together.
//
// Addresses and ports inside packets and state endpoints are in network
// byte order; counters, lengths and identifiers in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "key_hash.h"
#include "pf_kern.h"
#include "pf_tree.h"
#include "pf_value_hash.h"
#include "radix.h"

namespace lumo {

// ---- code tables ------------------------------------------------------------

constexpr uint8_t PF_AF_UNSPEC = 0, PF_AF_INET = 2, PF_AF_LINK = 18, PF_AF_INET6 = 28;

enum { PF_INOUT = 0, PF_IN = 1, PF_OUT = 2 };

enum {
  PF_PASS = 0, PF_DROP, PF_SCRUB, PF_NOSCRUB, PF_NAT, PF_NONAT, PF_BINAT, PF_NOBINAT, PF_RDR, PF_NORDR,
  PF_SYNPROXY_DROP, PF_PUNT, PF_REDIRECT, PF_COPY, PF_REJECT, PF_ACKONSYN, PF_ENCRYPT, PF_CLEAR, PF_PBR,
  PF_LB, PF_IDP_DETECT, PF_IDP_PROTECT, PF_GOTO_FILTER,
  PF_ACTION_CELLS = 24,
};

enum {
  PFRES_MATCH = 0, PFRES_BADOFF, PFRES_FRAG, PFRES_SHORT, PFRES_NORM, PFRES_MEMORY, PFRES_TS, PFRES_CONGEST,
  PFRES_IPOPTIONS, PFRES_PROTCKSUM, PFRES_BADSTATE, PFRES_STATEINS, PFRES_MAXSTATES, PFRES_SRCLIMIT,
  PFRES_SYNPROXY, PFRES_SPOOFGUARD, PFRES_ICMP_ERRPKT, PFRES_FRAGQ4, PFRES_FRAGQ6, PFRES_L7_PENDING,
  PFRES_MATCH_ALERT, PFRES_ALG, PFRES_TCP_STRICT, PFRES_3WH, PFRES_ICMP_ERROR, PFRES_SEQ_OUTSIDE,
  PFRES_SEQ_OLD_RETRANS, PFRES_SEQ_OLD_ACK, PFRES_SEQ_BAD_ACK, PFRES_SEQ_GT_MAXACK, PFRES_SEQ_LT_MINACK,
  PFRES_UDP_FLOOD, PFRES_ICMP_FLOOD, PFRES_TCP_FLOOD, PFRES_OTHER_FLOOD, PFRES_SYN_EXPECTED,
  PFRES_LB_REJECT, PFRES_L7_ATTR_PROG_ERR,
  PFRES_MAX
};

enum {
  PF_RULESET_SCRUB = 0, PF_RULESET_FILTER, PF_RULESET_NAT, PF_RULESET_BINAT, PF_RULESET_RDR,
  PF_RULESET_PRE_FILTER, PF_RULESET_IDP, PF_RULESET_MAX
};

enum : uint32_t {
  PF_KIF_FLAG_TCP_STRICT = 1u << 0,
  PF_KIF_FLAG_GLOBAL_TABLES = 1u << 1,
  PF_KIF_FLAG_EXPORT_SELECTIVE = 1u << 2,
  PF_KIF_FLAG_SNAT_RULES_PRESENT = 1u << 3,
  PF_KIF_FLAG_DNAT_RULES_PRESENT = 1u << 4,
  PF_KIF_FLAG_DNAT_OUT_RULES_PRESENT = 1u << 5,
  PF_KIF_FLAG_ADDRSET_STATS_ENABLE = 1u << 6,
  PF_KIF_FLAG_ENABLE_ICSA_TESTING_OPS = 1u << 7,
  PF_KIF_FLAG_L2_RULES_PRESENT = 1u << 8,
  PF_KIF_FLAG_L7_FAIL_ACTION_PASS = 1u << 9,
  PF_KIF_FLAG_L7_DPI_LINK_UP = 1u << 10,
  PF_KIF_FLAG_L7_DFW_FILTER = 1u << 11,
  PF_KIF_FLAG_TCP_BADSTATE_LOG_ENABLE = 1u << 12,
  PF_KIF_FLAG_DPI_COPY_ENABLE = 1u << 13,
  PF_KIF_FLAG_LB_RULES_PRESENT = 1u << 14,
  PF_KIF_FLAG_L7_RULES_PRESENT = 1u << 15,
  PF_KIF_FLAG_ID_RULES_PRESENT = 1u << 16,
};

enum {
  PFTM_TCP_FIRST_PACKET = 0, PFTM_TCP_OPENING, PFTM_TCP_ESTABLISHED, PFTM_TCP_CLOSING, PFTM_TCP_FIN_WAIT,
  PFTM_TCP_CLOSED, PFTM_UDP_FIRST_PACKET, PFTM_UDP_SINGLE, PFTM_UDP_MULTIPLE, PFTM_ICMP_FIRST_PACKET,
  PFTM_ICMP_ERROR_REPLY, PFTM_OTHER_FIRST_PACKET, PFTM_OTHER_SINGLE, PFTM_OTHER_MULTIPLE, PFTM_FRAG,
  PFTM_INTERVAL, PFTM_ADAPTIVE_START, PFTM_ADAPTIVE_END, PFTM_SRC_NODE, PFTM_TS_DIFF, PFTM_INVALID_STATE,
  PFTM_INVALID_L7, PFTM_TBR_REVALIDATION,
  PFTM_MAX,             // 23: the named classes
  PFTM_PURGE = 24,      // expire at the next purge
  PFTM_UNLINKED = 25,   // unlinked, waiting to be freed
  PFTM_UNTIL_PACKET = 26,
};

enum {
  TCPS_CLOSED = 0, TCPS_LISTEN, TCPS_SYN_SENT, TCPS_SYN_RECEIVED, TCPS_ESTABLISHED, TCPS_CLOSE_WAIT,
  TCPS_FIN_WAIT_1, TCPS_CLOSING, TCPS_LAST_ACK, TCPS_FIN_WAIT_2, TCPS_TIME_WAIT,
  PF_TCPS_PROXY_SRC = 11, PF_TCPS_PROXY_DST = 12,
};

// UDP and other protocols.
enum { PFUDPS_NO_TRAFFIC = 0, PFUDPS_SINGLE, PFUDPS_MULTIPLE };
enum { PFOTHERS_NO_TRAFFIC = 0, PFOTHERS_SINGLE, PFOTHERS_MULTIPLE };

enum { FCNT_STATE_SEARCH = 0, FCNT_STATE_INSERT, FCNT_STATE_REMOVALS, FCNT_MAX };
enum { LCNT_STATES = 0, LCNT_SRCSTATES, LCNT_SRCNODES, LCNT_SRCCONN, LCNT_SRCCONNRATE, LCNT_OVERLOAD_TABLE,
       LCNT_OVERLOAD_FLUSH, LCNT_MAX };

// Layer-7 status (l7_state, 4 bytes): its byte indices, the DPI modes of
// its first byte and the stages of its last.
enum { PF_L7_MODE = 0, PF_L7_FINAL = 1, PF_L7_CONTINUOUS = 2, PF_L7_STAGE = 3 };
enum : uint8_t { PF_DPI_NONE = 0, PF_DPI_PUNT = 1, PF_DPI_COPY = 2, PF_DPI_DONE = 3 };
enum : uint8_t { PF_L7_PENDING = 1, PF_L7_SETTLED = 2 };

// A rule's log byte: log matching packets; log every packet of the state.
enum : uint8_t { PF_LOG = 1u << 0, PF_LOG_ALL = 1u << 1 };

// A rule's report_flags: no drop reports and no state-end reports.
enum : uint8_t { PF_REPORT_QUIET = 1u << 0 };

// A rule's keep_state.
enum : uint8_t { PF_STATE_NONE = 0, PF_STATE_KEEP = 1, PF_STATE_MODULATE = 2, PF_STATE_SYNPROXY = 3 };

// Type fields below PF_ETHERTYPE_MIN are 802.3 lengths; layer-2 rules and
// logs see them as PF_ETHERTYPE_LENGTH.
constexpr uint16_t PF_ETHERTYPE_MIN = 0x0600;
constexpr uint16_t PF_ETHERTYPE_LENGTH = 0xffff;

// The bits of the type of service that rules compare (the ECN bits are not).
constexpr uint8_t PF_TOS_DSCP_MASK = 0xfc;

// Per-component log levels (debug_levels).
enum {
  PF_DBG_GENERAL = 0, PF_DBG_TABLE = 2, PF_DBG_ICMP = 3, PF_DBG_TCP = 4, PF_DBG_UDP = 5, PF_DBG_CONFIG = 6,
  PF_DBG_NORM = 7, PF_DBG_CONVERSION = 13,
  PF_DBG_FLOW = 14, PF_DBG_IPV6 = 16, PF_DBG_L2 = 17, PF_DBG_SYNCACHE = 19, PF_DBG_TBR = 21,
  PF_DBG_COMPONENTS = 22
};

extern const char* const pf_reasons[PFRES_MAX];
extern const char* const pf_action_names[PF_ACTION_CELLS];
extern const char* const pf_direction_names[3];
extern const char* const pf_ruleset_str[PF_RULESET_MAX];
extern const char* const pf_kif_flag_names[17];
extern const char* const g_timeout_name[PFTM_MAX];
extern const uint32_t g_timeout_default[PFTM_MAX];
extern const char* const tcpstates[13];

// Rule flag bits (rule_flag).
enum : uint32_t {
  PFRULE_NOFASTPATH = 1u << 1,
  PFRULE_SRCTRACK = 1u << 5,
  PFRULE_RULESRCTRACK = 1u << 6,
  PFRULE_NODF = 1u << 8,
  PFRULE_FRAGCROP = 1u << 9,
  PFRULE_FRAGDROP = 1u << 10,
  PFRULE_REASSEMBLE_TCP = 1u << 12,
  PFRULE_SLOPPY = 1u << 17,
  PFRULE_STRICT = 1u << 18,
  PFRULE_FP_PORTS = 1u << 29,
  PFRULE_FP_ADDRS = 1u << 30,
  PFRULE_PROTO_VALID = 1u << 31,
};

// Rule attribute bits (attr_flags).
enum : uint32_t {
  PF_ATTR_STORED = 1u << 0,
  PF_ATTR_COPY_MODE = 1u << 1,
  PF_ATTR_IDENTITY = 1u << 2,
  PF_ATTR_L7 = 1u << 3,
  PF_ATTR_TIME_BASED = 1u << 4,
};

// Address wrapper kinds.
enum { PF_ADDR_ADDRMASK = 0, PF_ADDR_NOROUTE = 1, PF_ADDR_DYNIFTL = 2, PF_ADDR_TABLE = 3, PF_ADDR_RTLABEL = 4,
       PF_ADDR_URPFFAILED = 5 };

// Port operators.
enum { PF_OP_NONE = 0, PF_OP_IRG, PF_OP_EQ, PF_OP_NE, PF_OP_LT, PF_OP_LE, PF_OP_GT, PF_OP_GE, PF_OP_XRG,
       PF_OP_RRG, PF_OP_LIST, PF_OP_NOTLIST, PF_OP_RANGELIST, PF_OP_NOTRANGELIST };

// Skip-step fields.
enum { PF_SKIP_IFP = 0, PF_SKIP_DIR, PF_SKIP_AF, PF_SKIP_PROTO, PF_SKIP_SRC_ADDR, PF_SKIP_SRC_PORTS,
       PF_SKIP_DST_ADDR, PF_SKIP_DST_PORTS, PF_SKIP_COUNT };

// TCP flags.
enum : uint8_t { TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_PUSH = 0x08, TH_ACK = 0x10, TH_URG = 0x20,
                 TH_ECE = 0x40, TH_CWR = 0x80 };

// ---- addresses --------------------------------------------------------------

union pf_addr {
  uint8_t addr8[16];
  uint16_t addr16[8];
  uint32_t addr32[4];
};
static_assert(sizeof(pf_addr) == 16);
extern const pf_addr pf_null_addr;

struct pfi_dynaddr;
struct pfr_ktable;
struct pfi_kif;
struct pf_anchor;
struct pf_ruleset;

struct pf_addr_wrap {
  union {
    struct {
      pf_addr addr;
      pf_addr mask;
    } a;
    char ifname[16];
    char tblname[40];  // at most 37 characters and a terminator
    char rtlabelname[32];
  } v;
  uint8_t type;
  uint8_t iflags;
  uint8_t pad[6];
  union {
    pfi_dynaddr* dyn;
    pfr_ktable* tbl;
    uint64_t tblcnt;
  } p;
};
static_assert(sizeof(pf_addr_wrap) == 56);

struct pf_rule_addr {
  pf_addr_wrap addr;
  uint16_t port[16];  // operands (network order), or a count and a list
  uint16_t ctl_port;  // network order
  uint8_t ctl_port_op;
  uint8_t neg;
  uint8_t port_op;
  uint8_t pad;
  uint16_t port_range_mask;
};
static_assert(sizeof(pf_rule_addr) == 96);

// One profile block of a rule (identity, layer-7, time); matched elsewhere.
struct pf_rule_profile {
  char name[40];     // a table name
  pfr_ktable* tbl;   // bound when the rule is loaded
  uint8_t type;
  uint8_t flags;
  uint8_t pad[6];
};
static_assert(sizeof(pf_rule_profile) == 56);

struct pf_pooladdr;
struct pf_pool {
  struct {
    pf_pooladdr* first;
    pf_pooladdr* last;
  } list;
  pf_pooladdr* cur;
  uint8_t key[16];
  pf_addr counter;
  int32_t tblidx;
  uint16_t proxy_port[2];
  uint8_t port_op;
  uint8_t opts;
  uint16_t hold_minutes;
  uint8_t pad[4];
};
static_assert(sizeof(pf_pool) == 72);
enum : uint8_t { PF_POOL_NONE = 0, PF_POOL_BITMASK, PF_POOL_RANDOM, PF_POOL_SRCHASH, PF_POOL_ROUNDROBIN,
                 PF_POOL_LEASTCONN, PF_POOL_TYPEMASK = 0x0f, PF_POOL_COUNTER_VALID = 0x10, PF_POOL_STICKYADDR = 0x20,
                 PF_POOL_COUNTER_V6 = 0x40 };

// One address of a translation pool (96 bytes).
struct pf_pooladdr {
  pf_addr_wrap addr;
  ListLink<pf_pooladdr> entries;
  char ifname[16];
  pfi_kif* kif;
};
static_assert(sizeof(pf_pooladdr) == 96);
using pf_palist = List<pf_pooladdr, &pf_pooladdr::entries>;

struct pf_rule {
  pf_rule_addr src;               // 0
  pf_rule_addr dst;               // 96
  pf_rule_profile profile[3];     // 192: identity, layer-7, time
  uint64_t ids_profile_id[2];     // 360
  pf_rule* skip[PF_SKIP_COUNT];   // 376
  char ifname[16];                // 440
  uint32_t rule_id;               // 456
  uint32_t rule_id2;              // 460
  uint8_t misc464[2];
  uint8_t report_flags;           // 466: bit 0 report no drops and no state ends
  uint8_t misc467[5];
  uint64_t pbr_param;             // 472
  uint64_t pbr_param2;            // 480
  uint32_t rule_flag;             // 488
  uint32_t pad492;
  void* alg;                      // 496
  ListLink<pf_rule> entries;      // 504
  pf_pool rpool;                  // 520
  uint32_t timeout[PFTM_MAX];     // 592
  uint32_t pad684;
  ListLink<pf_rule> ruleid_link;  // 688
  char overload_tblname[40];      // 704
  uint8_t misc744[48];
  uint64_t evaluations;           // 792
  uint64_t packets[2];            // 800
  uint64_t bytes[2];              // 816
  uint64_t matches;               // 832
  uint64_t states_tot;            // 840
  pfi_kif* kif;                   // 848
  pf_anchor* anchor;              // 856
  pfr_ktable* overload_tbl;       // 864
  int32_t rtable_id;              // 872
  uint32_t states;                // 876 (atomic)
  uint32_t max_states;            // 880
  uint32_t src_nodes;             // 884
  uint32_t max_src_nodes;         // 888
  uint32_t max_src_states;        // 892
  uint32_t creation;              // 896
  uint32_t max_src_conn;          // 900
  struct {
    uint32_t limit;
    uint32_t seconds;
  } max_src_conn_rate;            // 904
  uint32_t qid;                   // 912
  uint32_t pqid;                  // 916
  uint32_t rt_listid;             // 920
  uint32_t nr;                    // 924
  uint32_t prob;                  // 928
  uint32_t idle_since;            // 932
  uint32_t rule_hash;             // 936
  uint16_t return_icmp;           // 940
  uint16_t return_icmp6;          // 942
  uint16_t max_mss;               // 944
  uint16_t tag;                   // 946
  uint16_t ethertype;             // 948 (as in the frame)
  uint16_t match_tag;             // 950
  uint8_t action;                 // 952
  uint8_t direction;              // 953
  uint8_t log;                    // 954
  uint8_t quick;                  // 955
  uint8_t kif_not;                // 956
  uint8_t match_tag_not;          // 957
  uint8_t natpass;                // 958
  uint8_t ethertype_not;          // 959
  uint8_t keep_state;             // 960: 0 none, 1 keep, 2 modulate, 3 SYN proxy
  uint8_t af;                     // 961
  uint8_t proto;                  // 962
  uint8_t type;                   // 963: ICMP type + 1, 0 any
  uint8_t code;                   // 964: ICMP code + 1, 0 any
  uint8_t flags;                  // 965: TCP flags
  uint8_t flagset;                // 966: TCP flag mask
  uint8_t min_ttl;                // 967
  uint8_t allow_opts;             // 968
  uint8_t rt;                     // 969
  uint8_t return_ttl;             // 970
  uint8_t tos;                    // 971
  uint8_t anchor_relative;        // 972
  uint8_t anchor_wildcard;        // 973
  uint8_t flush;                  // 974
  uint8_t misc975;
  char rule_tag[32];              // 976
  uint8_t misc1008[32];
  uint32_t misc1040;
  uint32_t attr_flags;            // 1044
  uint32_t profile_slot;          // 1048
  uint8_t rs_num;                 // 1052
  uint8_t misc1053;
  uint8_t in_queue;               // on a ruleset's queue (kernel only)
  uint8_t misc1055[113];
  uint8_t prefilter;              // 1168: a FILTER rule that belongs to PRE_FILTER
  uint8_t released;  // on the instance's released list (kernel only)
  uint8_t owns_pool;  // its pool came from the pool buffer (kernel only)
  uint8_t pad1171[5];
};
static_assert(sizeof(pf_rule) == 1176);
static_assert(offsetof(pf_rule, skip) == 376 && offsetof(pf_rule, ifname) == 440);
static_assert(offsetof(pf_rule, rule_id) == 456 && offsetof(pf_rule, rule_flag) == 488);
static_assert(offsetof(pf_rule, alg) == 496 && offsetof(pf_rule, rpool) == 520);
static_assert(offsetof(pf_rule, evaluations) == 792 && offsetof(pf_rule, kif) == 848);
static_assert(offsetof(pf_rule, rtable_id) == 872 && offsetof(pf_rule, nr) == 924);
static_assert(offsetof(pf_rule, return_icmp) == 940 && offsetof(pf_rule, action) == 952);
static_assert(offsetof(pf_rule, keep_state) == 960 && offsetof(pf_rule, af) == 961);
static_assert(offsetof(pf_rule, proto) == 962 && offsetof(pf_rule, rt) == 969);
static_assert(offsetof(pf_rule, rule_tag) == 976 && offsetof(pf_rule, attr_flags) == 1044);
static_assert(offsetof(pf_rule, prefilter) == 1168 && offsetof(pf_rule, report_flags) == 466);

// A pass-like action lets the packet through.
inline bool pf_action_passes(uint8_t action) {
  return action == PF_PASS || action == PF_PUNT || action == PF_REDIRECT || action == PF_COPY ||
         action == PF_ENCRYPT || action == PF_CLEAR || action == PF_PBR;
}

// ---- packet headers (aligned copies; fields in network order) -------------------

struct pf_ip {
  uint8_t ip_vhl;
  uint8_t ip_tos;
  uint16_t ip_len;
  uint16_t ip_id;
  uint16_t ip_off;
  uint8_t ip_ttl;
  uint8_t ip_p;
  uint16_t ip_sum;
  uint32_t ip_src;
  uint32_t ip_dst;
  uint8_t options[40];
  int hl() const { return ip_vhl & 0x0f; }
  int v() const { return ip_vhl >> 4; }
};
enum : uint16_t { IP_RF = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFMASK = 0x1fff };

struct pf_ip6 {
  uint32_t ip6_flow;
  uint16_t ip6_plen;
  uint8_t ip6_nxt;
  uint8_t ip6_hlim;
  pf_addr ip6_src;
  pf_addr ip6_dst;
};
static_assert(sizeof(pf_ip6) == 40);

struct pf_tcphdr {
  uint16_t th_sport;
  uint16_t th_dport;
  uint32_t th_seq;
  uint32_t th_ack;
  uint8_t th_x2off;  // data offset in the high nibble
  uint8_t th_flags;
  uint16_t th_win;
  uint16_t th_sum;
  uint16_t th_urp;
  int off() const { return th_x2off >> 4; }
};
static_assert(sizeof(pf_tcphdr) == 20);

struct pf_udphdr {
  uint16_t uh_sport;
  uint16_t uh_dport;
  uint16_t uh_ulen;
  uint16_t uh_sum;
};

struct pf_icmphdr {
  uint8_t icmp_type;
  uint8_t icmp_code;
  uint16_t icmp_cksum;
  uint16_t icmp_id;
  uint16_t icmp_seq;
};

// ---- packet buffer ----------------------------------------------------------------

struct pf_mtag {
  int32_t rtable_id;
  uint16_t tag;
  uint8_t flags;  // PF_MTAG_*
  uint8_t pad[17];
};
enum : uint8_t {
  PF_MTAG_FRAGCACHE = 2,       // passed the fragment cache
  PF_MTAG_XLATE_LOOPBACK = 4,  // loopback reached by translation
};
static_assert(sizeof(pf_mtag) == 24);

struct pf_ftag {
  uint16_t hdrlen;
  uint16_t extoff;
  uint32_t ident;
  uint16_t maxlen;
};

enum : uint32_t {
  M_EXT = 0x1,
  M_PKTHDR = 0x2,
  M_SKIP_FIREWALL = 0x4000,
  M_SLOWPATH = 0x04000000,
  M_VALIDATOR = 0x08000000,
  M_MUSTCSUM = 0x10000000,
};
enum : uint32_t { MBUF_KIND_PKT = 500, MBUF_KIND_COPY = 600 };

// One IP packet: either a platform packet wrapped in place (the IP packet
// starts at l3off of its frame) or a private copy right behind the record.
struct mbuf {
  mbuf* m_next;
  mbuf* m_nextpkt;
  uint8_t* m_data;    // first byte of the IP packet in the mapped frame
  int32_t m_len;      // mapped bytes from m_data on
  uint32_t m_flags;
  uint16_t m_type;
  uint16_t pad;
  uint32_t m_trailer;  // bytes cut after the IP packet
  void* m_context;
  int32_t m_pkthdr_len;  // bytes of the IP packet
  hxk_Pkt* m_pkt;
  uint32_t m_framelen;
  uint32_t m_kind;
  uint32_t m_l3off;
  pfi_kif* m_kif;  // the instance testing the packet, for the reason counters
  pf_mtag m_tag;
  pf_ftag m_ftag;
};

pf_mtag* pf_get_mtag(mbuf* m);
pf_mtag* pf_find_mtag(mbuf* m);
// 0 when the bytes were copied.
int m_copydata(mbuf* m, int off, int len, void* buf);
// Writes within the mapped part of the packet; false when the range is not.
bool m_copyback(mbuf* m, int off, int len, const void* data);
void pf_mbuf_init_pkt(mbuf* m, hxk_Pkt* pkt, uint32_t l3off);
// A private copy of bytes (fuzzing and tests); freed with pf_free_copy_mbuf.
mbuf* pf_copy_mbuf(const uint8_t* data, uint32_t len);
void pf_free_copy_mbuf(mbuf* m);

// ---- states -----------------------------------------------------------------------

struct pf_state_host {
  pf_addr addr;
  uint16_t port;
  uint16_t pad;
};

struct pf_state_scrub;

struct pf_state_peer {
  uint32_t seqlo;
  uint32_t seqhi;
  uint32_t seqdiff;  // modulator
  uint16_t max_win;
  uint8_t state;  // peer state
  uint8_t wscale;
  uint8_t tcp_est;
  uint8_t zero_window;
  pf_state_scrub* scrub;
};
enum : uint8_t { PF_WSCALE_FLAG = 0x80, PF_WSCALE_MASK = 0x0f };

struct pf_rtt {
  uint32_t out_seq;
  uint32_t in_seq;
  uint64_t out_time;
  uint64_t in_time;
  uint64_t out_sum;
  uint64_t in_sum;
  uint32_t out_count;
  uint32_t in_count;
  uint64_t out_avg;
  uint64_t in_avg;
};
static_assert(sizeof(pf_rtt) == 64);

struct pf_fp_rlist;

// A lookup key: the endpoints, family, protocol and the owning instance.
struct pf_state_key {
  pf_state_host lan;
  pf_state_host gwy;
  pf_state_host ext;
  uint8_t af;
  uint8_t proto;
  pfi_kif* kif;
};

enum : uint8_t {
  PFSTATE_UNLINKED = 1u << 0,
  PFSTATE_REMOTE_XLATE = 1u << 1,
  PFSTATE_ICMP_ERR_SEEN = 1u << 2,
  PFSTATE_NOMATCH = 1u << 3,
  PFSTATE_ANY_TO_ANY = 1u << 4,
  PFSTATE_L7 = 1u << 5,
};
enum : uint8_t {
  PFSTATE2_ALLOWOPTS = 1u << 0,
  PFSTATE2_SLOPPY = 1u << 1,
  PFSTATE2_RTT = 1u << 2,
  PFSTATE2_REKEYED = 1u << 3,
  PFSTATE2_HALF_OPEN = 1u << 4,
  PFSTATE2_SYNCACHE = 1u << 5,
};
// Membership bits, each with one reference.
enum : uint8_t {
  PFSTATE_MEMBER_SYNC = 2,
  PFSTATE_MEMBER_ID = 8,
  PFSTATE_MEMBER_LANEXT = 16,
  PFSTATE_MEMBER_EXTGWY = 32,
  PFSTATE_MEMBER_LIST = 128,
};
constexpr int PF_REF_LOOKUP = 64;
constexpr uint8_t PF_VERDICT_KEPT = 1u << 0;
constexpr uint8_t PF_STATE_ACTION_SET = 1u << 0, PF_STATE_ACTION_REQUESTED = 1u << 1;
// svc_path[PF_SVC_PATH_STATUS]: 0 while the packet is not redirected.
constexpr int PF_SVC_PATH_STATUS = 14;
// Its first bytes (the classifier's generations) count on the host that
// filled them and start over on the one the connection moves to.
constexpr int PF_SVC_PATH_HOST_LOCAL = 8;

// An established packet reads and writes only the first kStateHotLines
// lines: its lookup's keys and links, then the rules and pointers it
// follows, then what it updates (references, timeout, peers, counters).
// What creation, listing and the rarer verdicts use lies behind them, so
// the look-ahead loads six lines a state instead of all nine.
struct pf_state {
  uint32_t hash_lanext;
  uint32_t hash_extgwy;
  uint32_t hash_id;
  uint8_t af;
  uint8_t proto;
  uint8_t direction;
  uint8_t state_flags;
  pf_state_host lan;
  pf_state_host gwy;
  pf_state_host ext;
  uint8_t log;
  uint8_t state_flags2;
  uint8_t membership;
  uint8_t pad0;
  pfi_kif* key_kif;
  ListLink<pf_state> lanext_link;
  ListLink<pf_state> extgwy_link;
  pfi_kif* kif;
  pf_rule* rule;
  pf_rule* anchor_rule;
  pf_rule* nat_rule;
  pf_rule* ids_rule;
  pf_rule* jump_rule;
  pfi_kif* rt_kif;
  void* attrconn;
  pf_rtt* rtt;
  uint64_t id;  // big-endian
  void* alg_state;
  void* lb_lbs;  // the load-balancer service that admitted the flow
  pf_fp_rlist* rlist;
  uint32_t ruleset_gen;
  uint16_t tag;
  uint8_t l7_state[4];
  uint8_t dpi_punt;
  uint8_t dpi_copy;
  uint8_t invalid;
  uint8_t rst_sent;
  uint8_t verdict_kept;  // PF_VERDICT_KEPT: kept_action stands for the rule's
  uint8_t kept_action;
  uint32_t refcount;     // atomic
  uint32_t lookup_refs;  // atomic
  uint32_t timeout;
  uint32_t expire;
  pf_state_peer src;
  pf_state_peer dst;
  uint64_t packets[2];
  uint64_t bytes[2];
  uint32_t retrans[2];  // inbound, outbound
  uint32_t ackonsyn_ticks;
  uint32_t creation;
  uint8_t icmp_type_seen;
  uint8_t icmp_code_seen;
  uint8_t syn_retries;
  // Set by the state-action request: flags (PF_STATE_ACTION_SET, _REQUESTED)
  // and the engine action asked for the connection.
  uint8_t set_action_flags;
  uint8_t set_action;
  uint8_t lb_counted;
  uint8_t lb_validate_failed;
  uint16_t ethertype;
  // Behind the hot lines.
  uint32_t creatorid;
  uint32_t lb_gen;
  ListLink<pf_state> kif_link;
  TreeLink<pf_state> id_link;
  pf_addr rt_addr;
  void* src_node;
  void* nat_src_node;
  void* alg_port;
  uint8_t mac[2][6];  // the creating frame's source, then destination
  uint8_t svc_path[40];
  void* lb_persist;
  void* lb_vs;
  void* lb_pool_member;
};
constexpr size_t kStateHotLines = 6;
static_assert(offsetof(pf_state, creatorid) <= kStateHotLines * 64, "the hot fields outgrew their lines");

// ---- packet descriptor -------------------------------------------------------------

enum : uint16_t { PFDESC_TCP_NORM = 1u << 0, PFDESC_IP_REAS = 1u << 1, PFDESC_NO_STATE = 1u << 4 };

// Marks of the descriptor for the drop report and the slow path.
enum : uint8_t { PF_MARK_ANY_TO_ANY = 1u << 0, PF_MARK_L7 = 1u << 1 };

struct pf_pdesc {
  uint64_t rule_scratch[2];
  uint32_t tot_len;
  union {
    pf_tcphdr* tcp;
    pf_udphdr* udp;
    pf_icmphdr* icmp;
    void* any;
  } hdr;
  pf_addr before_nat_addr;
  pf_addr nat_addr;
  pf_rule* nat_rule;
  pf_addr* src;
  pf_addr* dst;
  pf_addr* table_addr;
  const uint8_t* eh;
  pf_mtag* mtag;
  void* lb_vs;
  uint16_t before_nat_port;
  uint16_t* ip_sum;
  uint8_t* ip_ttl;  // in the IP header copy (IPv6: the hop limit)
  uint32_t p_len;
  uint16_t ctrl;
  uint16_t flags;
  uint8_t af;
  uint8_t proto;
  uint8_t tos;
  uint8_t sidx;
  uint8_t dir;
  uint8_t icmp_type;
  uint8_t icmp_code;
  uint8_t state_marks;  // PF_MARK_*
  // The entry's own: the IP header copy changed and goes back to the packet.
  uint8_t ip_rewrite;
  // Validation of a translated state: the address and port it already holds.
  const pf_state_host* held_xlate;
};

// ---- result of one packet test ---------------------------------------------------

// Flow actions of a result (fa_flags): punt or copy the packet to the
// slow path, report the state's intrusion-detection profile.
enum : uint8_t { PF_FA_PUNT = 1u << 0, PF_FA_COPY = 1u << 1, PF_FA_IDS = 1u << 2 };
// What a result's SYN-cache block asks the glue to send.
enum : uint8_t { PF_SYNCACHE_REPLY_NONE = 0, PF_SYNCACHE_REPLY_EVICTED = 1, PF_SYNCACHE_REPLY_ACK = 2 };

struct pf_flow_action_params {
  uint8_t mac[2][6];
  uint32_t reversed;
  uint32_t challenge_seq;
  uint32_t challenge_ack;
  uint32_t rst_seq[4];
  uint32_t rule_id;
  uint16_t challenge_win;
  uint16_t reason;
  uint8_t action;
  uint8_t send_rst;
  uint64_t state_id;
  uint32_t ids_rule_id;
  uint64_t ids_profile_id[2];
  uint8_t fa_flags;
  uint8_t state_dir;
  uint32_t ids_value;
  uint8_t vm_uuid[16];
  uint64_t pbr_param;
  uint64_t pbr_param2;
  uint8_t no_state;
  struct pf_syncache_reply {
    uint8_t reply_flags;  // PF_SYNCACHE_REPLY_EVICTED: reset it; _ACK: the ACK to send in the client's name
    uint8_t af;
    uint8_t dir;
    uint8_t ethertype;
    uint16_t win;
    uint8_t eh[26];
    uint8_t ehlen;
    uint8_t ip[40];
    uint8_t iplen;
    uint8_t tcp[20];
    uint8_t tcplen;
    uint32_t seq[4];  // network order
  } syncache;
  uint8_t svc_path[40];
};

// ---- bucket-locked hash tables ---------------------------------------------------

union pf_list_head {
  struct {
    void* first;
    void* last;
  } raw;
  List<pf_state, &pf_state::extgwy_link> extgwy;
  List<pf_state, &pf_state::lanext_link> lanext;
};
struct pf_hash_bucket {
  pf_list_head lists[3];
  uint32_t count;
  mtx lock;
};
struct pf_hash_params {
  uint32_t entries;
  uint32_t per_bucket;
  uint32_t elem_size;
};
struct pf_hash_table {
  uint32_t elem_size;
  uint32_t buckets;
  uint32_t mask;
  uint32_t count;
  pf_hash_bucket* bucket;
};
enum {
  PF_HASH_EXTGWY = 0,
  PF_HASH_LANEXT = 1,
  PF_HASH_STATEID = 2,
  PF_HASH_ATTRCONN = 3,
  PF_HASH_ATTRID = 4,
  PF_HASH_UID2SID = 5,
  PF_HASH_SIDRULE = 6,
};

pf_hash_table* pf_hash_create(const pf_hash_params* params, int kind);
void pf_hash_free(pf_hash_table* table, int kind);
inline uint32_t pf_hash_get_index(const pf_hash_table* t, uint32_t hash) { return hash & t->mask; }
// A bucket about to be locked is fetched ahead, so that the misses of the
// buckets a new state takes overlap instead of following one another.
inline void pf_hash_prefetch(const pf_hash_table* t, uint32_t index) { __builtin_prefetch(&t->bucket[index], 1); }
void pf_hash_lock(pf_hash_table* t, uint32_t index, int write);
void pf_hash_unlock(pf_hash_table* t, uint32_t index, int write);
inline void pf_hash_testwlock(pf_hash_table*, uint32_t, int) {}

// ---- rulesets and anchors -------------------------------------------------------

using pf_rulequeue = List<pf_rule, &pf_rule::entries>;

struct pf_fp_wc_entry {
  ListLink<pf_fp_wc_entry> link;
  pf_rule* rule;
  int8_t proto;
};
using pf_wc_list = List<pf_fp_wc_entry, &pf_fp_wc_entry::link>;

struct pf_ruleset_view {
  pf_rulequeue* ptr;
  pf_rule** ptr_array;
  uint32_t rcount;
  uint32_t ticket;
  int open;
};

struct pf_ruleset {
  struct {
    pf_rulequeue queues[2];
    pf_ruleset_view active;
    pf_wc_list active_wc;
    pf_ruleset_view inactive;
    pf_wc_list inactive_wc;
  } rules[PF_RULESET_MAX];
  pf_anchor* anchor;
  uint32_t tticket;
  int32_t tables;
  uint32_t topen;
  uint64_t commit_time;
  uint64_t commit_gen;
};

int pf_anchor_compare(const pf_anchor* a, const pf_anchor* b);

struct pf_anchor {
  TreeLink<pf_anchor> entry_global;
  TreeLink<pf_anchor> entry_node;
  pf_anchor* parent;
  Tree<pf_anchor, &pf_anchor::entry_node, pf_anchor_compare> children;
  char name[64];
  char path[64];
  pf_ruleset ruleset;
  int32_t refcnt;
  uint32_t match;
};
using pf_anchor_global = Tree<pf_anchor, &pf_anchor::entry_global, pf_anchor_compare>;
using pf_anchor_node = Tree<pf_anchor, &pf_anchor::entry_node, pf_anchor_compare>;

// One frame of a walk into anchors; each walk has its own stack, so that
// packets of one filter may be tested on several threads at once.
struct pf_anchor_stackframe {
  pf_ruleset* rs;
  pf_rule* r;
  pf_anchor_node* children;
  pf_anchor* child;
  uint32_t match;
};
constexpr int PF_ANCHOR_STACK_MAX = 16;
struct pf_walk {
  pf_anchor_stackframe stack[PF_ANCHOR_STACK_MAX];
  int depth;
};

extern pf_anchor pf_main_anchor;

// ---- fast-path index ---------------------------------------------------------------

enum : uint8_t {
  PFFE_SRC = 0x01, PFFE_DST = 0x02, PFFE_RULE = 0x20, PFFE_TABLE = 0x40, PFFE_ROOT = 0x80,
};
struct pfr_kentry;
// What a packet's probe of the host hash reads comes first, in 64 bytes:
// key, chain links, target and the kept table entry's state.
enum : uint8_t { PFFE_KEPT_NONE = 0, PFFE_KEPT_MATCH = 1, PFFE_KEPT_NEGATED = 2 };
struct pf_fp_entry {
  uint8_t key[28];
  uint8_t flags;
  uint8_t af;
  // A host entry of a table: whether the table's entry of that address is
  // negated, valid while none of that table's entries left it or flipped
  // since (ke_gen against the table's own).
  uint8_t kept;
  uint8_t pad;
  pf_fp_entry* hnext;  // chain of the index's host hash
  pf_fp_entry* next;
  void* target;  // the rule or the table
  uint64_t ke_gen;
  radix_node rn[2];
  struct {
    pf_addr addr;
    pf_addr mask;
    void* p;
    uint8_t type;
  } aw;
  // The owner's: the last entry of its chain once the chain has more than
  // the owner, so that an append takes one step.
  pf_fp_entry* tail;
};
static_assert(offsetof(pf_fp_entry, ke_gen) + sizeof(uint64_t) == 64);

enum : uint8_t { PFFP_SRC_PORT = 4, PFFP_DST_PORT = 8, PFFP_CTL_PORT = 16, PFFP_IN_TREE = 0x80 };
int pf_fp_port_compare(const struct pf_fp_port_entry* a, const struct pf_fp_port_entry* b);
struct pf_fp_port_entry {
  uint32_t key;
  TreeLink<pf_fp_port_entry> tree;
  ListLink<pf_fp_port_entry> ranges;
  pf_rule* rule;
  pf_fp_port_entry* next;
  // The tree entry's: the last of its chain, as the address chains keep it.
  pf_fp_port_entry* tail;
  uint8_t flags;
};
using pf_fp_ports = Tree<pf_fp_port_entry, &pf_fp_port_entry::tree, pf_fp_port_compare>;
using pf_fp_ranges = List<pf_fp_port_entry, &pf_fp_port_entry::ranges>;

int pf_rule_list_compare(const struct pf_rule_list* a, const struct pf_rule_list* b);
struct pf_rule_list {
  TreeLink<pf_rule_list> link;
  List<pf_rule, &pf_rule::ruleid_link> rules;
  uint8_t rs_num;
  uint32_t rule_id;
};
using pf_fp_ruleid = Tree<pf_rule_list, &pf_rule_list::link, pf_rule_list_compare>;

struct pfp_sid_table_ref {
  ListLink<pfp_sid_table_ref> link;
  pfr_ktable* table;
};
using pfp_sid_table_list = List<pfp_sid_table_ref, &pfp_sid_table_ref::link>;
struct pfp_sid_entry;
int pfp_sid_entry_compare(const pfp_sid_entry* a, const pfp_sid_entry* b);
struct pfp_sid_entry {
  uint8_t sid[72];  // 4 header bytes, then 68 SID bytes
  TreeLink<pfp_sid_entry> link;
  pfp_sid_table_list tables;
};
using pfp_sid_fastpath_tree = Tree<pfp_sid_entry, &pfp_sid_entry::link, pfp_sid_entry_compare>;

inline const uint8_t* pf_fp_entry_key(const pf_fp_entry* e) { return e->key; }
// Full-length entries (host addresses, of rules and tables alike) are kept
// by key instead of in the radix trees: a packet's address then costs a
// probe, and the trees' descents stay among the shorter prefixes.
using pf_fp_hosts = KeyHash<pf_fp_entry, &pf_fp_entry::hnext, pf_fp_entry_key>;
struct pfi_fp_nodes {
  radix_node_head* v4_head;
  radix_node_head* v6_head;
  pf_fp_hosts hosts;
  pf_fp_ports ports;
  pf_fp_ruleid ruleids;
  pfp_sid_fastpath_tree sids;
  pf_fp_ranges ranges;
  // The rule-id index was emptied on its own (a main ruleset's begin) and
  // no longer names every rule the entries do, until the set is emptied.
  bool ids_lost;
};

// Candidate list of the policy lookup.
enum : uint32_t {
  PFFN_SRC = 1, PFFN_DST = 2, PFFN_TABLE = 3, PFFN_SPORT = 4, PFFN_DPORT = 8, PFFN_CPORT = 0x10, PFFN_RULE = 0x20,
};
struct pf_fp_rule_node {
  uint32_t flags;
  ListLink<pf_fp_rule_node> link;
  pf_rule* rule;
  // Not null: the side's table holds the packet's address (a token).
  const void* src_ke;
  const void* dst_ke;
};
using pf_rnode_list = List<pf_fp_rule_node, &pf_fp_rule_node::link>;
struct pf_fp_rlist {
  pf_rnode_list nodes;
  uint32_t count;
};
inline pf_rnode_list& rnodes(pf_fp_rlist* l) { return l->nodes; }

// The first four attribute values that satisfied a rule's profile keys,
// for its log line, and the number of keys matched.  The values stay the
// connection's: they are read under its lock.
struct pfa_log {
  const uint8_t* values[4];
  uint32_t count;
};
struct pf_policy_result {
  pf_rule* rule;
  uint8_t l7_state[4];
  pfa_log attr_log;  // the rule's matched values when it logs
};
struct pf_policy_ctx {
  uint16_t rs_mask;
  uint8_t use_stored;
  pf_policy_result results[PF_RULESET_MAX];
  pf_fp_rlist* stored;
};

// ---- attribute values ------------------------------------------------------------------
// A value record: u16 key id | u16 value kind | u32 total length | u16
// reserved | payload from byte 10.
struct pfa_key {
  uint16_t kind;
  uint16_t id;
  uint32_t discovery;
  uint8_t pad[8];
};
static_assert(sizeof(pfa_key) == 16);
constexpr int PFA_KEY_COUNT = 17;
extern const pfa_key pfa_keyArray[PFA_KEY_COUNT];
enum { PFA_KEY_WIN_SID = 8, PFA_KEY_USER_SID = 9, PFA_KEY_TB_DOW = 12, PFA_KEY_TB_ST = 13, PFA_KEY_TB_ET = 14,
       PFA_KEY_TB_INTRV = 15 };
enum { PFA_VALUE_INT = 0, PFA_VALUE_UINT = 1, PFA_VALUE_ENC = 2, PFA_VALUE_UUID = 3, PFA_VALUE_SID = 4,
       PFA_VALUE_INTERVAL = 5 };
constexpr uint32_t PFA_VALUE_HDR = 10;
constexpr uint32_t PFA_SID_RECORD = 72;  // 4 header bytes, then 68 SID bytes
constexpr uint32_t PFA_SID_VALUE = PFA_VALUE_HDR + PFA_SID_RECORD;

inline uint16_t pfa_value_key(const uint8_t* v) { return uint16_t(v[0] | v[1] << 8); }
inline uint16_t pfa_value_kind(const uint8_t* v) { return uint16_t(v[2] | v[3] << 8); }
uint8_t* pfa_alloc_value(uint32_t size);
void pfa_free_value(uint8_t* value);
// A list of value copies that grows as needed: a copy of the `len` bytes at
// `value` appended; 0 or ENOMEM, the list unchanged then.
struct pfa_value_list {
  uint8_t** values;
  uint32_t count;
  uint32_t cap;
};
int pfa_value_list_append(pfa_value_list* list, const uint8_t* value, uint32_t len);
void pfa_value_list_free(pfa_value_list* list);
// The key of an id (the low byte of a value's key id), or null.
const pfa_key* pfa_keyID2key(uint8_t id);
// 0 when the engine takes the value record as it stands (its key, kind and
// length agree), else EINVAL.
int pfa_check_value(const pfi_kif* kif, const uint8_t* value);
int pfa_value_compare(const uint8_t* a, const uint8_t* b);
// A hash of what pfa_value_compare reads: values it orders equal hash equal.
uint32_t pfa_value_order_hash(const uint8_t* v);
int pfa_value2str_sid(const uint8_t* sid_record, char* buf, size_t size);

// ---- kernel records --------------------------------------------------------------------

// The table identity (pf_table.h has its byte form).
constexpr int PFR_TABLE_NAME_SIZE = 40;
constexpr int PFR_NAME_MAX = 37;

struct pfr_table {
  char pfrt_anchor[64];
  char pfrt_name[PFR_TABLE_NAME_SIZE];
  uint32_t pfrt_flags;
  uint32_t pfrt_content_type;
  uint32_t pfrt_content_size;
};
static_assert(sizeof(pfr_table) == 116);
constexpr size_t PFR_TABLE_V1_SIZE = 108;

struct pfr_kcounters {
  uint64_t packets[2][2];
  uint64_t bytes[2][2];
  uint32_t tcp_conn_cur;
  uint32_t tcp_conn_max;
};
static_assert(sizeof(pfr_kcounters) == 72);

struct pfr_kentry;
int pfr_kentry_compare(const pfr_kentry* a, const pfr_kentry* b);

struct pfr_kentry {
  radix_node rn[2];
  uint8_t key[28];
  TreeLink<pfr_kentry> kvlink;
  pfr_kentry* workq;
  pfr_kcounters* counters;
  uint64_t tzero;
  uint8_t af;
  uint8_t net;
  uint8_t neg;
  uint8_t mark;
  uint8_t pool2;
  uint8_t valid;  // load-balancer health, 5 healthy; atomic
  pfr_kentry* hnext;  // chain of the table's host hash, or of an attribute entry's value hash
};
inline const uint8_t* pfr_kentry_key(const pfr_kentry* ke) { return ke->key; }
// A table's IPv4 and IPv6 host entries by address, beside their trees: a
// packet's look-up is a probe, and a descent only where networks are held.
using pfr_hosts = KeyHash<pfr_kentry, &pfr_kentry::hnext, pfr_kentry_key>;

// The value record of an attribute entry.
inline uint8_t* pfr_kentry_value(const pfr_kentry* ke) {
  uint8_t* v;
  __builtin_memcpy(&v, ke->key + 16, sizeof v);
  return v;
}

struct pfa_key_node;
int pfa_key_node_compare(const pfa_key_node* a, const pfa_key_node* b);
using pfr_kv_entries = Tree<pfr_kentry, &pfr_kentry::kvlink, pfr_kentry_compare>;
struct pfa_key_node {
  TreeLink<pfa_key_node> link;
  pfa_key kind;
  uint16_t count;
  pfr_kv_entries entries;
  pfa_value_hash values;  // the same entries, for a match's probe
};
using pfa_kv_tree = Tree<pfa_key_node, &pfa_key_node::link, pfa_key_node_compare>;

// The rules that name a table, as the fast path reads them.
struct pfr_rule_array {
  pf_rule** rules;
  uint32_t used;
  uint32_t cap;
  uint32_t index;
};

struct pf_anchor;
struct pfr_kif_ktbp;
int pfr_kif_ktbp_compare(const pfr_kif_ktbp* a, const pfr_kif_ktbp* b);
struct pfr_kif_ktbp {
  TreeLink<pfr_kif_ktbp> link;
  pfi_kif* kif;
  pf_anchor* anchor;
  pfr_ktable* table;
};
using pfr_ktbp_tree = Tree<pfr_kif_ktbp, &pfr_kif_ktbp::link, pfr_kif_ktbp_compare>;

int pfr_ktable_compare(const pfr_ktable* a, const pfr_ktable* b);
struct pfr_ktable {
  pfr_table t;
  uint64_t match;    // unlocked counters
  uint64_t nomatch;
  uint64_t tzero;
  int32_t cnt;
  int32_t rule_refs;
  int32_t anchor_refs;
  TreeLink<pfr_ktable> tree;
  pfr_ktable* workq;
  radix_node_head* ip4;
  radix_node_head* ip6;
  radix_node_head* eth;
  pfa_kv_tree* kv;
  pfr_hosts hosts;
  uint8_t hosts_off;  // a host could not be hashed: look-ups descend the trees
  // Linked networks and attribute entries: the trees of a table without
  // them hold no mask records.
  int32_t masked;
  uint32_t discovery_flags;
  pfr_ktable* shadow;
  pfr_ktable* root;
  pf_ruleset* rs;
  uint32_t new_flags;
  uint8_t is_global;
  uint8_t exported;
  pfr_rule_array rules;       // active: slots in use and the walked index
  pfr_rule_array rules_next;  // built during a transaction
  uint64_t commit_time;
  uint64_t commit_version;
  pfr_ktbp_tree ktbp;
  // Rules that name this table as their overload table: packet paths add
  // to it, so its readers and writers take pfr_global_lock.
  uint32_t overload_refs;
  // Rises before an entry leaves the table or flips its negation: what was
  // learnt of an entry at a value still current holds for the table's live
  // entry (atomic).
  uint64_t ke_gen;
  // Packet tests that found a rule index entry kept of this table stale and
  // probed the table instead (unlocked).
  uint64_t kept_stale;
};
using pfr_ktablehead = Tree<pfr_ktable, &pfr_ktable::tree, pfr_ktable_compare>;

// Work lists: singly linked through workq, in insertion order.
template <class T>
struct pfr_queue {
  T* first = nullptr;
  T* last = nullptr;
  void push_tail(T* e) {
    e->workq = nullptr;
    if (last) {
      last->workq = e;
    } else {
      first = e;
    }
    last = e;
  }
  void push_head(T* e) {
    e->workq = first;
    first = e;
    if (!last) last = e;
  }
  static T* next(T* e) { return e->workq; }
  bool empty() const { return !first; }
};
using pfr_kentryworkq = pfr_queue<pfr_kentry>;
using pfr_ktableworkq = pfr_queue<pfr_ktable>;

// The spoofguard configuration (104 bytes).
struct pfi_spoofguard_cfg {
  uint8_t addr[40];  // IPv4, IPv6 or a table name
  uint8_t mac[6];
  uint8_t flags;     // bit 0 on
  uint8_t kind;      // 1 IPv4, 2 IPv6, 3 table
  uint8_t rest[56];
};
static_assert(sizeof(pfi_spoofguard_cfg) == 104);


// ---- attribute connections --------------------------------------------------------
// The context attributes of a connection (pf_attr.h).
struct pfa_uid2sid_node;
struct pfa_attrconn;
enum : uint16_t { PFA_AC_STATIC = 1, PFA_AC_DPI = 2, PFA_AC_UID2SID = 4, PFA_AC_FQDN = 8 };

// ---- fragments ------------------------------------------------------------------------

struct pf_frent {
  ListLink<pf_frent> link;
  pf_ip ip;  // the fragment's header as it came
  mbuf* m;   // the fragment's data when not in the datagram's buffer
  // Data held, in bytes of the datagram, after every trim of an overlap;
  // kept apart from the header so a trim need not be a multiple of 8.
  uint16_t off;
  uint16_t len;
  uint16_t cut;  // bytes trimmed from the front of m
};
using pf_frent_list = List<pf_frent, &pf_frent::link>;
struct pf_frcache {
  ListLink<pf_frcache> link;
  uint16_t off;
  uint16_t end;
};
using pf_frcache_list = List<pf_frcache, &pf_frcache::link>;

enum : uint8_t { PFFRAG_SEENLAST = 1, PFFRAG_NOBUFFER = 2, PFFRAG_DROP = 4 };
struct pf_frag;
int pf_frag_compare(const pf_frag* a, const pf_frag* b);
struct pf_frag {
  TreeLink<pf_frag> tree;
  ListLink<pf_frag> next;
  uint32_t src;  // network order
  uint32_t dst;
  uint8_t p;
  uint8_t flags;
  uint16_t id;   // network order
  uint16_t max;
  uint16_t maxfrag;  // largest fragment total length, for output
  uint32_t last_use;
  pf_frent_list queue;
  pf_frcache_list cache;
  // The datagram being put together: fragments are written into it as they
  // are queued, so the whole needs no copy of its own.  `cap` payload bytes
  // after room for the longest header; `held` bytes queued.
  mbuf* buf;
  uint32_t cap;
  uint32_t held;
  uint16_t nfrent;   // entries queued
  uint16_t spilled;  // of them, entries whose bytes lie in a copy of their own
};
using pf_frag_tree = Tree<pf_frag, &pf_frag::tree, pf_frag_compare>;
using pf_frag_queue = List<pf_frag, &pf_frag::next>;

struct pf_frent6 {
  ListLink<pf_frent6> link;
  mbuf* m;
  uint16_t hdrlen;
  uint16_t extoff;
  uint16_t len;
  uint16_t off;
  uint16_t mff;
  uint16_t cut;  // data bytes trimmed from the front
};
using pf_frent6_list = List<pf_frent6, &pf_frent6::link>;
struct pf_frag6_key {
  pf_addr src;
  pf_addr dst;
  uint32_t id;
  uint8_t af;
  uint8_t proto;
};
struct pf_frag6;
int pf_frag_compare6(const pf_frag6* a, const pf_frag6* b);
struct pf_frag6 {
  TreeLink<pf_frag6> tree;
  ListLink<pf_frag6> next;
  pf_frag6_key key;
  uint32_t last_use;
  uint16_t maxlen;
  pf_frent6_list queue;
};
using pf_frag6_tree = Tree<pf_frag6, &pf_frag6::tree, pf_frag_compare6>;
using pf_frag6_queue = List<pf_frag6, &pf_frag6::next>;

// Normalization record of one side of a TCP state.
struct pf_state_scrub {
  timeval64 last;
  uint32_t tsecr;
  uint32_t tsval;
  uint32_t tsval0;
  uint16_t flags;
  uint8_t ttl;
  uint32_t ts_mod;
};
enum : uint16_t { PFSS_TIMESTAMP = 0x01, PFSS_PAWS = 0x10, PFSS_PAWS_IDLED = 0x20, PFSS_DATA_TS = 0x40,
                  PFSS_DATA_NOTS = 0x80 };

// ---- source nodes -----------------------------------------------------------------------

struct pf_threshold {
  uint32_t limit;
  uint32_t seconds;
  uint32_t count;
  uint32_t last;
};
struct pf_src_node;
int pf_src_compare(const pf_src_node* a, const pf_src_node* b);
struct pf_src_node {
  TreeLink<pf_src_node> entry;
  pf_addr addr;
  pf_addr raddr;  // the translated address handed to this source
  pf_rule* rule;
  uint64_t packets[2];
  uint64_t bytes[2];
  uint32_t states;
  uint32_t conn;
  // Packets that chose the node for a state not yet made: the purge, which
  // runs beside them, leaves the node alone meanwhile.
  uint32_t pending;
  pf_threshold conn_rate;
  uint32_t creation;
  uint32_t expire;
  uint8_t af;
  uint8_t ruletype;
};
using pf_src_tree = Tree<pf_src_node, &pf_src_node::entry, pf_src_compare>;
enum { SCNT_SRC_NODE_SEARCH = 0, SCNT_SRC_NODE_INSERT, SCNT_SRC_NODE_REMOVALS, SCNT_MAX };

// ---- SYN cache ----------------------------------------------------------------------------

struct pf_syncache_node {
  ListLink<pf_syncache_node> link;
  pf_state* s;
  uint8_t eh[26];
  uint8_t ehlen;
  uint8_t ip[40];
  uint8_t iplen;
  uint8_t tcp[20];
  uint8_t tcplen;
  uint8_t flags;  // 1 valid, 2 answered, 4 spoofed ACK handed out
};
using pf_syncache_list = List<pf_syncache_node, &pf_syncache_node::link>;
struct pf_syncache_bucket {
  rwlock lock;
  pf_syncache_list list;
  uint64_t purge;
  uint64_t notfound;
  uint32_t inuse;
};
struct pf_syncache_stat {
  uint32_t inuse;
  uint32_t pad;
  uint64_t purge;
  uint64_t notfound;
};
static_assert(sizeof(pf_syncache_stat) == 24);

// ---- time-based rules ----------------------------------------------------------------------

struct pf_tb_rule_node {
  ListLink<pf_tb_rule_node> link;
  uint32_t rule_id;
  uint32_t rs_num;
  pf_rule* rule;
  int32_t active;
  pf_rulequeue* queue;  // the queue the rule was loaded into
};
using pf_tb_rule_list = List<pf_tb_rule_node, &pf_tb_rule_node::link>;

// ---- the user-to-SID cache and the SID rule index -----------------------------------------

struct pfa_sid_entry;  // a SID of a user node
int pfa_sid_entry_compare(const pfa_sid_entry* a, const pfa_sid_entry* b);
struct pfa_sid_entry {
  TreeLink<pfa_sid_entry> link;
  uint8_t* value;  // an attribute value of key 8 (82 bytes)
};
using pfa_sid_tree = Tree<pfa_sid_entry, &pfa_sid_entry::link, pfa_sid_entry_compare>;

constexpr size_t PFA_UID2SID_KEY = 88;  // VM UUID, then the user's SID record
struct pfa_uid2sid_node {
  uint32_t lookup_refs;  // atomic
  uint32_t ac_refs;      // atomic
  uint32_t refs;         // atomic
  uint8_t active;
  uint64_t expire;
  uint32_t hash;
  uint8_t key[PFA_UID2SID_KEY];
  uint32_t corr_id;
  uint32_t nsid;
  pfa_sid_tree sids;
  ListLink<pfa_uid2sid_node> link;
};
inline uint8_t* pfa_uid2sid_uuid(pfa_uid2sid_node* n) { return n->key; }
inline uint8_t* pfa_uid2sid_uid(pfa_uid2sid_node* n) { return n->key + 16; }


// ---- interface record ------------------------------------------------------------

struct ifnet {
  char if_xname[16];
  pfi_kif* if_pf_kif;
  uint32_t if_flags;
};

typedef void (*pf_state_hook)(pfi_kif*, pf_state*);
typedef void (*pf_state_usage_hook_t)(pfi_kif*, pf_state*, int dir, void* flow_info);
typedef int (*pf_nostate_usage_hook_t)(pfi_kif*, pf_rule*, int dir, uint8_t* svc_path);
typedef void (*pf_state_validation_hook_t)(pfi_kif*, pf_state*, pf_rule*, int dir);

int pfi_if_compare(const pfi_kif* a, const pfi_kif* b);
// The id tree orders states by their stored id, then creator id.
int pf_state_compare_id(const pf_state* a, const pf_state* b);
using pf_state_tree_id = Tree<pf_state, &pf_state::id_link, pf_state_compare_id>;

struct l4lb_lbs;
struct pflb_sip_table;

struct pf_overload_entry {
  ListLink<pf_overload_entry> link;
  pfr_ktable* kt;
  pf_addr addr;
  uint8_t af;
  uint64_t tzero;
};

// An instance's if_flags: filtering skipped.
constexpr uint32_t PFI_IFLAG_SKIP = 0x100;
// An instance's ids_mode: report intrusion-detection profiles.
constexpr uint8_t PF_IDS_MODE_ON = 1;

struct pfi_kif {
  char pfik_name[16];
  TreeLink<pfi_kif> pfik_tree;
  uint8_t vm_uuid[16];
  char log_tag[9];
  ifnet* pfik_ifp;
  uint32_t if_flags;
  uint32_t tzero;
  uint64_t pcounters[2][2][PF_ACTION_CELLS];
  uint64_t bcounters[2][2][PF_ACTION_CELLS];
  uint64_t counters[PFRES_MAX];
  uint64_t lcounters[LCNT_MAX];
  uint64_t fcounters[FCNT_MAX];
  uint64_t spoofguard_drops;
  uint32_t states_refs;  // atomic
  uint32_t rules_refs;
  // Tables shared with every record, owned by "all".
  pf_hash_table* attr_hash;
  pf_hash_table* attr_id_hash;
  pf_hash_table* sid_rule_cache;
  pf_hash_table* state_id_hash;
  pf_hash_table* state_extgwy;
  pf_hash_table* state_lanext;
  pf_hash_table* uid2sid;
  void* fqdn_tree;
  bool fqdn_joined;  // counted among its VM's filters
  rwlock lock;  // "pf kif lock": the rules lock
  mtx id_lock;
  mtx state_list_lock;
  rwlock alg_lock;
  struct pf_alg_kif* alg;  // the gateway tables, under alg_lock
  rwlock frag_lock;
  rwlock l2_lock;
  rwlock lb_sip_lock;
  // Work the packet paths and the purge leave for a holder of the
  // instance's lock: rules whose last reference went while others may still
  // read them, and overloading sources for tables the rule index mirrors.
  mtx deferred_lock;
  List<pf_rule, &pf_rule::entries> released_rules;
  List<pf_overload_entry, &pf_overload_entry::link> overloads;
  l4lb_lbs* lb_lbs;  // the applied load-balancer service, or none
  pflb_sip_table* lb_sip;  // source-IP persistence, under lb_sip_lock
  bool locks_made;
  bool cleaning;  // pfi_cleanup_kif runs: references do not free the record
  pf_state_hook state_create_hook;
  pf_state_hook state_delete_hook;
  pf_state_usage_hook_t state_usage_hook;
  pf_nostate_usage_hook_t nostate_usage_hook;
  pf_state_validation_hook_t state_validation_hook;
  void* drop_report_ctx;
  uint32_t flags;
  List<pf_state, &pf_state::kif_link> state_list;
  pf_state* purge_cursor;
  pf_state_tree_id id_tree;
  // Status block.
  uint64_t state_id_counter;  // atomic
  uint32_t hostid;
  uint32_t running;
  uint32_t states;  // atomic
  uint32_t src_nodes;
  uint32_t debug;
  uint32_t since;
  uint8_t debug_levels[PF_DBG_COMPONENTS];
  // Rulesets.
  pf_anchor_global anchors;
  pf_ruleset main_ruleset;
  pf_anchor* anchor_key;
  uint32_t ruleset_gen;
  pf_rule default_rule;
  uint32_t default_state_action;  // what new connections are given: 0, 1, 13, or all ones for none
  // Spoofguard.
  uint8_t spoofguard_mac[6];
  uint8_t vnic_mac[6];
  uint8_t spoofguard_on;
  // Fast path.
  pfi_fp_nodes* fp_active[2];
  pfi_fp_nodes* fp_inactive[2];
  uint8_t fp_enabled;
  uint32_t fp_error;
  uint32_t fp_dirty;
  // Layer-2 result cache.
  void* l2cache;
  uint32_t l2cache_size;
  uint32_t l2cache_mask;
  uint32_t l2cache_probes;
  // Connections per second (changed by packet paths without a lock).
  uint32_t conn_cur;
  uint32_t conn_peak;
  uint64_t cps_window_start;
  uint64_t cps_window_end;
  uint64_t cps_window_len;
  uint32_t cps_window_count;
  uint32_t cps_last;
  uint32_t cps_max;
  uint32_t cps_max_recent;
  uint64_t cps_total;
  uint64_t cps_last_read;
  uint32_t cps_avg;
  uint64_t cps_cycles_per_sec;
  uint64_t cycles_per_us;
  // Flood protection and the SYN cache settings.
  uint32_t flood_limit[4];   // UDP, ICMP, TCP half-open, other
  uint32_t flood_count[4];   // atomic
  uint64_t flood_drops[4];   // atomic
  uint32_t syncache_cfg[2];
  uint8_t syncache_on;
  uint8_t syncache_synack_on;
  uint8_t syncache_report;
  uint8_t ids_mode;
  int32_t export_tag;
  uint32_t export_version;
  uint32_t export_min_version;
  uint16_t filter_hash;
  uint32_t pool_ticket;
  uint32_t purge_runs;
  uint32_t tbr_runs;
  // Address tables.
  pfr_ktablehead tables;
  int32_t table_count;
  pfr_ktable* pending[2];
  int32_t pending_count;
  pfr_ktable* spoofguard_tbl;
  pfi_spoofguard_cfg spoofguard_cfg;
  uint8_t spoofguard_state[16];
  uint64_t l2_spoofguard_drops;
  uint64_t arp_counters[5];  // malformed, skipped, sender MAC, sender IP, passed
  // Staged translation-pool addresses (the pool buffer).
  pf_palist pool_buf;
  // Source nodes.
  pf_src_tree src_tree;
  uint64_t scounters[SCNT_MAX];
  // Fragments, under frag_lock.
  pf_frag_queue frag_queue;
  pf_frag_tree frag_tree;
  pf_frag_queue cache_queue;
  pf_frag_tree cache_tree;
  pf_frag6_queue frag6_queue;
  pf_frag6_tree frag6_tree;
  uint32_t frent_cnt;
  uint32_t fcache_cnt;
  uint32_t frent6_cnt;
  // IPv4 entries freed here, kept for the next fragments: the zone's slab
  // takes a lock of its own at every take and return.  Not counted in the
  // zone while they lie here.
  pf_frent_list frent_spare;
  uint32_t frent_spare_cnt;
  uint32_t frag_buf_bytes;  // payload room of the IPv4 datagrams being put together
  // SYN cache.
  pf_syncache_bucket* syncache;
  uint32_t syncache_buckets;
  uint32_t syncache_mask;
  uint32_t syncache_depth;
  uint64_t syncache_spoofed;
  uint64_t syncache_reported;
  // Time-based rules: the active and the inactive list.
  pf_tb_rule_list tb_active;
  pf_tb_rule_list tb_inactive;
  uint64_t alloc_failures;
};
enum { PF_FLOOD_UDP = 0, PF_FLOOD_ICMP = 1, PF_FLOOD_TCP = 2, PF_FLOOD_OTHER = 3 };

inline bool pf_dbg(const pfi_kif* kif, int component, int above) {
  return kif->debug_levels[component] > above;
}

// ---- engine-wide -------------------------------------------------------------------

extern rwlock pf_task_lock;
extern pfi_kif* pfi_all;
extern pf_rule pf_spoofguard_rule, pf_spoofguard_rule_mac, pf_spoofguard_rule_ip;
extern uma_zone_t pf_state_pl, pf_statertt_pl, pf_syncache_pl, pf_src_tree_pl, pf_rule_pl, pf_fp_rule_node_pl,
    pfr_fastpath_pl, pfr_fastpath_port_pl, pfr_fastpath_wc_pl, pfr_rulelist_pl, pfi_addr_pl;

// ---- prototypes by file ------------------------------------------------------------

// pf_misc.cc: addresses, checksums, printing helpers.
int pf_addr_compare(const pf_addr* a, const pf_addr* b, uint8_t af);
void pf_addrcpy(pf_addr* dst, const pf_addr* src, uint8_t af);
bool pf_addr_isnull(const pf_addr* a, uint8_t af);
uint16_t pf_cksum_fixup(uint16_t cksum, uint16_t old, uint16_t nw, uint8_t udp, uint8_t partial = 0);
void pf_change_a(uint32_t* a, uint16_t* c, uint32_t an, uint8_t u, uint32_t mflags = 0);

// pf_nat.cc: translation rules, pool choice, port choice and rewrites.
void pf_poolmask(pf_addr* n, const pf_addr* raddr, const pf_addr* rmask, const pf_addr* saddr, uint8_t af);
void pf_addr_inc(pf_addr* a, uint8_t af);
void pf_hash(const pf_addr* in, pf_addr* hash, const uint8_t key[16], uint8_t af);
void pf_change_ap(pf_addr* a, uint16_t* p, uint16_t* ic, uint16_t* pc, const pf_addr* an, uint16_t pn, uint8_t u,
                  uint8_t af, uint32_t mflags = 0);
void pf_change_a6(pf_addr* a, uint16_t* c, const pf_addr* an, uint8_t u, uint32_t mflags = 0);
void pf_change_icmp(pf_addr* ia, uint16_t* ip, pf_addr* oa, const pf_addr* na, uint16_t np, uint16_t* pc,
                    uint16_t* h2c, uint16_t* ic, uint16_t* hc, uint8_t u, uint8_t af);
struct pf_src_node;
int pf_map_addr(pfi_kif* kif, uint8_t af, pf_rule* r, const pf_addr* saddr, pf_addr* naddr, pf_addr* init_addr,
                pf_src_node** sn);
int pf_get_sport(pfi_kif* kif, uint8_t af, uint8_t proto, pf_rule* r, const pf_addr* saddr, const pf_addr* daddr,
                 uint16_t dport, pf_addr* naddr, uint16_t* nport, uint16_t low, uint16_t high, pf_src_node** sn);
pf_rule* pf_match_translation(pf_pdesc* pd, mbuf* m, int off, int direction, pfi_kif* kif, const pf_addr* saddr,
                              uint16_t sport, const pf_addr* daddr, uint16_t dport, int rs_num, pf_rule** anchor,
                              pf_ruleset** rsm);
pf_rule* pf_get_translation(pf_pdesc* pd, mbuf* m, int off, int direction, pfi_kif* kif, pf_src_node** sn,
                            const pf_addr* saddr, uint16_t sport, const pf_addr* daddr, uint16_t dport,
                            pf_addr* naddr, uint16_t* nport, uint32_t* port_fail, pf_rule** anchor,
                            pf_ruleset** rsm, l4lb_lbs* lb_lbs = nullptr, void** lb_vs = nullptr,
                            void** lb_member = nullptr, void* lb_arg = nullptr, int validator = 0);
void pf_print_host(const pf_addr* addr, uint16_t port, uint8_t af);
int pf_snprintf_host(char* buf, size_t size, const pf_addr* addr, uint16_t port, uint8_t af);
void pf_print_flags(uint8_t flags);
int pf_snprintf_tcp_flags(char* buf, size_t size, uint8_t flags);
void pf_print_state(pf_state* s);
void pf_print_state_and_flags(const char* prefix, pf_state* s, uint8_t flags);
void pf_dump_ip_hdr(const pf_ip* h);

// pf_log.cc
int pflog_packet(pfi_kif* kif, mbuf* m, uint8_t af, uint8_t dir, uint16_t reason, pf_rule* rm, pf_rule* am,
                 pf_ruleset* ruleset, pf_pdesc* pd, const char* attr_text, const uint8_t* svc_path);
int pflog_state_free(pfi_kif* kif, pf_state* s);
int pflog_packet_l2(pfi_kif* kif, mbuf* m, const uint8_t* frame, uint16_t ethertype, uint8_t dir, uint16_t reason,
                    uint8_t action, pf_rule* rm, pf_rule* am, pf_ruleset* ruleset);

// pf_l2.cc
// A destination endpoint with this flag is the filter's own vNIC MAC
// rather than the frame's destination.
constexpr uint8_t PFI_AFLAG_OWN_MAC = 0x10;
int pf_test_l2(int dir, ifnet* ifp, mbuf* m, const uint8_t* frame, uint16_t ethertype, void* flow_info,
               pf_flow_action_params* result);
// 1 to drop, 0 to pass; the rule number says which spoofguard rule.
int pf_spoofcheck_arp(pfi_kif* kif, mbuf* m, uint16_t* action, uint16_t* reason, int* rule_no);
void pf_print_l2_cache_entry(const void* key_or_entry, const char* prefix);

// pf_hash.cc: see above.

// pf_state.cc
int pf_insert_state(pfi_kif* kif, pf_state* s, int notify);
pf_state* pf_find_state_recurse(pfi_kif* kif, pf_state_key* key, int which);
pf_state* pf_find_state_all(pfi_kif* kif, pf_state_key* key, int which);
pf_state* pf_find_state_byid(pfi_kif* kif, uint64_t id, uint32_t creatorid);
void pf_init_lookup(pf_state_key* key, const pf_state* s, int dir);
void pf_lock_stateid_sig(pf_state* s, pfi_kif* kif, uint32_t hash_id);
void pf_unlock_stateid_sig(pf_state* s, pfi_kif* kif, uint32_t hash_id);
inline void pf_test_stateid_sig(pf_state*, pfi_kif*, uint32_t) {}
void STATE_REFRELE4(pf_state* s, int who);
void STATE_REFINC_LOOKUP(pf_state* s);
void pf_unlink_state(pf_state* s);
void pf_free_state(pfi_kif* kif, pf_state* s);
int pf_purge_expired_states(pfi_kif* kif, uint32_t maxcheck, int free);
uint32_t pf_state_expires(pfi_kif* kif, const pf_state* s);
void pf_dec_tcp_conn(pfi_kif* kif, pf_state* s);
uint32_t pf_state_hash(const pf_state_host* a, const pf_state_host* b, pfi_kif* kif, uint8_t af, uint8_t proto);
// The key hash of an IPv4 connection with all it was computed from: the
// instance, the two hosts the lookup hashes (source, then destination) and
// the protocol.  Equal inputs give the same hash, so a later lookup of the
// same packet takes it instead of hashing again.
struct pf_state_hash_memo {
  pfi_kif* kif;
  uint32_t a_addr;
  uint32_t b_addr;
  uint16_t a_port;
  uint16_t b_port;
  uint8_t proto;
  uint32_t hash;
};
// A lookup a burst will make: the table and bucket it locks.
struct pf_state_ahead {
  pf_hash_table* t;
  uint32_t idx;
  int which;
  pf_state_hash_memo memo;
};
// Where a lookup of this IPv4 connection in `dir` goes; its bucket's load
// is started.  The caller holds the instance's lock, here and below.
bool pf_state_ahead4(pfi_kif* kif, const pf_addr* src, uint16_t sport, const pf_addr* dst, uint16_t dport,
                     uint8_t proto, int dir, pf_state_ahead* out);
// Once the buckets arrived: the loads of their first states, then of
// those states' id stripes.
void pf_state_prefetch_heads(pfi_kif* kif, const pf_state_ahead* ahead, uint32_t n);
constexpr uint32_t PF_STATE_AHEAD_MAX = 32;
// Called as each packet of the burst the last look-ahead of this thread
// saw is tested: the loads of a later packet's state are started again.
void pf_state_prefetch_next();
void pf_release_state(pfi_kif* kif, pf_state* s, bool locked);
// A state's timeout class and expiry change under its state-id stripe or
// its bucket locks, and the purge reads them holding neither.
inline uint32_t pf_state_timeout(const pf_state* s) { return __atomic_load_n(&s->timeout, __ATOMIC_RELAXED); }
inline void pf_set_timeout(pf_state* s, uint32_t timeout) { __atomic_store_n(&s->timeout, timeout, __ATOMIC_RELAXED); }
inline uint32_t pf_state_expire(const pf_state* s) { return __atomic_load_n(&s->expire, __ATOMIC_RELAXED); }
inline void pf_set_expire(pf_state* s, uint32_t expire) { __atomic_store_n(&s->expire, expire, __ATOMIC_RELAXED); }
pf_rtt* pf_allocRtt();
void pf_freeRtt(pf_rtt* r);
uint64_t getRTTus(pf_state* s, uint64_t* out_us, uint64_t* in_us);
uint32_t pf_new_isn(pf_state* s);
// Waits until no lookup holds a state of kif, freeing what the purge left.
void pf_drain_states(pfi_kif* kif);

// pf_src.cc
void pf_init_threshold(pf_threshold* t, uint32_t limit, uint32_t seconds);
void pf_add_threshold(pf_threshold* t);
pf_src_node* pf_find_src_node(pfi_kif* kif, pf_rule* rule, const pf_addr* addr, uint8_t af);
// The address a sticky pool keeps for the source, copied under the tree's
// lock (a purge may free the node as soon as the lock is let go); false
// when the source has no node or the node no address.
bool pf_src_node_sticky_addr(pfi_kif* kif, pf_rule* rule, const pf_addr* addr, uint8_t af, pf_addr* raddr);
int pf_insert_src_node(pfi_kif* kif, pf_src_node** sn, pf_rule* rule, const pf_addr* addr, uint8_t af);
// Gives back a node that pf_insert_src_node handed out (pending: before
// pf_src_node_add_state), freeing it when nothing uses it.
void pf_src_node_release_unused(pfi_kif* kif, pf_src_node* n, bool pending = true);
void pf_src_node_add_state(pfi_kif* kif, pf_state* s, pf_src_node* sn);
void pf_src_tree_remove_state(pf_state* s);
int pf_purge_expired_src_nodes(pfi_kif* kif, int force);
// Sources over their limit wait for the instance's lock to enter their
// overload tables (the rule index changes with them); `table_locked` when
// the caller holds pfr_global_lock for writing.
bool pf_overloads_pending(pfi_kif* kif);
void pf_apply_overloads(pfi_kif* kif, bool table_locked);
void pf_drop_overloads(pfi_kif* kif);
int pf_src_connlimit(pfi_kif* kif, pf_state* s);
void pf_cps_add(pfi_kif* kif);
void pf_cps_del(pfi_kif* kif);
// Six words: last window, most recent, average, most, open now, most open.
void pf_cps_get(pfi_kif* kif, uint32_t* out);

// pf_syncache.cc
void syncache_calcsize(uint32_t* total, uint32_t* buckets, uint32_t* depth);
int pf_syncache_init(pfi_kif* kif, uint32_t buckets, uint32_t depth);
int pf_syncache_uninit(pfi_kif* kif);
int pf_syncache_inuse(pfi_kif* kif);
// An evicted state comes back with a lookup reference the caller drops
// (STATE_REFRELE4 with PF_REF_LOOKUP): its node no longer keeps it alive.
int pf_syncache_add_state(pfi_kif* kif, pf_state* s, const uint8_t* link_hdr, uint32_t link_len, const uint8_t* ip_hdr,
                          uint32_t ip_len, const uint8_t* tcp_hdr, uint32_t tcp_len, pf_state** evicted,
                          uint8_t* out_link, uint32_t* out_link_len, uint8_t* out_ip, uint32_t* out_ip_len,
                          uint8_t* out_tcp, uint32_t* out_tcp_len);
int pf_syncache_synack(pfi_kif* kif, pf_state* s, uint8_t* out_link, uint32_t* out_link_len, uint8_t* out_ip,
                       uint32_t* out_ip_len, uint8_t* out_tcp, uint32_t* out_tcp_len);
int pf_syncache_delete_state(pfi_kif* kif, pf_state* s);
void pf_syncache_get_totals(pfi_kif* kif, uint32_t* inuse, uint64_t* purge, uint64_t* notfound);
int pf_syncache_get_stat(pfi_kif* kif, int max, pf_syncache_stat* out);
void pf_syncache_dump(pfi_kif* kif);
void pf_syncache_clear_counters(pfi_kif* kif);
// Module load starts a new sequence-number generator.
void pf_isn_reset();

// pf_if.cc
int pfi_initialize();
void pfi_cleanup();
pfi_kif* pfi_kif_get(const char* name);
void pfi_kif_ref(pfi_kif* kif, int kind);
void pfi_kif_unref(pfi_kif* kif, int kind);
int pfi_attach_ifnet_event(void* arg, ifnet* ifp, const uint8_t* vm_uuid);
void pfi_detach_ifnet_event(void* arg, ifnet* ifp);
bool pfi_kif_match(const pfi_kif* rule_kif, const pfi_kif* packet_kif);
void pfi_kif_inc_ruleset_gen(pfi_kif* kif);
void pfi_kif_set_ids_mode(pfi_kif* kif, uint8_t mode);
int pfi_clear_flags(const char* name, uint32_t flags);
bool pfi_skip_if(const char* filter, const pfi_kif* kif);
enum { PFI_KIF_REF_NONE = 0, PFI_KIF_REF_STATE = 1, PFI_KIF_REF_RULE = 2 };

// pf_ruleset.cc
int pf_get_ruleset_number(uint8_t action);
void pf_init_ruleset(pf_ruleset* rs);
pf_anchor* pf_find_anchor(pfi_kif* kif, const char* path);
pf_ruleset* pf_find_ruleset(pfi_kif* kif, const char* path);
pf_ruleset* pf_find_or_create_ruleset(pfi_kif* kif, const char* path);
void pf_remove_if_empty_ruleset(pfi_kif* kif, pf_ruleset* rs);
void pf_index_rules(pf_ruleset_view* view);
pf_rule* pf_rule_by_nr(const pf_ruleset_view* view, uint32_t nr);
int pf_anchor_setup(pfi_kif* kif, pf_rule* r, const pf_ruleset* rs, const char* call);
void pf_anchor_remove(pfi_kif* kif, pf_rule* r);
int pf_anchor_copyout(const pf_ruleset* rs, const pf_rule* r, char* out);
void pf_anchor_foreach(pfi_kif* kif, void (*fn)(pfi_kif*, pf_ruleset*, void*), void* arg);

// pf_match.cc
int pf_match_addr(uint8_t neg, const pf_addr* a, const pf_addr* m, const pf_addr* b, uint8_t af);
int pf_match_port(uint8_t op, const uint16_t* ports, uint16_t range_mask, uint16_t p);
int pf_tag_packet(mbuf* m, pf_mtag* pftag, int tag, int rtableid);
int pf_addr_wrap_neq(const pf_addr_wrap* a, const pf_addr_wrap* b);
void pf_calc_skip_steps(pf_rulequeue* rules);
void pf_step_into_anchor(pfi_kif* kif, pf_walk* w, pf_ruleset** rs, int n, pf_rule** r, pf_rule** a,
                         int* match);
int pf_step_out_of_anchor(pfi_kif* kif, pf_walk* w, pf_ruleset** rs, int n, pf_rule** r, pf_rule** a,
                          int* match);
// A walk's rule that passed its tests: an anchor is stepped into, any other
// rule becomes the match.  Answers 1 when the walk ends (a quick match);
// else *r is where it goes on, none at a list's end.
int pf_walk_take(pfi_kif* kif, pf_walk* w, pf_ruleset** rs, int n, pf_rule** r, pf_rule** a, int* match,
                 pf_rule** rm, pf_rule** am, pf_ruleset** rsm);
int pf_routable(const pf_addr* addr, uint8_t af, pfi_kif* kif);
int pf_rtlabel_match(const pf_addr* addr, uint8_t af, const pf_addr_wrap* aw);
// Whether an endpoint's address test agrees with its negation.
bool pf_endpoint_match(pfi_kif* kif, const pf_rule_addr* ep, const pf_addr* a, uint8_t af);

// pf_fastpath.cc (index) and pf_policy.cc (lookup)
int pfp_add(pfi_kif* kif, pf_rule* r);
// Takes the rule out of the active (1) or the inactive (0) index set.
int pfp_del(pfi_kif* kif, pf_rule* r, int active);
// Takes a rule leaving its list out of whichever index set still holds it.
// A commit swaps in the set its own transaction built only for the anchor
// that owns the index; another anchor's rules may still sit in the live set
// (indexed while that anchor owned it), and would be found there once freed.
void pfp_forget_rule(pfi_kif* kif, pf_rule* r);
int pf_rule_set_wildcard(pfi_kif* kif, pf_ruleset* rs, pf_rule* r);
int pfp_insert_ruleid(pfi_kif* kif, pf_rule* r, int slot);
pf_rule_list* pfp_lookup_ruleid(pfi_kif* kif, uint32_t rule_id, uint8_t rs_num, int active, int slot);
void pfp_cleanup(pfi_kif* kif, int active, int slot);
void pfp_cleanup_ruleid(pfi_kif* kif, int active, int slot);
void pfp_cleanup_wildcard(pfi_kif* kif, pf_ruleset* rs, int rs_num);
void pfr_table_init_rules(pfi_kif* kif);
void pf_commit_rules_fastpath(pfi_kif* kif, pf_ruleset* rs, int rs_num, const char* anchor);
int pfp_lookup_addr(pfi_kif* kif, uint8_t af, const pf_addr* addr, pf_fp_entry** nodes, int max, int* longest);
// pfp_lookup_addr of a packet's two addresses at once, their descents of
// the index side by side; each count (or -1) as pfp_lookup_addr's.
void pfp_lookup_addrs(pfi_kif* kif, uint8_t af, const pf_addr* src, const pf_addr* dst, pf_fp_entry** src_nodes,
                      pf_fp_entry** dst_nodes, int max, int counts[2]);
// Starts the loads a pfp_lookup_addr of the address begins with, so those of
// two addresses overlap: the index's bucket, then (`entry`, some time
// later) the record the bucket leads to.
void pfp_prefetch_addr(pfi_kif* kif, uint8_t af, const pf_addr* addr, bool entry);
void pfp_lookup_port(pfi_kif* kif, uint16_t port, int kind, pf_fp_port_entry** exact,
                     pf_fp_port_entry** ranges);
pfi_fp_nodes* pfp_nodes_alloc();
void pfp_nodes_free(pfi_fp_nodes* n);

int pfp_policy_lookup(pfi_kif* kif, pf_policy_ctx* ctx, pf_ruleset* rs, pf_pdesc* pd, uint16_t sport,
                      uint16_t dport, int dir, void* attrconn, const uint8_t* attr_arg, const void* time_ctx);
pf_rule* pf_get_L3_anchor_rule(pfi_kif* kif);
bool pf_ruleset_has_l3_index(pfi_kif* kif, const pf_ruleset* rs);
void pf_evaluate_jump_result(pfi_kif* kif, pf_policy_ctx* ctx, pf_policy_result** primary,
                             pf_policy_result** secondary);
pf_fp_rlist* pf_alloc_rlist();
void pf_empty_rlist(pf_fp_rlist* rlist);
void pf_free_rlist(pf_fp_rlist* rlist);

// Bounded history of a connection's retired attribute contexts.
struct pfa_ring_buffer {
  void** slots;
  uint64_t head;
  uint64_t tail;
  uint64_t capacity;
  void (*destroy)(void*);
};
int pfa_ring_buffer_init(pfa_ring_buffer* ring, uint64_t capacity, void (*destroy)(void*));
void pfa_ring_buffer_enqueue(pfa_ring_buffer* ring, void* item);
void pfa_ring_buffer_destroy(pfa_ring_buffer* ring);

// pf_rules.cc (rule tests)
int pf_test_tcp(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, pf_fp_rlist* rlist, int dir,
                pfi_kif* kif, mbuf* m, int off, void* h, uint8_t fresh, int unused, const uint8_t* stored_l7,
                uint8_t* l7_result, void* attrconn, void* lb_arg, pf_pdesc* pd, uint16_t ethertype, pf_rule** am,
                pf_ruleset** rsm, int unused2, int reserved);
int pf_test_udp(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, pf_fp_rlist* rlist, int dir,
                pfi_kif* kif, mbuf* m, int off, void* h, uint8_t fresh, int unused, const uint8_t* stored_l7,
                uint8_t* l7_result, void* attrconn, void* lb_arg, pf_pdesc* pd, uint16_t ethertype, pf_rule** am,
                pf_ruleset** rsm, int unused2, int reserved);
int pf_test_icmp(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, int dir, pfi_kif* kif, mbuf* m,
                 int off, void* h, pf_pdesc* pd, void* attrconn, uint16_t ethertype, pf_rule** am,
                 pf_ruleset** rsm, int unused);
int pf_test_other(pf_rule** rm, pf_rule** jm, pf_rule** im, pf_state** sm, int dir, pfi_kif* kif, mbuf* m,
                  int off, void* h, pf_pdesc* pd, uint16_t ethertype, pf_rule** am, pf_ruleset** rsm,
                  int unused);
int pf_test_fragment(pf_rule** rm, int dir, pfi_kif* kif, mbuf* m, void* h, pf_pdesc* pd, pf_rule** am,
                     pf_ruleset** rsm);
void pf_rule_eval_copy_mode(pfi_kif* kif, void* attrconn, const uint8_t* stored, uint8_t* result);
// A state's reference to a rule goes; a rule left unreferenced and off
// every queue waits on the instance's released list.
void pf_rule_release(pfi_kif* kif, pf_rule* r, bool anchor);
void pf_rule_unused(pfi_kif* kif, pf_rule* r);
// Frees the released rules; only where no packet path or purge runs.
void pf_free_released_rules(pfi_kif* kif);
// The two state flags that follow the state's rule.
void pf_state_flags_from_rule(pf_state* s, const pf_rule* r);

// pf_validate.cc (revalidation after rule changes)
// The validator packet: Ethernet header, IP header and 28 transport bytes;
// `m` holds the IP packet (a private copy, freed with pf_free_copy_mbuf).
struct pf_validator_pkt {
  uint8_t eh[14];
  uint8_t frame[82];
  uint8_t af;
  int iplen;
  mbuf* m;
};
int pf_build_validator_transport_header(uint8_t* th, const pf_state* s);
int pf_init_validator_mbuf(pfi_kif* kif, const uint8_t* eh, const pf_state* s, pf_validator_pkt* v);
int pf_validate_state(pfi_kif* kif, pf_state* s, pf_rule** rule, pf_rule** anchor, pf_rule** ids_rule,
                      pf_rule** further_rule, pf_pdesc* pd, const uint8_t* eh, int* action, uint8_t* l7_verdict);
// Called with the state's stripe held; may release and retake it.
pf_state* pf_validate_session(pfi_kif* kif, mbuf* m, pf_state* s, pf_pdesc* pd, int dir);
int pf_icmp_mapping(pf_pdesc* pd, uint8_t type, int* icmp_dir, int* multi, uint16_t* virtual_id,
                    uint16_t* virtual_type);

// pf_state_lookup.cc (stateful tests) and pf_tcp.cc (tracking)
void* pf_pull_hdr(mbuf* m, int off, void* p, int len, uint16_t* actionp, uint16_t* reasonp, uint8_t af);
int pf_test_state_tcp(pf_state** state, int dir, pfi_kif* kif, mbuf* m, int off, void* h, pf_pdesc* pd,
                      uint16_t ethertype, uint16_t* reason, int probe, int reverse, uint32_t* icsa_bad);
int pf_test_state_udp(pf_state** state, int dir, pfi_kif* kif, mbuf* m, int off, void* h, pf_pdesc* pd,
                      uint16_t ethertype, uint16_t* reason, int probe, int reverse);
int pf_test_state_other(pf_state** state, int dir, pfi_kif* kif, pf_pdesc* pd, uint16_t ethertype, int probe);
int pf_test_state_icmp(pf_state** state, int dir, pfi_kif* kif, mbuf* m, int off, void* h, pf_pdesc* pd,
                       uint16_t ethertype, uint16_t* reason, int probe, uint16_t* icmp_error);
int pf_tcp_track_full(pf_state_peer* src, pf_state_peer* dst, pf_state** state, pfi_kif* kif, mbuf* m, int off,
                      pf_pdesc* pd, uint16_t* reason, int* copyback, int* reuse);
int pf_tcp_track_sloppy(pf_state_peer* src, pf_state_peer* dst, pf_state** state, pfi_kif* kif, pf_pdesc* pd,
                        uint16_t* reason, int* reuse);
uint8_t pf_get_wscale(mbuf* m, int off, uint16_t th_off, uint8_t af);
void pf_get_timestamps(mbuf* m, int off, uint16_t th_off, uint8_t af, uint32_t* tsval, uint32_t* tsecr);
int pf_modulate_sack(mbuf* m, int off, pf_pdesc* pd, pf_tcphdr* th, pf_state_peer* dst);
uint8_t pf_tcp_timeout_class(const pf_state_peer* s, const pf_state_peer* d);

// pf.cc (entry)
int pf_test(int dir, ifnet* ifp, mbuf** m0, const uint8_t* eh, uint32_t l2_len, uint16_t ethertype, int reserved,
            void* flow_info, int lookup_only, pf_flow_action_params* result);
int pf_test6(int dir, ifnet* ifp, mbuf** m0, const uint8_t* eh, uint32_t l2_len, uint16_t ethertype,
             int reserved, void* flow_info, int lookup_only, pf_flow_action_params* result);

// pf_ioctl.cc
int pfattach();
int pf_modevent(void* mod, int event);
int pf_begin_rules(pfi_kif* kif, uint32_t* ticket, int rs_num, const char* anchor);
int pf_rollback_rules(pfi_kif* kif, uint32_t ticket, int rs_num, const char* anchor);
int pf_commit_rules(pfi_kif* kif, uint32_t ticket, int rs_num, const char* anchor, uint64_t gen);
void pf_rm_rule(pfi_kif* kif, pf_rulequeue* rulequeue, pf_rule* rule);
int shutdown_pf(pfi_kif* kif);
void pf_purge_rulesets(pfi_kif* kif);
int pfioctl(pfi_kif* kif, void* dev, uint32_t cmd, void* addr, int flags, void* td);
void LumoPurgePFState(pfi_kif* kif);
// Its two halves.  Overloads enter their tables under the instance lock,
// which ranks below the task lock: never call it with the task lock held.
void LumoPurgeOverloads(pfi_kif* kif);
// Expiry under the task lock held for reading (taken again when held).
void LumoPurgeExpired(pfi_kif* kif);

// Stand-ins for the engine features that are not built yet: each returns
// what "nothing there" means to its callers.
inline void pf_tag_ref(uint16_t) {}
inline void pf_tag_unref(uint16_t) {}

}  // namespace lumo
