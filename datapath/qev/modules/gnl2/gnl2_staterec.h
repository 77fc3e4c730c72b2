// The byte forms of the overlay state that one instance of the module saves
// and another reads back: across a live upgrade (the newer build reads what
// the older wrote) and across a VM's live migration (another host reads
// it). Every record starts with what tells its size; the readers here take
// any bytes and never read past the length they are given. No platform
// calls, so that the tests and the fuzz target use the same code.
//
// Integers are u32 in host byte order (little-endian here) unless marked
// "network order". Offsets in bytes.
//
// Global configuration record (GNL2_GLOBAL_CFG_LEN bytes allocated):
//    0  u32 version (0)
//    4  6   gateway MAC of the tunnel-endpoint network (all ones: unknown)
//   10  130 * n instance records, n <= 16:
//         0 128 switch (portset) name, NUL-padded
//       128 u16 VLAN ID of the instance's tunnel-endpoint NICs
//
// Portset runtime record:
//    0  u32 version (0)
//    4  sections back to back up to the record's length:
//         0  u32 type (0 network, 1 routing domain, 2 endpoint group)
//         4  16  key (VNI or group label in bytes 0..3, or the domain's ID;
//                unused bytes zero)
//        20  u32 payload length L (subsections with their 8-byte headers)
//        24  L   subsections, each {u32 subtype; u32 data length D; D bytes}
//   The next section starts 24 + L bytes after the header.
//   Subtypes: 0 saved endpoints (46 bytes each), 1 MAC table entries (16),
//   2 ARP entries (19), 3 ND entries (31), 4 group label (u32), 5 routing
//   domain ID (16), 6 endpoint group record (392), 7 multicast receivers.
//
// Saved endpoint (46 bytes):
//    0  u32 IPv4 (network order)     4  6 MAC        10 u32 label
//   14  u32 segment (network order) 18 u32 encapsulation type
//   22  24  BFD bit vector {u32 bits; u32 words; u32 word[4]}
//
// Multicast receivers (subtype 7): records back to back,
//    0  u32 group (IPv4, network order)  4 u8 edge offload
//    5  u32 entry count n                 9 n saved endpoints
//
// Per-port record (live upgrade per port, and live migration):
//    0  u32 network ID (VNI)   4 u32 entry count n   8 16 * n MAC table entries
// A MAC table entry: 0 MAC 6 | 6 MAC of the remote endpoint 6 |
//   12 u32 the endpoint's IPv4 (network order, all ones: none).
#pragma once

#include <cstdint>
#include <cstring>

constexpr uint32_t GNL2_STATE_VERSION = 0;
constexpr uint32_t GNL2_GLOBAL_CFG_HDR = 10;
constexpr uint32_t GNL2_GLOBAL_CFG_ENTRY = 130;
constexpr uint32_t GNL2_GLOBAL_CFG_LEN = GNL2_GLOBAL_CFG_HDR + 16 * GNL2_GLOBAL_CFG_ENTRY;  // 2090
constexpr uint32_t GNL2_SECTION_HDR = 24;
constexpr uint32_t GNL2_SUB_HDR = 8;
constexpr uint32_t GNL2_SAVED_VTEP_LEN = 46;
constexpr uint32_t GNL2_RCVR_HDR = 9;
constexpr uint32_t GNL2_BTE_LEN = 16;
constexpr uint32_t GNL2_ARP_LEN = 19;
constexpr uint32_t GNL2_ND_LEN = 31;
constexpr uint32_t GNL2_VG_RECORD_LEN = 392;
constexpr uint32_t GNL2_PORT_RECORD_HDR = 8;

enum : uint32_t { GNL2_SEC_NETWORK = 0, GNL2_SEC_ROUTING_DOMAIN = 1, GNL2_SEC_VGROUP = 2 };
enum : uint32_t {
  GNL2_SUB_VTEPS = 0,
  GNL2_SUB_BTES = 1,
  GNL2_SUB_ARP = 2,
  GNL2_SUB_ND = 3,
  GNL2_SUB_VG_LABEL = 4,
  GNL2_SUB_RD_ID = 5,
  GNL2_SUB_VG_DATA = 6,
  GNL2_SUB_MCAST_RCVRS = 7,
};

inline uint32_t GNL2_GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void GNL2_PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

struct GNL2_SavedVTEP {
  uint32_t ip;  // network order
  uint8_t mac[6];
  uint32_t label;
  uint32_t segmentID;  // network order
  uint32_t encapType;
  uint32_t bfd[6];  // bits, words, word[4]
};
void GNL2_StateWriteVTEP(uint8_t* p, const GNL2_SavedVTEP& v);
void GNL2_StateReadVTEP(const uint8_t* p, GNL2_SavedVTEP* v);

// Bytes still to read.
struct GNL2_StateCursor {
  const uint8_t* p;
  uint32_t left;
};
struct GNL2_StateSection {
  uint32_t type;
  const uint8_t* key;  // 16 bytes
  GNL2_StateCursor payload;
  uint32_t size;  // header and payload
};
struct GNL2_StateSub {
  uint32_t subtype;
  const uint8_t* data;
  uint32_t len;
};
// The next section of a portset runtime record. False at the end, or when a
// header or its payload would run past the record (the walk ends there).
bool GNL2_StateNextSection(GNL2_StateCursor* c, GNL2_StateSection* out);
// The next subsection of a payload; false at its end or past it.
bool GNL2_StateNextSub(GNL2_StateCursor* c, GNL2_StateSub* out);
// The next receiver record of a subtype-7 payload: its group, flag, count
// and endpoints; false at the end or when its endpoints would run past it.
struct GNL2_StateRcvrs {
  uint32_t group;
  uint8_t edgeOffload;
  uint32_t count;
  const uint8_t* vteps;
};
bool GNL2_StateNextRcvrs(GNL2_StateCursor* c, GNL2_StateRcvrs* out);

// Writing a portset runtime record into a fixed buffer. A section is begun,
// its subsections added, then kept or dropped; nothing is written past the
// buffer.
struct GNL2_StateWriter {
  uint8_t* base;
  uint32_t cap;
  uint32_t used;
  uint32_t sectionAt;  // offset of the open section's header
  uint32_t left() const { return cap - used; }
};
void GNL2_StateWriterInit(GNL2_StateWriter* w, uint8_t* buf, uint32_t cap);
// False (nothing written) when fewer than 24 bytes are left.
bool GNL2_StateBeginSection(GNL2_StateWriter* w, uint32_t type, const uint8_t* key, uint32_t keyLen);
// Room for a subsection of `len` data bytes at the cursor; null without it.
// The data is written by the caller, then GNL2_StateEndSub with its length.
uint8_t* GNL2_StateBeginSub(GNL2_StateWriter* w, uint32_t subtype, uint32_t len);
void GNL2_StateEndSub(GNL2_StateWriter* w, uint8_t* data, uint32_t len);
void GNL2_StateKeepSection(GNL2_StateWriter* w);
void GNL2_StateDropSection(GNL2_StateWriter* w);

// Checks a per-port record of `size` bytes: its network ID and entry count
// when the size holds them (false otherwise).
bool GNL2_StatePortRecordFits(const uint8_t* buf, uint32_t size, uint32_t* networkID, uint32_t* count);
