/* Records of the firewall command message, shared by the rule library and the
 * firewall module's command side. Plain C, packed, no padding.
 *
 * Integers are in host order (little-endian); addresses, layer-4 ports and
 * Ethernet types are in network order. Fields a writer does not set are zero.
 *
 * Message:  | header 20 | cmd header 12 | body | cmd header 12 | body | ...
 *   header: 0 "LUMO" | 4 body length (all after the header) | 8 sequence
 *           | 12 major 1 | 13 minor 1 | 14 type (0 request) | 15 category 1
 *           | 16 command count | 18 pad
 *   cmd:    0 body length | 4 command (1-94) | 6 reserved | 8 status (reply)
 * Ioctl 15: record {15, 0, 112, &data}, data {port 100 | 100 length | 104 &msg}.
 */
#ifndef LUMOFW_FW_RECORDS_H
#define LUMOFW_FW_RECORDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LUMOFW_PACKED __attribute__((packed))

enum {
  LUMO_MSG_HDR_SIZE = 20,
  LUMO_CMD_HDR_SIZE = 12,
  LUMO_MSG_MIN_SIZE = 32,
  LUMO_MSG_MAJOR = 1,
  LUMO_MSG_MINOR = 1,
  LUMO_MSG_TYPE_REQUEST = 0,
  LUMO_MSG_TYPE_RESPONSE = 1,
  LUMO_MSG_CATEGORY_FIREWALL = 1,
  LUMO_CMD_MAX = 94,
  LUMO_IOCTL_FW_MESSAGE = 15,
  LUMO_IOCTL_FW_DATA_SIZE = 112,
};

/* The filter a message is meant for.
 *   0 identifier (64) | 64 agent name (32) | 96 bits 0-23 index, 24-27 type */
typedef struct marrow_port_ {
  char identifier[64];
  char agent[32];
  uint32_t indexAndType;
} LUMOFW_PACKED marrow_port_;

enum {
  MARROW_PORT_NONE = 0,
  MARROW_PORT_VNIC = 1,
  MARROW_PORT_SWITCH_PORT = 2,
  MARROW_PORT_FILTER = 7,
  MARROW_PORT_VIF = 8,
};

static inline uint32_t marrow_port_index(const marrow_port_* p) { return p->indexAndType & 0xFFFFFFu; }
static inline uint32_t marrow_port_type(const marrow_port_* p) { return (p->indexAndType >> 24) & 0xFu; }
static inline void marrow_port_set(marrow_port_* p, uint32_t type, uint32_t index) {
  p->indexAndType = (index & 0xFFFFFFu) | ((type & 0xFu) << 24);
}

typedef struct lumo_msg_hdr_ {
  char signature[4];
  uint32_t bodyLength;
  uint32_t sequence;
  uint8_t major;
  uint8_t minor;
  uint8_t type;
  uint8_t category;
  uint16_t count;
  uint16_t padding;
} LUMOFW_PACKED lumo_msg_hdr_;

typedef struct lumo_cmd_hdr_ {
  uint32_t bodyLength;
  uint16_t command;
  uint16_t reserved;
  uint32_t status;
} LUMOFW_PACKED lumo_cmd_hdr_;

/* The firewall device's ioctl argument. */
typedef struct lumo_ioctl_record_ {
  uint32_t command;
  uint32_t status;
  uint32_t dataLength;
  uint64_t data;
} LUMOFW_PACKED lumo_ioctl_record_;

typedef struct lumo_ioctl_fw_data_ {
  marrow_port_ port;
  uint32_t messageLength;
  uint64_t message;
} LUMOFW_PACKED lumo_ioctl_fw_data_;

