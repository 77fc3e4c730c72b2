// The product's switch: uplinks and LAGs from the switch device, the uplink
// team from the switch library. Uplinks that a LAG or the team takes leave
// the uplink map; what is left there is reported as plain NICs.
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tnode/tnode_errors.h"
#include "exporter/verticals/tnode/bond_replies.h"
#include "exporter/verticals/tnode/pnic_bond_reporter.h"
#include "switchmgmt/vshxk.h"

namespace ozn::exporter {

using namespace tnode;

namespace tns = talvor::ozn::agg_service;

namespace {

// The link state reply takes eight bytes, of which GetVSPnic uses the first four.
constexpr uint32_t kLinkStateLen = 8;

const char* UpDown(uint32_t state) { return state != 0 ? "up" : "down"; }

}  // namespace

// The steps share the uplink map and must keep their order: GetVSPnic fills it, then GetVSLag and
// GetMARROWTeaming take out what they use. Without the uplinks there is nothing to work on, so
// that failure ends the portset. A failure of either later step is only logged, and the uplinks
// still in the map are reported.
void PnicBondReporter::GetPnicBondsStatusOZNVS(const std::string& portset, tns::PnicBondsMsg& message) {
  static constexpr const char* kOp = "GetPnicBondsStatusOZNVS";
  UplinkMap uplinks;
  PortMap ports;
  if (!GetVSPnic(portset, uplinks, ports)) {
    AGG_LOG(OZN_ERROR).tag(kErrService).put("[Heatmap][%s] Could not get uplinks on portset %s", kOp,
                                            portset.c_str());
    return;
  }
  // Has to run before the team, because a team may name a LAG and looks up its status among the
  // bonds already in the message.
  if (!GetVSLag(portset, uplinks, message)) {
    AGG_LOG(OZN_ERROR).tag(kErrService).put("[Heatmap][%s] Could not get LAGs on portset %s", kOp, portset.c_str());
  }
  if (!GetMARROWTeaming(portset, uplinks, ports, message)) {
    AGG_LOG(OZN_ERROR).tag(kErrService).put("[Heatmap][%s] Could not get LAGs on portset %s", kOp, portset.c_str());
  }
  // With uplinks a, b, c and d, a LAG of a and b and a team of c leave only d to be reported here.
  for (const auto& [name, state] : uplinks) {
    AddCounted(message, name, BondMsg::PNIC, state != 0 ? BondMsg::UP : BondMsg::DOWN);
    AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] ps %s has pxnic %s %s", kOp, portset.c_str(), name.c_str(), UpDown(state));
  }
}

// Sends the same request twice: with room for the head only, to learn the total, then with room
// for all entries. Then it asks for the link state of each uplink and fills both maps.
bool PnicBondReporter::GetVSPnic(const std::string& portset, UplinkMap& uplinks, PortMap& ports) {
  static constexpr const char* kOp = "GetVSPnic";
  VSListHeader head{};
  if (!SwitchQuery(VS_IOCMD_GET_UPLINKS, portset, "", &head, sizeof head)) return false;
  const uint32_t total = head.totalEntries;
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Got %u uplinks for %s\n", kOp, total, portset.c_str());
  // Four uplinks need 8 + 4 * 36 = 152 bytes. The total is widened first, so a huge one is caught
  // by the check below and does not wrap to a small buffer.
  const size_t length = bonds::kUplinkListHeadLen + size_t(total) * bonds::kUplinkEntryLen;
  // The request carries a 32-bit length: a larger total is no answer.
  if (length > UINT32_MAX) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Bad uplink count %u of ps %s", kOp, total, portset.c_str());
    return false;
  }
  std::vector<uint8_t> reply;
  try {
    reply.assign(length, 0);
  } catch (const std::exception&) {
    AGG_LOG(OZN_ERROR).tag(kErrMemory).put("[Heatmap][%s] No memory for uplinks (%u Bytes)", kOp, unsigned(length));
    return false;
  }
  if (!SwitchQuery(VS_IOCMD_GET_UPLINKS, portset, "", reply.data(), uint32_t(length))) return false;
  std::vector<bonds::UplinkPort> entries;
  // The first total is the capacity; the reader holds the second reply's own counts against it, as
  // the list may have changed between the two requests.
  if (const char* bad = bonds::ReadSwitchUplinks(reply.data(), reply.size(), total, &entries)) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Bad uplink list of ps %s: %s", kOp, portset.c_str(), bad);
    return false;
  }
  for (const bonds::UplinkPort& entry : entries) {
    uint8_t state[kLinkStateLen] = {};
    // An uplink without a link state goes into neither map. It is then not reported as a NIC, and
    // a LAG that names it counts it as neither up nor down.
    if (!SwitchQuery(VS_IOCMD_GET_UPLINK_LINK_STATE, portset, entry.name, state, sizeof state)) continue;
    uint32_t link = 0;
    // Copied because a byte array need not be aligned for a 32-bit read.
    std::memcpy(&link, state, sizeof link);
    uplinks[entry.name] = link;
    ports[entry.portId] = entry.name;
  }
  return true;
}

// There is no request for the size first: the buffer is made for the largest table, 4 + 32 * (88 +
// 32 * 32) = 35588 bytes. Bonds are added only after the whole table has been read, so a false
// return leaves the message and the uplink map as they were.
bool PnicBondReporter::GetVSLag(const std::string& portset, UplinkMap& uplinks, tns::PnicBondsMsg& message) {
  static constexpr const char* kOp = "GetVSLag";
  std::vector<uint8_t> table;
  try {
    table.assign(bonds::kSwitchLagTableLen, 0);
  } catch (const std::exception&) {
    AGG_LOG(OZN_ERROR).tag(kErrMemory).put("[Heatmap][%s] No memory for lag table (%lu Bytes)", kOp,
                                           static_cast<unsigned long>(bonds::kSwitchLagTableLen));
    return false;
  }
  if (!SwitchQuery(VS_IOCMD_GET_LAG_TABLE, portset, "", table.data(), uint32_t(table.size()))) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Failed to get lag table on ps %s\n", kOp, portset.c_str());
    return false;
  }
  std::vector<bonds::Lag> lags;
  if (const char* bad = bonds::ReadSwitchLags(table.data(), table.size(), &lags)) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[Heatmap][%s] Bad lag table on ps %s: %s\n", kOp, portset.c_str(), bad);
    return false;
  }
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Got %u LAGs for %s\n", kOp, unsigned(lags.size()), portset.c_str());
  for (const bonds::Lag& lag : lags) {
    BondMsg* bond = AddBond(message, lag.name, BondMsg::BOND);
    uint32_t up = 0;
    uint32_t down = 0;
    for (const std::string& member : lag.members) {
      auto found = uplinks.find(member);
      // A member missing from the map is left out of both counts. If that holds for every member,
      // the LAG ends as 0 up and 0 down, which SetBondStatus makes down.
      if (found == uplinks.end()) {
        AGG_LOG(OZN_INFO).put(
            "[Heatmap][%s] PS %s: Could not find uplink %s from the uplink list, the lag might have been just created",
            kOp, portset.c_str(), member.c_str());
        continue;
      }
      ++(found->second != 0 ? up : down);
      // Taking the uplink out keeps it from being reported again as a NIC or counted in the team.
      // The state must be read first, as the erase ends the iterator.
      uplinks.erase(found);
    }
    // A LAG is degraded only by a mix of links, such as 1 up and 1 down, hence the fixed false.
    SetBondStatus(up, down, false, bond);
  }
  return true;
}

}  // namespace ozn::exporter
