// The uplink team of the product's switch, from the switch library's
// teaming policy: one bond named after the switch, rolled up from the
// policy's uplinks and from the LAGs it names.
#include <memory>
#include <string>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tnode/tnode_errors.h"
#include "gns/gns_public.h"
#include "exporter/verticals/tnode/bond_replies.h"
#include "exporter/verticals/tnode/pnic_bond_reporter.h"
#include "switchmgmt/vshxk.h"
#include "switchmgmt/vsmarrow.h"

namespace ozn::exporter {

using namespace tnode;

namespace tns = talvor::ozn::agg_service;

namespace {

// Kept at file level because CountLagMember logs under the same name as the method.
constexpr const char* kOp = "GetMARROWTeaming";

// The uplink lists are the switch store's copies.
struct StoreFree {
  // A unique_ptr calls this only for a pointer that is not null.
  void operator()(void* p) const { MARROWHXK_DataFree(p); }
};

// What the team's parts add up to. A LAG counts as one part however many members it has, and a
// single degraded LAG is enough to set the flag for good.
struct TeamCounts {
  uint32_t up = 0;
  uint32_t down = 0;
  bool degraded = false;
};

// A policy uplink that is no port of the switch may name one of the LAGs
// reported before the team.
void CountLagMember(const tns::PnicBondsMsg& message, int candidates, const std::string& name, TeamCounts& counts) {
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] zvport %s not linked to an actual port check whether it is LAG or not", kOp,
                         name.c_str());
  // Only the first `candidates` bonds are searched, which leaves out the team's own bond that has
  // no status yet. The first bond with the name decides; when none matches, the counts stay as
  // they are.
  for (int i = 0; i < candidates; ++i) {
    const tns::PnicBondMsg& bond = message.pnic_bonds(i);
    if (bond.name() != name) continue;
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Teaming contain LAG %s", kOp, name.c_str());
    if (bond.status() == tns::PnicBondMsg::DEGRADED) counts.degraded = true;
    if (bond.status() == tns::PnicBondMsg::DOWN) ++counts.down;
    if (bond.status() == tns::PnicBondMsg::UP) ++counts.up;
    return;
  }
}

}  // namespace

