// Kernel flow records as the firewall module writes them, built from a few
// fields, with real attribute values from the rule library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fwflows/kernel_flow_record.h"
#include "lumofw/l7_attribute.h"

namespace fwflows::testing {

struct FlowPlanned {
  uint64_t id = 1;
  uint8_t type = kRecordInactive;
  uint8_t protocol = kIpTcp;
  uint8_t family = kFamilyIPv4;
  std::string src = "10.0.0.1";
  std::string dst = "10.0.0.2";
  uint16_t srcPort = 40000;
  uint16_t dstPort = 80;
  uint32_t ruleId = 1001;
  uint8_t direction = kVnicIsSource;
  uint8_t flags = kFlagHandshakeSeen;
  uint32_t vnicIndex = 2;
  uint32_t start = 1000;
  uint32_t end = 1100;
  uint64_t packets[2] = {10, 20};
  uint64_t bytes[2] = {1000, 2000};
  uint16_t termination = 0;
  uint32_t latency = 0;
  uint32_t retransmitted[2] = {0, 0};
  uint8_t algType = 0;
  uint8_t algFlowType = 0;
  std::vector<LumoFirewall::CLumoFWL7Attribute> attributes;
};

// Appends one record with its attributes; returns its offset.
size_t AppendRecord(std::vector<uint8_t>& buffer, const FlowPlanned& planned);
std::vector<uint8_t> Records(const std::vector<FlowPlanned>& planned);
// One poll of `count` closed flows of one filter, none folding into another
// under the default mask.
std::vector<uint8_t> ClosedPass(int count);

}  // namespace fwflows::testing
