// Logical-port status, the switch's MAC table of a logical port, and the
// overlay module's MAC and tunnel-endpoint tables of a logical switch.
#include <arpa/inet.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/l2/l2_exporter.h"
#include "exporter/verticals/logical/epoch_ms.h"
#include "gnl2mgmt/gnl2_mgmt.h"
#include "hxkuser/hxku.h"

namespace ozn::exporter {

using namespace l2;
using ErrorMsg = talvor::ozn::agg_service::ErrorMsg;
using PortState = l2msg::LogicalPortState;
using MacEntry = l2msg::LogicalPortMacTableEntryMsg;

namespace {

// Eighteen bytes hold six two-digit pairs, five colons and the NUL, so the text is not cut. The
// overlay's MAC and tunnel-endpoint tables use this upper-case form, while a port's MAC table uses
// MacLower. The bytes 00 50 56 ab cd 01 give "00:50:56:AB:CD:01" here.
std::string MacUpper(const uint8_t* m) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return text;
}

// Written by hand: a port's table is thousands of entries and a format
// call for each is most of a table's time.
std::string MacLower(const uint8_t* m) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The text starts as 17 colons and the loop overwrites digit positions alone, which leaves the
  // separators at 2, 5, 8, 11 and 14. Byte 3, say 0xab, writes 'a' at 9 and 'b' at 10.
  std::string text(17, ':');
  for (int i = 0; i < 6; ++i) {
    text[3 * i] = kHex[m[i] >> 4];
    text[3 * i + 1] = kHex[m[i] & 0xf];
  }
  return text;
}

// Dotted decimal of an address in network order; empty, with a line, when
// it cannot be written.
std::string Ipv4Text(uint32_t address, const char* fn) {
  char text[INET_ADDRSTRLEN];
  // inet_ntop takes the address as bytes in network order, which is how the tables hold it, so the
  // value is passed without swapping.
  if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12102")
        .put("[L2Exporter][%s] Could not get IPv4 from %i", fn, int32_t(address));
    return "";
  }
  return text;
}

// The first overlay switch's list, released when done.
struct SwitchList {
  // Stays null until GNL2HXK_GetSwitches fills it, and the destructor releases whatever is here.
  // An early return therefore needs no release of its own.
  GnrhxkList* list = nullptr;
  ~SwitchList() {
    if (list != nullptr) GNL2HXK_ReleaseSwitches(list);
  }
  // The name points into the list, so it may be used only while this SwitchList lives. A missing
  // or empty list gives null, which OverlayOf treats as having no overlay switch.
  const char* FirstName() const {
    if (list == nullptr || list->count <= 0 || list->entries == nullptr) return nullptr;
    return static_cast<const Gnl2Switch*>(list->entries)[0].name;
  }
};

// A failed close is logged and goes no further: the caller is a destructor, which has no message
// left to put an error in.
void CloseSwitchDevice(int fd) {
  if (hxku_close(fd) != 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[L2Exporter][%s] Failed to close chardev: %s", "PopulateLogicalPortMacTable", std::strerror(errno));
  }
}

void SetError(l2msg::LogicalPortMacTableMsg& msg, ErrorMsg::ErrorEnum code, const std::string& detail) {
  msg.mutable_error()->set_code(code);
  msg.mutable_error()->set_detail(detail);
}

}  // namespace