/* ---- Address record, 144 bytes ------------------------------------------
 *   0 type (u16) | 2 flags (bit 0 negation) | 3 zero | 4 payload (140)
 * Payload by type, offsets in the record:
 *   1 ipv4 4 | 2 ipv6 4 | 3 v4 range 4, 8 | 4 v6 range 4, 20
 *   5 v4 prefix 4 (masked), 8 length | 6 v6 prefix 4, 20 length
 *   7 mac 4 | 8 mac range 4, 10 | 9 mac+mask 4, 10 | 10 vnic uuid 4, index 20
 *   11 set name 4 (38) | 12, 13 key 4, kind 8, value 16 (64 bits)
 *   14 key 4, kind 8, text 14 (129) | 15, 18 key 4, kind 8, sid 12 (76) */
typedef struct FWAddrSetID_t {
  char name[38];
} LUMOFW_PACKED FWAddrSetID_t;

enum { FW_ADDR_RECORD_SIZE = 144, FW_ADDRSET_NAME_MAX = 37 };

typedef struct FWAddress_ {
  uint16_t type;
  uint8_t flags;
  uint8_t zero;
  union {
    uint8_t raw[140];
    struct { uint8_t addr[4]; } LUMOFW_PACKED v4;
    struct { uint8_t start[4]; uint8_t end[4]; } LUMOFW_PACKED v4range;
    struct { uint8_t addr[4]; uint8_t prefix; } LUMOFW_PACKED v4cidr;
    struct { uint8_t addr[16]; } LUMOFW_PACKED v6;
    struct { uint8_t start[16]; uint8_t end[16]; } LUMOFW_PACKED v6range;
    struct { uint8_t addr[16]; uint8_t prefix; } LUMOFW_PACKED v6cidr;
    struct { uint8_t a[6]; uint8_t b[6]; } LUMOFW_PACKED mac;
    struct { uint8_t uuid[16]; uint32_t index; } LUMOFW_PACKED vnic;
    FWAddrSetID_t addrset;
    struct {
      uint32_t key;
      uint32_t kind;
      union {
        struct { uint32_t zero; uint64_t value; } LUMOFW_PACKED num;
        struct { uint8_t zero[2]; char text[129]; } LUMOFW_PACKED str;
        uint8_t sid[76];
      } u;
    } LUMOFW_PACKED attr;
  } u;
} LUMOFW_PACKED FWAddress_;

/* ---- Protocol match areas -----------------------------------------------
 * Element header (u16): bits 0-1 dir, bit 2 negate, bits 3-10 match type.
 * Port set payload: 0 slots used (bits 0-3) | 2 slots[15] (BE) | 32 range bitmap */
typedef struct fw_port_set_ {
  uint8_t count;
  uint8_t zero;
  uint16_t slots[15];
  uint16_t rangeBitmap;
  uint16_t zero2;
} LUMOFW_PACKED fw_port_set_;

/* Source or destination ports of a rule: one element. */
typedef struct fw_port_area_ {
  uint16_t header;
  uint8_t payload[36];
} LUMOFW_PACKED fw_port_area_;

/* Connection-level matches: 0 modifiers (bit 0 stateless, 5-10 DSCP,
 * 11 strict, 12 sloppy) | 4 flags-or-ICMP element | 12 TCP-options element */
typedef struct fw_conn_area_ {
  uint16_t modifiers;
  uint16_t zero;
  uint16_t flagsHeader;
  uint8_t flagsPayload[6];
  uint16_t optionsHeader;
  uint8_t optionsPayload[42];
} LUMOFW_PACKED fw_conn_area_;

/* ---- Rule action record, 330 bytes --------------------------------------
 *   0 kind parameters (288) | 288 dynamic app word (bits 0-3 flags, 4-11 app)
 *   | 290 action code | 291 flags (0 log, 1 copy, 2 dynamic, 3 noflow,
 *   4 rtt, 8 lbrule) | 293 key policy (37, last byte 0) */
