// One port's flow-export settings as the IPFIX module takes them: the value
// of switch-port property 121 ("com.talvor.net.ipfix.port"), laid out by the
// module's own record:
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                 idleFlowTimeout (host order)                  |
//   |                activeFlowTimeout (host order)                 |
//   |       samplingRate (host order, thousandths of a percent)     |
//   |     flags     | collectorCount|  virtualObsLen (host order)   |
//   |                   obsDomainID (host order)                    |
//   |                       srcIPv4 (always 0)                      |
//   |     8 collector slots of 20 bytes (160 bytes):                |
//   |       16 address bytes (IPv4: network order in the first 4)   |
//   |       port (host order, 16 bits) | isIPv6 | reserve           |
//   |     virtualObsID: the port id text, no terminator ...         |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// No state, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/config/kcp/kcp_msg_convertor.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"

namespace CfgAgent {

constexpr uint16_t IPFIX_PORT_PROPERTY = 121;
// Sample at the vNIC only; 0 samples at the vNIC and at the uplink.
constexpr uint8_t IPFIX_FLAG_VNIC_ONLY = 2;

using IpfixCollectors = std::vector<talvor::ozn::velkdb::IpfixCollectorMsg>;

struct IpfixPortSettings {
  IpfixCollectors collectors;
  uint32_t domain = 0;
  uint32_t activeTimeout = 0;
  uint32_t samplingRate = 0;
  uint8_t flags = 0;
  uint32_t idleTimeout = 0;
  uint64_t maxFlows = 0;  // derived, not carried by the record
};

// The retired one-in-N form wins over the percentage; neither gives 0, and
// so does a value whose rate has no 32-bit form (one in 0, NaN).
uint32_t IpfixSamplingRate(const talvor::ozn::velkdb::IpfixSwitchGlobalConfigMsg& config);
uint32_t IpfixSamplingRate(const talvor::ozn::velkdb::IpfixSwitchProfileMsg& profile);
// IPFIX_FLAG_VNIC_ONLY when the locations name the vNIC and not the uplink.
uint8_t IpfixSampleFlags(const talvor::ozn::velkdb::IpfixSwitchProfileMsg& profile);

// The record's bytes. Only the first 8 collectors fit: the rest are left out
// with a line saying how many.
std::string BuildIpfixPortRecord(const std::string& portId, const IpfixPortSettings& settings);

// Property 121 of the port in `update` (switch-port kind, operation update),
// after what the port holds already; an empty value clears the property.
void AddIpfixPortProperty(MarrowEntityUpdate& update, const std::string& portId, std::string value);

}  // namespace CfgAgent