// Appends one message for the whole host, or none when the port listing cannot be had, so a failed
// listing is not mistaken for a host without ports.
void L2Exporter::UpdateLogicalPortStatus(const PullTargetList& targets,
                                         std::vector<std::shared_ptr<l2msg::HostLogicalPortStatusMsg>>& out) {
  auto msg = std::make_shared<l2msg::HostLogicalPortStatusMsg>();
  int64_t now = 0;
  // One reading of the clock stamps the message and each port state in it, so the two agree.
  EpochMs(&now);
  msg->set_timestamp(now);
  AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] targetIdList size %lu", "UpdateLogicalPortStatus", targets.size());
  LportStatusMap map;
  if (!GetMarrowLogicalPortMap(&map, false)) return;
  bool connected = false;
  // A failed controller query is logged but does not stop the message. Ports are still reported,
  // with their state chosen from `connected`, which starts out false.
  if (!GetControllerStatus(connected)) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12003")
        .put("[L2Exporter][%s] Failed to get controller status", "UpdateLogicalPortStatus");
  }
  // The order of the tests decides the state. An unlisted port is NOTFOUND even when the
  // controller is down, and a listed one is ERROR without a controller, whether the agent says up
  // or down. The agent's status counts only when both earlier tests pass.
  auto add = [&](const std::string& id) {
    PortState* state = msg->add_port_status();
    state->set_timestamp(now);
    state->set_logical_port_id(id);
    auto found = map.find(id);
    if (found == map.end()) {
      AGG_LOG(OZN_TRACE).put("[L2Exporter][%s] Logical port %s not found", "UpdateLogicalPortStatus", id.c_str());
      state->set_state(PortState::NOTFOUND);
    } else if (!connected) {
      state->set_state(PortState::ERROR);
    } else if (found->second.up) {
      AGG_LOG(OZN_TRACE).put("[L2Exporter][%s] Logical port %s is up", "UpdateLogicalPortStatus", id.c_str());
      state->set_state(PortState::UP);
    } else {
      AGG_LOG(OZN_TRACE).put("[L2Exporter][%s] Logical port %s is down", "UpdateLogicalPortStatus", id.c_str());
      state->set_state(PortState::DOWN);
    }
  };
  // No targets means each port in the map; the loop over targets below then has nothing to do.
  if (targets.empty()) {
    for (const auto& [id, info] : map) add(id);
  }
  for (size_t k = 0; k < targets.size(); ++k) {
    // A null or badly sized id costs its own entry alone: it is logged with its index and the
    // remaining targets are still answered.
    if (!targets[k] || !IsValidTarget(targets[k]->GetId())) {
      AGG_LOG(OZN_ERROR)
          .tag("errorCode:MPA12002")
          .put("[L2Exporter][%s] Bad PullTarget in targetIdList[%d]", "UpdateLogicalPortStatus", int(k));
      continue;
    }
    add(targets[k]->GetId());
  }
  out.push_back(std::move(msg));
}

// Every target with an id gets a message, including one whose table could not be read; that
// message then carries the error. Null targets and empty ids get none.
void L2Exporter::UpdateLogicalPortMacTable(const PullTargetList& targets,
                                           std::vector<std::shared_ptr<l2msg::LogicalPortMacTableMsg>>& out) {
  // One port listing, one open device and one reply buffer serve all the
  // ports asked of.
  PortMacTableSource source;
  for (const auto& t : targets) {
    if (!t || t->GetId().empty()) continue;
    auto msg = std::make_shared<l2msg::LogicalPortMacTableMsg>();
    int64_t now = 0;
    // When the clock fails the message goes out without a timestamp, and the table is still
    // filled.
    if (EpochMs(&now)) {
      msg->set_timestamp(now);
    } else {
      AGG_LOG(OZN_WARNING)
          .put("[L2Exporter][%s] Error setting timestamp of LogicalPortMacTableMsg for port id %s: %s",
               "UpdateLogicalPortMacTable", t->GetId().c_str(), ClockError().c_str());
    }
    FillLogicalPortMacTable(t->GetId(), source, *msg);
    out.push_back(std::move(msg));
  }
}

// The descriptor is negative until FillLogicalPortMacTable opens the device, so a source that
// never got that far closes nothing.
L2Exporter::PortMacTableSource::~PortMacTableSource() {
  if (fd >= 0) CloseSwitchDevice(fd);
}

// The form for a single port: its source lives for this call, so the listing, the open device and
// the buffer are not shared with later calls.
void L2Exporter::PopulateLogicalPortMacTable(const std::string& id, l2msg::LogicalPortMacTableMsg& msg) {
  PortMacTableSource source;
  FillLogicalPortMacTable(id, source, msg);
}

