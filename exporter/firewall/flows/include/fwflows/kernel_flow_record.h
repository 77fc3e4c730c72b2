// The firewall device's flow record (its byte picture beside it in
// lumofw/fw_records.h) under the names the flow export uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumofw/fw_records.h"

namespace fwflows {

using KernelFlowAlg = ::FWFlowAlg_;
using KernelFlowPorts = ::FWFlowPorts_;
using KernelFlowV4 = ::FWFlowV4_;
using KernelFlowV6 = ::FWFlowV6_;
using KernelFlowRecord = ::FWFlowRecord_;

enum : uint8_t {
  kRecordActive = 1,
  kRecordInactive = 2,
  kRecordDrop = 3,
};

enum : uint8_t {
  kFamilyIPv4 = 2,
  kFamilyIPv6 = 28,
  kFamilyIPv6Alt = 10,  // also IPv6 for the fill and the classification
};

enum : uint8_t {
  kIpTcp = 6,
  kIpUdp = 17,
  kIpGre = 47,
  kIpEsp = 50,
  kIpSctp = 132,
};

// Flags byte, by effect.
enum : uint8_t {
  kFlagDropOrBlocked = 0x01,  // closed: counts as a drop; active: blocked by the validator
  kFlagTcpSloppy = 0x02,
  kFlagHandshakeSeen = 0x04,  // with kFlagL7Rule, no incomplete-handshake anomaly
  kFlagZeroWindow = 0x08,
  kFlagDefaultRule = 0x10,
  kFlagL7Rule = 0x20,
  kFlagIcmpUnreachable = 0x40,
};

// Direction byte: where the vNIC stands.
enum : uint8_t {
  kVnicIsDestination = 1,
  kVnicIsSource = 2,
};

constexpr size_t kKernelFlowRecordSize = sizeof(KernelFlowRecord);

inline bool IsIPv6Family(uint8_t family) { return family == kFamilyIPv6 || family == kFamilyIPv6Alt; }

}  // namespace fwflows
