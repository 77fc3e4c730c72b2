// A flow filled from its kernel record, and the merge of two closed flows.
#include "fwflows/flow_descriptor.h"

#include <arpa/inet.h>

#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "lumofw/exceptions.h"

using fwflows::KernelFlowRecord;

namespace {

// Keys of the anomaly map, whose values count how often each was seen.
enum : uint8_t {
  kAnomalyAllowedToBlocked = 1,
  kAnomalyTcpSloppy = 2,
  kAnomalyIncompleteHandshake = 3,
  kAnomalyZeroWindow = 4,
  kAnomalyAppPortMismatch = 5,
  kAnomalyIcmpUnreachable = 7,
};

// Numbers used for export, distinct from the IP protocol numbers in the record: TCP is 6 there and
// 1 here.
enum : uint32_t {
  kProtoOther = 0,
  kProtoTcp = 1,
  kProtoUdp = 2,
  kProtoEsp = 3,
  kProtoGre = 4,
  kProtoSctp = 5,
};

constexpr uint16_t kTerminationIndexMax = 3;
constexpr uint8_t kAlgTypeMax = 5;

// Clears the whole array first, because the aggregation key hashes all of it; stale bytes behind
// an IPv4 address would split equal flows.
void CopyAddress(CDFWFlowDescriptor::Address* out, uint32_t family, const uint8_t* bytes, size_t n) {
  out->family = family;
  std::memset(out->bytes, 0, sizeof out->bytes);
  std::memcpy(out->bytes, bytes, n);
}

}  // namespace

// Copies the identifiers but only points at the record and the caller's vif text, so both must
// stay alive until DetachRecord. flow_id is filled later by FromRecord, which is why the log line
// reads it from the record.
CDFWFlowDescriptor::CDFWFlowDescriptor(const std::string& vifId, const std::string& vmUuid,
                                       const talvor::ozn::UuidMsg& lspUuid, const KernelFlowRecord* record,
                                       size_t recordBytes)
    : vif_id_ref(&vifId), record_ref(record), record_bytes(recordBytes), vif_id(vifId), lsp_uuid(lspUuid),
      vm_uuid(vmUuid) {
  AGG_LOG(ozn::OZN_DEBUG).put("telvane:%s: c'tor: flow_id %lu", "CDFWFlowDescriptor",
                              static_cast<unsigned long>(record ? record->flowId : 0));
}

CDFWFlowDescriptor::~CDFWFlowDescriptor() {
  AGG_LOG(ozn::OZN_DEBUG).put("telvane:%s: d'tor: flow_id %lu", "~CDFWFlowDescriptor",
                              static_cast<unsigned long>(flow_id));
}

// Addresses and ports are reset first, so they are empty on failure. An unlisted protocol returns
// false with proto untouched, while an unknown address family still returns true with empty
// addresses.
bool CDFWFlowDescriptor::GetFiveTuple(const KernelFlowRecord& r, Address* src, uint32_t* srcPort, Address* dst,
                                      uint32_t* dstPort, uint32_t* proto) {
  *src = Address{};
  *dst = Address{};
  *srcPort = 0;
  *dstPort = 0;
  // For ESP, GRE and SCTP both ports stay 0.
  bool ports = true;
  switch (r.protocol) {
    case fwflows::kIpTcp: *proto = kProtoTcp; break;
    case fwflows::kIpUdp: *proto = kProtoUdp; break;
    case fwflows::kIpEsp: *proto = kProtoEsp; ports = false; break;
    case fwflows::kIpGre: *proto = kProtoGre; ports = false; break;
    case fwflows::kIpSctp: *proto = kProtoSctp; ports = false; break;
    default:
      AGG_LOG(ozn::OZN_DEBUG).put("telvane:protocol %d is not needed for telvane.", int(r.protocol));
      return false;
  }
  if (r.family == fwflows::kFamilyIPv4) {
    CopyAddress(src, fwflows::kAddrIPv4, r.u.v4.src, 4);
    CopyAddress(dst, fwflows::kAddrIPv4, r.u.v4.dst, 4);
    if (ports) {
      *srcPort = ntohs(r.u.v4.p.srcPort);
      *dstPort = ntohs(r.u.v4.p.dstPort);
    }
  } else if (r.family == fwflows::kFamilyIPv6) {
    CopyAddress(src, fwflows::kAddrIPv6, r.u.v6.src, 16);
    CopyAddress(dst, fwflows::kAddrIPv6, r.u.v6.dst, 16);
    if (ports) {
      *srcPort = ntohs(r.u.v6.p.srcPort);
      *dstPort = ntohs(r.u.v6.p.dstPort);
    }
  }
  return true;
}

