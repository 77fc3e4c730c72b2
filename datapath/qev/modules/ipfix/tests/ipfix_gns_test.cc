// The distributed-switch path: the proxied switch's switch-wide parameters,
// address and per-port enable become the ports' configuration.
#include "ipfix_fixture.h"

namespace ozn::ipfix::testing {
namespace {

#pragma pack(push, 1)
// Configures IPFIX by switch-wide properties instead of a property on each port, and reads the
// result back from the device's counters. A test marks the switch as proxied, writes this record
// as the switch's parameters, then enables single ports; each step needs the one before it, and
// the properties can be cleared only in the opposite order. The fixture keeps a second switch that
// must be refused, and one collector whose port goes into every record written.
struct SwitchParams {
  uint32_t idle, active;
  uint8_t collector[16];
  uint16_t collectorPort;
  uint32_t rate;
  uint8_t internalOnly, isIPv6;
  uint32_t domain;
};
#pragma pack(pop)
// 4 + 4 + 16 + 2 + 4 + 1 + 1 + 4 = 36. With natural alignment the rate would move from offset 26
// to 28 and the record would grow to 40 bytes.
static_assert(sizeof(SwitchParams) == 36);

// The first two keys are written on the switch by its name, the third on a port by its id.
constexpr const char* kAsync = "com.talvor.common.portset.ozn.async";
constexpr const char* kParams = "com.talvor.etherswitch.ipfix";
constexpr const char* kEnable = "com.talvor.etherswitch.port.ipfix";

class IpfixGnsTest : public IpfixTest {
 protected:
  void SetUp() override {
    IpfixTest::SetUp();
    hxk::net::PortsetOptions o;
    o.name = "dvs";
    o.gnsId = "gns-2";
    o.gnsVersion = 107;
    // The destination is read from the fixture when a packet arrives, so Send can choose another
    // one for each packet. The fixture must outlive the switch's use of this function.
    dvs_ = hxk::net::Switch::Get().CreatePortset(o, [this](hxk_PortID, hxk_PktList* list) {
      hxk_PortOutput(route_, list, 1);
    });
    old_ = hxk::net::Switch::Get().CreatePortset(hxk::net::PortsetOptions{"old", "vswitch", "gns-3", 106});
    hxk_GNSAddZVPort("gns-2", "2001");
    hxk::net::PortOptions v{"dvm1", false, std::make_shared<hxk::net::MemPort>()};
    // This id and the switch's id "gns-2" are what DvsPort asks the device for, so its counters
    // are those of this port alone.
    v.gnsPortId = "2001";
    vm_ = hxk::net::Switch::Get().ConnectPort(dvs_, v);
    up2_ = hxk::net::Switch::Get().ConnectPort(dvs_, {"dup1", true, std::make_shared<hxk::net::MemPort>()});
    other_ = hxk::net::Switch::Get().ConnectPort(dvs_, {"dvm2", false, std::make_shared<hxk::net::MemPort>()});
  }
  void TearDown() override {
    // Ports first, then the parameters, then the proxied mark: a listed port keeps the parameters
    // busy, and the parameters keep the mark busy. Results are not looked at, since a test may not
    // have set a property or may have cleared it already.
    for (hxk_PortID p : {vm_, up2_}) hxk_GNSPortDataClear(p, kEnable);
    hxk_GNSHostPropClear("dvs", kParams);
    hxk_GNSHostPropClear("dvs", kAsync);
    IpfixTest::TearDown();
  }
  static HXK_ReturnStatus SetSwitch(const char* sw, const char* key, const void* v, uint32_t n) {
    return hxk_GNSHostPropSet(sw, key, v, n);
  }
  // Only the idle time and the rate vary, so two calls with the same arguments write the same
  // bytes, which the test of a repeated write relies on.
  HXK_ReturnStatus SetParams(uint32_t idle, uint32_t rate) {
    SwitchParams p{};
    p.idle = idle;
    p.active = 60;
    uint32_t lo = htonl(INADDR_LOOPBACK);
    // An IPv4 address takes the first four of the sixteen bytes, in network order; the rest stay
    // 0, as does isIPv6.
    std::memcpy(p.collector, &lo, 4);
    p.collectorPort = c_.port;
    p.rate = rate;
    p.domain = 9;
    return SetSwitch("dvs", kParams, &p, sizeof p);
  }
  static HXK_ReturnStatus Enable(hxk_PortID port) {
    const uint8_t on[8] = {1};
    return hxk_GNSPortDataSet(port, kEnable, on, sizeof on, HXK_GNS_PROP_POLICY);
  }
  // The result starts zeroed, so a query that the device refuses reads as counters of 0.
  IpfixStats DvsPort() {
    IpfixStats s{};
    int fd = hxku_open("/dev/ipfix", 0);
    IPFIXIOCtlQuery q{};
    std::strcpy(q.switchID, "gns-2");
    std::strcpy(q.zvPortID, "2001");
    // The two lengths come first, then the two addresses as 64-bit integers: the ids going in and
    // the counters coming out.
    IPFIXIOCtlData d{sizeof q, sizeof s, reinterpret_cast<uint64_t>(&q), reinterpret_cast<uint64_t>(&s)};
    hxku_ioctl(fd, IPFIX_IOCTL_GET_GRANULAR_STATS, &d);
    hxku_close(fd);
    return s;
  }