typedef struct fw_action_params_ {
  FWAddress_ address; /* snat, dnat; jumpto's 64-byte name and macrewrite's MAC start here */
  uint16_t port;      /* dnat, network order */
  uint16_t highPort;  /* dnat, network order */
  uint8_t lbType;
  uint8_t zero149;
  uint16_t lbIdle;
  uint16_t lbClose;
  char lbOptions[128];
  uint8_t natFlags; /* bit 0 port, bit 1 range, bits 2-5 pool option, bit 6 lb options */
  uint8_t zero283;
  uint16_t poolParam;
  uint8_t zero286[2];
} LUMOFW_PACKED fw_action_params_;

typedef struct fw_rule_action_ {
  union {
    uint8_t raw[288];
    char jumpTarget[64];
    uint8_t mac[6];
    fw_action_params_ p;
  } u;
  uint16_t dynapp;
  uint8_t action;
  uint16_t flags;
  char keyPolicy[37];
} LUMOFW_PACKED fw_rule_action_;

/* ---- Rule record, 952 bytes --------------------------------------------- */
typedef struct fw_profile_block_ {
  uint16_t kind;
  uint8_t flags;
  uint8_t zero;
  char id[38];
} LUMOFW_PACKED fw_profile_block_;

typedef struct FWuuid_ {
  uint64_t high;
  uint64_t low;
} LUMOFW_PACKED FWuuid_;

/* flags848: 0 src, 1 dst, 2 protocol, 3 protocol negated, 4 layer 3,
 *           5-6 direction, 7 family bit 0
 * flags849: 0 family bit 1 | flags851: 4 family fixed, 6 internal, 7 active
 * profileFlags: 0 none, 1 copy mode, 2 ext src, 3 attr, 4 time, 5 ids */
typedef struct FWRule_ {
  uint32_t id;
  int32_t position;
  uint32_t reserved8;
  FWAddress_ src;
  FWAddress_ dst;
  fw_port_area_ srcPort;
  fw_port_area_ dstPort;
  fw_profile_block_ extSrc;
  fw_profile_block_ attrProfile;
  fw_profile_block_ timeProfile;
  FWuuid_ idsProfile;
  fw_rule_action_ action;
  uint8_t flags848;
  uint8_t flags849;
  uint8_t reserved850;
  uint8_t flags851;
  uint16_t protocol; /* IP protocol in host order, Ethernet type in network order */
  fw_conn_area_ conn;
  char tag[32];
  uint8_t categoryId;
  uint8_t bucketId;
  uint32_t profileFlags;
  uint32_t slowPathMode;
} LUMOFW_PACKED FWRule_;
typedef FWRule_ FWRule_t;

/* ---- Rule-set command bodies --------------------------------------------- */
typedef struct FWRuleSetID_t {
  char name[64];
} LUMOFW_PACKED FWRuleSetID_t;

/* Command 3: the rule records follow the 176-byte head. */
typedef struct fw_create_ruleset_body_ {
  uint8_t reserved0[64];
  FWRuleSetID_t name;
  uint64_t generation;
  uint32_t count;
  uint8_t txnFlags; /* bit 0 open, bit 1 commit */
  uint8_t reserved141[3];
  uint32_t tickets[6];
  uint32_t ruleCount;
  uint32_t reserved172;
} LUMOFW_PACKED fw_create_ruleset_body_;

typedef struct fw_clear_ruleset_body_ {
  FWRuleSetID_t name;
  uint32_t result;
  uint32_t reserved;
} LUMOFW_PACKED fw_clear_ruleset_body_;

typedef struct fw_ruleset_jump_body_ {
  FWRuleSetID_t name;
  FWRuleSetID_t target;
} LUMOFW_PACKED fw_ruleset_jump_body_;

/* ---- Address-set command bodies ------------------------------------------ */
/* Commands 13 and 76: records (13) or the TLV chain (76) follow the head. */
typedef struct fw_create_addrset_body_ {
  FWAddrSetID_t name;
  uint64_t zero38;
  uint32_t count;
  uint32_t kind; /* 13: always 1; 76: the container type */
  uint32_t size;
  uint8_t flags; /* bits 0 and 1 set; 13: bit 3 holds IPv6 */
  uint8_t zero59[3];
  uint32_t txn[6];
  uint8_t zero86[8];
} LUMOFW_PACKED fw_create_addrset_body_;

