// Router-port changes: sequences of store batches and, for each, what goes
// to the module in order (LIF adds and deletes, ARP table configurations,
// fibs), with the admin-state memory of the app kept by a small stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agents/config/router/gnr_port_changes.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using namespace testing;

const UuidMsg kRouter = Uuid(0xaa, 1), kSwitch = Uuid(0x55, 1), kZone = Uuid(0x77, 1);
// 77 is 0x4d, the router id in the byte strings of the full synchronisation test.
constexpr uint32_t kGnrId = 77;

UuidMsg PortId(uint64_t n) { return Uuid(0x10, n); }
std::string PortText(uint64_t n) { return UuidMsgToString(PortId(n)); }

// The stand-in's record of a port: admin state, link type, addresses.
struct Recorded {
  bool up;
  int32_t linkType;
  std::set<uint32_t> ipv4;
  std::set<std::string> ipv6;
};

// Both the LIF handler and the change handler are given this one object, so LIF records, ARP, fib
// and flush calls land in a single ordered event list. Messages sent directly go to `sent`
// instead.
class ChangeHost : public RecordingHost, public GnrPortChangeHost {
 public:
  using RecordingHost::RecordingHost;

  void AppendRecord(RecordBatch& batch, uint8_t* record) override {
    const std::string name(reinterpret_cast<char*>(record + 12));
    // Byte 8 is the operation, 1 for an add, and anything else is listed as a delete. The port's
    // id text starts at byte 12 and is read up to its NUL.
    events.push_back(std::string(record[8] == 1 ? "lif add " : "lif del ") + name);
    // Unlike the base class, this keeps the record in the batch and adds its length, so the code
    // under test can tell a filled batch from an empty one. The full synchronisation test expects
    // a flush only for the filled one.
    batch.records.push_back(record);
    batch.totalLength = static_cast<uint16_t>(batch.totalLength + GetTlvLength(record));
  }
  // Calls through GnrPortChangeHost need an overrider in this class, since the one inherited from
  // RecordingHost does not implement a function of another base.
  void SendToDataplane(uint8_t* message) override { RecordingHost::SendToDataplane(message); }
  void FlushRecords(RecordBatch& batch) override {
    events.push_back("flush");
    batch.Clear();
  }

  // A port without a record counts as not flipped, which is why a first add is logged as "not
  // filp" and sends no ARP configuration.
  bool IsAdminStateFlipped(const UuidMsg& id, bool up) override {
    auto it = state.find(UuidMsgToString(id));
    return it != state.end() && it->second.up != up;
  }
  bool IsLinkTypeChanged(const UuidMsg& id, int32_t linkType) override {
    auto it = state.find(UuidMsgToString(id));
    return it != state.end() && it->second.linkType != linkType;
  }
  // Compares the port with the stored record without updating it, so the handler has to ask before
  // it stores the new state. The result is the IPv4 change, then the IPv6 change; an unknown port
  // has neither.
  std::pair<bool, bool> GetRouterPortAddressChange(const v3::LogRouterPortConfigMsg& port) override {
    auto it = state.find(UuidMsgToString(port.id()));
    if (it == state.end()) return {false, false};
    const Recorded now = Record(port);
    return {now.ipv4 != it->second.ipv4, now.ipv6 != it->second.ipv6};
  }
  void StoreRouterPortState(const v3::LogRouterPortConfigMsg& port) override {
    state[UuidMsgToString(port.id())] = Record(port);
  }
  // True only if there was a record to forget.
  bool ForgetRouterPortState(const UuidMsg& id) override { return state.erase(UuidMsgToString(id)) != 0; }

  void SendArpTablesOfRouterPort(uint32_t gnrId, const v3::LogRouterPortConfigMsg& port, RecordBatch&) override {
    events.push_back("arp " + std::to_string(gnrId) + " " + UuidMsgToString(port.id()));
  }
  void AddFibsOfRouter(const UuidMsg& router, uint32_t gnrId, uint32_t families, RecordBatch&) override {
    events.push_back("fibs " + std::to_string(gnrId) + " " + std::to_string(families));
  }
  void FullSyncArp(uint32_t gnrId, const std::list<v3::LogRouterPortConfigMsg>& ports, RecordBatch&) override {
    events.push_back("full arp " + std::to_string(ports.size()));
  }
  void FullSyncDad(uint32_t, RecordBatch&) override { events.push_back("full dad"); }
  void FullSyncMulticastConfig(const UuidMsg&, uint32_t, RecordBatch&) override { events.push_back("full mcast"); }