  CollectorSocket c_;
  hxk_Portset* dvs_ = nullptr;
  hxk_Portset* old_ = nullptr;
  hxk_PortID vm_ = 0, up2_ = 0, other_ = 0;
};

TEST_F(IpfixGnsTest, OnlyAProxiedSwitchTakesTheSwitchPath) {
  // The length counts the closing NUL: 4 for "yes", 5 for "true".
  EXPECT_EQ(SetSwitch("dvs", kAsync, "yes", 4), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("GNS OZN data is wrong: yes, len: 4. Expected data: true."), 1u);
  EXPECT_EQ(SetSwitch("old", kAsync, "true", 5), HXK_NOT_READY);
  EXPECT_EQ(LogCount("old is not proxied with a OZNT GNS"), 1u);
  EXPECT_EQ(SetParams(15, 0), HXK_OK) << "no client yet: the store just keeps it";
  ASSERT_EQ(SetSwitch("dvs", kAsync, "true", 5), HXK_OK);
  // The same kind of write that passed unchecked above is now checked, because the mark has given
  // the parameters a reader.
  EXPECT_EQ(SetParams(0, 0), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("Idle/active flow timeout cannot be zero: dvs."), 1u);
}

TEST_F(IpfixGnsTest, PortEnablesNeedSwitchParametersAndHoldThemInPlace) {
  ASSERT_EQ(SetSwitch("dvs", kAsync, "true", 5), HXK_OK);
  EXPECT_EQ(Enable(vm_), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Did not find information for 'dvs'"), 1u);
  EXPECT_EQ(LogCount("Is Netflow correctly configured?"), 1u);
  ASSERT_EQ(SetParams(15, 0), HXK_OK);
  ASSERT_EQ(SetParams(15, 0), HXK_OK) << "the same value again changes nothing";
  // The enable refused above is not remembered; the port has to be enabled again once the
  // parameters are there.
  ASSERT_EQ(Enable(vm_), HXK_OK);
  EXPECT_EQ(hxk_GNSHostPropClear("dvs", kParams), HXK_BUSY) << "a port is listed";
  EXPECT_EQ(LogCount("1 client(s) still registered on 'dvs'"), 1u);
  // Here it is the parameters that hold the mark, as they could not be cleared in the step before.
  EXPECT_EQ(hxk_GNSHostPropClear("dvs", kAsync), HXK_BUSY);
  EXPECT_EQ(LogCount("IPFIX configuration(s) still on 'dvs'"), 1u);
}

TEST_F(IpfixGnsTest, TheSwitchRateBecomesThePortsSamplingRate) {
  ASSERT_EQ(SetSwitch("dvs", kAsync, "true", 5), HXK_OK);
  ASSERT_EQ(SetParams(15, 0), HXK_OK);
  ASSERT_EQ(Enable(vm_), HXK_OK);
  // One packet out of 0 + 1: every packet. No uplink is listed, so only
  // the vNIC's input hook records.
  Send(vm_, up2_, Tcp(1, 2));
  EXPECT_EQ(DvsPort().sampleok, 1u);
  // One out of 999 + 1 is a rate of 100 in 1/100000: one packet in 1024.
  ASSERT_EQ(SetParams(15, 999), HXK_OK);
  // 2048 packets at one in 1024 add two records to the one already counted, giving 3. The
  // receiving port is not enabled, so its output adds none.
  for (int i = 0; i < 2048; ++i) Send(vm_, other_, Tcp(1, 2));
  EXPECT_EQ(DvsPort().sampleok, 3u);
  // One out of 2^32: a rate of 0, refused by the port (and no division by
  // a rate + 1 that wrapped to 0).
  EXPECT_EQ(SetParams(15, 0xffffffffu), HXK_BAD_PARAM);
}

TEST_F(IpfixGnsTest, AnUplinkEnabledBeforeAnyVnicGetsItsHooksWithTheFirst) {
  ASSERT_EQ(SetSwitch("dvs", kAsync, "true", 5), HXK_OK);
  ASSERT_EQ(SetParams(15, 0), HXK_OK);
  ASSERT_EQ(Enable(up2_), HXK_OK);
  ASSERT_EQ(Enable(vm_), HXK_OK);
  // vm's input and the uplink's output: two records of vm's data.
  Send(vm_, up2_, Tcp(1, 2));
  EXPECT_EQ(DvsPort().flows, 2u);
  // The vNIC gone, the uplink keeps no hooks; the module's uses go back.
  ASSERT_EQ(hxk_GNSPortDataClear(vm_, kEnable), HXK_OK);
  // With both ports off the list the parameters can go, which returned busy in the test above
  // while a port was listed.
  ASSERT_EQ(hxk_GNSPortDataClear(up2_, kEnable), HXK_OK);
  ASSERT_EQ(hxk_GNSHostPropClear("dvs", kParams), HXK_OK);
  // The uses may be given back some time after the clear returns, so the count is polled and not
  // read once.
  EXPECT_TRUE(ozn::testing::Eventually([&] { return UseCount() == 0; })) << UseCount();
}

}  // namespace
}  // namespace ozn::ipfix::testing
