// Switches and ports as the cache follows them: several switches sharing
// the tables, events that retire uplink flows, port client types and
// directions, resource-pool limits, disconnects.
#include <string>

#include "common/testing/wait.h"
#include "datapath/qev/modules/fc/tests/fc_fixture.h"

namespace ozn::fc::testing {
namespace {

using ozn::testing::Eventually;

class SwitchTest : public FcTest {
 protected:
  void TearDown() override {
    for (hxk_Portset* ps : extra_) {
      hxk_GNSHostPropClear(hxk_PortsetName(ps), kPortsetProp);
      host().drainEvents();
      hxk_NetEventPortsetEventPost(ps, kDeactivate, ps);
      host().drainEvents();
      hxk::net::Switch::Get().DestroyPortset(ps);
    }
    FcTest::TearDown();
  }

  // Another switch whose ports' MACs are MacOf(base + i).
  hxk_Portset* ExtraSwitch(const std::string& name, const std::string& cls, int ports, int base) {
    hxk::net::PortsetOptions o;
    o.name = name;
    o.className = cls;
    o.gnsId = "gns-" + name;
    hxk_Portset* ps =
        hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID src, hxk_PktList* list) { Dispatch(src, list); });
    for (int i = 0; i < ports; ++i) AddPort(ps, base + i, HXK_PORT_CLIENT_VNIC);
    extra_.push_back(ps);
    hxk_NetEventPortsetEventPost(ps, kActivate, ps);
    host().drainEvents();
    return ps;
  }

  // A port of that client type with MAC MacOf(n), kept in vms_.
  hxk_PortID AddPort(hxk_Portset* ps, int n, uint32_t clientType) {
    VmPort p;
    p.mem = std::make_shared<hxk::net::MemPort>();
    p.mac = MacOf(n);
    hxk::net::PortOptions po{"port" + std::to_string(n), false, p.mem};
    po.clientType = clientType;
    po.gnsPortId = "zv-port" + std::to_string(n);
    p.id = hxk::net::Switch::Get().ConnectPort(ps, po);
    EXPECT_NE(p.id, HXK_PORT_INVALID);
    zv_[p.id] = po.gnsPortId;
    byMac_[p.mac] = p.id;
    vms_.push_back(p);
    return p.id;
  }

  // The ids the distributed switch knows the port by.
  hxk_uint32 Direction(hxk_PortID port) {
    FCVSIOCtlQuery q{};
    hxk_Portset* ps = nullptr;
    EXPECT_EQ(hxk_PortsetFindByPortID(port, &ps), HXK_OK);
    std::string gns = ps == ps_ ? "gns-fc-test" : "gns-" + std::string(hxk_PortsetName(ps));
    std::snprintf(q.gnsId, sizeof q.gnsId, "%s", gns.c_str());
    std::snprintf(q.zvPortId, sizeof q.zvPortId, "%s", zv_[port].c_str());
    hxk_uint32 dir = 0xdead;
    EXPECT_EQ(Ioctl(FC_IOCMD_GET_PORT_FLOW_CACHE_ENABLED, &q, sizeof q, &dir, 4), HXK_OK);
    return dir;
  }
  void Make(int vms, bool uplink = false) {
    MakeSwitch(vms, uplink);
    for (int i = 0; i < vms; ++i) zv_[vms_[i].id] = "zv-" + std::to_string(i);
  }

  // Slow-path packets this frame took when sent twice.
  int SlowOfTwo(hxk_PortID from, const Bytes& frame) {
    int before = dispatched_;
    Send(from, {frame});
    Send(from, {frame});
    for (auto& v : vms_) v.mem->Take();
    if (uplinkMem_) uplinkMem_->Take();
    return dispatched_ - before;
  }

  uint64_t ConfGen() {
    uint8_t sel = FC_GET_INVAL_ENTRIES;
    FC_IOCInvalEntries head{};
    EXPECT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &sel, 1, &head, sizeof head), HXK_OK);
    return head.globalConfGen;
  }
  // The port entity's reference count; 0 when it has none.
  uint64_t Refs(hxk_PortID port) {
    uint8_t sel = FC_GET_INVAL_ENTRIES;
    std::vector<uint8_t> out(12 + 64 * sizeof(FC_InvalEntity));
    EXPECT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_INVAL_ENTRIES, &sel, 1, out.data(), static_cast<uint32_t>(out.size())),
              HXK_OK);
    auto* r = reinterpret_cast<FC_IOCInvalEntries*>(out.data());
    for (hxk_uint32 i = 0; i < r->numEntries && i < 64; ++i)
      if (r->entries[i].ikey.type == FC_INVAL_HASH_KEY_TYPE_PORTID && r->entries[i].ikey.val == port)
        return r->entries[i].refCount;
    return 0;
  }

  uint8_t Enabled() {
    uint8_t on = 9;
    EXPECT_EQ(Ioctl(FC_IOCMD_GET_FLOW_CACHE_ENABLE, nullptr, 0, &on, 1), HXK_OK);
    return on;
  }

  std::vector<hxk_Portset*> extra_;
  std::map<hxk_PortID, std::string> zv_;
};