// Works in stages: find the port, open the device, build the request, issue it, copy the entries.
// The first stage that fails sets the message's error and returns. `source` keeps what earlier
// ports obtained, so later ones reuse it.
void L2Exporter::FillLogicalPortMacTable(const std::string& id, PortMacTableSource& source,
                                         l2msg::LogicalPortMacTableMsg& msg) {
  constexpr const char* fn = "PopulateLogicalPortMacTable";
  if (!source.listed) {
    // Set before the query, so that a failing listing is asked for once and not again for each
    // port. With `known` false every port of this source is then answered NOT_FOUND.
    source.listed = true;
    source.known = GetMarrowLogicalPortMap(&source.ports, true);
  }
  auto found = source.known ? source.ports.find(id) : source.ports.end();
  if (found == source.ports.end()) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12003")
        .put("[L2Exporter][%s] Unabled to find logical port id %s", fn, id.c_str());
    SetError(msg, ErrorMsg::NOT_FOUND, "Unable to find logical port id " + id + " in the host");
    return;
  }
  AGG_LOG(OZN_INFO).put("[L2Exporter][%s] Populating logical port MAC table for %s", fn, id.c_str());
  // Opened at the first port that is found, so unknown ports alone never touch the device. A
  // failed open leaves the descriptor negative, and the next port tries again.
  if (source.fd < 0) source.fd = hxku_open(kSwitchDevice, O_RDONLY);
  if (source.fd < 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[L2Exporter][%s] Failed to open chardev: %s", fn, std::strerror(errno));
    SetError(msg, ErrorMsg::INTERNAL_ERROR, "Failed to export MAC table from the host");
    return;
  }
  // The zeroed request and the copy limits of one less than each field keep the last byte NUL;
  // strncpy itself adds none when it cuts a long text.
  SwitchPortRequest request{};
  std::strncpy(request.switchId, found->second.switchId.c_str(), kSwitchIdLen - 1);
  std::strncpy(request.portId, id.c_str(), kPortIdLen - 1);
  // The kind sits at byte 182 of the request. `args` begins at 64 + 64 + 48 = 176, so this is
  // args[6].
  request.args[kMacTableKindArg] = kMacTableKind;
  // The reply takes 8 + 4097 * 18 = 73754 bytes, allocated once for each source. The nothrow form
  // turns a lack of memory into an error in the message instead of an exception.
  if (!source.reply) source.reply.reset(new (std::nothrow) PortMacTableReply());
  if (!source.reply) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12001").put("[L2Exporter][%s] No memory for getting MAC table entries", fn);
    SetError(msg, ErrorMsg::INTERNAL_ERROR, "Insufficient memory in the host");
    return;
  }
  PortMacTableReply& reply = *source.reply;
  // The device fills only what it has: nothing of the last port's may stay.
  reply.count = 0;
  SwitchIoctlArg arg{sizeof request, sizeof reply, reinterpret_cast<uintptr_t>(&request),
                     reinterpret_cast<uintptr_t>(&reply)};
  if (hxku_ioctl(source.fd, kCmdPortMacTable, &arg) < 0) {
    AGG_LOG(OZN_ERROR)
        .tag("errorCode:MPA12104")
        .put("[L2Exporter][%s] ioctl error status: %s", fn, std::strerror(errno));
    SetError(msg, ErrorMsg::INTERNAL_ERROR, "Failed to export MAC table from the host");
    return;
  }
  // The count comes from the device, so it is held to the room in the array before it bounds the
  // loop. A reported 5000 would read 4097 entries.
  const uint32_t count = std::min(reply.count, kMaxMacEntries);
  msg.mutable_mac_table_entries()->Reserve(int(count));
  for (uint32_t i = 0; i < count; ++i) {
    const PortMacEntry& e = reply.entry[i];
    // Types other than static and learned have no counterpart in the message and are left out, so
    // the space reserved above is an upper bound and not the final size.
    if (e.type != kMacStatic && e.type != kMacLearned) {
      AGG_LOG(OZN_INFO).put("[L2Exporter][%s] Ignoring MAC table entry [%s, %d] for port id: %s", fn,
                            MacLower(e.mac).c_str(), int(e.type), id.c_str());
      continue;
    }
    MacEntry* entry = msg.add_mac_table_entries();
    entry->set_mac_address(MacLower(e.mac));
    entry->set_mac_type(e.type == kMacStatic ? MacEntry::STATIC : MacEntry::LEARNED);
    AGG_LOG(OZN_DEBUG).put("[L2Exporter][%s] Adding MAC table entry [%s, %s] for port id: %s", fn,
                           entry->mac_address().c_str(), e.type == kMacStatic ? "STATIC" : "LEARNED", id.c_str());
  }
}

void L2Exporter::UpdateMacTable(const PullTargetList& targets, std::vector<std::shared_ptr<l2msg::MacTableMsg>>& out) {
  for (const auto& t : targets) {
    if (!t || t->GetId().empty()) continue;
    auto msg = std::make_shared<l2msg::MacTableMsg>();
    // The id is set before the table is read, so a message that ends up empty or with an error
    // still names its switch.
    msg->set_lswitch_id(t->GetId());
    PopulateMacTable(t->GetId(), *msg);
    out.push_back(std::move(msg));
  }
}

