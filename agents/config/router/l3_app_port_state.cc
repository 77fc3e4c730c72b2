// What the router app remembers of what it sent: per router port its admin
// state, link type and subnets, and which NDRA profile each port and which
// DAD profile each router uses, so that a changed profile sends again the
// ports or routers that use it. All keyed by serialized ids.
#include <algorithm>
#include <iterator>

#include "agents/config/router/l3_app.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

void L3App::StoreRouterPortState(const v3::LogRouterPortConfigMsg& port) {
  RouterPortState& state = lrpStateMap[port.id().SerializeAsString()];
  state.adminUp = port.admin_state_up();
  state.linkType = port.has_attachment() && port.attachment().has_link_type() ? port.attachment().link_type() : 0;
  state.ipv4Subnets.clear();
  state.ipv6Subnets.clear();
  CollectRouterPortSubnets(port, state);
}

// A subnet that holds both kinds counts with its IPv4 addresses alone.
void L3App::CollectRouterPortSubnets(const v3::LogRouterPortConfigMsg& port, RouterPortState& state) {
  for (const v3::IpSubnetAddressMsg& subnet : port.subnet()) {
    if (subnet.ipv4_size() > 0) {
      for (uint32_t address : subnet.ipv4()) state.ipv4Subnets.emplace(subnet.prefix_length(), address);
    } else {
      for (const std::string& address : subnet.ipv6()) state.ipv6Subnets.emplace(subnet.prefix_length(), address);
    }
  }
}

const RouterPortState* L3App::GetRouterPortState(const UuidMsg& portId) const {
  auto found = lrpStateMap.find(portId.SerializeAsString());
  return found == lrpStateMap.end() ? nullptr : &found->second;
}

bool L3App::IsAdminStateFlipped(const UuidMsg& portId, bool adminUp) const {
  const RouterPortState* state = GetRouterPortState(portId);
  return state != nullptr && (state->adminUp != 0) != adminUp;
}

bool L3App::IsLinkTypeChanged(const UuidMsg& portId, int32_t linkType) const {
  const RouterPortState* state = GetRouterPortState(portId);
  return state != nullptr && state->linkType != linkType;
}

bool L3App::ForgetRouterPortState(const UuidMsg& portId) { return lrpStateMap.erase(portId.SerializeAsString()) > 0; }

bool L3App::ReferenceNdraProfile(const UuidMsg& profileId, const UuidMsg& portId) {
  const std::string profile = profileId.SerializeAsString();
  const std::string port = portId.SerializeAsString();
  auto bound = lrpNdraProfileMap.find(port);
  if (bound != lrpNdraProfileMap.end() && bound->second == profile) {
    ndraProfileMembers[profile].emplace(port, port);
    return false;
  }
  // Leaving the old profile first keeps a profile entry only while it has
  // members.
  if (bound != lrpNdraProfileMap.end()) UnreferenceNdraProfile(portId);
  ndraProfileMembers[profile].emplace(port, port);
  lrpNdraProfileMap[port] = profile;
  return true;
}

void L3App::UnreferenceNdraProfile(const UuidMsg& portId) {
  auto bound = lrpNdraProfileMap.find(portId.SerializeAsString());
  if (bound == lrpNdraProfileMap.end()) return;
  auto members = ndraProfileMembers.find(bound->second);
  if (members != ndraProfileMembers.end()) {
    members->second.erase(bound->first);
    if (members->second.empty()) ndraProfileMembers.erase(members);
  }
  lrpNdraProfileMap.erase(bound);
}

void L3App::CollectPortsOfNdraProfile(const UuidMsg& profileId, std::list<v3::LogRouterPortConfigMsg>& ports) const {
  auto members = ndraProfileMembers.find(profileId.SerializeAsString());
  if (members == ndraProfileMembers.end()) return;
  for (const auto& [key, unused] : members->second) {
    UuidMsg portId;
    portId.ParsePartialFromString(key);
    v3::LogRouterPortConfigMsg port;
    if (l3Table->GetLogicalRouterPort(portId, port)) ports.push_back(std::move(port));
  }
}

void L3App::ReferenceDadProfile(const UuidMsg& profileId, const UuidMsg& routerId) {
  const std::string profile = profileId.SerializeAsString();
  const std::string router = routerId.SerializeAsString();
  std::list<std::string>& members = dadProfileMembers[profile];
  if (std::find(members.begin(), members.end(), router) == members.end()) members.push_back(router);
  lrDadProfileMap[router] = profile;
}

// A deleted router leaves the lists of the profiles it used before too:
// nothing else would ever take it out of them.
void L3App::UnreferenceDadProfile(const UuidMsg& routerId) {
  auto bound = lrDadProfileMap.find(routerId.SerializeAsString());
  if (bound == lrDadProfileMap.end()) return;
  for (auto members = dadProfileMembers.begin(); members != dadProfileMembers.end();) {
    members->second.remove(bound->first);
    members = members->second.empty() ? dadProfileMembers.erase(members) : std::next(members);
  }
  lrDadProfileMap.erase(bound);
}

void L3App::CollectRoutersOfDadProfile(const UuidMsg& profileId, std::list<v3::LogRouterConfigMsg>& routers) const {
  auto members = dadProfileMembers.find(profileId.SerializeAsString());
  if (members == dadProfileMembers.end()) return;
  for (const std::string& key : members->second) {
    UuidMsg routerId;
    routerId.ParsePartialFromString(key);
    v3::LogRouterConfigMsg router;
    if (l3Table->GetLogicalRouter(routerId, router)) routers.push_back(std::move(router));
  }
}

// Only the IPv6 address of a state is carried over.
void L3App::CopyFibDadState(const v3::LogRouterPortFibDadStateMsg& from, v3::LogRouterPortDadStateMsg& to) {
  *to.mutable_id() = from.id();
  for (const v3::DadStateMsg& state : from.state()) {
    v3::DadStateMsg* copy = to.add_state();
    if (state.ip().has_ipv6()) copy->mutable_ip()->set_ipv6(state.ip().ipv6());
    if (state.has_status()) copy->set_status(state.status());
    if (state.has_version()) *copy->mutable_version() = state.version();
  }
}

}  // namespace CfgAgent
