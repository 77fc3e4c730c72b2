/* Messages between the packet-filter library and the hypervisor's
 * packet-filter framework, one byte stream per device. Little-endian, no
 * padding. Every message starts with its header:
 *
 *    0          4              8
 *    +----------+--------------+------------------------------------+
 *    | type u32 | length u32   | TLVs back to back, up to `length`  |
 *    +----------+--------------+------------------------------------+
 *    TLV:  | type u32 | value length u32 | value ... |
 *
 * Packet messages (PKTFIL_K2G_PACKET, PKTFIL_G2K_INJECT_PACKET) carry no
 * TLVs: a 34-byte packet header (PktfilPktHdr), the metadata, the frame. */
#ifndef PKTFIL_PKTFIL_MSG_H
#define PKTFIL_PKTFIL_MSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's status codes, also carried in PKFT_STATUS. */
typedef uint32_t Pktfil_Status;
#define PKTFIL_OK 0u
#define PKTFIL_TIMED_OUT 1u
#define PKTFIL_BAD_PARAM 2u
#define PKTFIL_NOT_FOUND 3u
#define PKTFIL_BUFFER_TOO_SMALL 4u
#define PKTFIL_PROTOCOL_ERROR 5u
#define PKTFIL_ALREADY_INITIALIZED 6u
#define PKTFIL_DISCONNECTED 7u
#define PKTFIL_NOT_INITIALIZED 8u
#define PKTFIL_SHM_EMPTY 9u
#define PKTFIL_NOT_SUPPORTED 10u
#define PKTFIL_ERROR 11u
const char* Pktfil_StatusToString(Pktfil_Status status);
extern const char PktfilErrorStr_PktHdr[];

/* Message types: the library sends G2K and receives K2G. */
#define PKTFIL_G2K_REGISTER_REQUEST 0x01123401u
#define PKTFIL_G2K_UNREGISTER_NOTIFICATION 0x01123402u
#define PKTFIL_G2K_CREATE_FILTER_REPLY 0x01123403u
#define PKTFIL_G2K_IOCTL_REQUEST 0x01123404u
#define PKTFIL_G2K_IOCTL_REPLY 0x01123405u
#define PKTFIL_G2K_INJECT_PACKET 0x01123406u
#define PKTFIL_G2K_SLOW_PATH_STATE_RESTORE_REPLY 0x01123407u
#define PKTFIL_G2K_SLOW_PATH_STATE_RETRIEVE_REPLY 0x01123408u
#define PKTFIL_G2K_FAULTER_TOKEN 0x01123409u
#define PKTFIL_G2K_ECHO_REQUEST 0x0112340Au
#define PKTFIL_G2K_ECHO_REPLY 0x0112340Bu
#define PKTFIL_K2G_HELLO 0x01567801u
#define PKTFIL_K2G_REGISTER_REPLY 0x01567802u
#define PKTFIL_K2G_CREATE_FILTER_REQUEST 0x01567803u
#define PKTFIL_K2G_FILTER_DESTROYED_NOTIFICATION 0x01567804u
#define PKTFIL_K2G_IOCTL_REPLY 0x01567805u
#define PKTFIL_K2G_IOCTL_REQUEST 0x01567806u
#define PKTFIL_K2G_PACKET 0x01567807u
#define PKTFIL_K2G_SLOW_PATH_STATE_RESTORE_REQUEST 0x01567808u
#define PKTFIL_K2G_SLOW_PATH_STATE_RETRIEVE_REQUEST 0x01567809u
#define PKTFIL_K2G_NO_AUTH_NOTIFICATION 0x0156780Au
#define PKTFIL_K2G_ECHO_REPLY 0x0156780Bu
#define PKTFIL_K2G_ECHO_REQUEST 0x0156780Cu
#define PKTFIL_K2G_CONFIGURATION_CHANGED_NOTIFICATION 0x0156780Du

/* TLV types, in the order of a message buffer's value pointers. */
#define PKFT_FILTERID 0x01ABCD01u
#define PKFT_MSGID 0x01ABCD02u
#define PKFT_STATUS 0x01ABCD03u
#define PKFT_DATA 0x01ABCD04u
#define PKFT_FILTER_CONFIG 0x01ABCD05u
#define PKFT_REGISTER_REQUEST 0x01ABCD06u
#define PKFT_REGISTER_REPLY 0x01ABCD07u
#define PKFT_CREATE_FILTER_REQUEST 0x01ABCD08u
#define PKFT_STATE_RESTORE_REQUEST 0x01ABCD09u
#define PKFT_REGISTER_REQUEST_FLAGS 0x01ABCD0Au
#define PKFT_REGISTER_REPLY_GRICOM 0x01ABCD0Bu
#define PKFT_FIRST PKFT_FILTERID
#define PKFT_COUNT 11u
/* Bit 0 of PKFT_REGISTER_REQUEST_FLAGS: the shared memory connects directly. */
#define PKFT_REGISTER_FLAG_SHM_DIRECT 0x1u