// The first switch creates the shared tables, a second one only adds its
// ports; the tables go once the last switch turned its cache off.
TEST_F(SwitchTest, SwitchesShareTheTables) {
  Make(2);
  EnableCache();
  EXPECT_EQ(Enabled(), 1);
  hxk_Portset* other = ExtraSwitch("ps-fc-2", "vswitch", 2, 11);
  ASSERT_EQ(hxk_GNSHostPropSet("ps-fc-2", kPortsetProp, "true", 5), HXK_OK);
  hxk_PortID a = vms_[2].id;
  EXPECT_EQ(SlowOfTwo(a, Tcp(11, 12)), 1);
  EXPECT_EQ(SlowOfTwo(vms_[0].id, Tcp(1, 2)), 1);

  ASSERT_EQ(hxk_GNSHostPropClear(psName_.c_str(), kPortsetProp), HXK_OK);
  EXPECT_EQ(Enabled(), 1) << "the other switch still caches";
  EXPECT_EQ(SlowOfTwo(vms_[0].id, Tcp(1, 2, 1)), 2) << "this switch's ports lost their hooks";
  EXPECT_EQ(SlowOfTwo(a, Tcp(11, 12, 1)), 1);

  ASSERT_EQ(hxk_GNSHostPropClear("ps-fc-2", kPortsetProp), HXK_OK);
  EXPECT_TRUE(Eventually([&] { return Enabled() == 0; })) << "destroyed by the helper";
  EXPECT_EQ(SlowOfTwo(a, Tcp(11, 12, 2)), 2);

  // Enabled again: fresh tables with the default tunables. An enable
  // while the destruction is still queued is ignored, so ask until the
  // helper has finished.
  FC_ConfigOptionData o{1000, FC_IOC_EXPR_TIME};
  ASSERT_EQ(Ioctl(FC_IOCMD_SET_CONFIG_OPTION, &o, sizeof o, nullptr, 0), HXK_OK);
  EXPECT_TRUE(Eventually([&] {
    EXPECT_EQ(hxk_GNSHostPropSet("ps-fc-2", kPortsetProp, "true", 5), HXK_OK);
    return Enabled() == 1;
  }));
  hxk_int32 type = FC_IOC_EXPR_TIME;
  hxk_uint32 timeout = 0;
  ASSERT_EQ(Ioctl(FC_IOCMD_GET_CONFIG_OPTION, &type, 4, &timeout, 4), HXK_OK);
  EXPECT_EQ(timeout, 180000u);
  EXPECT_EQ(SlowOfTwo(a, Tcp(11, 12, 3)), 1);
  (void)other;
}

// LAG changes and the end of an active-uplink change retire the flows
// through uplinks of a "vswitch" switch; on other classes they do nothing.
TEST_F(SwitchTest, UplinkEventsRetireUplinkFlows) {
  Make(2, true);
  EnableCache();
  hxk_Portset* other = ExtraSwitch("ps-other", "other", 1, 21);
  const Bytes toUplink = Tcp(1, 50), toVm = Tcp(1, 2);
  hxk_LACPLagEvent lag{};
  lag.eventType = 1;
  std::snprintf(lag.lagName, sizeof lag.lagName, "lag1");
  struct Case {
    const char* name;
    hxk_Portset* ps;
    const char* event;
    void* data;
    int slowUplink;  // of the next two packets of each flow
  };
  const Case cases[] = {
      {"LAG on another class", other, HXK_PORTSET_EVENT_LACP_LAG, &lag, 0},
      {"uplinks on another class", other, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, nullptr, 0},
      {"LAG", ps_, HXK_PORTSET_EVENT_LACP_LAG, &lag, 1},
      {"uplinks", ps_, HXK_PORTSET_EVENT_ACTIVE_UPLINKS_DONE, nullptr, 1},
  };
  SlowOfTwo(vms_[0].id, toUplink);
  SlowOfTwo(vms_[0].id, toVm);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(hxk_NetEventPortsetEventPost(c.ps, c.event, c.data), HXK_OK);
    host().drainEvents();
    EXPECT_EQ(SlowOfTwo(vms_[0].id, toUplink), c.slowUplink);
    EXPECT_EQ(SlowOfTwo(vms_[0].id, toVm), 0) << "VM to VM stays";
  }

  // A new uplink connecting retires them as well.
  auto mem = std::make_shared<hxk::net::MemPort>();
  hxk::net::PortOptions po{"uplink1", true, mem};
  po.gnsPortId = "zv-uplink1";
  ASSERT_NE(hxk::net::Switch::Get().ConnectPort(ps_, po), HXK_PORT_INVALID);
  host().drainEvents();
  EXPECT_EQ(SlowOfTwo(vms_[0].id, toUplink), 1);
  EXPECT_EQ(SlowOfTwo(vms_[0].id, toVm), 0);
}

