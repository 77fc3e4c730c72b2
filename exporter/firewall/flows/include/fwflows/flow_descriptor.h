// One flow of the flow-analytics export: filled from a kernel flow record,
// folded with the closed flows of its key, converted once to a FlowRecordMsg.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "fwflows/kernel_flow_record.h"
#include "lumofw/l7_attribute.h"
#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/pace/pace_flows.pb.h"

namespace fwflows {

// An address as a flow keeps it and as it enters the aggregation key.
//   0 family (u32: 1 IPv4, 2 IPv6, 0 none) | 4 bytes (IPv4 in the first 4,
//   network order)
struct __attribute__((packed)) FlowAddress {
  uint32_t family = 0;
  uint8_t bytes[16] = {};
};
static_assert(sizeof(FlowAddress) == 20);

enum : uint32_t { kAddrNone = 0, kAddrIPv4 = 1, kAddrIPv6 = 2 };

// What the fill needs of its aggregator: the application-port check and the
// time that stands for the end of a flow still open.
struct FlowFillContext {
  std::function<bool(uint32_t appId, uint8_t ipProtocol, uint16_t port)> appPortMismatch;
  uint64_t now = 0;
};

}  // namespace fwflows

class CDFWFlowDescriptor {
 public:
  using FlowRecordMsg = talvor::ozn::pace::FlowRecordMsg;
  using Address = fwflows::FlowAddress;
  using AttributeSet = std::set<LumoFirewall::CLumoFWL7Attribute>;

  // `record` holds `recordBytes` readable bytes: the record and its
  // attributes as far as the buffer reaches.
  CDFWFlowDescriptor(const std::string& vifId, const std::string& vmUuid, const talvor::ozn::UuidMsg& lspUuid,
                     const fwflows::KernelFlowRecord* record, size_t recordBytes);
  ~CDFWFlowDescriptor();
  CDFWFlowDescriptor(const CDFWFlowDescriptor&) = delete;
  CDFWFlowDescriptor& operator=(const CDFWFlowDescriptor&) = delete;

  bool FromRecord(const fwflows::FlowFillContext& context);
  static bool GetFiveTuple(const fwflows::KernelFlowRecord& record, Address* src, uint32_t* srcPort, Address* dst,
                           uint32_t* dstPort, uint32_t* protocol);
  // False when an attribute of the record cannot be read; those before it stay.
  static bool ParseAttributes(const fwflows::KernelFlowRecord& record, size_t recordBytes, AttributeSet* attributes);
  void SetAlg(const fwflows::KernelFlowAlg& alg);
  void SetDestIpType();
  static void AddStat(std::map<uint8_t, uint32_t>& stats, uint8_t type, uint32_t count);
  bool DetachRecord();
  CDFWFlowDescriptor& Merge(const CDFWFlowDescriptor& other);
  bool ToFlowRecordMsg(bool withAttributes);
  static std::string AddressToString(const Address& address);

  const fwflows::KernelFlowRecord* record() const { return record_ref; }
  const std::string* vifIdRef() const { return vif_id_ref; }

  uint64_t hash = 0;
  std::shared_ptr<FlowRecordMsg> flow_msg;

 private:
  const std::string* vif_id_ref;
  const fwflows::KernelFlowRecord* record_ref;
  size_t record_bytes;

 public:
  uint64_t flow_id = 0;
  uint32_t rec_type = 0;
  std::string vif_id;
  talvor::ozn::UuidMsg lsp_uuid;
  std::string vm_uuid;
  std::string peer_vm_uuid;
  uint32_t vnic_index = 0;
  Address src_ip;
  Address dest_ip;
  uint32_t protocol = 0;
  uint32_t af = 0;
  uint32_t alg_type = 0;
  uint32_t alg_flow_type = 0;
  uint32_t direction = 0;
  uint32_t dest_ip_type = 0;
  uint32_t src_port = 0;
  uint32_t dest_port = 0;
  uint32_t rule_id = 0;
  uint64_t start_time = 0;
  uint64_t stop_time = 0;
  uint32_t allow_count = 0;
  uint32_t drop_count = 0;
  uint64_t in_packets = 0;
  uint64_t out_packets = 0;
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  uint32_t total_latency = 0;
  uint64_t in_total_retransmission = 0;
  uint64_t out_total_retransmission = 0;
  uint64_t total_duration = 0;
  uint32_t default_rule_hit = 0;
  std::map<uint8_t, uint32_t> anomaly;
  std::map<uint8_t, uint32_t> termination_reason;
  AttributeSet attribute;
  uint8_t l7_rule_hit = 0;
  Address original_src_ip;

 private:
  void FillCounts(const fwflows::KernelFlowRecord& r);
  void FillByProtocol(const fwflows::KernelFlowRecord& r);
  void FillFlags(const fwflows::KernelFlowRecord& r);
  void CountAppPortMismatch(const fwflows::FlowFillContext& context, uint8_t ipProtocol);
  void FillMessage(FlowRecordMsg& m, bool withAttributes) const;
};
