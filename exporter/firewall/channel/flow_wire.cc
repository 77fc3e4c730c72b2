// Building the module's requests and checking what it answers: nothing it
// says is taken past the buffer it was given.
#include <algorithm>
#include <cstring>

#include "fwchannel/flow_wire.h"

namespace ozn::exporter {

std::string RecordText(const char* field, size_t room, size_t max) {
  return std::string(field, strnlen(field, std::min(room, max)));
}

marrow_port_ FilterPort(const LumoFilterRecord& r, bool withAgent) {
  marrow_port_ p{};
  std::string name = RecordText(r.name, sizeof r.name, sizeof p.identifier - 1);
  memcpy(p.identifier, name.data(), name.size());
  if (withAgent) {
    std::string agent = RecordText(r.agent, sizeof r.agent, sizeof p.agent - 1);
    memcpy(p.agent, agent.data(), agent.size());
  }
  marrow_port_set(&p, MARROW_PORT_FILTER, 0);
  return p;
}

namespace {

// `block` cut to `records`; the byte counts shrink by the block's average.
LumoFlowBlock Cut(const LumoFlowBlock& block, uint32_t records) {
  if (records >= block.records) return block;
  LumoFlowBlock b{};
  b.records = records;
  b.attrBytes = uint32_t(uint64_t(block.attrBytes) * records / block.records);
  b.totalBytes = uint32_t(uint64_t(block.totalBytes) * records / block.records);
  b.totalBytes = std::max(b.totalBytes, records * kFlowRecordSize);
  return b;
}

// A record's length is its first 16 bits, so a block can hold no more than
// that many bytes per record; a larger claim would size a buffer no reply
// can fill.
LumoFlowBlock Bounded(LumoFlowBlock b) {
  const uint64_t most = uint64_t(b.records) * UINT16_MAX;
  if (b.totalBytes > most) b.totalBytes = uint32_t(most);
  if (b.attrBytes > b.totalBytes) b.attrBytes = b.totalBytes;
  return b;
}

}  // namespace

FlowPlan PlanFlowRetrieval(const LumoFlowRequest& counted, uint32_t max) {
  FlowPlan plan;
  uint64_t all = uint64_t(counted.active.records) + counted.inactive.records + counted.dropped.records;
  if (all <= max) {
    plan.active = counted.active;
    plan.inactive = counted.inactive;
    plan.dropped = counted.dropped;
  } else {
    plan.activeGivenUp = true;
    plan.inactive = Cut(counted.inactive, max);
    plan.dropped = Cut(counted.dropped, max - plan.inactive.records);
    plan.givenUp = uint32_t(std::min<uint64_t>(
        uint64_t(counted.inactive.records) + counted.dropped.records - plan.inactive.records - plan.dropped.records,
        UINT32_MAX));
  }
  for (LumoFlowBlock* b : {&plan.active, &plan.inactive, &plan.dropped}) {
    *b = Bounded(*b);
    plan.records += b->records;
    plan.attrBytes += b->attrBytes;
    plan.totalBytes += b->totalBytes;
  }
  return plan;
}

FlowSpan WalkFlowRecords(const uint8_t* at, uint32_t length, uint32_t max) {
  FlowSpan span;
  while (span.records < max) {
    uint32_t left = length - span.bytes;
    if (left < sizeof(uint16_t)) {
      span.truncated = left != 0;
      break;
    }
    uint16_t size;
    memcpy(&size, at + span.bytes, sizeof size);
    if (size < kFlowRecordSize || size > left) {
      span.truncated = true;
      break;
    }
    span.bytes += size;
    ++span.records;
  }
  return span;
}

uint32_t AddRuleCounters(const uint8_t* command, uint32_t length, uint32_t asked, DFWRuleStatsMap* into,
                         void (*each)(uint32_t, const DFWRuleCounters&)) {
  if (length < sizeof(LumoRuleCountersHead)) return 0;
  LumoRuleCountersHead head;
  memcpy(&head, command, sizeof head);
  if (head.returned <= 0) return 0;
  uint32_t n = std::min(uint32_t(head.returned), asked);
  uint64_t idsEnd = sizeof head + uint64_t(head.wanted) * sizeof(uint32_t);
  if (head.wanted < n || idsEnd > length) return 0;
  n = uint32_t(std::min<uint64_t>(n, (length - idsEnd) / kRuleCounterBlock));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id;
    memcpy(&id, command + sizeof head + size_t(i) * sizeof id, sizeof id);
    LumoRuleCounterBlock b;
    memcpy(&b, command + idsEnd + size_t(i) * sizeof b, sizeof b);
    DFWRuleCounters c{b.packets[0] + b.packets[1], b.bytes[0] + b.bytes[1], b.sessions, b.hits};
    if (each) each(id, c);
    // Rules come in id order as a rule: the end is then the right hint.
    into->try_emplace(into->end(), id)->second += c;
  }
  return n;
}

}  // namespace ozn::exporter
