// Neighbour and route tables of the routing vertical: the router module's
// dumps and route lists turned into the managers' table messages.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "exporter/verticals/l3/l3_exporter.h"
#include "exporter/verticals/l3/l3_log.h"
#include "exporter/verticals/l3/l3_text.h"
#include "gnrbmgmt/gnrhxk.h"

namespace ozn::exporter {

using namespace l3;

namespace {

// One IPv6 route as the library hands it over (776 bytes):
//   0                16          20      24            44            60
//   +----------------+-----------+-------+-------------+-------------+-------+
//   | destination    | prefix    | flags | (not read)  | first next  | LIF   |
//   | 16 bytes       | length    | u32   |             | hop, 16     | name  |
//   +----------------+-----------+-------+-------------+-------------+-------+
//   the LIF name runs NUL-terminated from 60; the rest is not read.
#pragma pack(push, 1)
struct GnrRoutev6Entry {
  uint8_t dest[16];
  uint32_t prefixLen;
  uint32_t flags;
  // Keeps the next hop at its place: 16 + 4 + 4 + 20 = 44. With the 16 bytes of the hop the LIF
  // name then starts at 60.
  uint8_t unread24[20];
  uint8_t nextHop[16];
  char lif[GNRHXK_NAME_LEN];
  uint8_t unread124[652];
};
#pragma pack(pop)
// The library hands over bare bytes that are stepped through by the size of this struct, so a size
// off by one byte would shift every record after the first.
static_assert(sizeof(GnrRoutev6Entry) == GNRHXK_ROUTE6_RECORD_LEN);
static_assert(offsetof(GnrRoutev6Entry, nextHop) == 44 && offsetof(GnrRoutev6Entry, lif) == 60);
// The same care for the IPv4 record, whose layout comes from the module's header: a change there
// stops the build here.
static_assert(sizeof(GnrhxkRoute) == 668 && offsetof(GnrhxkRoute, nextHop[0].lif) == 36);

constexpr uint32_t kRouteConnected = 0x10, kRouteUser = 0x800;

// The connected bit is tested first and wins: 0x810 has both bits and gives CONNECTED, 0x800 gives
// USER, and flags with neither bit give OZN_INTERNAL.
const char* RouteType(uint32_t flags) {
  if (flags & kRouteConnected) return "CONNECTED";
  if (flags & kRouteUser) return "USER";
  return "OZN_INTERNAL";
}

int64_t NowSeconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return int64_t(now.tv_sec);
}

// For name fields that may be filled to the last byte and then have no NUL.
std::string Bounded(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// These buffers come from calloc or from the library, so they must go back through free and not
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// Zero-filled, so a buffer to which nothing is written reads as an empty text. The result is null
// when memory runs out, and the caller has to test it.
Buffer ZeroedText() { return Buffer(static_cast<char*>(std::calloc(1, GNRHXK_NEIGHBOURS_LEN))); }

}  // namespace

// The map is built once for all targets. If the instances cannot be listed it stays empty, and
// every target is answered with NOT_FOUND.
void L3Exporter::UpdateLogicalRouterPortArpTable(const PullTargetList& targets,
                                                 MsgList<l3msg::LogicalRouterPortArpTableMsg>& out) {
  const char* op = "UpdateLogicalRouterPortArpTable";
  AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] Update ARP", op);
  LifRouterMap map;
  GetLifIdToGnrIdMap(map);
  for (const auto& target : targets) {
    auto msg = std::make_shared<l3msg::LogicalRouterPortArpTableMsg>();
    // A null target is looked up as the empty id, so it still gets its message and the answers
    // stay in step with the targets.
    const std::string id = target ? target->GetId() : std::string();
    auto found = map.find(id);
    if (found == map.end()) {
      AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] Failed to find LR port %s in map", op, id.c_str());
      msg->mutable_error()->set_code(talvor::ozn::agg_service::ErrorMsg::NOT_FOUND);
    } else {
      PopulateArpMsgs(found->second, id, msg);
    }
    out.push_back(std::move(msg));
  }
}

