// Router ports as LIF records: one table of store fixtures to the bytes
// of the record each gives, the delete record, and the store attributes
// that stop an add (with the line that says why) or make the port wait.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "agents/config/router/gnr_port.h"
#include "agents/config/router/tests/gnr_port_fixture.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/tests/gnl2_peer.h"
#include "common/testing/log_capture.h"

namespace CfgAgent {
namespace {

using namespace testing;

// The port's id has a different value in each byte, 00 to ff, so a swapped byte order would show
// in the text that the record carries as the LIF's name.
const UuidMsg kRouter = Uuid(0xaa, 1), kPort = Uuid(0x0011223344556677ull, 0x8899aabbccddeeffull);
const UuidMsg kSwitch = Uuid(0x55, 1), kZone = Uuid(0x77, 1), kSwitchPort = Uuid(0x66, 1);
const UuidMsg kNdra = Uuid(0xbb, 1), kPrefixList = Uuid(0xcc, 1);
constexpr char kPortText[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr char kHostSwitch[] = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
constexpr uint32_t kGnrId = 77;

v3::LogRouterPortConfigMsg BasePort() {
  v3::LogRouterPortConfigMsg p;
  *p.mutable_id() = kPort;
  *p.mutable_log_router_id() = kRouter;
  p.mutable_mac()->set_mac(0x005056010203ull);
  p.mutable_attachment()->set_link_type(v3::DOWNLINK);
  p.mutable_attachment()->set_mtu(1500);
  p.set_urpf_mode(v3::STRICT_MODE);
  auto* s = p.add_subnet();
  s->add_ipv4(0xc0a80101);
  s->set_prefix_length(24);
  return p;
}

// A VLAN switch with VLAN 100 on this node's host switch, linked to the port.
void BaseStore(GnrStore& store) {
  store.Router(kRouter, kGnrId);
  store.AddSwitch(kSwitch, {.vlan = 100, .zone = kZone});
  store.LinkPort(kSwitchPort, kSwitch, kPort);
  store.HostSwitch(kHostSwitch, kZone);
}

// Names are padded with zeros to a fixed width. The port's 36 characters leave 28 zeros in a field
// of 64; a host switch name of 47 leaves a single one in 48.
Bytes Name(const char* text, size_t field) {
  Bytes b(text, text + std::strlen(text));
  b.resize(field, 0);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Built {
  std::vector<Bytes> records;
  std::string log;
  std::set<std::string> pending;
};

// Runs one add or delete on a fresh store. The case's change comes after the base store and port
// are made, so it can replace either. The pending set is a copy that GnrPorts alters in place, and
// it is returned as it stands afterwards.
Built Build(const std::function<void(GnrStore&, v3::LogRouterPortConfigMsg&)>& change, bool add = true,
          std::set<std::string> pending = {}) {
  GnrStore store;
  BaseStore(store);
  v3::LogRouterPortConfigMsg port = BasePort();
  if (change) change(store, port);
  RecordingHost host(store.l3());
  GnrPorts ports("l3", store.l3(), store.config(), pending, host);
  // The level is set to info before the capture begins, since the cases also look for lines that
  // are not errors.
  ozn::testing::ScopedLevel level(cfgAgentLogLevel, LEVEL_INFO);
  ozn::testing::LogCapture log;
  RecordBatch batch;
  ports.UpdateRouterPort(port, add, batch);
  return {host.records, log.Stop(), pending};
}

// A 12-byte header with length 00af (175), the names in 64 and 48 bytes, then from offset 124 the
// segment type, the address count, the flags at 126, the VLAN at 128 (0x64 is 100) and the MTU at
// 132. The address entry starts at 154 and takes 21 bytes, which ends the record at 175.
const Bytes kVlanRecord = Cat({Hex("0004 00af 0000004d 01 00 00 00"), Name(kPortText, 64), Name(kHostSwitch, 48),
                               Hex("01 01 0202 00000064 000005dc 00000000 005056010203 02 00 00000000 0000"),
                               Hex("02 ffffff00 c0a80101"), Bytes(12, 0)});

TEST(GnrPortTest, StoreFixturesGiveTheirLifRecords) {
  using Change = std::function<void(GnrStore&, v3::LogRouterPortConfigMsg&)>;
  // Writes the base switch again under the same id, now with a VNI, so the port's link still leads
  // to it. VNI 5001 is 00001389 at offset 128, and the replication code is at 148.
  auto overlay = [](int32_t replication) {
    return [=](GnrStore& s, v3::LogRouterPortConfigMsg&) {
      s.AddSwitch(kSwitch, {.vni = 5001, .binding = v3::TRANSPORT_BINDING_GENEVE, .replication = replication});
    };
  };
  struct Case {
    const char* what;
    Change change;
    size_t length;
    std::vector<std::pair<size_t, std::string>> at;  // offset, bytes there
    const char* logged;
  } cases[] = {
      {"VLAN downlink", nullptr, 175, {{0, ""}}, " GNRPortAddPB2TLV->GnrLifAddEntry, vxlanMulticastIp: 0.0.0.0"},
      {"overlay, unicast MTEP", overlay(v3::REPLICATION_MODE_UNICAST_MTEP), 175,
       {{124, "02"}, {128, "00001389"}, {148, "00000001"}}, "vxlanMulticastIp: 0.0.0.1, marrow UUID: 00 11"},
      {"overlay, source node", overlay(v3::REPLICATION_MODE_SOURCE_NODE), 175, {{124, "02"}, {148, "00000002"}}, ""},
      {"VNI without binding is overlay",
       [](GnrStore& s, v3::LogRouterPortConfigMsg&) {
         s.AddSwitch(kSwitch, {.vni = 9, .replication = v3::REPLICATION_MODE_SOURCE_NODE});
       },
       175, {{124, "02"}, {128, "00000009"}}, "transport binding type not found for add LRP"},
      {"two IPv4 values: counted, one written",
       [](GnrStore&, v3::LogRouterPortConfigMsg& p) { p.mutable_subnet(0)->add_ipv4(0xc0a80102); }, 196,
       {{125, "02"}, {154, "02ffffff00c0a80101"}, {175, std::string(42, '0')}}, "errorCode=\"LCP00028\"] Multiple IPv4"},
      {"IPv6 2001:db8::1/64",
       [](GnrStore&, v3::LogRouterPortConfigMsg& p) {
         auto* s = p.mutable_subnet(0);
         s->clear_ipv4();
         s->set_prefix_length(64);
         s->add_ipv6(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01");
       },
       175, {{154, "18 00000040 20010db8000000000000000000000001"}}, "ipv6: 2001:db8::1 and mask 64"},
      {"two DHCP relay servers",
       [](GnrStore&, v3::LogRouterPortConfigMsg& p) {
         // The relay block adds 38 bytes: four for the count and its padding, then 17 for each
         // server, a family byte (02 or 18) and a 16-byte address that IPv4 fills with zeros. 175
         // + 38 is 213.
         p.add_dhcp_relay()->set_ipv4(0x0a000001);
         p.add_dhcp_relay()->set_ipv6(std::string(15, '\0') + "\x02");
       },
       213, {{126, "0212"}, {175, "02000000 02 0a000001 000000000000000000000000 18 00000000000000000000000000000002"}},
       "serverIp: 10.0.0.1"},
      {"NDRA profile of the router, no lists",
       [](GnrStore& s, v3::LogRouterPortConfigMsg&) {
         v3::NdraProfileConfigMsg n;
         *n.mutable_ndra_profile_id() = kNdra;
         n.set_ra_mode(v3::NdraProfileConfigMsg::SLAAC_DNS_THROUGH_RA);
         n.set_hop_limit(64);
         s.L3(NDRA_PROFILE_CONFIG, kNdra, n);
         // The router is written again with the profile's id while the port names none, so the
         // record's NDRA block has to come by way of the router.
         v3::LogRouterConfigMsg r;
         *r.mutable_id() = kRouter;
         r.set_gnr_id(kGnrId);
         *r.mutable_ndra_profile_id() = kNdra;
         s.L3(LOG_ROUTER_CONFIG, kRouter, r);
       },
       206, {{126, "0282"}, {175, "03 00000000 00000000 00000040"}, {204, "0000"}}, "managed: 3"},
      {"loopback with multicast",
       [](GnrStore&, v3::LogRouterPortConfigMsg& p) {
         // Compared with the base flags 0202, the link bit 0002 goes and 2000 comes for multicast,
         // which gives 2200.
         p.mutable_attachment()->set_link_type(v3::LOOPBACK);
         p.set_enable_multicast(true);
       },
       175, {{126, "2200"}}, "no corresponding type for LOOPBACK yet."},
      {"no attachment: no MTU, no link bit",
       [](GnrStore&, v3::LogRouterPortConfigMsg& p) { p.clear_attachment(); }, 175,
       {{126, "0200"}, {132, "00000000"}}, "GNRGetTLVLifFlags: Unexpected type 0"},
      {"proximity policy, MAC next hop",
       [](GnrStore& s, v3::LogRouterPortConfigMsg& p) {
         // The record carries the list's index, 9, and not its id, so the list must be in the
         // store when the port is built. The policy block takes 24 bytes, 175 + 24 = 199, and the
         // count at offset 152 becomes 1.
         v3::PrefixListMsg list;
         *list.mutable_id() = kPrefixList;
         list.set_index(9);
         s.L3(PREFIX_LIST, kPrefixList, list);
         auto* policy = p.add_routing_policy();
         policy->set_policy_type(v3::RoutingPolicyMsg::PROXIMITY_ROUTING);
         auto* pair = policy->add_prefixlist_policy_route();
         *pair->mutable_prefix_list_id() = kPrefixList;
         pair->mutable_next_hop()->set_next_hop_type(v3::NextHopMsg::MAC_ADDRESS);
         pair->mutable_next_hop()->mutable_mac_address()->set_mac(0x020000000001ull);
       },
       199, {{152, "0001"}, {175, "01 0001 00000009 01 020000000001 00000000000000000000"}}, ""},
  };
  for (const Case& c : cases) {
    Built b = Build(c.change);
    ASSERT_EQ(b.records.size(), 1u) << c.what << "\n" << b.log;
    const Bytes& r = b.records[0];
    EXPECT_EQ(r.size(), c.length) << c.what;
    // The header's length field, 16 bits at offset 2, must match the real size, also when blocks
    // follow the addresses.
    EXPECT_EQ(Gnl2Peer::Get16(r.data() + 2), r.size()) << c.what;
    if (c.change == nullptr) {
      EXPECT_EQ(r, kVlanRecord) << c.what;
    }
    for (const auto& [offset, hex] : c.at) {
      const Bytes want = Hex(hex);
      // Checked before the slice is taken, so that a record that is too short fails the test
      // instead of being read past its end.
      ASSERT_LE(offset + want.size(), r.size()) << c.what;
      EXPECT_EQ(Bytes(r.begin() + offset, r.begin() + offset + want.size()), want) << c.what << " at " << offset;
    }
    EXPECT_NE(b.log.find(c.logged), std::string::npos) << c.what << "\n" << b.log;
  }
}

TEST(GnrPortTest, ADeleteNamesTheLifAndDropsItsReferences) {
  Built b = Build(nullptr, false);
  ASSERT_EQ(b.records.size(), 1u) << b.log;
  // The delete record keeps the header and the LIF name and has zeros after them: 12 + 64 + 56 is
  // 132, or 0084. Two header bytes change from 01 00 in an add to 00 01.
  EXPECT_EQ(b.records[0], Cat({Hex("0004 0084 0000004d 00 01 00 00"), Name(kPortText, 64), Bytes(56, 0)}));
  EXPECT_NE(b.log.find(std::string("GNRPortDelPB2TLV->GnrLifDelEntry, lifName: ") + kPortText), std::string::npos);
}

TEST(GnrPortTest, MissingOrBadAttributesStopTheAddWithTheirReason) {
  using Change = std::function<void(GnrStore&, v3::LogRouterPortConfigMsg&)>;
  struct Case {
    const char* what;
    Change change;
    const char* logged;
    bool pending;
  } cases[] = {
      {"router without kernel id", [](GnrStore& s, auto&) { s.Router(kRouter, std::nullopt); },
       "not found for add LRP", false},
      {"no switch port linked", [](GnrStore&, auto& p) { *p.mutable_id() = Uuid(0x99, 9); },
       "l3: LS not found for add LRP 00000000-0000-0099-0000-000000000009", false},
      {"switch without VNI or VLAN", [](GnrStore&, auto& p) {}, nullptr, false},
      {"overlay without replication mode",
       [](GnrStore& s, auto&) { s.AddSwitch(Uuid(0x55, 2), {.vni = 5, .binding = v3::TRANSPORT_BINDING_VXSTT}); },
       nullptr, false},
      {"zone on no host switch", [](GnrStore& s, auto&) { s.HostSwitch(kHostSwitch, Uuid(0x77, 2)); },
       "MARROW ID not found, LS", true},
      {"host switch name past its field", [](GnrStore& s, auto&) { s.HostSwitch(std::string(48, 'h'), kZone); },
       "not added: host switch name of 48 characters (at most 47)", false},
      {"256 addresses",
       [](GnrStore&, auto& p) {
         // 255 added to the address of the base port make 256, one more than the record's single
         // count byte can hold.
         for (int i = 1; i < 256; ++i) p.add_subnet()->add_ipv4(0x0a000000 + i);
       },
       "not added: 256 addresses (at most 255)", false},
  };
  // Switches of their own for the two segment cases: linked in place of the base one.
  cases[2].change = [](GnrStore& s, v3::LogRouterPortConfigMsg&) {
    s.AddSwitch(Uuid(0x55, 3), {.zone = kZone});
    s.LinkPort(kSwitchPort, Uuid(0x55, 3), kPort);
  };
  cases[2].logged = "vlan not found for add LRP";
  // The first function is copied before it is replaced, because the new one calls it to add the
  // switch and then links the port to that switch.
  auto overlayNoReplication = cases[3].change;
  cases[3].change = [=](GnrStore& s, v3::LogRouterPortConfigMsg& p) {
    overlayNoReplication(s, p);
    s.LinkPort(kSwitchPort, Uuid(0x55, 2), kPort);
  };
  cases[3].logged = "replication mode not found for add LRP";
  for (const Case& c : cases) {
    Built b = Build(c.change);
    EXPECT_TRUE(b.records.empty()) << c.what;
    EXPECT_NE(b.log.find(c.logged), std::string::npos) << c.what << "\n" << b.log;
    // Of these cases just the missing host switch can mend itself without a change to the port, so
    // that port alone is kept waiting.
    EXPECT_EQ(b.pending.size(), c.pending ? 1u : 0u) << c.what;
  }
}

TEST(GnrPortTest, APendingPortIsDeletedWithoutARecordUnlessItWasSentSince) {
  // The set holds ids in their serialized form and not as text. Build works on a copy, so the
  // second call below starts with the port waiting again.
  const std::set<std::string> pending{kPort.SerializeAsString()};
  // The host switch has another zone, so the port was never sent; its delete just takes it off the
  // set, and the module, which has no such LIF, gets no record.
  Built b = Build([](GnrStore& s, auto&) { s.HostSwitch(kHostSwitch, Uuid(0x77, 2)); }, false, pending);
  EXPECT_TRUE(b.records.empty());
  EXPECT_TRUE(b.pending.empty());
  EXPECT_NE(b.log.find(std::string("l3: Pend LR ") + kPortText + " removed"), std::string::npos) << b.log;
  // Its host switch known at last, the port's own change sends it: it
  // waits no more, so its delete reaches the module.
  b = Build(nullptr, true, pending);
  EXPECT_EQ(b.records.size(), 1u);
  EXPECT_TRUE(b.pending.empty());
}

}  // namespace
}  // namespace CfgAgent
