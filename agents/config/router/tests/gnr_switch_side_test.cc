// Switch-side rows of the config table seen by router ports: sequences of
// row batches and, for each, what goes out in order (LIF deletes, LIF
// adds, fibs, ARP table configurations, the flush), with the lines that
// explain what was skipped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/config/router/gnr_switch_side.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/logger.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using namespace testing;

// Side's constructor registers the host switch under kZone, so a switch in this zone resolves to
// it; a test that needs an unresolved switch picks another zone.
const UuidMsg kRouter = Uuid(0xaa, 1), kZone = Uuid(0x77, 1);
constexpr uint32_t kGnrId = 77;
constexpr char kHostSwitch[] = "hs-1";

// The first number differs by kind, so port 1, switch 1 and switch port 1 share their small number
// but never their id.
UuidMsg PortId(uint64_t n) { return Uuid(0x10, n); }
UuidMsg SwitchId(uint64_t n) { return Uuid(0x55, n); }
UuidMsg SwitchPortId(uint64_t n) { return Uuid(0x66, n); }
std::string PortText(uint64_t n) { return UuidMsgToString(PortId(n)); }

class SideHost : public RecordingHost, public GnrSwitchSideHost {
 public:
  using RecordingHost::RecordingHost;

  // Byte 8 equal to 1 is noted as an add and any other value as a delete. The name is read from
  // byte 12 on as a C string, so the record must hold a terminated name there.
  void AppendRecord(RecordBatch& batch, uint8_t* record) override {
    const std::string name(reinterpret_cast<char*>(record + 12));
    events.push_back(std::string(record[8] == 1 ? "lif add " : "lif del ") + name);
    // The record goes into the batch as well as into the events, with its length added to the
    // total, so code that looks at the batch before flushing finds it filled.
    batch.records.push_back(record);
    batch.totalLength = static_cast<uint16_t>(batch.totalLength + GetTlvLength(record));
  }
  // Nothing is appended to the batch here. A step that leads to fibs alone therefore leaves no
  // records behind, which is why the admin-down case below expects no flush.
  void AddFibsOfRouter(const UuidMsg&, uint32_t gnrId, uint32_t families, RecordBatch&) override {
    events.push_back("fibs " + std::to_string(gnrId) + " " + std::to_string(families));
  }
  void SendArpTablesOfRouterPort(uint32_t gnrId, const v3::LogRouterPortConfigMsg& port, RecordBatch&) override {
    events.push_back("arp " + std::to_string(gnrId) + " " + UuidMsgToString(port.id()));
  }
  void FlushRecords(RecordBatch& batch) override {
    events.push_back("flush");
    // Emptying the batch keeps records already sent from being counted again by a later flush.
    batch.Clear();
  }
  // Hands out the events and leaves the list empty, so each expectation covers just the runs since
  // the previous Take.
  std::vector<std::string> Take() { return std::exchange(events, {}); }

  std::vector<std::string> events;
};

// The order of the members matters: C++ builds them in declaration order, and host, ports and side
// are given references to the ones above them. Ports and side share the pending set, so a port
// that one of them adds or removes is seen by the other.
struct Side {
  GnrStore store;
  SideHost host{store.l3()};
  std::set<std::string> pending;
  std::map<std::string, std::string> links;
  GnrPorts ports{"l3", store.l3(), store.config(), pending, host};
  GnrSwitchSide side{"l3", store.l3(), store.config(), ports, links, pending, host};