// Fetches both dumps before writing to the message, so a failure of either one leaves it without
// timestamp and entries, never with the IPv4 half alone.
void L3Exporter::PopulateArpMsgs(const std::string& instance, const std::string& lif,
                                 const std::shared_ptr<l3msg::LogicalRouterPortArpTableMsg>& msg) const {
  const char* op = "PopulateArpMsgs";
  AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] Populate ARP for VFR %s LIF %s", op, instance.c_str(), lif.c_str());
  Buffer v4 = ZeroedText(), v6 = ZeroedText();
  if (!v4 || !v6) {
    AGG_LOG(OZN_ERROR).tag(kErrNoMemory).put("[L3Exporter][%s] Failed to allocate buffer", op);
    return;
  }
  // The call is given no length: the buffer must keep the GNRHXK_NEIGHBOURS_LEN bytes that
  // ZeroedText allocates.
  int status = GNRHXK_GetArps(instance.c_str(), lif.c_str(), v4.get());
  if (status != 0) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[L3Exporter][%s] Failed to get ARP: portId %s status %d", op, lif.c_str(),
                                         status);
    return;
  }
  status = GNRHXK_GetArpsv6(instance.c_str(), lif.c_str(), v6.get());
  if (status != 0) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[L3Exporter][%s] Failed to get ipv6 ARP: portId %s status %d", op,
                                         lif.c_str(), status);
    return;
  }
  msg->set_timestamp(NowSeconds());
  for (char* text : {v4.get(), v6.get()}) {
    // A dump that fills the buffer has no NUL of its own.
    text[GNRHXK_NEIGHBOURS_LEN - 1] = '\0';
    // A return inside the callback ends only the current line, so an unreadable line is logged and
    // the rest of the dump is still used. IPv4 neighbours come before IPv6 ones in the message.
    ForEachArpLine(text, [&](ArpLine kind, std::string_view ip, std::string_view mac) {
      if (kind == ArpLine::kNoAddress) {
        AGG_LOG(OZN_ERROR).tag(kErrText).put("[L3Exporter][%s] Unable to extract IP addr", op);
        return;
      }
      if (kind == ArpLine::kNoMac) {
        AGG_LOG(OZN_ERROR).tag(kErrText).put("[L3Exporter][%s] Unable to extract MAC addr", op);
        return;
      }
      // The views need not end in a NUL, which the %s of the trace line requires, so they are
      // copied to strings first.
      const std::string ipText(ip), macText(mac);
      AGG_LOG(OZN_TRACE).put("[L3Exporter][%s] ARP LP %s IP %s MAC %s", op, lif.c_str(), ipText.c_str(),
                            macText.c_str());
      auto* entry = msg->add_arp();
      entry->set_ip(ipText);
      entry->set_mac_address(macText);
    });
  }
}

void L3Exporter::UpdateRouteTable(const PullTargetList& targets, MsgList<l3msg::RouteTableMsg>& out) {
  AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] Update routes", "UpdateRouteTable");
  for (const auto& target : targets) {
    auto msg = std::make_shared<l3msg::RouteTableMsg>();
    // A null target is split as an empty text and still produces a message.
    const RouteTarget split = SplitRouteTarget(target ? target->GetId() : std::string());
    PopulateRouteMsgs(split.router, split.network, msg);
    out.push_back(std::move(msg));
  }
}

// Sets the timestamp and the router's identity, then appends the IPv4 routes and after them the
// IPv6 ones. Neither listing depends on the other: if one fails, the message carries the NOT_FOUND
// error together with whatever routes the other supplied.
void L3Exporter::PopulateRouteMsgs(const std::string& router, const std::string& network,
                                   const std::shared_ptr<l3msg::RouteTableMsg>& msg) const {
  const char* op = "PopulateRouteMsgs";
  const int64_t now = NowSeconds();
  AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] Populate routes for router %s", op, router.c_str());
  msg->set_timestamp(now);
  // Managers before 2.4 get the router id as text, later ones as a uuid.
  if (!SupportsStatsVector()) {
    msg->set_lrouter_id(router);
  } else if (!UuidMsgFromString(router, msg->mutable_lrouter_uuid())) {
    // The managers take no text in the uuid field: the router stays unnamed.
    msg->clear_lrouter_uuid();
    AGG_LOG(OZN_ERROR).tag(kErrText).put("[L3Exporter][%s] Router id %s is not a uuid", op, router.c_str());
  }
  GetIpv4RouteInfo(router, network, msg);
  GetIpv6RouteInfo(router, network, msg);
}

void L3Exporter::SetRoutePort(const char* op, const char* lif, l3msg::RouteEntryMsg* route) const {
  if (!SupportsStatsVector()) {
    route->set_logical_router_port_id(lif);
    return;
  }
  // Calling mutable_lrouter_port_uuid already makes the field present, so a text that does not
  // parse needs the clear below; otherwise the route would carry an empty or partly filled uuid.
  if (UuidMsgFromString(lif, route->mutable_lrouter_port_uuid())) return;
  route->clear_lrouter_port_uuid();
  AGG_LOG(OZN_ERROR).tag(kErrText).put("[L3Exporter][%s] LR port %s is not a uuid", op, lif);
}

