/*
 * Carries duplicate address detection state between the router module, a cache and the store.
 * Reports enter through UpdateDadStateCache and are kept by port and version text;
 * GNRDadStatusUpdateTLV2PB turns a port's cached states into a store message. States from the L3
 * table go out as records, and outside a full synchronisation the settled ones are then removed
 * from cache and store. The store is told only of withdrawals here: recording a report changes
 * just the cache, and the store calls are deletes and one patch.
 */
#include "agents/config/router/gnr_dad.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "agents/config/cli/cli_util.h"
#include "agents/config/router/gnr_dad_msg.h"
#include "agents/config/router/l3_app_dispatch_kernel.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

constexpr size_t IPV6_LEN = sizeof(GnrDadStatusReportRecord::address);
// Also the limit when reading the version text, which need not end in a zero byte if it fills the
// field.
constexpr size_t VERSION_LEN = sizeof(GnrDadStatusReportRecord::version);

// Where a field of the report lies in its body (the record without its
// header).
constexpr size_t BodyOffset(size_t recordOffset) { return recordOffset - GNR_HEADER_LEN; }

}  // namespace

// A record operation without a report, or an unknown operation, does nothing.
void GnrDadStates::UpdateDadStateCache(const UuidMsg& portId, uint32_t op, const uint8_t* report) {
  if (op == GNR_DAD_CACHE_DROP) {
    Drop(portId);
  } else if (op == GNR_DAD_CACHE_RECORD && report != nullptr) {
    Record(portId, report);
  }
}

void GnrDadStates::Drop(const UuidMsg& portId) {
  v3::LogRouterPortDadStateMsg state;
  GNRDadStatusUpdateTLV2PB(portId, state);
  // The conversion sets the id only for a port found in the cache, so a port without cached
  // reports causes no store delete.
  if (!state.has_id()) return;
  CFGAGENT_LOG(LEVEL_INFO, "Delete Entire Dad state for Lif %1", state.DebugString());
  store_.DeleteObject(state);
  cache_.erase(portId.SerializeAsString());
}

// Reads at fixed offsets and is given no length, so `report` must point to a complete body.
void GnrDadStates::Record(const UuidMsg& portId, const uint8_t* report) {
  const auto* version = reinterpret_cast<const char*>(report + BodyOffset(offsetof(GnrDadStatusReportRecord, version)));
  const std::string versionText(version, strnlen(version, VERSION_LEN));
  const uint8_t status = report[BodyOffset(offsetof(GnrDadStatusReportRecord, status))];
  // The store object holds the status as its enumeration: a byte outside
  // it is a report no store reader could take.
  if (!v3::DadStateMsg::DadStatus_IsValid(status)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: DAD report of LRP %2 version %3 with unknown status %4 not recorded", appName_,
                 UuidMsgToString(portId), versionText, status)
        .tag("errorCode:LCP00703");
    return;
  }
  // Creates the port and version if needed; a later report of the same version overwrites status
  // and address. This comes after the status check so that a refused report leaves no empty entry
  // behind.
  v3::DadStateMsg& state = cache_[portId.SerializeAsString()][versionText];
  state.set_status(static_cast<v3::DadStateMsg::DadStatus>(status));
  const auto* address = reinterpret_cast<const char*>(report + BodyOffset(offsetof(GnrDadStatusReportRecord, address)));
  // The length is passed because an address may contain zero bytes, which would end a plain C
  // string early.
  state.mutable_ip()->set_ipv6(address, IPV6_LEN);
}

void GnrDadStates::GNRDadStatusUpdateTLV2PB(const UuidMsg& portId, v3::LogRouterPortDadStateMsg& out) const {
  auto port = cache_.find(portId.SerializeAsString());
  if (port == cache_.end()) return;
  CFGAGENT_LOG(LEVEL_INFO, "GNRDadStatusUpdateTLV2PB Found LRP");
  *out.mutable_id() = portId;
  for (const auto& [versionText, cached] : port->second) {
    v3::DadStateMsg* state = out.add_state();
    state->mutable_ip()->set_ipv6(cached.ip().ipv6());
    state->set_status(cached.status());
    UUIDType<UuidMsg> version;
    if (!StringToUuid(versionText, version)) {
      CFGAGENT_LOG(LEVEL_ERROR, "Version UUID invalid").tag("errorCode:LCP00703");
      return;
    }
    state->mutable_version()->set_left(version.left);
    state->mutable_version()->set_right(version.right);
  }
}

