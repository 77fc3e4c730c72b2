// Routing settings beyond routers and their ports: the host-wide Global
// Update record (forwarding mode and logical uplink MTU) and a router's
// Multicast UPDATE record. Zero-filled; big-endian but for the MTU, which
// the router module reads as a native 32-bit value.
//
// Global Update record (9 bytes):
// +-------------------------------+-------------------------------+
// |           type 26             |          length 9             |
// +---------------+---------------+-------------------------------+
// | forward mode  |   logical uplink MTU (host byte order) ...    |
// +---------------+---------------+-------------------------------+
// |      ...      |
// +---------------+
//
// Multicast UPDATE record (70 bytes):
// +-------------------------------+-------------------------------+
// |           type 29             |          length 70            |
// +-------------------------------+-------------------------------+
// |     router: the router's id text, NUL-filled (48 bytes)       |
// +---------------------------------------------------------------+
// |                       kernel router id                        |
// +---------------+-----------------------------------------------+
// |    enabled    |  outer group start address (IPv4) ...         |
// +---------------+---------------+-------------------------------+
// |      ...      | group prefix  |      querier interval         |
// +---------------+---------------+-------------------------------+
// |   query max response time     |  last member query interval   |
// +-------------------------------+-------------------------------+
// |     robustness variable       |
// +-------------------------------+
// The disable form carries only the router and the enabled byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agents/config/router/gnr_msg.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"

namespace CfgAgent {

struct __attribute__((packed)) GnrGlobalUpdateRecord {
  GnrTlvHeader header;
  uint8_t l3ForwardingMode;
  uint32_t logicalUplinkMtu;  // host byte order
};
static_assert(sizeof(GnrGlobalUpdateRecord) == 9);

constexpr size_t GNR_MCAST_ROUTER_LEN = 48;

struct __attribute__((packed)) GnrMulticastRecord {
  GnrTlvHeader header;
  char router[GNR_MCAST_ROUTER_LEN];
  uint32_t gnrId;
  uint8_t enabled;
  uint32_t groupStart;
  uint8_t groupPrefixLength;
  uint16_t querierInterval;
  uint16_t queryMaxResponseTime;
  uint16_t lastMemberQueryInterval;
  uint16_t robustnessVariable;
};
static_assert(sizeof(GnrMulticastRecord) == 70);

// What an add sends when the store leaves a value out; a delete sends the
// default mode and MTU 0.
constexpr uint8_t GNR_DEFAULT_L3_FORWARDING_MODE = 1;
constexpr uint32_t GNR_DEFAULT_LOGICAL_UPLINK_MTU = 1500;

// The add (`add` true) or delete form.
uint8_t* BuildGlobalUpdate(const talvor::ozn::velkdb::GlobalConfigMsg& config, bool add);
// The enable form (`enable` true) or the disable form of the router's
// configuration.
uint8_t* BuildMulticastUpdate(uint32_t gnrId, const talvor::ozn::velkdb::MulticastConfigMsg& config, bool enable);

}  // namespace CfgAgent
