/*
 * Checks what the switch reports about single ports: client type, VM UUID, vNIC index and whether
 * a port is an uplink, along with the walk over a portset's ports. The fixture creates one portset
 * per test and connects ports to it through Connect, whose options are the facts read back later.
 * The switch is shared by the whole process, so TearDown resets it before the next test creates
 * ps0 again. Several tests disconnect a port and ask again, because an id or handle may outlive
 * its port and must then answer HXK_NOT_FOUND.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hxk/port.h"
#include "hxk/port_host.h"
#include "platform/hxk/host.h"

namespace hxk::net::testing {
namespace {

class PortFactsTest : public ::testing::Test {
 protected:
  void SetUp() override { ps_ = Switch::Get().CreatePortset("ps0"); }
  void TearDown() override { Switch::Get().Reset(); }
  hxk_PortID Connect(PortOptions o) { return Switch::Get().ConnectPort(ps_, std::move(o)); }

  hxk::Host host_;
  hxk_Portset* ps_ = nullptr;
};

// What each kind of port tells about itself; ports connected the old way
// get their client type from the uplink flag.
TEST_F(PortFactsTest, FactsGivenAtConnectAreReadBack) {
  // One port and the answers expected of it. uuid is compared only when uuidSt is HXK_OK, and
  // index only when vnicSt is HXK_OK.
  struct Case {
    const char* what;
    PortOptions options;
    uint32_t type;
    HXK_ReturnStatus uuidSt;
    std::string uuid;
    HXK_ReturnStatus vnicSt;
    uint32_t index;
  };
  // The maximum length includes the terminating zero, so the longest UUID that fits is one
  // character shorter.
  const std::string longest(hxk_VMUUIDGetMaxLength() - 1, 'u');
  // Client type 0 stands for not given: the longest UUID case passes 0 and reads back as a vNIC
  // because it is no uplink. Type 4 has no vNIC handle, so its index 9 cannot be reached.
  const std::vector<Case> cases = {
      {"leaf, old form", {"vm1.eth0", false, nullptr}, HXK_PORT_CLIENT_VNIC, HXK_NOT_FOUND, "", HXK_OK, 0},
      {"uplink, old form", {"uplink0", true, nullptr}, HXK_PORT_CLIENT_UPLINK, HXK_NOT_FOUND, "", HXK_NOT_FOUND, 0},
      {"vNIC of a VM",
       {"vm2.eth3", false, nullptr, HXK_PORT_CLIENT_VNIC, "42 1a-bc", 3},
       HXK_PORT_CLIENT_VNIC, HXK_OK, "42 1a-bc", HXK_OK, 3},
      {"container",
       {"ctr.eth0", false, nullptr, HXK_PORT_CLIENT_CONTAINER, "pod-7", 1},
       HXK_PORT_CLIENT_CONTAINER, HXK_OK, "pod-7", HXK_OK, 1},
      {"longest UUID", {"vm3.eth0", false, nullptr, 0, longest, 0}, HXK_PORT_CLIENT_VNIC, HXK_OK, longest, HXK_OK, 0},
      {"other client type", {"mgmt", false, nullptr, 4, "", 9}, 4, HXK_NOT_FOUND, "", HXK_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hxk_PortID port = Connect(c.options);
    ASSERT_NE(port, HXK_PORT_INVALID);
    uint32_t type = 0;
    ASSERT_EQ(hxk_PortGetClientType(port, &type), HXK_OK);
    EXPECT_EQ(type, c.type);
    // Filled with x rather than zeros, so a UUID copied without its terminator would fail the
    // comparison.
    std::vector<char> uuid(hxk_VMUUIDGetMaxLength(), 'x');
    EXPECT_EQ(hxk_PortGetVMUUID(port, uuid.data(), static_cast<uint32_t>(uuid.size())), c.uuidSt);
    if (c.uuidSt == HXK_OK) {
      EXPECT_EQ(std::string(uuid.data()), c.uuid);
    }
    hxk_VNICHandle h = 0;
    EXPECT_EQ(hxk_VNICHandleGet(port, &h), c.vnicSt);
    // Without a vNIC there is no handle to ask for an index.
    if (c.vnicSt != HXK_OK) continue;
    uint32_t index = 99;
    ASSERT_EQ(hxk_VNICIndexGet(h, &index), HXK_OK);
    EXPECT_EQ(index, c.index);
  }
}

// A UUID that cannot be handed back whole is refused, not cut silently.
TEST_F(PortFactsTest, UuidThatDoesNotFitIsRefused) {
  // One character more than the longest case above leaves no room for the terminator, so the
  // connect itself fails.
  EXPECT_EQ(Connect({"vm.eth0", false, nullptr, 0, std::string(hxk_VMUUIDGetMaxLength(), 'u'), 0}),
            HXK_PORT_INVALID);
  hxk_PortID port = Connect({"vm.eth0", false, nullptr, 0, "abcdef", 0});
  char small[4] = "zzz";
  // Four bytes hold three characters and the terminator: abcdef is cut to abc, and the status
  // tells the caller that it was cut.
  EXPECT_EQ(hxk_PortGetVMUUID(port, small, sizeof small), HXK_BUF_TOO_SMALL);
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(hxk_PortGetVMUUID(port, nullptr, 8), HXK_BAD_PARAM);
}

// Facts of a port that is gone, or never was, are not found; a vNIC handle
// kept past its port does not reach another port.
TEST_F(PortFactsTest, GonePortHasNoFacts) {
  hxk_PortID port = Connect({"vm.eth0", false, nullptr, 0, "vm", 5});
  hxk_VNICHandle h = 0;
  ASSERT_EQ(hxk_VNICHandleGet(port, &h), HXK_OK);
  Switch::Get().DisconnectPort(port);
  // Connected after the first port has gone and with index 6, so a stale handle that resolved to
  // the newcomer would return 6 instead of HXK_NOT_FOUND.
  Connect({"vm.eth1", false, nullptr, 0, "vm", 6});
  uint32_t v = 0;
  char uuid[8];
  EXPECT_EQ(hxk_PortGetClientType(port, &v), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PortGetVMUUID(port, uuid, sizeof uuid), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_VNICHandleGet(port, &h), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_VNICIndexGet(h, &v), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_VNICIndexGet(0, &v), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PortGetClientType(HXK_PORT_INVALID, &v), HXK_NOT_FOUND);
}

// The uplink question while a port is connected, after it goes, and for
// an id no port has.
TEST_F(PortFactsTest, UplinkAnsweredOnlyForConnectedPorts) {
  const hxk_PortID up = Connect({"uplink0", true, nullptr});
  const hxk_PortID leaf = Connect({"vm.eth0", false, nullptr});
  // Neither answer is -1, so the checks can tell a written result from an untouched one.
  int is = -1;
  ASSERT_EQ(hxk_PortIsUplink(up, &is), HXK_OK);
  EXPECT_EQ(is, 1);
  ASSERT_EQ(hxk_PortIsUplink(leaf, &is), HXK_OK);
  EXPECT_EQ(is, 0);
  EXPECT_EQ(hxk_PortIsUplink(up, nullptr), HXK_BAD_PARAM);
  Switch::Get().DisconnectPort(up);
  is = -1;
  EXPECT_EQ(hxk_PortIsUplink(up, &is), HXK_NOT_FOUND);
  // A failed query leaves the caller's variable as it was.
  EXPECT_EQ(is, -1);
  EXPECT_EQ(hxk_PortIsUplink(HXK_PORT_INVALID, &is), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_PortIsUplink(0, &is), HXK_NOT_FOUND);
}

// What a walk should do and what it saw. HXK_PORT_INVALID in failAt or disconnect turns that
// action off, since a connected port does not have that id.
struct Walk {
  std::vector<hxk_PortID> seen;
  hxk_PortID failAt = HXK_PORT_INVALID;
  hxk_PortID disconnect = HXK_PORT_INVALID;
};

HXK_ReturnStatus Visit(hxk_Portset*, hxk_PortID port, void* data) {
  auto* w = static_cast<Walk*>(data);
  w->seen.push_back(port);
  // This runs on every visit, so with ports[2] set the port goes while ports[0] is being visited,
  // and later visits repeat the call on an id already gone.
  if (w->disconnect != HXK_PORT_INVALID) Switch::Get().DisconnectPort(w->disconnect);
  return port == w->failAt ? HXK_NOT_READY : HXK_OK;
}

// The walk visits the portset's own ports in connect order, stops at the
// first failure with its status, and passes over a port the callback took away.
TEST_F(PortFactsTest, WalkOverPortsetPorts) {
  hxk_Portset* other = Switch::Get().CreatePortset("ps1");
  std::vector<hxk_PortID> ports;
  // The last of the four ports is an uplink, which shows that the walk does not skip uplinks.
  for (int i = 0; i < 4; ++i) ports.push_back(Connect({"p" + std::to_string(i), i == 3, nullptr}));
  Switch::Get().ConnectPort(other, {"elsewhere", false, nullptr});

  Walk all;
  EXPECT_EQ(hxk_PortsetForAllPorts(ps_, Visit, &all), HXK_OK);
  EXPECT_EQ(all.seen, ports);

  Walk stop{{}, ports[1]};
  EXPECT_EQ(hxk_PortsetForAllPorts(ps_, Visit, &stop), HXK_NOT_READY);
  // The port that returned the failure is itself in the list: ports[0] and ports[1], nothing
  // after.
  EXPECT_EQ(stop.seen, std::vector<hxk_PortID>(ports.begin(), ports.begin() + 2));

  Walk removing{{}, HXK_PORT_INVALID, ports[2]};
  EXPECT_EQ(hxk_PortsetForAllPorts(ps_, Visit, &removing), HXK_OK);
  EXPECT_EQ(removing.seen, (std::vector<hxk_PortID>{ports[0], ports[1], ports[3]}));

  EXPECT_EQ(hxk_PortsetForAllPorts(nullptr, Visit, &all), HXK_BAD_PARAM);
  EXPECT_EQ(hxk_PortsetForAllPorts(ps_, nullptr, &all), HXK_BAD_PARAM);
}

}  // namespace
}  // namespace hxk::net::testing