// Resolves each policy uplink in steps: port name to index, index to zvport id, that to a port id,
// then through `ports` to the uplink name and through `uplinks` to the link state. A name that
// fails in the steps before the port id may be a LAG. False means the team could not be read, and
// no bond has been added then.
bool PnicBondReporter::GetMARROWTeaming(const std::string& portset, UplinkMap& uplinks, const PortMap& ports,
                                        tns::PnicBondsMsg& message) {
  auto policy = std::unique_ptr<VSTeamPolicy>(new (std::nothrow) VSTeamPolicy{});
  if (!policy) {
    AGG_LOG(OZN_ERROR).tag(kErrMemory).put("[Heatmap][%s] could not allocate memory for policy for portset %s", kOp,
                                           portset.c_str());
    return false;
  }
  VSInfo info{};
  if (VSHXK_GetVSInfo(portset.c_str(), &info) != HXK_OK) {
    AGG_LOG(OZN_ERROR).tag(kErrService).put("[Heatmap][%s] Could not get vswitch info for portset %s", kOp,
                                            portset.c_str());
    return false;
  }
  // The fields have a fixed width, so their size is passed along and the read stays inside them
  // even without a NUL.
  const std::string switchName = bonds::FieldText(info.marrowName, sizeof info.marrowName);
  const std::string switchId = bonds::FieldText(info.gnsID, sizeof info.gnsID);
  const HXK_ReturnStatus got = VSMARROW_GetTeamingPolicyFromMARROWID(switchId.c_str(), policy.get());
  if (got != HXK_OK) {
    AGG_LOG(OZN_ERROR).tag(kErrArgument).put("[Heatmap][%s] could not get teaming policy for portset %s (%s): %x",
                                             kOp, portset.c_str(), switchId.c_str(), unsigned(got));
    return false;
  }
  // Added in 64 bits so that large counts cannot wrap to a small sum: 4294967295 + 3 would be 2 in
  // 32 bits and pass both checks below.
  const uint64_t n = uint64_t(policy->numActive) + policy->numStandby;
  // A single uplink makes no team. It stays in the map and the caller reports it as a plain NIC,
  // so this is a success.
  if (n < 2) {
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] %u uplink used for teaming", kOp, unsigned(n));
    return true;
  }
  // The policy holds at most this many names; a larger count is no policy.
  if (n > VS_MAX_TEAM_UPLINKS) {
    AGG_LOG(OZN_ERROR).tag(kErrArgument).put("[Heatmap][%s] teaming policy for portset %s names %llu uplinks", kOp,
                                             portset.c_str(), static_cast<unsigned long long>(n));
    return false;
  }
  VSUplinkPorts* rawNames = nullptr;
  VSUplinkPortIds* rawIds = nullptr;
  if (VSMARROW_GetSwitchUplinkPorts(switchName.c_str(), &rawNames, &rawIds) != HXK_OK) {
    // Freed by hand here, as the owning pointers are made only after the call has succeeded.
    MARROWHXK_DataFree(rawNames);
    MARROWHXK_DataFree(rawIds);
    AGG_LOG(OZN_ERROR).tag(kErrArgument).put("[Heatmap][%s] could not get uplink ports for marrow %s", kOp,
                                             switchName.c_str());
    return false;
  }
  std::unique_ptr<VSUplinkPorts, StoreFree> names(rawNames);
  std::unique_ptr<VSUplinkPortIds, StoreFree> ids(rawIds);
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] %s team has %u ports", kOp, switchName.c_str(), unsigned(n));
  // Taken before the team's bond is added, so that the team cannot find itself when a policy
  // uplink has the same name.
  const int candidates = message.pnic_bonds_size();
  // The bond is in the message from here on without a status, so every path below must reach
  // SetBondStatus; the loop only continues and never returns.
  BondMsg* team = AddBond(message, switchName + "-team", BondMsg::BOND);
  TeamCounts counts;
  // Active and standby uplinks weigh the same: one active up and one standby down make the team
  // degraded.
  for (uint32_t u = 0; u < n; ++u) {
    const std::string wanted = bonds::FieldText(policy->uplinkPortName[u], VS_UPLINK_PORT_NAME_LEN);
    uint32_t index = 0;
    const uint32_t known = names ? names->nUplinkPorts : 0;
    while (index < known && bonds::FieldText(names->uplinkPortName[index], VS_UPLINK_PORT_NAME_LEN) != wanted) {
      ++index;
    }
    // The same index is used in both lists, so a name's place must also lie within the list of
    // ids. Either list may be absent.
    if (index == known || !ids || index >= ids->nUplinkPorts) {
      AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Could not find zvportID for uplink %s", kOp, wanted.c_str());
      CountLagMember(message, candidates, wanted, counts);
      continue;
    }
    const std::string portId = bonds::FieldText(ids->uplinkPortId[index], VS_UPLINK_PORT_ID_LEN);
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] zvportID of uplink %s is %s", kOp, wanted.c_str(), portId.c_str());
    uint32_t port = 0;
    if (VSMARROW_ZvPortIDToPortIDFromMARROWID(switchId.c_str(), portId.c_str(), &port) != HXK_OK) {
      CountLagMember(message, candidates, wanted, counts);
      continue;
    }
    auto pnic = ports.find(port);
    // GetVSPnic leaves out ports whose link state it could not read, so a valid port id can be
    // missing here. It counts as neither up nor down.
    if (pnic == ports.end()) {
      AGG_LOG(OZN_INFO).put("[Heatmap][%s] Could not find pxnic for portID #%x (%s)", kOp, port, wanted.c_str());
      continue;
    }
    auto uplink = uplinks.find(pnic->second);
    // The port is known but its uplink is already taken, by a LAG or by an earlier name of this
    // team, and is not counted twice.
    if (uplink == uplinks.end()) {
      AGG_LOG(OZN_INFO).put("[Heatmap][%s] PS %s: Could not find uplink %s from the uplink list", kOp,
                            portset.c_str(), pnic->second.c_str());
      continue;
    }
    const bool up = uplink->second != 0;
    ++(up ? counts.up : counts.down);
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] %s team has port %s(%s) %s", kOp, switchName.c_str(), wanted.c_str(),
                           uplink->first.c_str(), up ? "up" : "down");
    // Comes last because the log line above still reads the entry. Once erased, the uplink is no
    // longer reported as a NIC.
    uplinks.erase(uplink);
  }
  // Two uplinks up and one degraded LAG give a degraded team; if no name could be resolved, the
  // counts are 0 and 0 and the team is down.
  SetBondStatus(counts.up, counts.down, counts.degraded, team);
  return true;
}

}  // namespace ozn::exporter
