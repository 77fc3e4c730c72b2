// The host's interfaces: physical NICs and host-kernel NICs with their
// netstack instances, and the interface entries of the node-status
// message.
#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/node/host_tool_lines.h"
#include "exporter/verticals/node/qev_host_node_status_vertical.h"
#include "talvor/ozn/agg_service/node/host_node_status.pb.h"

namespace ozn::exporter {
namespace {

namespace pb = talvor::ozn::agg_service::node;

constexpr const char* kPxnicListCommand = "sysprobe -e ls /net/pNics";
constexpr const char* kInstancesCommand = "sysprobe -e ls /net/tcpip/instances";
constexpr const char* kNicListCommand = "/sbin/hostadmin network nic list";
constexpr const char* kHxknicListCommand = "qevcfg-hxknic -l";

// A listing's entry names: the first "/"-separated token of each line.
void FirstTokens(const char* op, const std::string& command, std::vector<std::string>& out, bool* opened) {
  // An entry such as "pxnic0/" gives "pxnic0"; a line that is empty or made of slashes alone adds
  // nothing.
  const bool ok = node::ForEachToolLine(op, command, 0, [&out](const std::string& line) {
    const std::vector<std::string> tokens = node::SplitTokens(line, '/');
    if (!tokens.empty()) out.push_back(tokens[0]);
  });
  // Callers that must tell a listing that could not be opened from an empty one pass opened; a
  // null skips that.
  if (opened != nullptr) *opened = ok;
}

// The match is case-sensitive, and a text without the word, an empty one included, is DOWN.
// Callers set no status at all when the column was missing, so DOWN and unknown stay apart.
pb::NodeInterfacePropertiesMsg::status StatusOf(const std::string& text, const char* up) {
  return text.find(up) != std::string::npos ? pb::NodeInterfacePropertiesMsg::UP : pb::NodeInterfacePropertiesMsg::DOWN;
}

void SetMtu(pb::NodeInterfacePropertiesMsg& entry, const node::TokenTable& mtu, const std::string& name) {
  const auto found = mtu.find(name);
  // A missing MTU column leaves the field unset without a log line, while a text that ParseMtu
  // cannot convert is logged and leaves it unset too.
  if (found == mtu.end()) return;
  std::string error;
  if (const auto value = node::ParseMtu(found->second, error)) {
    entry.set_mtu(uint64_t(int64_t(*value)));
    return;
  }
  AGG_LOG(OZN_ERROR).tag("errorCode:MPA12102").put("[%s][%s] Exception %s converting MTU string %s to int",
                                                   node::kVerticalLabel, "SetInterfaceInfo", error.c_str(),
                                                   found->second.c_str());
}

// DHCP is tested first and would win if a text held both words; a text with neither counts as not
// configured.
pb::InterfaceAliasMsg::ip_config IpConfigOf(const std::string& type) {
  if (type.find("DHCP") != std::string::npos) return pb::InterfaceAliasMsg::DHCP;
  if (type.find("STATIC") != std::string::npos) return pb::InterfaceAliasMsg::STATIC;
  return pb::InterfaceAliasMsg::NOT_CONFIGURED;
}

// The alias's address fields; an address token that is no dotted IPv4
// address leaves the address unset.
void SetAddress(pb::InterfaceAliasMsg& alias, const node::HxknicTables& t, const std::string& name) {
  static constexpr const char* kOp = "SetInterfaceInfo";
  // at() throws for a missing name, so the caller has to check for the address first, as
  // SetInterfaceInfo does.
  const std::string& address = t.address.at(name);
  if (const auto ipv4 = node::ParseIpv4(address)) {
    alias.mutable_ip_address()->set_ipv4(*ipv4);
  } else {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12102").put("[%s][%s] Address %s of intf %s is no IPv4 address, skipped",
                                                     node::kVerticalLabel, kOp, address.c_str(), name.c_str());
  }
  // A bad address does not end the method: the mask, the broadcast address and the mode do not
  // depend on it and still go in.
  if (const auto netmask = t.netmask.find(name); netmask != t.netmask.end()) alias.set_netmask(netmask->second);
  if (const auto broadcast = t.broadcast.find(name); broadcast != t.broadcast.end()) {
    alias.set_broadcast_address(broadcast->second);
  }
  const auto type = t.type.find(name);
  if (type == t.type.end()) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12003").put("[%s][%s] Could not find mode of ip config for intf %s\n",
                                                     node::kVerticalLabel, kOp, name.c_str());
    return;
  }
  alias.set_ip_configuration(IpConfigOf(type->second));
}

}  // namespace

