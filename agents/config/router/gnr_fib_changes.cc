/*
 * Translates fib changes into route records addressed to a router's kernel id. Batch changes pass
 * through two steps over the same maps: ProcessFibUpdate takes out the rows it can settle, and
 * ProcessFibNextHopUpdate reads what remains as next-hop changes, so the first has to run before
 * the second. Both add to the caller's batch, while FullSyncFib fills and flushes one of its own.
 * The class keeps no record of past changes; it asks the L3 table and the host each time.
 */
#include "agents/config/router/gnr_fib_changes.h"

#include <list>
#include <map>
#include <string>

#include "agents/config/router/gnr_port_changes.h"
#include "agents/config/router/gnr_route.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

namespace {

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

void GnrFibChanges::AppendAll(RecordBatch& batch, const std::vector<uint8_t*>& records) {
  for (uint8_t* record : records) host_.AppendRecord(batch, record);
}

void GnrFibChanges::ProcessFibUpdate(FibMap& fibs, bool add, RecordBatch& batch) {
  for (auto it = fibs.begin(); it != fibs.end();) {
    const v3::FibMsg& fib = it->second;
    const bool hasRouter = fib.has_router_id(), hasPrefix = fib.has_prefix();
    if (!hasRouter && !hasPrefix) {
      ++it;
      continue;
    }
    const std::string fibText = UuidMsgToString(fib.id());
    uint32_t gnrId = 0;
    // A row with just one of the two fields is neither a whole fib nor a next-hop change: it is
    // logged and still erased below, so the next-hop step does not see it.
    if (!hasRouter || !hasPrefix) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: router id or prefix not set for fib %2, op %3: %4", appName_, fibText,
                   add ? 1 : 0, fib.ShortDebugString())
          .tag("errorCode:LCP00920");
    } else if (!l3Table_.GetRouterGnrId(fib.router_id(), gnrId)) {
      const std::string routerText = UuidMsgToString(fib.router_id());
      if (add) {
        CFGAGENT_LOG(LEVEL_ERROR, "%1: LR %2 not found for add fib %3", appName_, routerText, fibText)
            .tag("errorCode:LCP00029");
      } else {
        CFGAGENT_LOG(LEVEL_INFO, "%1: LR %2 not found for delete fib %3", appName_, routerText, fibText);
      }
    } else if (add) {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Add fib %2 (gnr %3)", appName_, fibText, gnrId);
      AppendAll(batch, BuildRouteAddRecords(gnrId, fib));
    } else {
      CFGAGENT_LOG(LEVEL_INFO, "%1: Delete fib %2 (gnr %3)", appName_, fibText, gnrId);
      // A null result means there is no record to send for this prefix, and nothing is appended.
      if (uint8_t* record = GNRRouteDelPB2TLV(gnrId, fib.prefix())) host_.AppendRecord(batch, record);
    }
    // Reached by failed rows as well as by those turned into records; erase returns the following
    // element, which keeps the loop valid while the map shrinks.
    it = fibs.erase(it);
  }
}

bool GnrFibChanges::FindFib(const v3::FibMsg& fib, const char* what, uint32_t& gnrId, v3::IpPrefixMsg& prefix) const {
  const std::string fibText = UuidMsgToString(fib.id());
  if (!GetGnrIdOfFib(fib.id(), gnrId)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: gnr ID not found for %2 fib nh %3", appName_, what, fibText)
        .tag("errorCode:LCP00029");
    return false;
  }
  if (!l3Table_.GetFibIpPrefix(fib.id(), prefix)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1: IP prefix not found for %2 fib nh %3", appName_, what, fibText)
        .tag("errorCode:LCP00029");
    return false;
  }
  return true;
}

void GnrFibChanges::ProcessFibNextHopUpdate(FibMap& added, FibMap& deleted, RecordBatch& batch) {
  // Removals go first because each one looks for its counterpart in added. When a fib is in both
  // maps, a single set of records carries both sides.
  for (auto& [key, fib] : deleted) {
    uint32_t gnrId = 0;
    v3::IpPrefixMsg prefix;
    if (!FindFib(fib, "del", gnrId, prefix)) continue;
    v3::FibMsg again;
    if (auto same = added.find(key); same != added.end()) {
      // Copied before the erase below destroys the map's element. The erase keeps the second loop
      // from sending the same next hops again; if FindFib failed above, the added row stays and is
      // tried there by itself.
      again = same->second;
      PruneFibNextHops(again, fib);
      added.erase(same);
    }
    CFGAGENT_LOG(LEVEL_INFO, "%1: fib %2 nh update (gnr %3)", appName_, UuidMsgToString(fib.id()), gnrId);
    AppendAll(batch, BuildRouteNhUpdateRecords(gnrId, prefix, again, fib));
  }
  // What is left here had no removal handled with it, so the removed side is an empty fib.
  for (const auto& [key, fib] : added) {
    uint32_t gnrId = 0;
    v3::IpPrefixMsg prefix;
    if (!FindFib(fib, "add", gnrId, prefix)) continue;
    CFGAGENT_LOG(LEVEL_INFO, "%1: fib %2 nh update (gnr %3)", appName_, UuidMsgToString(fib.id()), gnrId);
    AppendAll(batch, BuildRouteNhUpdateRecords(gnrId, prefix, fib, v3::FibMsg()));
  }
}

