/* Geneve options of option class 0x0104 (RFC 8926): the option table, the
 * encoder and decoder, flag rewriting on packets, the MTEP test and the
 * preparation of large TCP packets for encapsulation.
 *
 * The record OZN_GeneveEncapData is the options' in-memory form: decoding
 * fills it with pointers into the packet (wire form), encoding reads it
 * with pointers at host-side data. The core copies it to and from packet
 * attributes. The functions come from ozn_geneve_opts.cc, which every module
 * that handles Geneve compiles into itself; such a module sets
 * oznGeneveLog to route the messages to its own logs.
 *
 * Option header on the wire: class (2 bytes, network order), type (bit 7:
 * critical), then the data length in 4-byte words in the low 5 bits.
 * Geneve header: byte 0 = version (2 bits) and options length in words (6
 * bits), byte 1 = O (0x80) and C (0x40, critical options present) bits,
 * options from byte 8. */
#ifndef OZN_GENEVE_OPTS_H
#define OZN_GENEVE_OPTS_H

#include <stdint.h>

#include "hxk/pkt.h"
#include "hxk/status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OZN_GENEVE_OPT_CLASS 0x0104
#define OZN_GENEVE_OPT_VTEP_LABEL_NC 0x00
#define OZN_GENEVE_OPT_TUNNEL_LATENCY 0x01
#define OZN_GENEVE_OPT_LOCAL_VNIC_LATENCY 0x06
#define OZN_GENEVE_OPT_REMOTE_VNIC_LATENCY 0x07
#define OZN_GENEVE_OPT_VTEP_LABEL 0x80
#define OZN_GENEVE_OPT_MAC_FLUSH 0x81
#define OZN_GENEVE_OPT_MIRROR 0x82
#define OZN_GENEVE_OPT_SERVICE_PATH 0x83
#define OZN_GENEVE_OPT_ACTIVE_MBR_VTEP 0x84

/* Presence flags. */
#define OZN_GENEVE_HAS_VTEP_LABEL 0x01u
#define OZN_GENEVE_HAS_TF_FLAG 0x02u
#define OZN_GENEVE_HAS_MTEP_FLAG 0x04u
#define OZN_GENEVE_HAS_FLUSH_LABEL 0x08u
#define OZN_GENEVE_HAS_GW_FLAG 0x10u
#define OZN_GENEVE_HAS_ACTIVE_MBR 0x20u

/* Bits of the label word. */
#define OZN_GENEVE_LABEL_MASK 0x7ffffu
#define OZN_GENEVE_LABEL_TF (1u << 19)
#define OZN_GENEVE_LABEL_MTEP (1u << 20)
#define OZN_GENEVE_LABEL_GW (1u << 21)
#define OZN_GENEVE_LABEL_FLAG_B (1u << 22)

typedef struct OZN_GeneveEncapData {
  uint16_t presence;
  uint32_t label;      /* see the bits above; higher bits untouched */
  uint32_t flushLabel; /* bits 0-18 */
  uint16_t gwLabel;    /* gateway group label bits 0-15 */
  uint8_t gwLabelHigh; /* bits 0-2: label bits 16-18 (only 16 is carried) */
  const uint8_t* spfData; /* 36 bytes */
  uint32_t mirrorU32; /* mirror option: u32 then u16; all zero is absent */
  uint16_t mirrorU16;
  const uint8_t* tunnelLatency;     /* 24 bytes */
  const uint8_t* localVnicLatency;  /* wire: big-endian u64; host: u64 */
  const uint8_t* remoteVnicLatency; /* wire: BE u64, BE u32, 16 bytes */
} OZN_GeneveEncapData;

typedef HXK_ReturnStatus (*OZN_GeneveOptEncapFn)(const OZN_GeneveEncapData* data, uint8_t* pos);
typedef HXK_ReturnStatus (*OZN_GeneveOptDecapFn)(OZN_GeneveEncapData* data, const uint8_t* pos);
typedef HXK_ReturnStatus (*OZN_GeneveOptMtepFn)(hxk_Bool mtep, hxk_Bool clearFlagB, uint8_t* pos);
typedef HXK_ReturnStatus (*OZN_GeneveOptGwFn)(hxk_Bool gatewayGroup, uint8_t* pos);