void QevHostNodeStatusVertical::GetPxnicNames(std::vector<std::string>& names) {
  FirstTokens("GetPxnicNames", kPxnicListCommand, names, nullptr);
}

void QevHostNodeStatusVertical::RefreshNetstackMap(std::vector<std::string>* names) {
  static constexpr const char* kOp = "RefreshNetstackMap";
  std::vector<std::string> instances;
  bool opened = false;
  FirstTokens(kOp, kInstancesCommand, instances, &opened);
  // With the instance listing unavailable the map keeps what earlier refreshes put in, so
  // interfaces already known can still be looked up.
  if (!opened) return;
  for (const std::string& instance : instances) {
    std::vector<std::string> hxknics;
    // A listing that cannot be opened ends this refresh; what the earlier
    // instances added stays.
    FirstTokens(kOp, std::string(kInstancesCommand) + "/" + instance + "/vNics", hxknics, &opened);
    if (!opened) return;
    for (const std::string& hxknic : hxknics) {
      // The names are for callers that want all interfaces; the on-demand pull passes null and
      // uses just the map. An interface listed under two instances ends up with the later one.
      if (names != nullptr) names->push_back(hxknic);
      netstackMap_[hxknic] = instance;
    }
  }
}

void QevHostNodeStatusVertical::GetPxnicInterfaces(std::vector<std::string>& names, node::TokenTable& admin,
                                                   node::TokenTable& link, node::TokenTable& mtu) {
  node::ForEachToolLine("GetPxnicInterfaces", kNicListCommand, 2, [&](const std::string& line) {
    // The name list keeps the tool's order and decides which entries are written; the tables are
    // keyed by name and can lack a value when a line was short.
    node::ParsePxnicLine(line, names, admin, link, mtu);
  });
}

void QevHostNodeStatusVertical::GetHxkInterfaces(std::vector<std::string>& names, node::HxknicTables& tables) {
  static constexpr const char* kOp = "GetHxkInterfaces";
  AGG_LOG(OZN_DEBUG).put("[%s][%s] Doing popen() of %s", node::kVerticalLabel, kOp, kHxknicListCommand);
  node::ForEachToolLine(kOp, kHxknicListCommand, 1,
                        [&](const std::string& line) { node::ParseHxknicLine(line, names, tables); });
}

// Writes the physical NICs first, then the host-kernel ones, each group in the order its tool
// printed them. The name lists decide which entries exist; the tables just fill their fields, and
// a lookup that finds nothing leaves the field unset.
void QevHostNodeStatusVertical::SetInterfaceInfo(const Message& message) {
  std::vector<std::string> pxnics;
  node::TokenTable admin, link, mtu;
  GetPxnicInterfaces(pxnics, admin, link, mtu);
  for (const std::string& name : pxnics) {
    auto* entry = message->add_interface_status();
    entry->set_interface_id(name);
    SetMtu(*entry, mtu, name);
    if (const auto found = link.find(name); found != link.end()) entry->set_link_status(StatusOf(found->second, "Up"));
    if (const auto found = admin.find(name); found != admin.end()) {
      entry->set_admin_status(StatusOf(found->second, "Up"));
    }
  }
  std::vector<std::string> hxknics;
  node::HxknicTables tables;
  GetHxkInterfaces(hxknics, tables);
  for (const std::string& name : hxknics) {
    auto* entry = message->add_interface_status();
    // A host-kernel entry gets one alias even if few columns were read, since the MAC address and
    // the IP settings live there rather than on the entry.
    auto* alias = entry->add_interface_alias();
    entry->set_interface_id(name);
    SetMtu(*entry, tables.mtu, name);
    // Both statuses come from the one enabled column: "true" makes link and admin UP, another text
    // makes both DOWN, and a missing column leaves both unset.
    if (const auto found = tables.enabled.find(name); found != tables.enabled.end()) {
      entry->set_link_status(StatusOf(found->second, "true"));
      entry->set_admin_status(entry->link_status());
    }
    if (const auto found = tables.mac.find(name); found != tables.mac.end()) alias->set_mac_address(found->second);
    if (tables.address.count(name) != 0) SetAddress(*alias, tables, name);
  }
}

}  // namespace ozn::exporter
