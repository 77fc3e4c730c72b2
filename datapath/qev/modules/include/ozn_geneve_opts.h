/* Decoded Geneve options (option class 0x0104), as the shared option code
 * fills them on decapsulation and reads them on encapsulation. Only the
 * fields the core maps to packet attributes are here; a null pointer means
 * the option is absent. */
#ifndef OZN_GENEVE_OPTS_H
#define OZN_GENEVE_OPTS_H

#include <stdint.h>

#define OZN_GENEVE_OPT_CLASS 0x0104
#define OZN_GENEVE_OPT_TUNNEL_LATENCY 1
#define OZN_GENEVE_OPT_LOCAL_VNIC_LATENCY 6
#define OZN_GENEVE_OPT_REMOTE_VNIC_LATENCY 7
#define OZN_GENEVE_OPT_MIRROR 130
#define OZN_GENEVE_OPT_SERVICE_PATH 131

typedef struct OZN_GeneveEncapData {
  uint32_t mirrorU32; /* mirror option: u32 then u16; all zero is absent */
  uint16_t mirrorU16;
  const uint8_t* spfData;         /* 36 bytes */
  const uint8_t* tunnelLatency;   /* 24 bytes */
  const uint8_t* localVnicLatency;  /* big-endian u64 */
  const uint8_t* remoteVnicLatency; /* big-endian u64, big-endian u32, 16 bytes */
} OZN_GeneveEncapData;

#endif