void GnrFibChanges::PruneFibNextHops(const v3::FibMsg& added, v3::FibMsg& deleted) const {
  // By address; of deleted next hops with the same address the first counts.
  std::map<std::string, v3::FibNextHopMsg> gone;
  // The serialized address is the key, so two next hops match on address alone, even when their
  // other fields differ. Removing A and B while adding B and C leaves A in gone: the fib is then
  // sent with B and C added and A removed.
  for (const v3::FibNextHopMsg& nh : deleted.nh()) gone.emplace(nh.ip().SerializeAsString(), nh);
  for (const v3::FibNextHopMsg& nh : added.nh()) {
    auto found = gone.find(nh.ip().SerializeAsString());
    if (found == gone.end()) continue;
    CFGAGENT_LOG(LEVEL_INFO, "%1: Prune fib next hop, deleted next hop added, fib %2, del %3, add %4", appName_,
                 UuidMsgToString(deleted.id()), found->second.ShortDebugString(), nh.ShortDebugString());
    gone.erase(found);
  }
  // An equal size means nothing matched and no address was repeated, so the list keeps its order.
  // Otherwise it is rebuilt from the copies in gone, in the order of their serialized addresses.
  if (gone.size() >= static_cast<size_t>(deleted.nh_size())) return;
  CFGAGENT_LOG(LEVEL_INFO, "%1: Prune fib next hop, delete next hop pruned, fib %2", appName_,
               UuidMsgToString(deleted.id()));
  deleted.clear_nh();
  for (const auto& [ip, nh] : gone) *deleted.add_nh() = nh;
}

bool GnrFibChanges::GetGnrIdOfFib(const UuidMsg& fibId, uint32_t& gnrId) const {
  UuidMsg routerId;
  if (!l3Table_.GetFibRouterId(fibId, routerId)) {
    CFGAGENT_LOG(LEVEL_INFO, "%1: LR ID not found for fib ID %2", appName_, UuidMsgToString(fibId));
    return false;
  }
  return l3Table_.GetRouterGnrId(routerId, gnrId);
}

void GnrFibChanges::AddFibsOfRouter(const UuidMsg& routerId, uint32_t gnrId, uint32_t families, RecordBatch& batch) {
  std::list<UuidMsg> ids;
  l3Table_.GetFibsOfRouter(routerId, ids);
  for (const UuidMsg& id : ids) {
    v3::FibMsg fib;
    *fib.mutable_id() = id;
    *fib.mutable_router_id() = routerId;
    const std::string fibText = UuidMsgToString(id);
    // The lookup fills the prefix straight into the fib being built. The result has the same shape
    // as a whole fib from a store batch, so the same builder serves both.
    if (!l3Table_.GetFibIpPrefix(id, *fib.mutable_prefix())) {
      CFGAGENT_LOG(LEVEL_ERROR, "%1: IP prefix not found when add fib %2", appName_, fibText)
          .tag("errorCode:LCP00029");
      continue;
    }
    // A family is left out when its bit is not set: with GNR_FIB_IPV4 alone, fibs with an IPv6
    // prefix are skipped before their next hops are fetched.
    if (fib.prefix().has_ipv4() && (families & GNR_FIB_IPV4) == 0) continue;
    if (fib.prefix().has_ipv6() && (families & GNR_FIB_IPV6) == 0) continue;
    std::list<v3::FibNextHopMsg> nextHops;
    l3Table_.GetFibNextHops(id, nextHops);
    for (const v3::FibNextHopMsg& nh : nextHops) *fib.add_nh() = nh;
    CFGAGENT_LOG(LEVEL_INFO, "%1: add fib %2 (gnr %3)", appName_, fibText, gnrId);
    AppendAll(batch, BuildRouteAddRecords(gnrId, fib));
  }
}

void GnrFibChanges::FullSyncFib(const UuidMsg& routerId, uint32_t gnrId) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: full sync fib for LR %2 (gnr %3)", appName_, UuidMsgToString(routerId), gnrId);
  // The order matters: routes sent ahead of the flush would fall under it, and the empty update
  // has to come last because it closes the resynchronisation. A router without fibs still gets
  // both messages.
  host_.SendToDataplane(BuildGenericFlush(gnrId, GNR_FLUSH_ROUTES));
  RecordBatch batch;
  AddFibsOfRouter(routerId, gnrId, GNR_FIB_BOTH, batch);
  if (!batch.records.empty()) host_.FlushRecords(batch);
  host_.SendToDataplane(BuildEmptyRouteUpdate(gnrId));
}

std::pair<bool, bool> GnrFibChanges::GetRouterPortAddressChange(const v3::LogRouterPortConfigMsg& port) const {
  const RouterPortState* state = host_.GetRouterPortState(port.id());
  if (state == nullptr) return {false, false};
  // The subnets as L3App::CollectRouterPortSubnets records them, counted
  // where the last state sent has them.
  size_t ipv4Kept = 0, ipv6Kept = 0;
  for (const v3::IpSubnetAddressMsg& subnet : port.subnet()) {
    if (subnet.ipv4_size() > 0) {
      // Looks up prefix length and address together, so an address that moved to another prefix
      // length no longer counts as kept.
      for (uint32_t address : subnet.ipv4()) ipv4Kept += state->ipv4Subnets.count({subnet.prefix_length(), address});
    } else {
      for (const std::string& address : subnet.ipv6())
        ipv6Kept += state->ipv6Subnets.count({subnet.prefix_length(), address});
    }
  }
  // Fewer matches than recorded subnets means one has gone. With .1 and .2 recorded under one
  // prefix length, a port that has .1 and .3 keeps 1 of 2, a change; one that has .1, .2 and .3
  // keeps 2 of 2, no change.
  const bool ipv4 = ipv4Kept != state->ipv4Subnets.size(), ipv6 = ipv6Kept != state->ipv6Subnets.size();
  CFGAGENT_LOG(LEVEL_DEBUG, "%1: ipv4 change %2, ipv6 change %3", appName_, TrueFalse(ipv4), TrueFalse(ipv6));
  return {ipv4, ipv6};
}

}  // namespace CfgAgent