void GnrDadStates::DeleteDadStateEntry(const UuidMsg& portId, const UuidMsg& version) {
  // The cache is keyed by the version text the module reported, so the entry is found only if this
  // text is spelled the same way.
  const std::string versionText = UuidMsgToString(version);
  auto port = cache_.find(portId.SerializeAsString());
  if (port == cache_.end()) return;
  auto cached = port->second.find(versionText);
  if (cached == port->second.end()) return;
  // The patch names just the one version, with its cached address and status, and must be built
  // before the erase invalidates `cached`.
  v3::LogRouterPortDadStateMsg patch;
  *patch.mutable_id() = portId;
  v3::DadStateMsg* state = patch.add_state();
  state->mutable_ip()->set_ipv6(cached->second.ip().ipv6());
  state->set_status(cached->second.status());
  *state->mutable_version() = version;
  CFGAGENT_LOG(LEVEL_INFO, "To Delete (Patch): %1", patch.DebugString());
  store_.PatchDadState(patch);
  port->second.erase(cached);
  // With other versions left the port's object stays. Once the last one goes, the port leaves the
  // cache too and its object is deleted by id.
  if (!port->second.empty()) return;
  cache_.erase(port);
  v3::LogRouterPortDadStateMsg empty;
  *empty.mutable_id() = portId;
  CFGAGENT_LOG(LEVEL_INFO, "To Delete (Empty): %1", empty.DebugString());
  store_.DeleteObject(empty);
}

void GnrDadStates::ProcessFibDadStateUpdate(const std::list<v3::LogRouterPortFibDadStateMsg>& states,
                                            RecordBatch& batch, bool fullSync) {
  for (const v3::LogRouterPortFibDadStateMsg& fibState : states) {
    SendStates(fibState, batch);
    // A full synchronisation only repeats records to the module, so reports gathered in the cache
    // must survive it.
    if (!fullSync) SettleStates(fibState);
  }
}

// A port whose router is unknown gets no record: the module would apply
// it to whichever router the id found.
void GnrDadStates::SendStates(const v3::LogRouterPortFibDadStateMsg& fibState, RecordBatch& batch) {
  uint32_t gnrId = 0;
  if (!l3Table_.GetRouterOfRouterPort(fibState.id(), gnrId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: gnr ID not found for dad state of LRP %2", appName_, UuidMsgToString(fibState.id()))
        .tag("errorCode:LCP00029");
    return;
  }
  // One port's states may take several records; they are appended in the builder's order.
  for (uint8_t* record : GNRDadStatusUpdatePB2TLV(gnrId, fibState)) host_.AppendRecord(batch, record);
}

void GnrDadStates::SettleStates(const v3::LogRouterPortFibDadStateMsg& fibState) {
  // No states at all means nothing is left to settle one by one, so the whole port is dropped.
  if (fibState.state_size() == 0) {
    UpdateDadStateCache(fibState.id(), GNR_DAD_CACHE_DROP, nullptr);
    return;
  }
  // Tentative versions stay cached. Of two states, one tentative and one not, only the second is
  // withdrawn.
  for (const v3::DadStateMsg& state : fibState.state())
    if (state.status() != v3::DadStateMsg::DADSTATUS_TENTATIVE) DeleteDadStateEntry(fibState.id(), state.version());
}

void GnrDadStates::ProcessFibDadStateDelete(const std::list<v3::LogRouterPortFibDadStateMsg>& states) {
  for (const v3::LogRouterPortFibDadStateMsg& fibState : states) {
    v3::LogRouterPortDadStateMsg converted;
    L3App::CopyFibDadState(fibState, converted);
    CFGAGENT_LOG(LEVEL_INFO, "To be Deleted: DadStatusMsg : %1", converted.DebugString());
    // Deleted from the converted message whether or not the cache knows the port; the drop below
    // then clears the cached reports.
    store_.DeleteObject(converted);
    UpdateDadStateCache(fibState.id(), GNR_DAD_CACHE_DROP, nullptr);
  }
}

// `gnrId` serves only the log line: SendStates looks up the router of each port itself, so the
// records may name several routers.
void GnrDadStates::FullSyncDad(uint32_t gnrId, RecordBatch& batch) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: full sync dad for gnr %2", appName_, gnrId);
  std::list<v3::LogRouterPortFibDadStateMsg> all;
  l3Table_.GetAllDadStates(all);
  ProcessFibDadStateUpdate(all, batch, true);
}

}  // namespace CfgAgent