// Attributes read before a failure stay in the set, so a false result means incomplete, not empty.
bool CDFWFlowDescriptor::ParseAttributes(const KernelFlowRecord& r, size_t recordBytes, AttributeSet* attributes) {
  // The attributes lie between the fixed record and the record's end; an
  // attribute that would cross that end, or a library refusal, stops the walk.
  const size_t end = std::min<size_t>(recordBytes, r.length);
  const auto* base = reinterpret_cast<const uint8_t*>(&r);
  size_t at = fwflows::kKernelFlowRecordSize;
  for (unsigned i = 0; i < r.attrCount; ++i) {
    constexpr size_t kHead = 8;
    if (at + kHead > end) return false;
    uint32_t length = 0;
    // The length sits 4 bytes into the 8-byte head and includes the head: an attribute of length
    // 24 has 16 bytes of value, and the next begins 24 bytes on.
    std::memcpy(&length, base + at + 4, sizeof length);
    // The lower bound keeps the walk moving. The subtraction cannot wrap, because the check above
    // has shown that a whole head fits before the end.
    if (length < kHead || length > end - at) return false;
    try {
      attributes->emplace(reinterpret_cast<const _FWAttrValue*>(base + at), length);
    } catch (const LumoFirewall::CLumoFWException& e) {
      AGG_LOG(ozn::OZN_DEBUG).put("telvane:Attribute %u of flow %lu refused: %s", i,
                                  static_cast<unsigned long>(r.flowId), e.what());
      return false;
    }
    at += length;
  }
  return true;
}

// Values outside the known range become 0, which Merge treats as not set and fills from the other
// flow.
void CDFWFlowDescriptor::SetAlg(const fwflows::KernelFlowAlg& alg) {
  alg_type = alg.type >= 1 && alg.type <= kAlgTypeMax ? alg.type : 0;
  alg_flow_type = alg.flowType == 1 || alg.flowType == 2 ? alg.flowType : 0;
}

// Must run before Classify masks the destination: the IPv4 marker would read as broadcast and the
// IPv6 one as multicast. An address without a family leaves the type as it is.
void CDFWFlowDescriptor::SetDestIpType() {
  constexpr uint32_t kUnicast = 1, kMulticast = 2, kBroadcast = 3;
  if (dest_ip.family == fwflows::kAddrIPv4) {
    static const uint8_t kAllOnes[4] = {0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(dest_ip.bytes, kAllOnes, 4) == 0) {
      dest_ip_type = kBroadcast;
    } else if (dest_ip.bytes[0] >= 224 && dest_ip.bytes[0] <= 239) {
      dest_ip_type = kMulticast;
    } else {
      dest_ip_type = kUnicast;
    }
  } else if (dest_ip.family == fwflows::kAddrIPv6) {
    dest_ip_type = dest_ip.bytes[0] == 0xff ? kMulticast : kUnicast;
  }
}

void CDFWFlowDescriptor::AddStat(std::map<uint8_t, uint32_t>& stats, uint8_t type, uint32_t count) {
  // Only the low 16 bits of one addition count: 65537 adds 1. The running total itself is not
  // reduced.
  stats[type] += count % 65536;
}

// After this the flow depends only on its own copies, and FromRecord returns false.
bool CDFWFlowDescriptor::DetachRecord() {
  record_ref = nullptr;
  vif_id_ref = nullptr;
  record_bytes = 0;
  return true;
}

