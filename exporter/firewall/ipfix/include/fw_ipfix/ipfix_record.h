// One flow's data record as the templates write it. Fields marked "net" are
// kept in message byte order so the templates copy them unchanged; the
// totals stay in host order for the next deltas.
#pragma once

#include <cstdint>
#include <string>

#include "fw_ipfix/ipfix_wire.h"

namespace ozn::exporter::fw {

enum IpfixFirewallEvent : uint8_t {
  kEventIgnore = 0,
  kEventCreated = 1,
  kEventDeleted = 2,
  kEventDenied = 3,
  kEventUpdate = 5,
};

class CLumoIpfixRecord {
 public:
  CLumoIpfixRecord() = default;
  // Deltas in host order; `update` marks an active flow's periodic report.
  CLumoIpfixRecord(const KernelFlowRecord& flow, const std::string& vifId, const uint64_t packetDelta[2],
                   const uint64_t octetDelta[2], bool update);
  // The same with the VIF id already in its 16 bytes (VifIdBytes), for a
  // run of records of one VIF.
  CLumoIpfixRecord(const KernelFlowRecord& flow, const uint8_t vifBytes[16], const uint64_t packetDelta[2],
                   const uint64_t octetDelta[2], bool update);
  virtual ~CLumoIpfixRecord() = default;
  CLumoIpfixRecord(const CLumoIpfixRecord&) = default;
  CLumoIpfixRecord& operator=(const CLumoIpfixRecord&) = default;

  // Takes in the deltas and flow start of an earlier record of the flow.
  void Accumulate(const CLumoIpfixRecord& older);
  bool IsCreateOrUpdate() const { return firewallEvent == kEventCreated || firewallEvent == kEventUpdate; }

  uint8_t srcIPv4[4] = {};  // net
  uint8_t dstIPv4[4] = {};  // net
  uint8_t srcIPv6[16] = {};
  uint8_t dstIPv6[16] = {};
  uint16_t srcPort = 0;  // net
  uint16_t dstPort = 0;  // net
  uint8_t protocol = 0;
  uint8_t icmpType = 0;
  uint8_t icmpCode = 0;
  uint32_t flowStart = 0;          // net
  uint32_t flowEnd = 0;            // net
  uint64_t octetDelta[2] = {};     // net
  uint64_t packetDelta[2] = {};    // net
  uint8_t firewallEvent = kEventIgnore;
  uint8_t directionValue[2] = {0, 1};
  uint32_t ruleId = 0;  // net
  uint8_t sessionFlag = 0;
  uint8_t reportingRole = 0;
  uint8_t vifId[16] = {};
  uint64_t octetTotal[2] = {};   // host
  uint64_t packetTotal[2] = {};  // host
  uint64_t flowId = 0;            // net
  uint64_t algControlFlowId = 0;  // net
  uint8_t algType = 0;
  uint8_t algFlowType = 0;
  uint32_t latency = 0;                 // net
  uint32_t retransmissionCount[2] = {};  // net

 private:
  void TakeProtocolArea(const KernelFlowRecord& flow);
  void TakeAddresses(const KernelFlowRecord& flow, bool v6);
  void TakePorts(const FlowProtocolArea& area);
};

// The template type of a flow by its address family (3: not exported).
uint32_t GetTemplateType(const KernelFlowRecord* flow);
// The 16 bytes a VIF id text is carried as.
void VifIdBytes(const std::string& text, uint8_t out[16]);

}  // namespace ozn::exporter::fw