  // Switches are left to the tests, since their VLAN, VNI and zone are what varies.
  Side() {
    store.Router(kRouter, kGnrId);
    store.HostSwitch(kHostSwitch, kZone);
  }
  // Stores a downlink port of kRouter, so its events carry number 77. Switch port n is linked to
  // router port n in the store; with onSwitch 0 the port stays without a switch. This does not
  // touch the links map, which changes through the rows given to Run.
  void Port(uint64_t n, bool up, uint64_t onSwitch = 1) {
    v3::LogRouterPortConfigMsg p;
    *p.mutable_id() = PortId(n);
    *p.mutable_log_router_id() = kRouter;
    p.set_admin_state_up(up);
    p.mutable_attachment()->set_link_type(v3::DOWNLINK);
    store.L3(LOG_ROUTER_PORT_CONFIG, p.id(), p);
    if (onSwitch != 0) store.LinkPort(SwitchPortId(n), SwitchId(onSwitch), PortId(n));
  }
  // The switch port's link row as the config table hands it on.
  static VelkDBUpdateMsg Attach(uint64_t switchPort, uint64_t routerPort, uint32_t op) {
    // The peer router port travels in the value for a delete as well, so a handler can tell which
    // port was meant even if it never recorded the link.
    v3::LogSwitchPortConfigMsg a;
    *a.mutable_attachment()->mutable_link_attachment()->mutable_peer_router_port_uuid() = PortId(routerPort);
    return VelkDBUpdateMsg(LOG_SWITCH_PORT_CONFIG, SwitchPortId(switchPort).SerializeAsString(), op, LSP_ATTACHMENT,
                           a.SerializeAsString());
  }
  std::string Run(const UpdateList& rows) {
    // The expected lines include informational ones, so the level is set before the rows are
    // processed.
    ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
    ozn::testing::LogCapture log;
    side.UpdateDesiredState(rows);
    return log.Stop();
  }
};

TEST(GnrSwitchSideTest, LinksOfSwitchPortsAddAndDeleteTheirRouterPortsLifs) {
  Side s;
  s.store.AddSwitch(SwitchId(1), {.vlan = 100, .zone = kZone});
  s.Port(1, true);
  s.Port(2, true);
  s.Port(3, false);
  // 77 is kGnrId and 3 is the families argument, as AddFibsOfRouter prints them.
  const std::string fibs = "fibs 77 3";

  // Switch port 1 has no recorded link yet, so nothing is deleted first. The LIF comes before the
  // fibs and the ARP tables of its port.
  s.Run({Side::Attach(1, 1, OPERATION_UPDATE)});
  EXPECT_EQ(s.host.Take(),
            (std::vector<std::string>{"lif add " + PortText(1), fibs, "arp 77 " + PortText(1), "flush"}));

  // The same switch port now names router port 2. The recorded link still says port 1, so that LIF
  // is deleted before the new one is added, in one flush.
  std::string log = s.Run({Side::Attach(1, 2, OPERATION_UPDATE)});
  EXPECT_EQ(s.host.Take(), (std::vector<std::string>{"lif del " + PortText(1), "lif add " + PortText(2), fibs,
                                                     "arp 77 " + PortText(2), "flush"}));
  EXPECT_NE(log.find("l3: LSP attach, LRP changed, LSP " + UuidMsgToString(SwitchPortId(1)) + ", old LRP " +
                     PortText(1) + ", new LRP " + PortText(2)),
            std::string::npos);

  log = s.Run({Side::Attach(3, 3, OPERATION_UPDATE)});
  EXPECT_EQ(s.host.Take(), (std::vector<std::string>{fibs})) << "down: no records, the fibs still";
  EXPECT_NE(log.find("l3: update from config, add LRP " + PortText(3) + ", admin down"), std::string::npos);
  EXPECT_NE(log.find("l3: update arp from config, add LRP " + PortText(3) + ", admin down"), std::string::npos);

  // Switch port 9 was never linked, so the lookup fails and is logged with an error code; the LIF
  // of the port named in the row, port 1, is deleted all the same.
  log = s.Run({Side::Attach(9, 1, OPERATION_DELETE)});
  EXPECT_EQ(s.host.Take(), (std::vector<std::string>{"lif del " + PortText(1), "flush"}));
  EXPECT_NE(log.find("l3: LSP attach, delete LRP not found, LSP " + UuidMsgToString(SwitchPortId(9))),
            std::string::npos);
  EXPECT_NE(log.find("errorCode=\"LCP00920\""), std::string::npos);

  // This link is known, so its entry must leave the map too. The map is keyed by the serialized
  // switch port id.
  s.Run({Side::Attach(1, 2, OPERATION_DELETE)});
  EXPECT_EQ(s.host.Take(), (std::vector<std::string>{"lif del " + PortText(2), "flush"}));
  EXPECT_EQ(s.links.count(SwitchPortId(1).SerializeAsString()), 0u);

  // Rows of other properties, and a link without a router port.
  v3::LogSwitchPortConfigMsg noPeer;
  // Touching the mutable accessor makes the link attachment present while its peer stays unset.
  noPeer.mutable_attachment()->mutable_link_attachment();
  s.Run({VelkDBUpdateMsg(LOG_SWITCH_CONFIG, SwitchId(1).SerializeAsString(), OPERATION_UPDATE, LS_VLAN, ""),
         VelkDBUpdateMsg(LOG_SWITCH_PORT_CONFIG, SwitchPortId(1).SerializeAsString(), OPERATION_UPDATE,
                         LSP_ATTACHMENT, noPeer.SerializeAsString()),
         VelkDBUpdateMsg(TRANSPORT_NODE_CONFIG, Uuid(0xee, 1).SerializeAsString(), OPERATION_DELETE,
                         TN_TRANSPORT_SWITCHES, "")});
  // Not even a flush may appear. The transport-node row is a delete; an update of the same
  // property would replay waiting ports.
  EXPECT_TRUE(s.host.Take().empty());
}

