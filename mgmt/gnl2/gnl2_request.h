// The records the library sends. Packed, host order; every record starts
// zero-filled and each command sets only the fields it names.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gnl2_device.h"
#include "gnl2_errors.h"

namespace gnl2mgmt {

#pragma pack(push, 1)

// The request most commands read (225 bytes). Its tail is read one way or
// another by the command:
//
//  0          81         145     149    153          173            221   225
//  +----------+----------+-------+------+------------+--------------+-----+
//  | switch   | switch   |option | VNI  | selector   | entry        |group|
//  | name     | id       |       |      | (20)       | (48)         |label|
//  +----------+----------+-------+------+------------+--------------+-----+
//  selector: routing domain id (16) and global flag at 169, or hxknic IPv4
//  address (4) and name (16); VNI's first two bytes: hxknic endpoint id.
struct RoutingDomainSelector {
  uint8_t id[16];
  uint8_t global;
  uint8_t reserved[3];
};
struct HxknicSelector {
  uint32_t ip;
  char name[16];
};
union Selector {
  RoutingDomainSelector domain;
  HxknicSelector hxknic;
};
static_assert(sizeof(Selector) == 20);

//  173     177     181           187   189     193     197
//  +-------+-------+-------------+-----+-------+-------+----
//  |segment| IPv4  | MAC         |     | label | mode  |
struct VtepEntry {
  uint32_t segmentId;
  uint32_t ip;
  uint8_t mac[6];
  uint8_t reserved[2];
  uint32_t label;
  uint32_t mode;
};
//  173         179         185     189
//  +-----------+-----------+-------+-----+
//  | inner MAC | VTEP MAC  | IPv4  |flags|
struct MacEntry {
  uint8_t innerMac[6];
  uint8_t vtepMac[6];
  uint32_t vtepIp;
  uint8_t flags;
};
struct NdEntry {
  uint8_t ip6[16];
  uint8_t mac[6];
};
struct BfdSessionEntry {
  uint32_t reserved;
  uint32_t first;
};
union Entry {
  char portName[48];
  uint32_t value;
  VtepEntry vtep;
  MacEntry mac;
  NdEntry nd;
  BfdSessionEntry bfd;
};
static_assert(sizeof(Entry) == 48);

struct Request {
  char switchName[81];
  char switchId[64];
  uint32_t option;
  uint32_t vni;
  Selector selector;
  Entry entry;
  uint32_t groupLabel;
};
static_assert(sizeof(Request) == 225);
static_assert(offsetof(Request, selector) == 153 && offsetof(Request, entry) == 173);
static_assert(offsetof(Request, groupLabel) == 221);

// Trunk-port network references and a network's multicast address (142).
//  0     4             85         133   137     141
//  +-----+-------------+----------+-----+-------+----+
//  | op  | switch name | port     | VNI | mcast |byte|
struct TrunkRecord {
  uint32_t operation;
  char switchName[81];
  char portName[48];
  uint32_t vni;
  uint32_t mcastIp;
  uint8_t value;
};
static_assert(sizeof(TrunkRecord) == 142);
enum TrunkOperation : uint32_t { kTrunkRef = 0, kTrunkUnref = 1, kTrunkMcastIp = 2 };

// A network's encapsulation (93): 0 | switch name | VNI | type.
struct EncapRecord {
  uint32_t reserved;
  char switchName[81];
  uint32_t vni;
  uint32_t type;
};
static_assert(sizeof(EncapRecord) == 93);

// BFD configuration (94): op | interval | 0 | multiplier | switch name.
struct BfdConfigRecord {
  uint8_t operation;
  uint32_t intervalMs;
  uint32_t reserved;
  uint32_t multiplier;
  char switchName[81];
};
static_assert(sizeof(BfdConfigRecord) == 94);

// CDO configuration (82): op | switch name.
struct CdoRecord {
  uint8_t operation;
  char switchName[81];
};
static_assert(sizeof(CdoRecord) == 82);

#pragma pack(pop)

inline bool ValidVni(uint32_t vni) { return vni >= 1 && vni <= 0xFFFFFFu; }

// A zeroed request naming the switch.
inline Request SwitchRequest(const char* sw) {
  Request q;
  std::memset(&q, 0, sizeof q);
  BoundedCopy(q.switchName, sizeof q.switchName, sw);
  return q;
}

template <class Record>
int SendRecord(uint32_t command, const Record& r, void* out = nullptr, uint32_t* outLen = nullptr) {
  return Send(command, &r, sizeof r, out, outLen);
}

// The hxknic selectors of the hxknic commands.
inline Request HxknicRequest(const char* sw, const char* hxknic, uint16_t endpointId, uint32_t ip) {
  Request q = SwitchRequest(sw);
  std::memcpy(&q.vni, &endpointId, sizeof endpointId);
  q.selector.hxknic.ip = ip;
  BoundedCopy(q.selector.hxknic.name, sizeof q.selector.hxknic.name, hxknic);
  return q;
}

}  // namespace gnl2mgmt