typedef struct fw_addrset_result_body_ { /* 14; 65 adds 4 zero bytes */
  FWAddrSetID_t name;
  uint32_t result;
} LUMOFW_PACKED fw_addrset_result_body_;

typedef struct fw_addrset_type_size_body_ { /* 15 */
  FWAddrSetID_t name;
  uint32_t count;
  uint32_t type;
  uint32_t size;
} LUMOFW_PACKED fw_addrset_type_size_body_;

typedef struct fw_addrset_info_body_ { /* 16 */
  FWAddrSetID_t name;
  uint32_t count;
  uint64_t realization;
  uint64_t generation;
} LUMOFW_PACKED fw_addrset_info_body_;

typedef struct fw_addrset_addresses_body_ { /* 17: records follow */
  FWAddrSetID_t name;
  uint32_t one;
  uint32_t count;
  uint32_t start;
  uint32_t returned;
  uint64_t realization;
  uint64_t generation;
} LUMOFW_PACKED fw_addrset_addresses_body_;

typedef struct fw_addrset_valid_body_ { /* 18: entries of 145 follow */
  FWAddrSetID_t name;
  uint32_t zero;
  uint32_t count;
  uint32_t start;
  uint32_t returned;
} LUMOFW_PACKED fw_addrset_valid_body_;

typedef struct fw_addrset_stat_body_ { /* 19: records of 80 follow */
  FWAddrSetID_t name;
  uint32_t zero;
  uint32_t count;
  uint32_t start;
  uint32_t option;
  uint32_t returned;
} LUMOFW_PACKED fw_addrset_stat_body_;

typedef struct fw_addrset_count_body_ { /* 20 */
  uint8_t type; /* low 4 bits */
  uint8_t zero[3];
  uint32_t count;
} LUMOFW_PACKED fw_addrset_count_body_;

typedef struct fw_addrset_list_body_ { /* 21, 22: names of 38 or records of 130 follow */
  uint8_t type;
  uint8_t zero[3];
  uint32_t count;
  uint32_t start;
  uint32_t returned;
} LUMOFW_PACKED fw_addrset_list_body_;

typedef struct fw_addrset_cfg_body_ { /* 46 */
  uint32_t operation;
  FWAddrSetID_t name;
  uint16_t family;
  uint16_t zero;
  uint8_t entry[140];
  uint32_t result1;
  uint32_t result2;
} LUMOFW_PACKED fw_addrset_cfg_body_;

typedef struct FWAddrSetStat_ { /* 130 */
  FWAddrSetID_t name;
  uint64_t outPassPackets, outDropPackets, inPassPackets, inDropPackets;
  uint64_t outPassBytes, outDropBytes, inPassBytes, inDropBytes;
  uint64_t match, noMatch, uptime;
  uint32_t reserved;
} LUMOFW_PACKED FWAddrSetStat_;

/* ---- Containers ----------------------------------------------------------- */
typedef struct fw_get_elements_body_ { /* 56: the reply chain follows */
  FWAddrSetID_t name;
  uint32_t type;
  uint32_t count;
  uint32_t zero;
  uint8_t zero50[20];
} LUMOFW_PACKED fw_get_elements_body_;

typedef struct FWtlvChain {
  uint32_t type;
  uint32_t count;
  uint32_t length; /* of the elements, head not included */
} LUMOFW_PACKED FWtlvChain;

typedef struct FWtlvChainElem {
  uint16_t one;
  uint16_t type;
  uint32_t length; /* of the value, head not included */
} LUMOFW_PACKED FWtlvChainElem;

/* Layer-7 attribute value: 0 key | 2 kind | 4 length (head included) | 8 zero
 * | 10 value: 64 bits (kinds 0-2); uuid 16, 26 text length, 28 text (3);
 *   sid 72 (4); interval u64, u64, u32 (5) */