  std::vector<std::string> events;
  std::map<std::string, Recorded> state;

 private:
  // Sets make the order and repetition of addresses irrelevant, and prefix lengths are not
  // compared. IPv6 addresses count only in a subnet without IPv4 ones, so WithIpv6 adds a subnet
  // of its own.
  static Recorded Record(const v3::LogRouterPortConfigMsg& port) {
    Recorded r{port.admin_state_up(), port.attachment().link_type(), {}, {}};
    for (const auto& s : port.subnet()) {
      for (uint32_t a : s.ipv4()) r.ipv4.insert(a);
      if (s.ipv4_size() == 0)
        for (const auto& a : s.ipv6()) r.ipv6.insert(a);
    }
    return r;
  }
};

v3::LogRouterPortConfigMsg Port(uint64_t n, bool up, int32_t linkType = v3::DOWNLINK, uint32_t ipv4 = 0x0a000001) {
  v3::LogRouterPortConfigMsg p;
  *p.mutable_id() = PortId(n);
  *p.mutable_log_router_id() = kRouter;
  p.set_admin_state_up(up);
  p.mutable_attachment()->set_link_type(static_cast<v3::LinkType>(linkType));
  auto* s = p.add_subnet();
  s->add_ipv4(ipv4 + static_cast<uint32_t>(n << 8));
  s->set_prefix_length(24);
  return p;
}

v3::LogRouterPortConfigMsg WithIpv6(v3::LogRouterPortConfigMsg p) {
  auto* s = p.add_subnet();
  // Fifteen bytes and a last one make the 16 raw bytes of an IPv6 address.
  s->add_ipv6(std::string(15, '\x20') + "\x01");
  s->set_prefix_length(64);
  return p;
}

class GnrPortChangesTest : public ::testing::Test {
 protected:
  GnrPortChangesTest()
      : host_(store_.l3()),
        ports_("l3", store_.l3(), store_.config(), pending_, host_),
        changes_("l3", store_.l3(), store_.config(), ports_, host_) {
    store_.Router(kRouter, kGnrId);
    store_.AddSwitch(kSwitch, {.vlan = 100, .zone = kZone});
    store_.HostSwitch("host-switch", kZone);
    // Only ports 1 and 2 are linked to a switch port. The test of an unlinked port relies on port
    // 3 being left out.
    for (uint64_t n = 1; n <= 2; ++n) store_.LinkPort(Uuid(0x66, n), kSwitch, PortId(n));
  }
  struct Batch {
    std::list<v3::LogRouterPortConfigMsg> ports;
    bool add;
    std::vector<std::string> events;
    // Left empty it matches any log text, since an empty string is found at position 0.
    std::string logged = "";
  };
  // Events and log are taken afresh for each batch, but the host's port records carry over from
  // batch to batch and from one Apply to the next. Tests clear host_.state where a sequence must
  // start with unknown ports.
  void Apply(const char* what, const std::vector<Batch>& batches) {
    for (size_t i = 0; i < batches.size(); ++i) {
      const Batch& b = batches[i];
      host_.events.clear();
      ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
      ozn::testing::LogCapture log;
      RecordBatch batch;
      changes_.UpdateRouterPorts(b.ports, b.add, batch);
      const std::string text = log.Stop();
      EXPECT_EQ(host_.events, b.events) << what << ", batch " << i;
      EXPECT_NE(text.find(b.logged), std::string::npos) << what << ", batch " << i << "\n" << text;
    }
  }

  GnrStore store_;
  std::set<std::string> pending_;
  ChangeHost host_;
  GnrPorts ports_;
  GnrPortChanges changes_;
};