typedef struct OZN_GeneveTlrOption {
  uint8_t optClass[2]; /* as on the wire */
  uint32_t type;
  uint32_t length; /* data bytes */
  OZN_GeneveOptEncapFn encap;
  OZN_GeneveOptDecapFn decap;
  OZN_GeneveOptMtepFn mtep;
  OZN_GeneveOptGwFn gatewayVg;
} OZN_GeneveTlrOption;

#define OZN_GENEVE_TLR_OPTIONS 9
#define OZN_GENEVE_ALL_OPTIONS_LENGTH 156u

/* A message of these functions: level 3 or 4 for traces, 0 for failures. */
typedef void (*OZN_GeneveLogFn)(int level, const char* fmt, ...);
extern OZN_GeneveLogFn oznGeneveLog;

extern const OZN_GeneveTlrOption oznGeneveTlrOptions[OZN_GENEVE_TLR_OPTIONS];

/* Builds the type lookup; returns the number of rows. */
uint32_t OZN_GeneveInit(void);
uint32_t OZN_GeneveGetTlrOptionsSize(const OZN_GeneveTlrOption* table);
const OZN_GeneveTlrOption* OZN_GeneveGetTlrOptionByType(uint32_t type);
/* Sum of (length + 4) over the types; a type not in the table counts 0. */
uint32_t OZN_GeneveGetTlrOptionsLength(const uint32_t* types, uint32_t count);
uint32_t OZN_GeneveGetTlrAllOptionsLength(void);

/* Writes the options back to back at pos; the caller has room for them
 * (OZN_GeneveGetTlrOptionsLength) and sets the header's length field.
 * HXK_BAD_PARAM for a null argument or a type not in the table (then
 * nothing is written). */
HXK_ReturnStatus OZN_GeneveEncapOptionsCont(uint8_t* pos, uint32_t count, const uint32_t* types,
                                            const OZN_GeneveEncapData* data);
/* The same at header + 8. */
HXK_ReturnStatus OZN_GeneveEncapOptions(uint8_t* geneveHdr, uint32_t count, const uint32_t* types,
                                        const OZN_GeneveEncapData* data);
/* Reads the options of a whole Geneve header (8 + options length bytes
 * readable at hdr). With a filter (n > 0) only those types are decoded.
 * HXK_BAD_PARAM: C bit without a critical option, or an option running
 * past the options area; HXK_NOT_SUPPORTED: another class, an unknown
 * critical option, a known type of the wrong length; or a decoder's
 * failure. */
HXK_ReturnStatus OZN_GeneveDecapOptionsWithFilter(const uint8_t* hdr, OZN_GeneveEncapData* data, uint32_t n,
                                                  const uint32_t* filter);
HXK_ReturnStatus OZN_GeneveDecapOptions(const uint8_t* hdr, OZN_GeneveEncapData* data);

/* Rewrite the flags of the options on a packet (untagged Ethernet, IPv4
 * without options, UDP: the Geneve header at 42, options from 50). */
HXK_ReturnStatus OZN_GeneveHandleMtepOptions(hxk_Pkt* pkt, hxk_Bool mtep, hxk_Bool clearFlagB);
HXK_ReturnStatus OZN_GeneveHandleGatewayVgOptions(hxk_Pkt* pkt, hxk_Bool gatewayGroup);
/* True for a Geneve packet whose label option has the MTEP flag; leaves the
 * decoded options in the packet's attributes. */
hxk_Bool OZN_PktIsMTEP(hxk_Pkt* pkt);

/* Splits a large TCP packet that encapsulation would make too large in two
 * halves into out (type 0 or 2: by the packet's MSS; 1: by `size`). */
HXK_ReturnStatus OZN_EncapSplitLargePkt(uint8_t type, uint32_t size, hxk_Pkt* pkt, hxk_PktList* out);
/* Does the inner segmentation and checksum in software: segments of a large
 * TCP packet go to out; another packet gets its checksum in place. */
HXK_ReturnStatus OZN_EncapDoInnerOffload(hxk_Pkt* pkt, hxk_PktList* out);

#ifdef __cplusplus
}
#endif

#endif
