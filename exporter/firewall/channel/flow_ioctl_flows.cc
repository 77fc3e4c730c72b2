// A filter's flow records (command 22): a count, then a retrieval of what
// the count allows, checked against the buffer before it is handed on.
#include <cerrno>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "fwchannel/flow_ioctl.h"

namespace ozn::exporter {

namespace {

// Reads one filter's flow records in two steps that share a single request struct. GetFlowRecords
// has the module fill in the active, inactive and dropped counts, and PlanFlowRetrieval fits them
// to the caller's maximum. FlowRetrieve then sizes the buffer from that plan, asks for the records
// and walks the reply to find how many are whole. The mutex is held across both steps, and the
// records returned point into the channel's buffer, so they last until its next use.
constexpr uint32_t kFlowCommand = 22;

LumoFlowRequest Request(const LumoFilterRecord& r) {
  LumoFlowRequest req{};
  // Cut one short of the field, so that the zeroed request still ends the string.
  std::string agent = RecordText(r.agent, sizeof r.agent, sizeof req.agent - 1);
  memcpy(req.agent, agent.data(), agent.size());
  // The port goes without an agent here, because the request has a field of its own for it.
  req.filter = FilterPort(r, false);
  req.operation = kFlowCount;
  req.withAttributes = 1;
  return req;
}

}  // namespace

uint32_t CLumoFlowIoctlQEV::GetFlowRecords(const uint8_t* filterRecord, uint32_t max, uint8_t** records,
                                           uint32_t* count, uint32_t* bytes) {
  if (!filterRecord || !records || !count || !bytes) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11003").put("@%d invalid arguments\n", 117);
    return kFlowInvalidArgs;
  }
  *records = nullptr;
  *count = *bytes = 0;
  Locks::ScopedLock hold(mutex);
  if (!EnsureOpen()) return kFlowNoDevice;
  LumoFilterRecord r;
  memcpy(&r, filterRecord, sizeof r);
  LumoFlowRequest req = Request(r);
  lumo_ioctl_record_ rec{kFlowCommand, 0, sizeof req, reinterpret_cast<uintptr_t>(&req)};
  if (DeviceIoctl(kFlowCommand, &rec) < 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11012").put("Failed to read total flow count: errno = %d", errno);
    return kFlowIoctlFailed;
  }
  AGG_LOG(OZN_DEBUG).put("Count retrieved from kernel VM=%s ind=%u active=%u, inactive=%u, drop=%u\n",
                         RecordText(r.vmUuid, sizeof r.vmUuid, sizeof r.vmUuid).c_str(), r.vnicIndex,
                         req.active.records, req.inactive.records, req.dropped.records);
  // A filter without flows is a success: the outputs keep the null and zeros set above.
  if (req.active.records == 0 && req.inactive.records == 0 && req.dropped.records == 0) return kFlowOk;
  // Over the maximum, active records go first. With max 100 and counts of 80 active, 70 inactive
  // and 50 dropped, the plan takes no active, all 70 inactive and 30 dropped, and givenUp is 20.
  FlowPlan plan = PlanFlowRetrieval(req, max);
  if (plan.activeGivenUp) {
    AGG_LOG(OZN_WARNING).put(
        "Actual num records (%u) exceeded max (%u). Retrieving only Inactive(%u)/Drop(%u) records.",
        req.active.records + req.inactive.records + req.dropped.records, max, plan.inactive.records,
        plan.dropped.records);
  }
  if (plan.givenUp) {
    // A running total over the life of the channel, guarded by the mutex.
    givenUp_ += plan.givenUp;
    AGG_LOG(OZN_WARNING).put("Inactive and dropped records over max (%u): %u left unread, %lu so far.", max,
                             plan.givenUp, (unsigned long)givenUp_);
  }
  return FlowRetrieve(req, plan, records, count, bytes);
}

// Expects the mutex to be held and req to be the one the count was made with, since its agent,
// filter and attribute flag are sent again.
uint32_t CLumoFlowIoctlQEV::FlowRetrieve(LumoFlowRequest& req, const FlowPlan& plan, uint8_t** records,
                                         uint32_t* count, uint32_t* bytes) {
  // Tested before the narrowing below, where a larger total would wrap to a small buffer.
  if (plan.totalBytes > UINT32_MAX - kFlowReplyHeadSize) return kFlowNoMemory;
  const uint32_t size = uint32_t(plan.totalBytes) + kFlowReplyHeadSize;
  AGG_LOG(OZN_DEBUG).put("Retrieving flowCnt(%u) of record size(%lu) + attr size(%u), buffer size(%u)",
                         plan.records, (unsigned long)kFlowRecordSize, plan.attrBytes, size);
  if (!CreateBuffer(size)) return kFlowNoMemory;
  memset(buffer.get(), 0, size);
  req.operation = kFlowRetrieve;
  req.length = size;
  req.addr = reinterpret_cast<uintptr_t>(buffer.get());
  // The planned blocks replace the counted ones, so the module is asked for what the buffer was
  // sized for.
  req.active = plan.active;
  req.inactive = plan.inactive;
  req.dropped = plan.dropped;
  lumo_ioctl_record_ rec{kFlowCommand, 0, sizeof req, reinterpret_cast<uintptr_t>(&req)};
  if (DeviceIoctl(kFlowCommand, &rec) < 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA11012").put("Failed to get flow records: errno = %d\n", errno);
    return kFlowIoctlFailed;
  }
  // Summed in 64 bits, as three 32-bit counts can overflow 32.
  uint64_t said = uint64_t(req.inactive.records) + req.active.records + req.dropped.records;
  // What the module says it left is believed only as far as the buffer
  // holds whole records.
  uint32_t cap = said < plan.records ? uint32_t(said) : plan.records;
  // The walk starts after the reply head and stops at the first record whose length is under
  // kFlowRecordSize or runs past the end. If 10 were planned and 12 are reported, it looks at 10
  // at most.
  FlowSpan span = WalkFlowRecords(buffer.get() + kFlowReplyHeadSize, size - kFlowReplyHeadSize, cap);
  if (span.records < said) {
    AGG_LOG(OZN_WARNING).put("Flow reply holds %u whole records of %lu said%s.", span.records,
                             (unsigned long)said, span.truncated ? "; the next is truncated" : "");
  }
  // A difference is only logged: flows come and go between the two requests, and the walk has
  // already settled what is returned.
  if (said != plan.records) {
    AGG_LOG(OZN_INFO).put("Flow count diffs in actual (%lu) vs in FLOW_GET_NUMRECORDS (%u)\n", (unsigned long)said,
                          plan.records);
  }
  *count = span.records;
  *bytes = span.bytes;
  // Left null when not one whole record was found, even though the call succeeds.
  if (span.records) *records = buffer.get() + kFlowReplyHeadSize;
  return kFlowOk;
}

}  // namespace ozn::exporter