typedef struct __attribute__((packed)) PktfilMsgHdr {
  uint32_t type;
  uint32_t length; /* of the whole message, header included */
} PktfilMsgHdr;

typedef struct __attribute__((packed)) PktfilTlvHdr {
  uint32_t type;
  uint32_t length; /* of the value that follows */
} PktfilTlvHdr;

/* PKFT_REGISTER_REQUEST's value:
 *   0 variant u32 | 4 agent name char[256] | 260 protocol u32 |
 *   264 API version u32 | 268 device open u8 */
#define PKTFIL_REGISTER_VARIANT 3u
#define PKTFIL_REGISTER_VARIANT_SHM_DIRECT 4u
#define PKTFIL_PROTOCOL_VERSION 4u
#define PKTFIL_AGENT_NAME_LEN 256
typedef struct __attribute__((packed)) PktfilRegisterRequest {
  uint32_t variant;
  char agentName[PKTFIL_AGENT_NAME_LEN];
  uint32_t protocolVersion;
  uint32_t apiVersion;
  uint8_t deviceOpen;
} PktfilRegisterRequest;

/* PKFT_REGISTER_REPLY's value:
 *   0 max message u32 | 4 filter slots u32 | 8 registration id u64 |
 *   16 token word u64 | 24 capabilities u32 */
typedef struct __attribute__((packed)) PktfilRegisterReply {
  uint32_t maxMessage;
  uint32_t filterSlots;
  uint64_t registrationId;
  uint64_t tokenWord;
  uint32_t capabilities;
} PktfilRegisterReply;

/* PKFT_FILTER_CONFIG's value:
 *   0 vNIC index u16 | 2 UUID set u16 | 4 endpoint type u32 |
 *   8 failure policy u32 | 12 parameters char[16][256] | 4108 VM UUID char[128] */
#define PKTFIL_CONFIG_PARAMS 16
#define PKTFIL_CONFIG_PARAM_LEN 256
#define PKTFIL_VM_UUID_LEN 128
#define PKTFIL_ENDPOINT_VNIC 0u
typedef struct __attribute__((packed)) PktfilFilterConfig {
  uint16_t vnicIndex;
  uint16_t uuidSet;
  uint32_t endpointType;
  uint32_t failurePolicy;
  char params[PKTFIL_CONFIG_PARAMS][PKTFIL_CONFIG_PARAM_LEN];
  char vmUuid[PKTFIL_VM_UUID_LEN];
} PktfilFilterConfig;

/* PKFT_CREATE_FILTER_REQUEST's value: the filter's name, NUL-padded. */
#define PKTFIL_FILTER_NAME_LEN 100

/* A packet message's header:
 *   0 type u32 | 4 length u32 | 8 filter id u32 | 12 unused u16 |
 *   14 code u8 | 15 offload flags u8 | 16 MSS u16 | 18 metadata length u32 |
 *   22 frame length u32 | 26 0xFFFF u16 | 28 0 u32 | 32 0xFFFF u16 */
#define PKTFIL_PKT_MUST_CSUM 0x1u
#define PKTFIL_PKT_MUST_TSO 0x2u
#define PKTFIL_PKT_METADATA_MAX 2048u
typedef struct __attribute__((packed)) PktfilPktHdr {
  uint32_t type;
  uint32_t length; /* 34 + metadata + frame */
  uint32_t filterId;
  uint16_t unused;
  uint8_t code;
  uint8_t offload;
  uint16_t mss;
  uint32_t metadataLen;
  uint32_t frameLen;
  uint16_t mark0;
  uint32_t mark1;
  uint16_t mark2;
} PktfilPktHdr;

/* A message as the library holds it: one heap block, the tag, its links on
 * a send queue, a pointer to each TLV type's value (null when absent; the
 * last of a type counts), then the message's bytes. */
#define PKTFIL_MSG_KIND 0x00DFDF00u
typedef struct PktfilMsg {
  uint32_t kind;
  struct PktfilMsg* next;
  struct PktfilMsg* prev;
  uint8_t* value[PKFT_COUNT];
  uint8_t bytes[];
} PktfilMsg;

typedef struct PktfilDevice PktfilDevice;

/* A new zero-filled message of `type` holding `count` TLVs given as pairs
 * (u32 TLV type, u32 extra length), each of its type's fixed size plus the
 * extra; null for memory that ran out or a TLV type outside the table.
 * Released with PktfilFreeMsg. */
PktfilMsg* PktfilCreateMsg(PktfilDevice* device, uint32_t type, int count, ...);
void PktfilFreeMsg(PktfilMsg* msg);

#ifdef __cplusplus
}
#endif

#endif