typedef struct _FWAttrValue {
  uint16_t key;
  uint16_t kind;
  uint32_t length;
  uint8_t zero[2];
  union {
    uint64_t num;
    struct { uint8_t uuid[16]; uint16_t textLength; char text[1]; } LUMOFW_PACKED str;
    uint8_t sid[72];
    struct { uint64_t start; uint64_t end; uint32_t dow; } LUMOFW_PACKED intrv;
  } u;
} LUMOFW_PACKED _FWAttrValue;

/* Connection tuple (40):
 *   0 source (16; IPv4 in the first 4) | 16 destination (16) | 32 source port
 *   | 34 destination port | 36 flags u16: bit 0 family (1 IPv6), bits 1-2
 *   direction (1 in, 2 out), bits 3-10 action (0-4) | 38 zero | 39 protocol */
typedef struct FWConnection_ {
  uint8_t src[16];
  uint8_t dst[16];
  uint16_t srcPort;
  uint16_t dstPort;
  uint16_t flags;
  uint8_t zero38;
  uint8_t protocol;
} LUMOFW_PACKED FWConnection_;

enum {
  FW_CONN_RECORD_SIZE = 40,
  FW_CONN_FLAG_IPV6 = 1,
  FW_CONN_DIR_SHIFT = 1,
  FW_CONN_DIR_MASK = 0x3,
  FW_CONN_ACTION_SHIFT = 3,
  FW_CONN_ACTION_MASK = 0xff,
  FW_CONN_FILTER_SIZE = 80,
  FW_FLOW_RECORD_SIZE = 260,
  FW_DPI_SLOT_SIZE = 16,
};

/* ---- Flow record, 260 bytes, then the record's attribute values ---------
 * What the firewall device hands over per connection, packet or frame.
 * Integers little-endian; addresses, ports, ethertype and the ALG block's
 * control id and port in network order.
 *
 *   0    2   3        11          75     79      83    87  88  89  90  91
 *   +----+---+--------+-----------+------+-------+-----+---+---+---+---+-----
 *   |len |n  | id     | filter[64]| vnic | start | end |typ| - | p |af | ...
 *   +----+---+--------+-----------+------+-------+-----+---+---+---+---+-----
 *   91 ethertype | 93 src MAC | 99 dst MAC | 105 u64 packets in, out
 *   | 121 u64 bytes in, out | 137 rule-id bits | 138 u32 rule id (+ two more)
 *   | 150 direction | 151 action (2) | 153 flags | 154 family part (106)
 *
 *   IPv4 part:  154 src | 158 dst | 162 translated | 166 ALG (12)
 *               | 178 - | 182 sport | 184 dport | 186 translated port
 *               | 188 TCP: window, peer states | 194 termination index
 *               | 196 latency | 200 retransmitted in | 204 out | 208 -
 *   IPv6 part:  154 src | 170 dst | 186 translated | 202 - | 218 ALG (12)
 *               | 230 - | 234 sport | 236 dport | 238 translated port
 *               | 240 TCP: window, peer states | 246 termination index
 *               | 248 latency | 252 retransmitted in | 256 out
 *   ALG block:  0 u64 control flow id | 8 ALG type | 9 ALG flow type | 10 port
 *
 * `length` counts the record and its attributes: the next record starts that
 * far on. The attributes (`attrCount` of them) are _FWAttrValue records. */
typedef struct FWFlowAlg_ {
  uint64_t controlId;
  uint8_t type;
  uint8_t flowType;
  uint16_t port;
} LUMOFW_PACKED FWFlowAlg_;

/* What follows the ALG block in both families. */
typedef struct FWFlowPorts_ {
  uint8_t pad[4];
  uint16_t srcPort;
  uint16_t dstPort;
  uint16_t xlatePort;
  uint16_t window;
  uint16_t peerStates[2];
  uint16_t termination;
  uint32_t latency;
  uint32_t retransmitted[2]; /* in, out */
} LUMOFW_PACKED FWFlowPorts_;