// Which ports get hooks, in which direction, and what the module writes.
TEST_F(SwitchTest, ClientTypesAndDirections) {
  Make(1);
  hxk_PortID egressOnly = AddPort(ps_, 11, 4);
  hxk_PortID one = AddPort(ps_, 12, 1);
  hxk_PortID five = AddPort(ps_, 13, 5);
  EnableCache();
  EXPECT_EQ(Direction(vms_[0].id), FC_PORT_ENABLE_DIR_ALL);
  const void* v = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(hxk_GNSPortDataGet(vms_[0].id, kPortProp, &v, &len), HXK_OK) << "written for a vNIC";
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(*static_cast<const hxk_uint32*>(v), static_cast<hxk_uint32>(FC_PORT_ENABLE_DIR_ALL));
  EXPECT_EQ(Direction(egressOnly), FC_PORT_ENABLE_DIR_EGRESS);
  EXPECT_NE(hxk_GNSPortDataGet(egressOnly, kPortProp, &v, &len), HXK_OK) << "not written for type 4";
  EXPECT_EQ(Direction(one), FC_PORT_DISABLE);
  EXPECT_EQ(Direction(five), FC_PORT_DISABLE);

  // A flow towards a port that does not cache its input is recorded by
  // the port's output hook but kept on the slow path.
  EXPECT_EQ(SlowOfTwo(vms_[0].id, Tcp(1, 11)), 2);
  EXPECT_EQ(Flows(), 1u) << "recorded at the egress-only port";
  EXPECT_EQ(SlowOfTwo(egressOnly, Tcp(11, 1)), 2) << "from it: no input hook";
  EXPECT_EQ(SlowOfTwo(one, Tcp(12, 1)), 2);
  EXPECT_EQ(SlowOfTwo(vms_[0].id, Tcp(1, 13)), 2);
  EXPECT_EQ(Flows(), 1u) << "a type-5 port has no output hook";

  // Egress only on the vNIC by its property; ingress on the type-4 port.
  hxk_uint32 egress = FC_PORT_ENABLE_DIR_EGRESS, ingress = FC_PORT_ENABLE_DIR_INGRESS;
  ASSERT_EQ(hxk_GNSPortDataSet(vms_[0].id, kPortProp, &egress, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  ASSERT_EQ(hxk_GNSPortDataSet(egressOnly, kPortProp, &ingress, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  EXPECT_EQ(SlowOfTwo(vms_[0].id, Tcp(1, 11, 1)), 2) << "no input hook, no output hook towards it";
  // A property removed: the port loses its hooks.
  ASSERT_EQ(hxk_GNSPortDataClear(vms_[0].id, kPortProp), HXK_OK);
  EXPECT_EQ(Direction(vms_[0].id), FC_PORT_DISABLE);
}

// A resource-pool limit on a vNIC keeps its input hook off; the limit's
// removal and its later return are followed.
TEST_F(SwitchTest, ResourcePoolLimits) {
  Make(2);
  auto setLimit = [&](hxk_uint32 limit) {
    uint8_t info[16] = {};
    std::memcpy(info + 12, &limit, 4);
    ASSERT_EQ(hxk_GNSPortDataSet(vms_[0].id, "com.talvor.net.sibrel.vnicinfo", info, 16, HXK_GNS_PROP_RUNTIME), HXK_OK);
  };
  setLimit(1000);
  EnableCache();
  EXPECT_EQ(SlowOfTwo(vms_[0].id, Tcp(1, 2)), 2) << "limited: no input hook";
  EXPECT_EQ(Flows(), 0u);
  EXPECT_EQ(SlowOfTwo(vms_[1].id, Tcp(2, 1)), 2) << "towards it: kept on the slow path";
  EXPECT_EQ(Flows(), 1u) << "but its output hook stays";

  setLimit(0xffffffffu);
  ASSERT_EQ(hxk_NetEventPortEventPost(vms_[0].id, HXK_PORT_EVENT_NETSCHED_DISABLE, nullptr), HXK_OK);
  host().drainEvents();
  EXPECT_EQ(SlowOfTwo(vms_[0].id, Tcp(1, 2, 1)), 1) << "both hooks again";

  setLimit(500);
  std::string pool = "netsched.pools.vm." + std::to_string(vms_[0].id);
  ASSERT_EQ(hxk_NetEventPortEventPost(vms_[0].id, HXK_PORT_EVENT_RESPOOL_APPLY, pool.data()), HXK_OK);
  host().drainEvents();
  ASSERT_TRUE(Eventually([&] { return LogCount("Limit configuration changed on port") >= 1; }));
  EXPECT_EQ(SlowOfTwo(vms_[0].id, Tcp(1, 2, 2)), 2);
  std::string other = "netsched.pools.host";
  ASSERT_EQ(hxk_NetEventPortEventPost(vms_[0].id, HXK_PORT_EVENT_RESPOOL_APPLY, other.data()), HXK_OK);
  host().drainEvents();
}

// Limit processing runs on the helper while the port's record comes and
// goes with its property: the record must never be used once freed.
TEST_F(SwitchTest, LimitProcessingRacesPortChanges) {
  Make(2);
  EnableCache();
  const hxk_PortID port = vms_[0].id;
  const std::string pool = "netsched.pools.vm." + std::to_string(port);
  hxk_uint32 all = FC_PORT_ENABLE_DIR_ALL;
  for (int i = 0; i < 40; ++i) {
    uint8_t info[16] = {};
    hxk_uint32 limit = i % 2 ? 0xffffffffu : 100;
    std::memcpy(info + 12, &limit, 4);
    ASSERT_EQ(hxk_GNSPortDataSet(port, "com.talvor.net.sibrel.vnicinfo", info, 16, HXK_GNS_PROP_RUNTIME), HXK_OK);
    ASSERT_EQ(hxk_NetEventPortEventPost(port, HXK_PORT_EVENT_RESPOOL_APPLY, const_cast<char*>(pool.c_str())), HXK_OK);
    ASSERT_EQ(hxk_GNSPortDataClear(port, kPortProp), HXK_OK);
    ASSERT_EQ(hxk_GNSPortDataSet(port, kPortProp, &all, 4, HXK_GNS_PROP_POLICY), HXK_OK);
  }
  host().drainEvents();
  EXPECT_EQ(Direction(port), FC_PORT_ENABLE_DIR_ALL);
}

// A disconnect stamps a new generation once and drops one reference of the
// port's entity; flows through the port are stale.
TEST_F(SwitchTest, DisconnectStampsOnce) {
  Make(3);
  EnableCache();
  SlowOfTwo(vms_[0].id, Tcp(1, 3));
  SlowOfTwo(vms_[1].id, Tcp(2, 3));
  const uint64_t refs = Refs(vms_[2].id), gen = ConfGen();
  ASSERT_GE(refs, 1u);
  byMac_.erase(vms_[2].mac);
  hxk::net::Switch::Get().DisconnectPort(vms_[2].id);
  host().drainEvents();
  EXPECT_EQ(ConfGen(), gen + 1);
  EXPECT_EQ(Refs(vms_[2].id), refs - 1);
  EXPECT_EQ(SlowOfTwo(vms_[0].id, Tcp(1, 3)), 2) << "no flow to a port that is gone";
  vms_.pop_back();
}

// Turning multiple destinations off retires flows only when it was on.
TEST_F(SwitchTest, MultipleDestinationsOff) {
  Make(2);
  EnableCache();
  const uint64_t gen = ConfGen();
  ASSERT_EQ(hxk_GNSHostPropSet(psName_.c_str(), kMcastProp, "true", 5), HXK_OK);
  ASSERT_EQ(hxk_GNSHostPropClear(psName_.c_str(), kMcastProp), HXK_OK);
  EXPECT_EQ(ConfGen(), gen + 1);
  hxk_GNSHostPropClear(psName_.c_str(), kMcastProp);
  EXPECT_EQ(ConfGen(), gen + 1) << "it was off";
}

}  // namespace
}  // namespace ozn::fc::testing
