// The BRIDGE FDB UPDATE TLV of the control-plane channel (both ways):
// entries a bridge learned, big-endian.
#pragma once

#include <cstdint>

//  0      2       4        8          12      14      16
//  | type | length | inst id | bridge id | numDel | numAdd | deleted[numDel] | added[numAdd] |
struct __attribute__((packed)) BridgeFdbUpdateHdr {
  uint16_t type, length;
  uint32_t instanceId;
  uint32_t bridgeId;
  uint16_t numDel, numAdd;
};
static_assert(sizeof(BridgeFdbUpdateHdr) == 16);

// A deleted entry: skipped unread.
struct __attribute__((packed)) BridgeFdbDeleted {
  uint8_t bytes[12];
};
static_assert(sizeof(BridgeFdbDeleted) == 12);

//  0     6      8                      12     16
//  | mac | vlan | overlay id (low 24) | port |
struct __attribute__((packed)) BridgeFdbAdded {
  uint8_t mac[6];
  uint16_t vlan;
  uint32_t vni;
  uint32_t port;
};
static_assert(sizeof(BridgeFdbAdded) == 16);
