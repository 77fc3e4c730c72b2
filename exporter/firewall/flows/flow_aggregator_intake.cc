// The intake of one filter's kernel flow records and the preparation of a
// flow before it is stored: classification, masking and key.
#include <cstring>
#include <exception>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwflows/flow_aggregator.h"

using fwflows::KernelFlowRecord;

// Lives for one AddRecords call. It turns per-record events into one log line per batch, and the
// two flags limit each full-table warning to one.
struct CDFWFlowAggregator::IntakeCounts {
  unsigned zeroRule = 0;
  unsigned validatorBlocked = 0;
  bool activeFullLogged = false;
  bool aggregatedFullLogged = false;
};

namespace {

// The same protocols that GetFiveTuple can translate. Others, such as ICMP, are dropped before a
// descriptor is built.
bool IsExportedProtocol(uint8_t p) {
  return p == fwflows::kIpTcp || p == fwflows::kIpUdp || p == fwflows::kIpEsp || p == fwflows::kIpGre ||
         p == fwflows::kIpSctp;
}

// These must equal the numbers SetDestIpType assigns, since Classify both reads and overwrites
// that field.
constexpr uint32_t kDestUnicast = 1, kDestBroadcast = 3;

}  // namespace

// Needs the addresses from FromRecord and the type from SetDestIpType. It looks up both addresses
// before masking either, because a masked address can no longer be recognised as private.
void CDFWFlowAggregator::Classify(CDFWFlowDescriptor& flow) {
  const uint8_t family = flow.record()->family;
  bool srcPrivate = false, dstPrivate = false;
  const bool v6 = fwflows::IsIPv6Family(family);
  if (family == fwflows::kFamilyIPv4) {
    uint32_t src, dst;
    std::memcpy(&src, flow.src_ip.bytes, 4);
    std::memcpy(&dst, flow.dest_ip.bytes, 4);
    bool ignored = false, broadcast = false;
    srcPrivate = IsPrivateIPv4Locked(src, &ignored);
    dstPrivate = IsPrivateIPv4Locked(dst, &broadcast);
    if (broadcast) flow.dest_ip_type = kDestBroadcast;
  } else if (v6) {
    srcPrivate = IsPrivateIPv6Locked(flow.src_ip.bytes);
    dstPrivate = IsPrivateIPv6Locked(flow.dest_ip.bytes);
  } else {
    AGG_LOG(ozn::OZN_WARNING).put("telvane:Unrecognized AF: %u", unsigned(family));
    return;
  }
  // Keeps the first pair seen while the flag is set, and takes the texts before masking so that
  // they show the real addresses.
  if (!srcPrivate && !dstPrivate && !noPrivateIpPending) {
    noPrivateIpPending = 1;
    noPrivateIpSrc = CDFWFlowDescriptor::AddressToString(flow.src_ip);
    noPrivateIpDst = CDFWFlowDescriptor::AddressToString(flow.dest_ip);
  }
  const uint8_t direction = flow.record()->direction;
  // The vNIC's own side keeps its address even when it is public. The remote side is masked unless
  // private, and with neither direction set both sides can be masked.
  if (direction != fwflows::kVnicIsSource && !srcPrivate) {
    v6 ? MaskIPv6(flow.src_ip) : MaskIPv4(flow.src_ip);
  }
  // Multicast and broadcast destinations keep their address; only a public unicast one is
  // replaced. Its type stays unicast although the bytes now look like a broadcast.
  if (direction != fwflows::kVnicIsDestination && !dstPrivate && flow.dest_ip_type == kDestUnicast) {
    v6 ? MaskIPv6(flow.dest_ip) : MaskIPv4(flow.dest_ip);
  }
}

// The order matters: the type is derived from the real destination, Classify then masks, and the
// key is computed last from the masked addresses. The caller holds the lock.
bool CDFWFlowAggregator::PrepareLocked(CDFWFlowDescriptor& flow) {
  // Both references are gone after DetachRecord, so a flow can be prepared only before that.
  if (!flow.record() || !flow.vifIdRef()) return false;
  if (!flow.FromRecord(FillContext())) {
    AGG_LOG(ozn::OZN_WARNING).put("telvane:Failed to convert record for flow %lu.",
                                  static_cast<unsigned long>(flow.record()->flowId));
    return false;
  }
  flow.SetDestIpType();
  Classify(flow);
  flow.hash = ComputeFlowKey(aggregationBitMask, flow);
  return true;
}

// Takes no lock itself despite the missing suffix; TakeActive and TakeClosed call it while
// AddRecords holds the lock.
bool CDFWFlowAggregator::PrepareDescriptor(const std::shared_ptr<CDFWFlowDescriptor>& flow) {
  return flow && PrepareLocked(*flow);
}