void CDFWFlowDescriptor::FillCounts(const KernelFlowRecord& r) {
  switch (r.recType) {
    case fwflows::kRecordActive:
      rec_type = 1;
      ++allow_count;
      break;
    case fwflows::kRecordInactive:
      rec_type = 2;
      // A blocked inactive record counts as a drop but keeps type 2, so it does not look like a
      // drop record to Merge.
      if (r.flags & fwflows::kFlagDropOrBlocked) {
        ++drop_count;
      } else {
        ++allow_count;
      }
      break;
    case fwflows::kRecordDrop:
      rec_type = 3;
      ++drop_count;
      break;
    default:
      // An unknown type is kept with type 0 and raises neither the allow nor the drop count.
      rec_type = 0;
      AGG_LOG(ozn::OZN_WARNING).put("telvane:Invalid record type received (%u). Continue with best effort.",
                                    unsigned(r.recType));
  }
  rule_id = r.ruleId;
  direction = r.direction == fwflows::kVnicIsDestination ? 2 : r.direction == fwflows::kVnicIsSource ? 1 : 0;
}

void CDFWFlowDescriptor::FillByProtocol(const KernelFlowRecord& r) {
  const bool v4 = r.family == fwflows::kFamilyIPv4, v6 = fwflows::IsIPv6Family(r.family);
  // Null for an unknown family, where the port and ALG parts of the union must not be read.
  const fwflows::KernelFlowPorts* p = v4 ? &r.u.v4.p : v6 ? &r.u.v6.p : nullptr;
  const fwflows::KernelFlowAlg* alg = v4 ? &r.u.v4.alg : v6 ? &r.u.v6.alg : nullptr;
  switch (r.protocol) {
    case fwflows::kIpTcp:
      protocol = kProtoTcp;
      if (p) {
        total_latency = p->latency;
        SetAlg(*alg);
        in_total_retransmission = p->retransmitted[0];
        out_total_retransmission = p->retransmitted[1];
      }
      // Either flag suppresses this anomaly: the handshake was seen, or an L7 rule applied.
      if (!(r.flags & (fwflows::kFlagHandshakeSeen | fwflows::kFlagL7Rule))) {
        AddStat(anomaly, kAnomalyIncompleteHandshake, 1);
        // Saved now because Classify may later replace the source address with the mask.
        original_src_ip = src_ip;
      }
      // Only inactive TCP records give a reason. Indexes 0 to 3 become reasons 1 to 4, and higher
      // ones are ignored.
      if (r.recType == fwflows::kRecordInactive && p && p->termination <= kTerminationIndexMax) {
        AddStat(termination_reason, uint8_t(p->termination + 1), 1);
      }
      break;
    case fwflows::kIpUdp:
      protocol = kProtoUdp;
      if (alg) SetAlg(*alg);
      break;
    case fwflows::kIpEsp: protocol = kProtoEsp; break;
    case fwflows::kIpGre: protocol = kProtoGre; break;
    case fwflows::kIpSctp: protocol = kProtoSctp; break;
    default: protocol = kProtoOther;
  }
  af = v4 ? 1 : v6 ? 2 : 0;
}

void CDFWFlowDescriptor::FillFlags(const KernelFlowRecord& r) {
  if (r.flags & fwflows::kFlagDefaultRule) default_rule_hit = 1;
  if (r.flags & fwflows::kFlagL7Rule) l7_rule_hit = 1;
  if (r.flags & fwflows::kFlagZeroWindow) AddStat(anomaly, kAnomalyZeroWindow, 1);
  if (r.flags & fwflows::kFlagTcpSloppy) AddStat(anomaly, kAnomalyTcpSloppy, 1);
  if (r.flags & fwflows::kFlagIcmpUnreachable) {
    AddStat(anomaly, kAnomalyIcmpUnreachable, 1);
    original_src_ip = src_ip;
  }
}