void L2Exporter::UpdateVtepTable(const PullTargetList& targets,
                                 std::vector<std::shared_ptr<l2msg::VtepTableMsg>>& out) {
  for (const auto& t : targets) {
    if (!t || t->GetId().empty()) continue;
    auto msg = std::make_shared<l2msg::VtepTableMsg>();
    msg->set_lswitch_id(t->GetId());
    PopulateVtepTable(t->GetId(), *msg);
    out.push_back(std::move(msg));
  }
}

namespace {

// The VNI of a known logical switch and the overlay's first switch: false,
// with the message's error set where it is the request's fault.
template <typename Msg>
bool OverlayOf(L2Exporter& vertical, const std::string& id, Msg& msg, const char* fn, uint32_t* vni,
               SwitchList* switches) {
  // Zero means the VNI was found. An unknown switch is the one failure here that marks the
  // message.
  if (vertical.GetLswitchVNI(id, *vni) != 0) {
    AGG_LOG(OZN_ERROR).tag("errorCode:MPA12003").put("[L2Exporter][%s] Failed to get VNI for LS %s", fn, id.c_str());
    msg.mutable_error()->set_code(ErrorMsg::NOT_FOUND);
    return false;
  }
  AGG_LOG(OZN_INFO).put("[L2Exporter][%s] LSUUID %s VNI %u", fn, id.c_str(), *vni);
  // An overlay that cannot be listed, or lists no switch, returns false without an error, so a
  // known logical switch then has an empty table. FirstName is looked at only after the listing
  // succeeded.
  return GNL2HXK_GetSwitches(&switches->list, 0) == 0 && switches->FirstName() != nullptr;
}

}  // namespace

void L2Exporter::PopulateMacTable(const std::string& id, l2msg::MacTableMsg& msg) {
  constexpr const char* fn = "PopulateMacTable";
  uint32_t vni = 0;
  SwitchList switches;
  GnrhxkList* table = nullptr;
  // The order matters: the switch name and VNI hold good values only once OverlayOf has returned
  // true. `switches` lives to the end of the function, and so does the name taken from it.
  if (!OverlayOf(*this, id, msg, fn, &vni, &switches) ||
      GNL2HXK_GetBridgeTable(switches.FirstName(), vni, &table) != 0) {
    return;
  }
  const auto* entries = static_cast<const BridgeTableEntry*>(table->entries);
  for (int32_t i = 0; i < table->count && entries != nullptr; ++i) {
    // Entries are packed 17 bytes apart, so the address in them may be unaligned; the code works
    // on a copy and passes the address by value.
    const BridgeTableEntry e = entries[i];
    auto* entry = msg.add_mac_entry();
    entry->set_mac_addr(MacUpper(e.mac));
    entry->set_vtep_mac_addr(MacUpper(e.vtepMac));
    entry->set_vtep_ip(Ipv4Text(e.vtepIp, fn));
  }
  // Reached only when the table was obtained. The switch list is released separately, by its
  // destructor.
  GNL2HXK_ReleaseBridgeTable(table);
}

void L2Exporter::PopulateVtepTable(const std::string& id, l2msg::VtepTableMsg& msg) {
  constexpr const char* fn = "PopulateVtepTable";
  uint32_t vni = 0;
  SwitchList switches;
  GnrhxkList* table = nullptr;
  if (!OverlayOf(*this, id, msg, fn, &vni, &switches) ||
      GNL2HXK_GetVTEPTable(switches.FirstName(), vni, nullptr, 0, &table) != 0) {
    return;
  }
  const auto* entries = static_cast<const VtepTableEntry*>(table->entries);
  for (int32_t i = 0; i < table->count && entries != nullptr; ++i) {
    const VtepTableEntry e = entries[i];
    auto* entry = msg.add_vtep_entry();
    entry->set_vtep_label(int32_t(e.label));
    entry->set_vtep_ip(Ipv4Text(e.ip, fn));
    // The segment is held like the endpoint's address, in network order, and is written as dotted
    // decimal too.
    entry->set_segment_id(Ipv4Text(e.segment, fn));
    entry->set_vtep_mac_addr(MacUpper(e.mac));
  }
  GNL2HXK_ReleaseVTEPTable(table);
}

}  // namespace ozn::exporter
