/*
 * Turns the duplicate address detection states of one router port into records for the module. The
 * builder first gathers pointers to the usable states, then cuts that list into runs that fit one
 * record and fills one record for each run. The pointers reach into the caller's message, which
 * has to stay unchanged during the call.
 */
#include "agents/config/router/gnr_dad_msg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

constexpr size_t IPV6_LEN = 16;

void WriteState(GnrDadStateEntry& slot, const v3::DadStateMsg& state) {
  std::memcpy(slot.address, state.ip().ipv6().data(), IPV6_LEN);
  slot.status = static_cast<uint8_t>(state.status());
  CopyGnrName(slot.version, UuidMsgToString(state.version()));
}

}  // namespace

std::vector<uint8_t*> GNRDadStatusUpdatePB2TLV(uint32_t gnrId, const v3::LogRouterPortFibDadStateMsg& fibState) {
  const std::string lifName = UuidMsgToString(fibState.id());
  std::vector<const v3::DadStateMsg*> states;
  for (const v3::DadStateMsg& state : fibState.state()) {
    // WriteState copies 16 bytes without looking at the size, so this check keeps that read inside
    // the string.
    if (state.ip().has_ipv6() && state.ip().ipv6().size() == IPV6_LEN) {
      states.push_back(&state);
      continue;
    }
    CFGAGENT_LOG(LEVEL_ERROR, "GNRDadStatusUpdatePB2TLV: state of lifName %1 without an ipv6 address of 16 bytes skipped",
                 lifName)
        .tag("errorCode:LCP00028");
  }
  std::vector<uint8_t*> records;
  size_t first = 0;
  // The body runs before the test, so without usable states one record still results, with count 0
  // and length 73. 120 states give records of 49, 49 and 22 states, with lengths 4042, 4042 and
  // 1855.
  do {
    const size_t n = std::min(GNR_DAD_MAX_STATES, states.size() - first);
    const auto length = static_cast<uint16_t>(sizeof(GnrDadStatusUpdateHead) + n * sizeof(GnrDadStateEntry));
    uint8_t* record = NewTlv(GNR_REC_DAD_STATUS_UPDATE, length);
    auto* head = reinterpret_cast<GnrDadStatusUpdateHead*>(record);
    head->gnrId = htonl(gnrId);
    CopyGnrName(head->lifName, lifName);
    head->numStates = static_cast<uint8_t>(n);
    CFGAGENT_LOG(LEVEL_INFO, "GNRDadStatusUpdatePB2TLV->GnrDadStatusUpdate gnrId: %1, lifName: %2, numEntries: %3",
                 gnrId, lifName, n);
    auto* slots = reinterpret_cast<GnrDadStateEntry*>(record + sizeof(GnrDadStatusUpdateHead));
    for (size_t i = 0; i < n; ++i) WriteState(slots[i], *states[first + i]);
    records.push_back(record);
    first += n;
  } while (first < states.size());
  return records;
}

}  // namespace CfgAgent
