// A data record from one of the firewall module's flow records.
#include "fw_ipfix/ipfix_record.h"

#include <arpa/inet.h>
#include <endian.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "exporter/aggsvc/base/agg_log.h"
#include "fw_ipfix/ipfix_template.h"
#include "lumofw/util.h"

namespace ozn::exporter::fw {

namespace {

// Converts a flow record of the firewall module into the values that an IPFIX data record carries.
// The constructor stores the given deltas and the flow's totals, then TakeProtocolArea picks
// addresses, ports and protocol details by protocol and family. Counters, times and ids are put in
// network byte order here, ready to be copied into a message. Totals stay in host order for later
// arithmetic, and ports are kept as delivered.
enum : uint8_t { kProtoAny = 0, kProtoIcmp = 1, kProtoTcp = 6, kProtoUdp = 17, kProtoIpv6InIpv4 = 41, kProtoIcmp6 = 58 };
enum : uint8_t { kRoleInitiator = 1, kRoleResponder = 2 };
enum : uint8_t { kAlgTypeMax = 5, kAlgControlFlow = 1, kAlgDataFlow = 2 };
constexpr uint16_t kTcpEstablishedState = 3;  // peer states above it: the session was set up

bool IsV4(uint8_t family) { return family == kFlowFamilyV4; }
bool IsV6(uint8_t family) { return family == kFlowFamilyV6 || family == kFlowFamilyV6Alt; }

uint64_t Net64(uint64_t v) { return htobe64(v); }

// The update flag matters only for an active flow, where it tells a running flow from a new one. A
// state not listed gives kEventIgnore.
uint8_t EventOf(uint8_t state, bool update) {
  switch (state) {
    case kFlowStateActive: return update ? kEventUpdate : kEventCreated;
    case kFlowStateDeleted: return kEventDeleted;
    case kFlowStateDenied:
    case kFlowStateDeniedAlt: return kEventDenied;
    default: return kEventIgnore;
  }
}

}  // namespace

uint32_t GetTemplateType(const KernelFlowRecord* flow) {
  if (flow == nullptr) {
    AGG_LOG(OZN_WARNING).put("ipfix:GetTemplateType: Invalid input");
    return kTemplateUnsupported;
  }
  if (IsV4(flow->family)) return kTemplateV4;
  if (IsV6(flow->family)) return kTemplateV6;
  return kTemplateUnsupported;
}

// Tries two id notations in turn, then falls back to the text itself: its first 16 bytes, filled
// up with zeros when shorter.
void VifIdBytes(const std::string& text, uint8_t out[16]) {
  if (::normalstr2uuid(out, text.c_str()) || ::gcxfstr2uuid(out, text.c_str())) return;
  std::memset(out, 0, 16);
  std::memcpy(out, text.data(), std::min<size_t>(text.size(), 16));
}

// The cast selects the constructor taking bytes; that one leaves vifId alone for null, and it is
// then filled from the text.
CLumoIpfixRecord::CLumoIpfixRecord(const KernelFlowRecord& flow, const std::string& vif,
                                   const uint64_t packetDeltas[2], const uint64_t octetDeltas[2], bool update)
    : CLumoIpfixRecord(flow, static_cast<const uint8_t*>(nullptr), packetDeltas, octetDeltas, update) {
  VifIdBytes(vif, vifId);
}

CLumoIpfixRecord::CLumoIpfixRecord(const KernelFlowRecord& flow, const uint8_t vifBytes[16],
                                   const uint64_t packetDeltas[2], const uint64_t octetDeltas[2], bool update) {
  protocol = flow.protocol;
  flowStart = htonl(flow.flowStart);
  flowEnd = htonl(flow.flowEnd);
  ruleId = htonl(flow.ruleId);
  flowId = Net64(flow.flowId);
  for (int d = 0; d < 2; ++d) {
    octetDelta[d] = Net64(octetDeltas[d]);
    packetDelta[d] = Net64(packetDeltas[d]);
    octetTotal[d] = flow.bytes[d];
    packetTotal[d] = flow.packets[d];
  }
  sessionFlag = (flow.flags & kFlowFlagEstablished) ? 1 : 0;
  // The two codes trade places: initiator 1 is stored as 2, responder 2 as 1, and other values as
  // 0.
  reportingRole = flow.role == kRoleInitiator ? 2 : flow.role == kRoleResponder ? 1 : 0;
  // Comes after flowId and sessionFlag are set: a control flow copies flowId, and a TCP peer state
  // above 3 may still raise the flag to 1.
  TakeProtocolArea(flow);
  firewallEvent = EventOf(flow.state, update);
  // An active flow has not ended, and an end of 0 carries no time, so the moment of conversion is
  // used for both.
  if (flow.state == kFlowStateActive || flow.flowEnd == 0) flowEnd = htonl(uint32_t(::time(nullptr)));
  if (vifBytes != nullptr) std::memcpy(vifId, vifBytes, sizeof vifId);
}

void CLumoIpfixRecord::TakeAddresses(const KernelFlowRecord& flow, bool v6) {
  if (v6) {
    std::memcpy(srcIPv6, flow.u.v6.src, 16);
    std::memcpy(dstIPv6, flow.u.v6.dst, 16);
  } else {
    std::memcpy(srcIPv4, flow.u.v4.src, 4);
    std::memcpy(dstIPv4, flow.u.v4.dst, 4);
  }
}

void CLumoIpfixRecord::TakePorts(const FlowProtocolArea& area) {
  srcPort = area.srcPort;
  dstPort = area.dstPort;
  // Kept only from 1 to 5; a 6, for example, becomes 0.
  algType = area.algType >= 1 && area.algType <= kAlgTypeMax ? area.algType : 0;
  if (area.algFlowType == kAlgControlFlow) {
    algFlowType = kAlgControlFlow;
    // A control flow refers to itself. flowId is already in network order, unlike the id in the
    // area below.
    algControlFlowId = flowId;
  } else if (area.algFlowType == kAlgDataFlow) {
    algFlowType = kAlgDataFlow;
    algControlFlowId = Net64(area.algControlFlowId);
  }
}

void CLumoIpfixRecord::TakeProtocolArea(const KernelFlowRecord& flow) {
  const bool v4 = IsV4(flow.family), v6 = IsV6(flow.family);
  const FlowProtocolArea& area = v6 ? flow.u.v6.area : flow.u.v4.area;
  switch (flow.protocol) {
    case kProtoTcp:
    case kProtoUdp:
      if (!v4 && !v6) return;
      TakeAddresses(flow, v6);
      TakePorts(area);
      if (flow.protocol == kProtoTcp) {
        if (area.peerState[0] > kTcpEstablishedState || area.peerState[1] > kTcpEstablishedState) sessionFlag = 1;
        latency = htonl(area.latency);
        for (int d = 0; d < 2; ++d) retransmissionCount[d] = htonl(area.retransmissions[d]);
      }
      return;
    // For ICMP and ICMPv6 the protocol alone decides which address layout is read; the family is
    // not consulted.
    case kProtoIcmp:
      TakeAddresses(flow, false);
      icmpType = flow.u.v4.area.icmp.type;
      icmpCode = flow.u.v4.area.icmp.code;
      return;
    case kProtoIcmp6:
      TakeAddresses(flow, true);
      icmpType = flow.u.v6.area.icmp.type;
      icmpCode = flow.u.v6.area.icmp.code;
      return;
    case kProtoIpv6InIpv4: TakeAddresses(flow, true); return;
    case kProtoAny: TakeAddresses(flow, false); return;
    default:
      if (v4 || v6) TakeAddresses(flow, v6);
      return;
  }
}

void CLumoIpfixRecord::Accumulate(const CLumoIpfixRecord& older) {
  for (int d = 0; d < 2; ++d) {
    // The stored deltas are big-endian and must be turned to host order to be added: 300 and 200
    // give 500. Totals stay those of the newer record, while the flow start is taken from the
    // older one.
    octetDelta[d] = Net64(be64toh(octetDelta[d]) + be64toh(older.octetDelta[d]));
    packetDelta[d] = Net64(be64toh(packetDelta[d]) + be64toh(older.packetDelta[d]));
  }
  flowStart = older.flowStart;
}

}  // namespace ozn::exporter::fw