void L3Exporter::GetIpv4RouteInfo(const std::string& router, const std::string& network,
                                  const std::shared_ptr<l3msg::RouteTableMsg>& msg) const {
  const char* op = "GetIpv4RouteInfo";
  GnrhxkList* list = nullptr;
  int status = GNRHXK_GetRoutes(router.c_str(), &list);
  // A success without a list is handled as a failure, so the code below can dereference the list.
  if (status == 0 && list == nullptr) status = -1;
  if (status != 0) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[L3Exporter][%s] Failed to get ipv4 route table for router %s: status %d",
                                         op, router.c_str(), status);
    msg->mutable_error()->set_code(talvor::ozn::agg_service::ErrorMsg::NOT_FOUND);
    return;
  }
  const auto* routes = static_cast<const GnrhxkRoute*>(list->entries);
  // A list without entries, or with a count of zero or less, gives no routes but still reaches the
  // release below.
  for (int32_t i = 0; routes != nullptr && i < list->count; ++i) {
    const GnrhxkRoute& r = routes[i];
    // Only the first next hop is reported, here and for the gateway; the number of hops goes to
    // the log alone.
    const std::string lif = Bounded(r.nextHop[0].lif, sizeof r.nextHop[0].lif);
    AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] LR %s: Route 0x%x 0x%x NNH %d NH0 0x%x LRP %s", op, router.c_str(),
                          r.dest, r.mask, int(r.numNextHops), r.nextHop[0].gateway, lif.c_str());
    const std::string text = Ipv4NetworkText(r.dest, r.mask);
    AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] network: %s", op, text.c_str());
    // The filter compares text, so the requested network must be spelled exactly as
    // Ipv4NetworkText writes it. It comes before add_routes, so that a route filtered out leaves
    // no empty entry.
    if (!network.empty() && network != text) continue;
    AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] flags: 0x%x", op, r.flags);
    auto* route = msg->add_routes();
    route->set_route_type(RouteType(r.flags));
    SetRoutePort(op, lif.c_str(), route);
    route->set_network(text);
    route->set_next_hop(Ipv4Text(r.nextHop[0].gateway));
  }
  // Everything put in the message was copied, so nothing there points into the list.
  GNRHXK_ReleaseRoutes(list);
}

void L3Exporter::GetIpv6RouteInfo(const std::string& router, const std::string& network,
                                  const std::shared_ptr<l3msg::RouteTableMsg>& msg) const {
  const char* op = "GetIpv6RouteInfo";
  void* records = nullptr;
  uint32_t count = 0;
  const int status = GNRHXK_GetRoutesv6(router.c_str(), &records, &count);
  if (status != 0) {
    AGG_LOG(OZN_ERROR).tag(kErrDevice).put("[L3Exporter][%s] Failed to get ipv6 route table for router %s: status %d",
                                         op, router.c_str(), status);
    msg->mutable_error()->set_code(talvor::ozn::agg_service::ErrorMsg::NOT_FOUND);
    return;
  }
  // The records were allocated by the library and now belong to this function; the buffer frees
  // them when it goes out of scope. A null pointer is simply not freed.
  Buffer owned(static_cast<char*>(records));
  const auto* routes = static_cast<const GnrRoutev6Entry*>(records);
  // Null records give no routes and no error, unlike the IPv4 call, where a missing list is a
  // failure.
  for (uint32_t i = 0; routes != nullptr && i < count; ++i) {
    const GnrRoutev6Entry& r = routes[i];
    const std::string dest = Ipv6Text(r.dest);
    // An empty text means the address could not be written out, and the record is skipped.
    if (dest.empty()) continue;
    // A destination written as 2001:db8:: with a prefix length of 32 becomes 2001:db8::/32, the
    // form a requested network has to match character by character.
    const std::string text = dest + "/" + std::to_string(r.prefixLen);
    AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] network: %s", op, text.c_str());
    if (!network.empty() && network != text) continue;
    const std::string hop = Ipv6Text(r.nextHop);
    // Tested before add_routes, because an entry once added would remain in the message without
    // its next hop.
    if (hop.empty()) continue;
    AGG_LOG(OZN_DEBUG).put("[L3Exporter][%s] flags: 0x%x", op, r.flags);
    auto* route = msg->add_routes();
    route->set_route_type(RouteType(r.flags));
    // The bounded copy is a temporary that lives until the end of this statement, long enough for
    // SetRoutePort to read it.
    SetRoutePort(op, Bounded(r.lif, sizeof r.lif).c_str(), route);
    route->set_network(text);
    route->set_next_hop(hop);
  }
}

}  // namespace ozn::exporter