TEST(GnrSwitchSideTest, AReplicationModeChangeReAddsTheSwitchsUpPorts) {
  Side s;
  s.store.AddSwitch(SwitchId(1), {.vni = 5001,
                                  .binding = v3::TRANSPORT_BINDING_GENEVE,
                                  .replication = v3::REPLICATION_MODE_SOURCE_NODE,
                                  .zone = kZone});
  s.Port(1, true);
  s.Port(2, true);
  v3::LogSwitchConfigMsg mode;
  // The row carries the mode the stored switch already has, and its ports are added again
  // nevertheless.
  mode.set_replication_mode(v3::REPLICATION_MODE_SOURCE_NODE);
  const std::string log = s.Run({VelkDBUpdateMsg(LOG_SWITCH_CONFIG, SwitchId(1).SerializeAsString(), OPERATION_UPDATE,
                                                 LS_REPLICATION_MODE, mode.SerializeAsString())});
  // Both LIFs share one flush, and neither fibs nor ARP tables are sent again, unlike after a link
  // change.
  EXPECT_EQ(s.host.events, (std::vector<std::string>{"lif add " + PortText(1), "lif add " + PortText(2), "flush"}));
  const std::string line = "l3: Replication mode change to " + std::to_string(v3::REPLICATION_MODE_SOURCE_NODE) +
                           " for LS " + UuidMsgToString(SwitchId(1));
  EXPECT_NE(log.find(line), std::string::npos);
}

// A transport-node change replays the ports that wait for a host switch:
// one whose switch now has it leaves the set, one whose switch has none
// stays.
TEST(GnrSwitchSideTest, ATransportNodeChangeReplaysWaitingPorts) {
  Side s;
  const UuidMsg otherZone = Uuid(0x77, 2);
  s.store.AddSwitch(SwitchId(1), {.vlan = 100, .zone = kZone});
  s.store.AddSwitch(SwitchId(2), {.vlan = 200, .zone = otherZone});
  s.Port(1, true, 1);
  s.Port(2, true, 2);
  // Three outcomes are set up: port 1 resolves through kZone, port 2 sits on a switch whose zone
  // has no host switch, and port 7 is not in the store.
  s.pending = {PortId(1).SerializeAsString(), PortId(2).SerializeAsString(), PortId(7).SerializeAsString()};
  const std::string log = s.Run(
      {VelkDBUpdateMsg(TRANSPORT_NODE_CONFIG, Uuid(0xee, 1).SerializeAsString(), OPERATION_UPDATE,
                       TN_TRANSPORT_SWITCHES, "")});
  // Port 1 goes through the whole sequence of a new link, fibs and ARP tables included, not just
  // the LIF.
  EXPECT_EQ(s.host.events,
            (std::vector<std::string>{"lif add " + PortText(1), "fibs 77 3", "arp 77 " + PortText(1), "flush"}));
  // Only the replayed port leaves the set; a port that cannot be found is kept just like one
  // without a host switch.
  EXPECT_EQ(s.pending, (std::set<std::string>{PortId(2).SerializeAsString(), PortId(7).SerializeAsString()}));
  EXPECT_NE(log.find("l3: replay LRP " + PortText(1)), std::string::npos);
  EXPECT_NE(log.find("l3: MARROW ID not found, LS " + UuidMsgToString(SwitchId(2)) + " for replay pending LRP " +
                     PortText(2)),
            std::string::npos);
  EXPECT_NE(log.find("l3: replay LRP " + PortText(7) + " not found"), std::string::npos);
}

}  // namespace
}  // namespace CfgAgent
