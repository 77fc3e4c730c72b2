// A filter's flow exclusions as the firewall module returns them, printed
// one per line in a short or a long (column) form; and the flow-DPI table
// of the tool's flow listings with the SSL name helpers it asks.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "lumofw/fw_records.h"

// One exclusion (162 bytes): counts and flags in host order; addresses,
// masks, ports and ether types in network order.
//   0 u32 present | 4 u32 negated (same bits) | 8 u8 protocols | 9 u8
//   ether types | 10 protocols [8] | 18 u16 ether types [4] | 26 source MAC,
//   32 its mask | 38 destination MAC, 44 its mask | 50 source IP [16], 66
//   IPv6 mask or range end (IPv4: 54) | 82 destination IP, 98 (IPv4: 86) |
//   114 u16 source ports low, high | 118 destination ports | 122 source
//   UUID [16], 138 u32 vNIC index | 142 destination UUID, 158 vNIC index
typedef struct FWFlowExclusion {
  uint32_t present;
  uint32_t negated;
  uint8_t protoCount;
  uint8_t etherCount;
  uint8_t protos[8];
  uint16_t etherTypes[4];
  uint8_t srcMac[6];
  uint8_t srcMacMask[6];
  uint8_t dstMac[6];
  uint8_t dstMacMask[6];
  uint8_t srcIp[16];
  uint8_t srcIpEnd[16];
  uint8_t dstIp[16];
  uint8_t dstIpEnd[16];
  uint16_t srcPorts[2];
  uint16_t dstPorts[2];
  uint8_t srcUuid[16];
  uint32_t srcVnic;
  uint8_t dstUuid[16];
  uint32_t dstVnic;
} LUMOFW_PACKED FWFlowExclusion;

enum {
  FW_FLOWEXCL_SRC_MAC = 1u << 0,
  FW_FLOWEXCL_DST_MAC = 1u << 1,
  FW_FLOWEXCL_SRC_IP = 1u << 2,
  FW_FLOWEXCL_SRC_IP_RANGE = 1u << 3,
  FW_FLOWEXCL_DST_IP = 1u << 4,
  FW_FLOWEXCL_DST_IP_RANGE = 1u << 5,
  FW_FLOWEXCL_SRC_PORT = 1u << 6,
  FW_FLOWEXCL_DST_PORT = 1u << 7,
  FW_FLOWEXCL_ETHER = 1u << 8,
  FW_FLOWEXCL_PROTO = 1u << 9,
  FW_FLOWEXCL_SRC_VNIC = 1u << 10,
  FW_FLOWEXCL_DST_VNIC = 1u << 11,
  FW_FLOWEXCL_SRC_VM = 1u << 12,
  FW_FLOWEXCL_DST_VM = 1u << 13,
  FW_FLOWEXCL_IPV6 = 1u << 31,
};

// A printf-like writer that takes its context first (fprintf with a FILE*).
typedef int (*FWTextPrinter_t)(void* ctx, const char* format, ...);

// A flow-DPI record (136 bytes): u64 flow id, then a text of up to 128
// bytes ending with NUL.
typedef struct FWFlowDpiRecord {
  uint64_t flowId;
  char text[128];
} LUMOFW_PACKED FWFlowDpiRecord;

extern "C" {
void PrintFlowExclusion(FWTextPrinter_t printer, void* ctx, const FWFlowExclusion* record);
void PrintLongFlowExclusion(FWTextPrinter_t printer, void* ctx, const FWFlowExclusion* record);
// lookup3's two-value form: the low half of initval seeds, the high half
// is the second seed; b in the high 32 bits of the result, c in the low.
uint64_t jhash64(const void* key, size_t length, uint64_t initval);
}

// The table holds no lock: populateFlows and DpiString must not run at once.
void populateFlows(const FWFlowDpiRecord* records, uint32_t count);
// The text stored for the id (empty when none); valid until it is replaced.
const char* DpiString(uint64_t flowId);
bool getDPIString(bool full, std::string text, std::string& out, std::map<int, int>& ids,
                  std::map<int, std::string>& names);
void init_ssl_attribute_maps();
void init_ssl_version_map();
void init_ssl_cipher_spec_map();
std::string get_ssl_version(int version);
std::string get_ssl_cipher_name(int cipher);