// Adds at most one anomaly per record, even if several application IDs mismatch. The check expects
// the IP protocol number from the record, not the export number stored in the flow.
void CDFWFlowDescriptor::CountAppPortMismatch(const fwflows::FlowFillContext& context, uint8_t ipProtocol) {
  if (!context.appPortMismatch) return;
  for (const auto& a : attribute) {
    if (a.getKeyID() != LumoFirewall::FW_ATTR_APP_ID) continue;
    if (context.appPortMismatch(uint32_t(a.getUInt()), ipProtocol, uint16_t(dest_port & 0xffff))) {
      AddStat(anomaly, kAnomalyAppPortMismatch, 1);
      return;
    }
  }
}

// The tuple comes first because later steps copy the source address and use the destination port;
// the port check follows the attributes because it searches them. A failed tuple or attribute walk
// is logged and the flow is still used.
bool CDFWFlowDescriptor::FromRecord(const fwflows::FlowFillContext& context) {
  if (!record_ref) return false;
  const KernelFlowRecord& r = *record_ref;
  flow_id = r.flowId;
  vnic_index = r.vnicIndex;
  if (!GetFiveTuple(r, &src_ip, &src_port, &dest_ip, &dest_port, &protocol)) {
    AGG_LOG(ozn::OZN_WARNING).put("telvane:Failed to obtain 5-tuple from record (id=%lu). Continue with best effort.",
                                  static_cast<unsigned long>(flow_id));
  }
  FillCounts(r);
  FillByProtocol(r);
  start_time = r.startTime;
  // A record without an end time is taken as lasting until now: start 1000 at time 1600 gives a
  // duration of 600.
  stop_time = r.endTime ? r.endTime : context.now;
  in_packets = r.inPackets;
  out_packets = r.outPackets;
  in_bytes = r.inBytes;
  out_bytes = r.outBytes;
  total_duration = stop_time - start_time;
  FillFlags(r);
  if (!ParseAttributes(r, record_bytes, &attribute)) {
    AGG_LOG(ozn::OZN_WARNING).put("telvane:Failed to get atributes from record (id=%lu). Continue with best effort.",
                                  static_cast<unsigned long>(flow_id));
  }
  CountAppPortMismatch(context, r.protocol);
  return true;
}

// Folds a flow with the same key into this one. Descriptive fields keep their first set value,
// counters add up, and the fields not touched here stay those of the flow stored first.
CDFWFlowDescriptor& CDFWFlowDescriptor::Merge(const CDFWFlowDescriptor& o) {
  if (peer_vm_uuid.empty()) peer_vm_uuid = o.peer_vm_uuid;
  if (!alg_type) alg_type = o.alg_type;
  if (!alg_flow_type) alg_flow_type = o.alg_flow_type;
  if (!default_rule_hit) default_rule_hit = o.default_rule_hit;
  if (!l7_rule_hit) l7_rule_hit = o.l7_rule_hit;
  if (original_src_ip.family == fwflows::kAddrNone) original_src_ip = o.original_src_ip;
  // The time span widens to cover both flows, while the durations further down are summed: 100 to
  // 160 merged with 130 to 200 gives a span of 100 to 200 but a total duration of 130.
  start_time = std::min(start_time, o.start_time);
  stop_time = std::max(stop_time, o.stop_time);
  // Counts a drop record arriving on a stored inactive flow, not the reverse order. The stored
  // type stays 2, so each further drop record adds one more.
  if (rec_type == 2 && o.rec_type == 3) AddStat(anomaly, kAnomalyAllowedToBlocked, 1);
  allow_count += o.allow_count;
  drop_count += o.drop_count;
  in_packets += o.in_packets;
  out_packets += o.out_packets;
  in_bytes += o.in_bytes;
  out_bytes += o.out_bytes;
  in_total_retransmission += o.in_total_retransmission;
  out_total_retransmission += o.out_total_retransmission;
  total_latency += o.total_latency;
  total_duration += o.total_duration;
  // Adds the counts directly, without the 16-bit reduction of AddStat, since they are already
  // totals.
  for (const auto& [type, count] : o.anomaly) anomaly[type] += count;
  for (const auto& [type, count] : o.termination_reason) termination_reason[type] += count;
  // A set insertion, so attributes equal to ones already present are not added again.
  attribute.insert(o.attribute.begin(), o.attribute.end());
  return *this;
}
