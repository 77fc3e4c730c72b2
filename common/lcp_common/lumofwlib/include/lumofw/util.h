// Small conversions between operator text and the binary values commands and
// records carry. Results are 1 (true) on success and 0 (false) otherwise;
// nothing is logged unless a function says so. Addresses, masks, ports and
// Ethernet types come out in network order.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>

#include "lumofw/fw_records.h"

// A user or group identifier: 0 word (zero here) | 4 kind (1 Windows, 2 Linux)
// | 5 sub-authority count (Windows) or 20 (Linux) | 6 Windows authority (48
// bits, big-endian), 12 sub-authorities (host order) | 6 Linux UUID, 22 number.
typedef struct fwattr_sid {
  uint32_t word;
  uint8_t kind;
  uint8_t count;
  union {
    struct { uint8_t authority[6]; uint32_t sub[15]; } LUMOFW_PACKED win;
    struct { uint8_t uuid[16]; uint32_t number; uint8_t zero[40]; } LUMOFW_PACKED lin;
  } u;
} LUMOFW_PACKED fwattr_sid;

typedef enum FWAttrDow { FW_DOW_SUNDAY = 0, FW_DOW_SATURDAY = 6, FW_DOW_NONE = 7 } FWAttrDow;

// Seconds after midnight and the day (7 for every day).
typedef struct fwattr_intrv {
  uint64_t start;
  uint64_t end;
  uint32_t dow;
} LUMOFW_PACKED fwattr_intrv;

enum { FW_SID_WINDOWS = 1, FW_SID_LINUX = 2, FW_SID_MAX_SUB = 15, FW_SID_LINUX_LENGTH = 20 };

extern "C" {
uint64_t ntohll(uint64_t v);
uint64_t htonll(uint64_t v);
// Jenkins' lookup3 hash of `length` bytes, little-endian form; any alignment.
uint32_t jhash32(const void* key, size_t length, uint32_t initval);
int Strncpy(char* dst, const char* src, size_t len);
int lumo_inet_pton(int family, const char* text, void* dst);

int Str2Long(const char* text, int base, long* value);
int Str2ULong(const char* text, int base, unsigned long* value);
int Str2Uint(const char* text, int base, unsigned* value);
int Str2Port(const char* text, long* port);
int Str2CIDR4(const char* text, long* prefix);
int Str2CIDR6(const char* text, long* prefix);
int Str2PortOrRange(const char* text, long* lo, long* hi);
int Str2PortRange(const char* text, long* lo, long* hi);

int cidr2ipv4mask(unsigned prefix, uint32_t* mask);
int ipv4mask2cidr(uint32_t mask, uint32_t* prefix);
int cidr2ipv6mask(unsigned prefix, uint32_t mask[4]);
int ipv6mask2cidr(const uint32_t mask[4], uint32_t* prefix);

int ParseMACString(const char* text, uint8_t mac[6], uint8_t mask[6]);
int ParseIPv4String(const char* text, uint32_t* addr, uint32_t* second, unsigned* range);
int ParseIPv6String(const char* text, uint8_t addr[16], uint8_t second[16], unsigned* range);
int ParsePortString(const char* text, uint16_t* lo, uint16_t* hi);
int ParseEtherTypeString(const char* text, uint16_t types[], unsigned max, unsigned* count);
int ParseProtocolString(const char* text, uint8_t protos[], unsigned max, unsigned* count);
int ParseCompString(const char* text, unsigned* id, const char* names[], unsigned count);

int normalstr2uuid(uint8_t* uuid, const char* text);
int gcxfstr2uuid(uint8_t* uuid, const char* text);
int vnicstr2uuid(uint8_t* uuid, int* index, const char* text);
int uuid2normalstr(const uint8_t* uuid, char* out, unsigned n);
int uuid2gcxfstr(const uint8_t* uuid, char* out, unsigned n);
int uuid2vnicstr(const uint8_t* uuid, int index, char* out, unsigned n);
int gcxfstr2vnicstr(const char* text, int index, char* out, unsigned n);
int ParseUUIDString(const char* text, uint8_t* uuid, int* index, int* vnic);

int linuxsid2normalstr(const void* payload, char* out, unsigned n);
int normalstr2linuxsid(void* payload, const char* text);
long bootsec2time(long secs);
}

namespace LumoFirewall {

int fw_str2ipport(const char* text, in_addr* addr, unsigned short* port);
bool normalizeContainerName(const char* name, char* out);

bool sid_str2bin(const char* text, fwattr_sid* sid);
bool sid_bin2str(const fwattr_sid* sid, char* out, unsigned n);
bool winsid_str2bin(const char* text, fwattr_sid* sid);
bool winsid_bin2str(const fwattr_sid* sid, char* out, unsigned n);
bool linuxsid_str2bin(const char* text, fwattr_sid* sid);
bool linuxsid_bin2str(const fwattr_sid* sid, char* out, unsigned n);

bool timeStrToSecs(const char* text, unsigned long* secs);
std::string secstoTimeStr(unsigned long secs);
bool attrIvlToStr(const fwattr_intrv& interval, std::string& out);
bool strToAttrIvl(const char* text, fwattr_intrv& interval);
const char* ConvertIntToDayStr(FWAttrDow day);

// Covers [start, end] with the fewest aligned prefixes, low end first.
bool ipv4range2cidr(in_addr start, in_addr end, void* ctx, bool (*callback)(void*, in_addr, unsigned));
bool ipv6range2cidr(in6_addr start, in6_addr end, void* ctx, bool (*callback)(void*, in6_addr, unsigned));

}  // namespace LumoFirewall