typedef struct FWFlowV4_ {
  uint8_t src[4];
  uint8_t dst[4];
  uint8_t xlate[4];
  FWFlowAlg_ alg;
  FWFlowPorts_ p;
  uint8_t tail[52];
} LUMOFW_PACKED FWFlowV4_;

typedef struct FWFlowV6_ {
  uint8_t src[16];
  uint8_t dst[16];
  uint8_t xlate[16];
  uint8_t gap[16];
  FWFlowAlg_ alg;
  FWFlowPorts_ p;
} LUMOFW_PACKED FWFlowV6_;

typedef struct FWFlowRecord_ {
  uint16_t length;
  uint8_t attrCount;
  uint64_t flowId;
  char filter[64];
  uint32_t vnicIndex;
  uint32_t startTime;
  uint32_t endTime;
  uint8_t recType;
  uint8_t pad88;
  uint8_t protocol;
  uint8_t family;
  uint16_t ethertype;
  uint8_t srcMac[6];
  uint8_t dstMac[6];
  uint64_t inPackets;
  uint64_t outPackets;
  uint64_t inBytes;
  uint64_t outBytes;
  uint8_t ruleBits;
  uint32_t ruleId;
  uint32_t moreRuleIds[2];
  uint8_t direction;
  uint8_t action[2];
  uint8_t flags;
  union {
    FWFlowV4_ v4;
    FWFlowV6_ v6;
  } LUMOFW_PACKED u;
} LUMOFW_PACKED FWFlowRecord_;

/* A connection filter the library passes through unread. */
typedef struct FWConnFilter_ {
  uint8_t bytes[80];
} LUMOFW_PACKED FWConnFilter_;

/* One state asked for its inspection state: 0 state id | 8 found | 9 state. */
typedef struct FWConnDPISlot_ {
  uint64_t stateId;
  uint8_t found;
  uint8_t state;
  uint8_t zero[6];
} LUMOFW_PACKED FWConnDPISlot_;

#ifdef __cplusplus
}

#include <cstddef>
static_assert(sizeof(FWFlowAlg_) == 12 && sizeof(FWFlowPorts_) == 30);
static_assert(sizeof(FWFlowV4_) == 106 && sizeof(FWFlowV6_) == 106);
static_assert(sizeof(FWFlowRecord_) == FW_FLOW_RECORD_SIZE);
static_assert(offsetof(FWFlowRecord_, vnicIndex) == 75 && offsetof(FWFlowRecord_, startTime) == 79 &&
              offsetof(FWFlowRecord_, recType) == 87 && offsetof(FWFlowRecord_, protocol) == 89 &&
              offsetof(FWFlowRecord_, ethertype) == 91 && offsetof(FWFlowRecord_, inPackets) == 105 &&
              offsetof(FWFlowRecord_, ruleId) == 138 && offsetof(FWFlowRecord_, direction) == 150 &&
              offsetof(FWFlowRecord_, flags) == 153 && offsetof(FWFlowRecord_, u) == 154);
static_assert(offsetof(FWFlowRecord_, u.v4.alg) == 166 && offsetof(FWFlowRecord_, u.v4.p.srcPort) == 182 &&
              offsetof(FWFlowRecord_, u.v4.p.termination) == 194 &&
              offsetof(FWFlowRecord_, u.v4.p.retransmitted) == 200);
static_assert(offsetof(FWFlowRecord_, u.v6.dst) == 170 && offsetof(FWFlowRecord_, u.v6.alg) == 218 &&
              offsetof(FWFlowRecord_, u.v6.p.srcPort) == 234 && offsetof(FWFlowRecord_, u.v6.p.termination) == 246 &&
              offsetof(FWFlowRecord_, u.v6.p.latency) == 248 && offsetof(FWFlowRecord_, u.v6.p.retransmitted) == 252);
#endif

#endif
