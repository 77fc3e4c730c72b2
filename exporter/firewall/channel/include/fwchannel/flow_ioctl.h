// The flow channel: the module's filters, a filter's flow records, its
// per-rule counters and statistics block, and its layer-7 copy mode. Every
// operation holds the channel's mutex from start to end; a buffer it hands
// out is the channel's and stays valid until the next operation.
#pragma once

#include <cstdint>

#include "fwchannel/flow_wire.h"
#include "fwchannel/lumo_ioctl.h"
#include "fwchannel/rule_counters.h"

namespace ozn::exporter {

// Result codes of the flow channel; a module or library status otherwise.
enum : uint32_t {
  kFlowOk = 0,
  kFlowInvalidArgs = 3,
  kFlowNoMemory = 8,
  kFlowNoDevice = 11,
  kFlowIoctlFailed = 19,
};

class ILumoFlowIoctl {
 public:
  // Filter records of the agent "talvor-sfw", 866 bytes apart.
  virtual uint32_t GetFilterList(uint8_t** records, uint32_t* count) = 0;
  // At most `max` flow records of the filter; `bytes` is their span.
  virtual uint32_t GetFlowRecords(const uint8_t* filterRecord, uint32_t max, uint8_t** records, uint32_t* count,
                                  uint32_t* bytes) = 0;
  // The filter's per-rule counters added into `into`.
  virtual uint32_t GetRuleStats(const uint8_t* filterRecord, DFWRuleStatsMap* into) = 0;
  virtual uint32_t SetCopyMode(const uint8_t* filterRecord, uint8_t mode) = 0;
  // Fills the 1898-byte statistics block through the rule library.
  virtual uint32_t GetFilterStats(const uint8_t* filterRecord, uint8_t* block) = 0;
  virtual ~ILumoFlowIoctl() = default;
};

class CLumoFlowIoctlQEV : public CLumoIoctlQEV, public ILumoFlowIoctl {
 public:
  uint32_t GetFilterList(uint8_t** records, uint32_t* count) override;
  uint32_t GetFlowRecords(const uint8_t* filterRecord, uint32_t max, uint8_t** records, uint32_t* count,
                          uint32_t* bytes) override;
  uint32_t GetRuleStats(const uint8_t* filterRecord, DFWRuleStatsMap* into) override;
  uint32_t SetCopyMode(const uint8_t* filterRecord, uint8_t mode) override;
  uint32_t GetFilterStats(const uint8_t* filterRecord, uint8_t* block) override;

  // Counted flow records left unread because a read was over its maximum.
  uint64_t flowsGivenUp() const { return givenUp_; }

 private:
  bool EnsureOpen();
  // Command 15 with the message at `message`: 0 with the command's status,
  // or -1 when the ioctl failed.
  int SendMessage(const marrow_port_& port, uint8_t* message, uint32_t payloadLength, uint32_t* status);
  // A small command in a message of its own: the big counter reads keep the
  // channel's buffer from being freed and grown again for each of these.
  template <class Body>
  int SendSmall(const marrow_port_& port, Body& body, uint32_t* status);
  uint32_t RuleSetCount(const marrow_port_& port, uint32_t* count);
  uint32_t RuleSetAt(const marrow_port_& port, uint32_t index, char (&descriptor)[kRuleSetIdSize]);
  uint32_t RuleCountOf(const marrow_port_& port, const char (&descriptor)[kRuleSetIdSize], uint32_t* count);
  uint32_t RuleRun(const marrow_port_& port, const char (&descriptor)[kRuleSetIdSize], uint32_t first, uint32_t n,
                   DFWRuleStatsMap* into);
  uint32_t FlowRetrieve(LumoFlowRequest& req, const FlowPlan& plan, uint8_t** records, uint32_t* count,
                        uint32_t* bytes);

  uint64_t givenUp_ = 0;
};

}  // namespace ozn::exporter