TEST_F(GnrPortChangesTest, AdminStateAndChangesDecideWhatIsSent) {
  const std::string p1 = PortText(1), p2 = PortText(2);
  const std::string add1 = "lif add " + p1, del1 = "lif del " + p1, arp1 = "arp 77 " + p1;
  Apply("new port up", {{{Port(1, true)}, true, {add1}, "l3: Add LRP " + p1 + ", new admin status up, not filp"}});
  EXPECT_EQ(host_.state.count(p1), 1u);
  // Forgets port 1, so that the down state below is a first sighting and not a flip.
  host_.state.clear();
  Apply("down, then up",
        {{{Port(1, false)}, true, {}, "new admin status down, not filp"},
         {{Port(1, true)}, true, {add1, arp1}, "new admin status up, filp"}});
  // Builds on the sequence above, which left port 1 recorded as up; that makes this a flip and
  // sends the delete.
  Apply("up, then down", {{{Port(1, false)}, true, {del1}, "new admin status down, filp"}});
  host_.state.clear();
  // Without a record the row's own admin state decides: the last batch deletes an unknown port
  // that is up and still sends a LIF delete, while the recorded port that is down sends nothing.
  Apply("deletes",
        {{{Port(1, true)}, true, {add1}},
         {{Port(1, true)}, false, {del1}, "Del LRP " + p1 == "" ? "" : "new admin status up, not filp"},
         {{Port(1, false)}, true, {}},
         {{Port(1, false)}, false, {}, "l3: Del LRP " + p1 + ", new admin status down, not filp"},
         {{Port(1, true)}, false, {del1}, "new admin status up, not filp"}});
  EXPECT_TRUE(host_.state.empty());
  // The record says up and the row says down. The LIF delete goes out as the record demands, and
  // the disagreement is logged.
  Apply("a delete whose row disagrees with the record",
        {{{Port(1, true)}, true, {add1}}, {{Port(1, false)}, false, {del1}, "errorCode=\"LCP00920\"] l3: Del LRP"}});
  // A changed link type replaces the LIF, a delete before the add, and then sends the ARP
  // configuration and the router's fibs again. The delete has to come first, as both name the same
  // port.
  Apply("link type change",
        {{{Port(1, true)}, true, {add1}},
         {{Port(1, true, v3::UPLINK)}, true, {del1, add1, arp1, "fibs 77 3"}, "link type change, new link type 1"}});
  host_.state.clear();
  // In the second batch port 1 changes its IPv4 address and port 2 gains an IPv6 one. Only the
  // first is followed by an ARP configuration, and the fibs go once, after both LIFs.
  Apply("two ports, an IPv4 and an IPv6 change",
        {{{Port(1, true), Port(2, true)}, true, {add1, "lif add " + p2}},
         {{Port(1, true, v3::DOWNLINK, 0x0b000001), WithIpv6(Port(2, true))},
          true,
          {add1, arp1, "lif add " + p2, "fibs 77 3"},
          "ipv6 change"}});
}

TEST_F(GnrPortChangesTest, APortNoSwitchPortLinksKeepsNothingOfItsLinkTypeChange) {
  // Nothing is sent, but the port is recorded all the same, which gives the next batch a link type
  // to compare with.
  Apply("recorded", {{{Port(3, true)}, true, {}}});  // no switch port: the add itself fails
  Apply("link type change",
        {{{Port(3, true, v3::UPLINK)}, true, {}, "l3: delete LRP " + PortText(3) + ", attached LSP not found"}});
  EXPECT_EQ(host_.state.at(PortText(3)).linkType, v3::UPLINK) << "recorded whatever happened";
}

TEST_F(GnrPortChangesTest, AFullSyncFlushesTheLifsThenEndsWithAnEmptyUpdate) {
  // The router has no ports yet: the LIF flush and the empty update go directly to the dataplane,
  // and the empty batch causes no flush event.
  changes_.FullSyncRouterPorts(kRouter, kGnrId);
  EXPECT_EQ(host_.sent, (std::vector<Bytes>{Hex("0006 000e 0006 000a 0000004d 02 01"),
                                            Hex("0004 0010 0004 000c 0000004d 00 00 0000")}));
  EXPECT_EQ(host_.events, (std::vector<std::string>{"full arp 0", "full dad", "full mcast"}));
  // With a port: its add goes in the batch, flushed before the end.
  store_.L3(LOG_ROUTER_PORT_CONFIG, PortId(1), Port(1, true));
  host_.sent.clear();
  host_.events.clear();
  changes_.FullSyncRouterPorts(kRouter, kGnrId);
  EXPECT_EQ(host_.events,
            (std::vector<std::string>{"lif add " + PortText(1), "full arp 1", "full dad", "full mcast", "flush"}));
  // Still just the LIF flush and the closing empty update, as the port's own record travels in the
  // batch.
  EXPECT_EQ(host_.sent.size(), 2u);
}

}  // namespace
}  // namespace CfgAgent