void CDFWFlowAggregator::TakeActive(const std::shared_ptr<CDFWFlowDescriptor>& flow, const KernelFlowRecord& r,
                                    IntakeCounts& counts) {
  if (!collectActiveFlag) return;
  const uint32_t age = uint32_t(uint32_t(Now()) - r.startTime);
  // The interval is in minutes and the age in seconds. With an interval of 2, a flow aged 120
  // seconds is skipped and one aged 121 is taken.
  if (age <= uint32_t(longLivedInterval) * 60) {
    AGG_LOG(ozn::OZN_DEBUG).put("telvane:Active flow (id = %lu) non-long-lived. Skipped.",
                                static_cast<unsigned long>(r.flowId));
    return;
  }
  if (activeFlows.size() >= maxActiveFlows) {
    if (!counts.activeFullLogged) {
      AGG_LOG(ozn::OZN_WARNING).put("telvane:Max active flows (%u) reached. Skipped.", maxActiveFlows);
      counts.activeFullLogged = true;
    }
    return;
  }
  // Must come before the insertion, because it fills flow_id, the key of the active table.
  PrepareDescriptor(flow);
  if (!activeFlows.emplace(flow->flow_id, flow).second) {
    AGG_LOG(ozn::OZN_WARNING).put("telvane:Active flow (id = %lu) already exists. Skipped.",
                                  static_cast<unsigned long>(flow->flow_id));
  }
  // The record lies in the caller's buffer, so the stored flow must let go of it before AddRecords
  // returns.
  flow->DetachRecord();
}

void CDFWFlowAggregator::TakeClosed(const std::shared_ptr<CDFWFlowDescriptor>& flow, IntakeCounts& counts) {
  if (!PrepareDescriptor(flow)) return;
  if (aggregatedFlows.size() >= maxAggregatedFlows) {
    if (!counts.aggregatedFullLogged) {
      AGG_LOG(ozn::OZN_WARNING).put("telvane:Max aggregated flows (%u) reached. Skipped.", maxAggregatedFlows);
      counts.aggregatedFullLogged = true;
    }
    return;
  }
  flow->DetachRecord();
  // The key is the hash from PrepareLocked. On a duplicate the stored flow stays and absorbs the
  // new one, which is then discarded.
  const auto [at, inserted] = aggregatedFlows.emplace(flow->hash, flow);
  if (!inserted) at->second->Merge(*flow);
}

// The cheap rejections come first, so a record that is not wanted costs no descriptor. Record
// types other than active, unknown ones included, take the closed path.
void CDFWFlowAggregator::TakeRecord(const KernelFlowRecord& r, size_t recordBytes, const std::string& vmUuid,
                                    const talvor::ozn::UuidMsg& lspUuid, const fwflows::FilterFlowSource& filter,
                                    IntakeCounts& counts) {
  if (r.ruleId == 0) {
    ++counts.zeroRule;
    return;
  }
  if (r.recType == fwflows::kRecordActive && (r.flags & fwflows::kFlagDropOrBlocked)) {
    ++counts.validatorBlocked;
    return;
  }
  if (!IsExportedProtocol(r.protocol)) return;
  if (r.recType == fwflows::kRecordActive && !collectActiveFlag) return;
  auto flow = std::make_shared<CDFWFlowDescriptor>(filter.vifId, vmUuid, lspUuid, &r, recordBytes);
  if (r.recType == fwflows::kRecordActive) {
    TakeActive(flow, r, counts);
  } else {
    TakeClosed(flow, counts);
  }
}

void CDFWFlowAggregator::AddRecords(const uint8_t* records, size_t bytes, uint32_t count,
                                    const fwflows::FilterFlowSource& filter) {
  // Held for the whole batch, so all its records are keyed under one mask and checked against one
  // configuration.
  Locks::ScopedLock hold(lock);
  if (!enabledFlag && !dumpPending) return;
  IntakeCounts counts;
  try {
    // Both UUIDs belong to the filter, so they are normalised once per batch and not once per
    // record.
    const std::string vmUuid = NormalizeVmUuidLocked(filter.vmUuid);
    const talvor::ozn::UuidMsg lspUuid = NormalizeLspUuidLocked(filter.lspUuid);
    size_t at = 0;
    for (uint32_t i = 0; i < count && records; ++i) {
      // A record shorter than its fixed part, or longer than what is left,
      // means the buffer is cut or corrupt: nothing after it can be placed.
      const size_t left = bytes - at;
      if (left < fwflows::kKernelFlowRecordSize) break;
      const auto* r = reinterpret_cast<const KernelFlowRecord*>(records + at);
      const size_t length = r->length;
      if (length < fwflows::kKernelFlowRecordSize || length > left) {
        AGG_LOG(ozn::OZN_WARNING).put("telvane:Flow record %u of %u has length %zu with %zu bytes left; rest dropped.",
                                      i, count, length, left);
        break;
      }
      TakeRecord(*r, length, vmUuid, lspUuid, filter, counts);
      // The length was checked to be at least the fixed size, so the walk moves forward and stays
      // within the buffer.
      at += length;
    }
  } catch (const std::exception& e) {
    // An exception gives up the rest of the batch; flows stored before it remain, and the counts
    // below are still logged.
    AGG_LOG(ozn::OZN_INFO).put("telvane:Add records Caught std exception %s", e.what());
  } catch (...) {
    AGG_LOG(ozn::OZN_WARNING).put("telvane:Add records Caught unknown exception");
  }
  if (counts.zeroRule) {
    AGG_LOG(ozn::OZN_DEBUG).put("ipfix:Skipped count for zero rule ID flows: %u", counts.zeroRule);
  }
  if (counts.validatorBlocked) {
    AGG_LOG(ozn::OZN_DEBUG).put("ipfix:Skipped count for validator blocked flows: %u", counts.validatorBlocked);
  }
}
