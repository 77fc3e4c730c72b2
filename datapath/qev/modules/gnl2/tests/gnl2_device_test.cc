// The "ozn_gnl2" device as the overlay tools use it: the argument record's
// rules, the settings, the object and statistics queries, the table dumps
// and changes, from this process and from another one (hxkhost runs the
// overlay, this process is the tool).
#include <arpa/inet.h>
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/files.h"
#include "common/testing/hex.h"
#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gnl2_fixture.h"
#include "hxk/gns.h"
#include "hxk/pkt_host.h"
#include "hxk/port_host.h"
#include "hxkuser/hxku.h"
#include "ioctl_call.h"
#include "ozn_gnl2.h"
#include "ozn_gnl2_dev.h"
#include "platform/hxktest/admin_client.h"

namespace gnl2test {
namespace {

using Rec = std::vector<uint8_t>;
constexpr uint16_t kNoEndpoint = 127;

using Reply = ozn::testing::IoctlReply;
constexpr auto Call = ozn::testing::IoctlCall;

uint32_t U32(const Rec& r, size_t off) {
  uint32_t v;
  std::memcpy(&v, r.data() + off, 4);
  return v;
}
uint16_t U16(const Rec& r, size_t off) {
  uint16_t v;
  std::memcpy(&v, r.data() + off, 2);
  return v;
}

// A request record for switch `sw`.
struct Query {
  Rec b = Rec(GNL2_IOCTL_IN_MAX, 0);
  explicit Query(const std::string& sw = "") { Text(GNL2_Q_SWITCH_NAME, sw); }
  Query& Text(size_t off, const std::string& s) {
    std::memcpy(b.data() + off, s.data(), s.size());
    return *this;
  }
  Query& W32(size_t off, uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
    return *this;
  }
  Query& W16(size_t off, uint16_t v) {
    std::memcpy(b.data() + off, &v, 2);
    return *this;
  }
  Query& Bytes(size_t off, const std::vector<uint8_t>& v) {
    std::memcpy(b.data() + off, v.data(), v.size());
    return *this;
  }
  Query& Network(uint32_t id) { return W32(GNL2_Q_NETWORK_ID, id); }
  operator const Rec&() const { return b; }
};

Rec Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Rec Le64(uint64_t v) {
  Rec r(8);
  std::memcpy(r.data(), &v, 8);
  return r;
}

const std::vector<uint8_t> kVtepMac = {0x02, 0, 0, 0, 0x0b, 0x01};
const std::vector<uint8_t> kRemoteVm = {0x02, 0, 0, 0, 0x20, 0x01};

class Gnl2DeviceTest : public Gnl2Test {
 protected:
  void SetUp() override {
    Gnl2Test::SetUp();
    scope_ = std::make_unique<hxk::Host::Scope>(host());
    ps_ = MakeVs0();
    ASSERT_NE(ps_, nullptr);
    ASSERT_EQ(hxk_GNSHostPropSet("vs0", "com.talvor.ozn.gnl2.enabled", "true", 4), HXK_OK);
    host().drainEvents();
    fd_ = hxku_open("/dev/" GNL2_DEV_NAME, 0);
    ASSERT_GE(fd_, 0);
    // The name tools know the switch by.
    Reply all = Call(fd_, GNL2_IOC_GET_SWITCHES, Query(), 4096);
    ASSERT_EQ(all.status, 0u);
    ASSERT_GE(all.d.dataOutLen, uint32_t(GNL2_SWITCH_REC_LEN));
    sw_ = reinterpret_cast<const char*>(all.out.data() + 64);
    ASSERT_FALSE(sw_.empty());
  }
  void TearDown() override {
    if (fd_ >= 0) hxku_close(fd_);
    LeaveVs0(vms_, ps_);
    scope_.reset();
    Gnl2Test::TearDown();
  }
  hxk_PortID AddVm(int n, uint32_t vni) {
    hxk::net::PortOptions o;
    o.name = "vm" + std::to_string(n) + ".eth0";
    o.backend = std::make_shared<hxk::net::MemPort>();
    o.gnsPortId = "zv-" + std::to_string(n);
    o.mac = {0x02, 0, 0, 0, 0x10, static_cast<uint8_t>(n)};
    hxk_GNSAddZVPort("gns-vs0", o.gnsPortId.c_str());
    hxk_PortID p = hxk::net::Switch::Get().ConnectPort(ps_, o);
    EXPECT_NE(p, HXK_PORT_INVALID);
    vms_.push_back(p);
    host().drainEvents();
    uint32_t be = htonl(vni);
    EXPECT_EQ(hxk_GNSPortDataSet(p, "com.talvor.net.vxlan.id", &be, 4, HXK_GNS_PROP_POLICY), HXK_OK);
    host().drainEvents();
    return p;
  }
  Reply Do(uint32_t cmd, const Rec& in, uint32_t outLen = 0) { return Call(fd_, cmd, in, outLen); }
  Query Q() const { return Query(sw_); }

  std::unique_ptr<hxk::Host::Scope> scope_;
  hxk_Portset* ps_ = nullptr;
  std::vector<hxk_PortID> vms_;
  int fd_ = -1;
  std::string sw_;
};

TEST_F(Gnl2DeviceTest, ArgumentRecordRules) {
  Rec q = Q();
  Rec in300(300, 0);
  std::memcpy(in300.data(), q.data(), q.size());
  struct Case {
    const char* what;
    uint32_t cmd;
    Rec in;
    uint32_t outLen;
    uint32_t want;
  } cases[] = {
      {"unknown command", 59, {}, 8, HXK_INVALID_IOCTL},
      {"command far out", 0x1000, q, 0, HXK_INVALID_IOCTL},
      {"output above the limit", GNL2_IOC_GET_STATS_LEVEL, {}, GNL2_IOCTL_OUT_MAX + 1, HXK_BAD_PARAM},
      {"short query", GNL2_IOC_GET_SWITCH, Rec(224, 0), 4096, HXK_BAD_PARAM},
      {"expiry time needs exactly 8 out", GNL2_IOC_GET_VTEP_EXP_TIME, {}, 16, HXK_BAD_PARAM},
      {"expiry time needs exactly 8 in", GNL2_IOC_SET_VTEP_EXP_TIME, Le32(5), 0, HXK_BAD_PARAM},
      {"learning needs exactly 4", GNL2_IOC_SET_PKT_LEARNING, Le64(1), 0, HXK_BAD_PARAM},
      {"log level without room", GNL2_IOC_GET_LOG_LEVEL, {}, 3, HXK_BAD_PARAM},
      {"global state without room", GNL2_IOC_GET_GLOBAL_STATES, {}, 4, HXK_LIMIT_EXCEEDED},
      {"unknown switch", GNL2_IOC_GET_NETWORK, Query("nope"), 4096, HXK_NOT_FOUND},
      {"unknown network", GNL2_IOC_GET_NETWORK, Q().Network(77), 4096, HXK_NOT_FOUND},
      {"table buffer checked before the switch", GNL2_IOC_GET_ARP_TABLE, Query("nope"), 11267, HXK_LIMIT_EXCEEDED},
      {"trunk record short", GNL2_IOC_TRUNK, Rec(141, 0), 0, HXK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Do(c.cmd, c.in, c.outLen);
    EXPECT_EQ(r.status, c.want);
    // A refusal writes nothing back.
    EXPECT_EQ(r.d.dataOutLen, c.outLen);
    if (!r.out.empty()) {
      EXPECT_EQ(r.out[0], 0xee);
    }
  }

  // Addresses: a length without one, and one this process does not map.
  GnrIoctlData d{8, 0, 0, 0};
  EXPECT_LT(hxku_ioctl(fd_, GNL2_IOC_SET_VTEP_EXP_TIME, &d), 0);
  EXPECT_EQ(hxku_last_status(), uint32_t(HXK_BAD_PARAM));
  d = {4, 0, 4, 0};
  EXPECT_LT(hxku_ioctl(fd_, GNL2_IOC_SET_STATS_LEVEL, &d), 0);
  EXPECT_EQ(hxku_last_status(), uint32_t(HXK_BAD_PARAM));
  d = {GNL2_IOCTL_IN_MAX, 0x10, 0, 0};
  EXPECT_LT(hxku_ioctl(fd_, GNL2_IOC_GET_SWITCH, &d), 0);
  EXPECT_EQ(hxku_last_status(), uint32_t(HXK_INVALID_ADDRESS));
  EXPECT_LT(hxku_ioctl(fd_, GNL2_IOC_GET_LOG_LEVEL, reinterpret_cast<void*>(0x10)), 0);
  EXPECT_NE(hxku_last_status(), 0u);

  // Input beyond the limit is cut and the cut length written back; the
  // largest output is taken.
  Reply big = Do(GNL2_IOC_GET_SWITCH, in300, 4096);
  ASSERT_EQ(big.status, 0u);
  EXPECT_EQ(big.d.dataInLen, GNL2_IOCTL_IN_MAX);
  EXPECT_EQ(big.d.dataOutLen, uint32_t(GNL2_SWITCH_REC_LEN + 16));
  Reply largest = Do(GNL2_IOC_GET_STATS_LEVEL, {}, GNL2_IOCTL_OUT_MAX);
  ASSERT_EQ(largest.status, 0u);
  EXPECT_EQ(largest.d.dataOutLen, 4u);
  // A setting produces nothing, even with a buffer.
  Reply set = Do(GNL2_IOC_SET_STATS_LEVEL, Le32(1), 16);
  ASSERT_EQ(set.status, 0u);
  EXPECT_EQ(set.d.dataOutLen, 0u);
  EXPECT_EQ(set.out[0], 0xee);
}

TEST_F(Gnl2DeviceTest, SettingsReadBackAndRanges) {
  AddVm(1, 5001);
  struct Value {
    const char* what;
    uint32_t set, get;
    Rec value;
    uint32_t outLen;
  } values[] = {
      {"statistics level 0", GNL2_IOC_SET_STATS_LEVEL, GNL2_IOC_GET_STATS_LEVEL, Le32(0), 4},
      {"statistics level 2", GNL2_IOC_SET_STATS_LEVEL, GNL2_IOC_GET_STATS_LEVEL, Le32(2), 4},
      {"log level", GNL2_IOC_SET_LOG_LEVEL, GNL2_IOC_GET_LOG_LEVEL, Le32(4), 4},
      {"VTEP expiry", GNL2_IOC_SET_VTEP_EXP_TIME, GNL2_IOC_GET_VTEP_EXP_TIME, Le64(123456789012ull), 8},
      {"ARP suppression off", GNL2_IOC_SET_ARP_SUPPRESSION, GNL2_IOC_GET_ARP_SUPPRESSION, {0}, 1},
      {"ARP suppression kept as given", GNL2_IOC_SET_ARP_SUPPRESSION, GNL2_IOC_GET_ARP_SUPPRESSION, {7}, 1},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.what);
    ASSERT_EQ(Do(v.set, v.value).status, 0u);
    Reply r = Do(v.get, {}, v.outLen);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.d.dataOutLen, v.value.size());
    EXPECT_EQ(Rec(r.out.begin(), r.out.begin() + v.value.size()), v.value);
  }

  Reply g = Do(GNL2_IOC_GET_GLOBAL_STATES, {}, 5);
  ASSERT_EQ(g.status, 0u);
  EXPECT_EQ(Rec(g.out.begin(), g.out.end() - 1), (Rec{0x12, 0xb5, 0x1d, 0x2f}));

  // MAC table sizes: the low 16 bits, 2048 to 8192.
  struct Size {
    uint32_t size, want, reads;
  } sizes[] = {{2048, 0, 2048}, {8192, 0, 8192}, {2047, HXK_BAD_PARAM, 8192}, {8193, HXK_BAD_PARAM, 8192},
               {67584, 0, 2048}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.size);
    EXPECT_EQ(Do(GNL2_IOC_SET_MAC_TABLE_SIZE, Q().Network(5001).W32(GNL2_Q_MAC_TABLE_SIZE, s.size)).status, s.want);
    Reply r = Do(GNL2_IOC_GET_MAC_TABLE_SIZE, Q().Network(5001), 4);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(U32(r.out, 0), s.reads);
  }
  EXPECT_EQ(Do(GNL2_IOC_GET_MAC_TABLE_SIZE, Q().Network(5002), 4).status, uint32_t(HXK_NOT_FOUND));

  // Records of their own: network encapsulation, CDO, BFD, validation.
  Rec net(GNL2_NETWORK_CFG_REC_LEN, 0);
  std::memcpy(net.data() + 4, sw_.data(), sw_.size());
  std::memcpy(net.data() + 85, Le32(5001).data(), 4);
  std::memcpy(net.data() + 89, Le32(7).data(), 4);
  EXPECT_EQ(Do(GNL2_IOC_SET_NETWORK_CFG, net).status, 0u);
  EXPECT_EQ(Do(GNL2_IOC_SET_NETWORK_CFG, Rec(net.begin(), net.end() - 1)).status, uint32_t(HXK_BAD_PARAM));
  std::memcpy(net.data() + 85, Le32(5002).data(), 4);
  EXPECT_EQ(Do(GNL2_IOC_SET_NETWORK_CFG, net).status, uint32_t(HXK_NOT_FOUND));

  auto cdo = [&](uint8_t op) {
    Rec r(GNL2_CDO_CFG_REC_LEN, 0);
    r[0] = op;
    std::memcpy(r.data() + 1, sw_.data(), sw_.size());
    return Do(GNL2_IOC_SET_CDO_CFG, r).status;
  };
  auto cdoState = [&] {
    Reply r = Do(GNL2_IOC_GET_SWITCH, Q(), 4096);
    EXPECT_EQ(r.status, 0u);
    return std::make_pair(r.out[177], r.out[178]);
  };
  EXPECT_EQ(cdoState(), std::make_pair(uint8_t(1), uint8_t(0)));  // enabled from creation on
  EXPECT_EQ(cdo(2), 0u);
  EXPECT_EQ(cdoState(), std::make_pair(uint8_t(1), uint8_t(1)));
  EXPECT_EQ(cdo(0), 0u);  // enabling an enabled switch changes nothing
  EXPECT_EQ(cdoState(), std::make_pair(uint8_t(1), uint8_t(1)));
  EXPECT_EQ(cdo(1), 0u);  // disabling clears activation too
  EXPECT_EQ(cdoState(), std::make_pair(uint8_t(0), uint8_t(0)));
  EXPECT_EQ(cdo(2), uint32_t(HXK_NOT_READY));
  EXPECT_EQ(cdoState(), std::make_pair(uint8_t(0), uint8_t(0)));
  EXPECT_EQ(cdo(4), uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(cdo(0), 0u);
  EXPECT_EQ(cdoState(), std::make_pair(uint8_t(1), uint8_t(0)));

  auto bfd = [&](uint8_t op, const std::string& name) {
    Rec r(GNL2_BFD_CFG_REC_LEN, 0);
    r[0] = op;
    std::memcpy(r.data() + 13, name.data(), name.size());
    return Do(GNL2_IOC_SET_BFD_CFG, r).status;
  };
  EXPECT_EQ(bfd(0, sw_), uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(bfd(7, sw_), uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(bfd(1, ""), uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(bfd(1, "nope"), uint32_t(HXK_NOT_FOUND));

  EXPECT_EQ(Do(GNL2_IOC_SET_SVTEP_VALIDATION, {1}).status, 0u);
  EXPECT_EQ(Do(GNL2_IOC_SET_SVTEP_VALIDATION, {2}).status, 0u);
  EXPECT_EQ(Do(GNL2_IOC_SET_SVTEP_VALIDATION, {3}).status, uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(Do(GNL2_IOC_SET_PKT_LEARNING, Le32(0)).status, 0u);
  EXPECT_EQ(Do(GNL2_IOC_SET_PKT_LEARNING, Le32(1)).status, 0u);
}

TEST_F(Gnl2DeviceTest, ObjectsAndCounters) {
  for (int n = 1; n <= 3; ++n) AddVm(n, 5001);
  AddVm(4, 5002);

  Reply one = Do(GNL2_IOC_GET_SWITCH, Q(), 4096);
  ASSERT_EQ(one.status, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.out.data())), "gns-vs0");
  EXPECT_EQ(U32(one.out, 169), 2u);  // ordinary networks
  EXPECT_EQ(U32(one.out, 173), 1u);  // the global routing domain
  // Record, two networks without their last two bytes, the global UUID.
  EXPECT_EQ(one.d.dataOutLen, uint32_t(GNL2_SWITCH_REC_LEN + 2 * GNL2_NETWORK_REC_LEN + 16));
  std::vector<uint32_t> vnis = {U32(one.out, GNL2_SWITCH_REC_LEN), U32(one.out, GNL2_SWITCH_REC_LEN + 59)};
  std::sort(vnis.begin(), vnis.end());
  EXPECT_EQ(vnis, (std::vector<uint32_t>{5001, 5002}));
  Reply kind2 = Do(GNL2_IOC_GET_SWITCH, Q().W32(GNL2_Q_NETWORK_KIND, 2), 4096);
  ASSERT_EQ(kind2.status, 0u);
  EXPECT_EQ(U32(kind2.out, 169), 0u);
  EXPECT_EQ(kind2.d.dataOutLen, one.d.dataOutLen);
  EXPECT_EQ(Do(GNL2_IOC_GET_SWITCH, Q(), GNL2_SWITCH_REC_LEN - 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
  EXPECT_EQ(Do(GNL2_IOC_GET_SWITCH, Q(), GNL2_SWITCH_REC_LEN + 60).status, uint32_t(HXK_LIMIT_EXCEEDED));
  Reply all = Do(GNL2_IOC_GET_SWITCHES, Query(), 4096);
  ASSERT_EQ(all.status, 0u);
  EXPECT_EQ(all.d.dataOutLen, one.d.dataOutLen);

  // A network and its three ports: 59 + 3 x 55 bytes.
  Reply net = Do(GNL2_IOC_GET_NETWORK, Q().Network(5001), 4096);
  ASSERT_EQ(net.status, 0u);
  ASSERT_EQ(net.d.dataOutLen, 224u);
  EXPECT_EQ(U32(net.out, 0), 5001u);
  EXPECT_EQ(U16(net.out, 17), 2048u);  // MAC table limit
  EXPECT_EQ(U16(net.out, 55), 3u);     // ports
  EXPECT_EQ(U16(net.out, 57), 0u);
  std::vector<std::string> zvs;
  for (int i = 0; i < 3; ++i) {
    const uint8_t* p = net.out.data() + 59 + 55 * i;
    EXPECT_EQ(U16(net.out, 59 + 55 * i + 4), kNoEndpoint);
    zvs.push_back(reinterpret_cast<const char*>(p + 6));
  }
  std::sort(zvs.begin(), zvs.end());
  EXPECT_EQ(zvs, (std::vector<std::string>{"zv-1", "zv-2", "zv-3"}));
  EXPECT_EQ(Do(GNL2_IOC_GET_NETWORK, Q().Network(5001), 200).status, uint32_t(HXK_LIMIT_EXCEEDED));

  Reply port = Do(GNL2_IOC_GET_PORT, Q().Network(5001).Text(GNL2_Q_ZVPORT_ID, "zv-2"), 55);
  ASSERT_EQ(port.status, 0u);
  EXPECT_EQ(U32(port.out, 0), vms_[1]);
  EXPECT_STREQ(reinterpret_cast<const char*>(port.out.data() + 6), "zv-2");
  EXPECT_EQ(Do(GNL2_IOC_GET_PORT, Q().Network(5002).Text(GNL2_Q_ZVPORT_ID, "zv-2"), 55).status,
            uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Do(GNL2_IOC_GET_PORT, Q().Network(5001).Text(GNL2_Q_ZVPORT_ID, "zv-2"), 54).status,
            uint32_t(HXK_LIMIT_EXCEEDED));

  // Counter blocks: type, count, counters.
  struct Stats {
    uint32_t get, reset;
    Query q;
    uint32_t type, count;
  } stats[] = {
      {GNL2_IOC_GET_SWITCH_STATS, GNL2_IOC_RESET_SWITCH_STATS, Q(), 2, 46},
      {GNL2_IOC_GET_NETWORK_STATS, GNL2_IOC_RESET_NETWORK_STATS, Q().Network(5001), 1, 42},
      {GNL2_IOC_GET_PORT_STATS, GNL2_IOC_RESET_PORT_STATS, Q().Network(5001).Text(GNL2_Q_ZVPORT_ID, "zv-1"), 0, 2},
  };
  for (const Stats& s : stats) {
    SCOPED_TRACE(s.type);
    const uint32_t size = 8 + 8 * s.count;
    EXPECT_EQ(Do(s.get, s.q, size - 1).status, uint32_t(HXK_LIMIT_EXCEEDED));
    Reply r = Do(s.get, s.q, size);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.d.dataOutLen, size);
    EXPECT_EQ(U32(r.out, 0), s.type);
    EXPECT_EQ(U32(r.out, 4), s.count);
    EXPECT_EQ(Do(s.reset, s.q).status, 0u);
    r = Do(s.get, s.q, size);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(Rec(r.out.begin() + 8, r.out.end()), Rec(size - 8, 0));
  }

  // Hxknics: none here; no selector at all is a bad request.
  Query none = Q();
  none.W16(GNL2_Q_ENDPOINT_ID, kNoEndpoint);
  EXPECT_EQ(Do(GNL2_IOC_GET_HXKNIC, none, 4096).status, uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(Do(GNL2_IOC_GET_HXKNIC, Q().Text(GNL2_Q_HXKNIC_NAME, "vmk9"), 4096).status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Do(GNL2_IOC_GET_HXKNIC_STATS, Q().W32(GNL2_Q_HXKNIC_IP, 0x0100000a), 56).status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Do(GNL2_IOC_RESET_HXKNIC_STATS, Q().W16(GNL2_Q_ENDPOINT_ID, 3)).status, uint32_t(HXK_NOT_FOUND));
}

TEST_F(Gnl2DeviceTest, TablesAndTheirChanges) {
  AddVm(1, 5001);
  auto count = [&](uint32_t cmd, const Rec& q, uint32_t outLen) {
    Reply r = Do(cmd, q, outLen);
    EXPECT_EQ(r.status, 0u) << cmd;
    return std::make_pair(U32(r.out, 0), r);
  };

  // A VTEP added by hand, Geneve for any type above 1, read back and removed.
  Query vtep = Q().Network(5001).W32(GNL2_Q_VTEP_IP, inet_addr("10.9.0.2")).Bytes(GNL2_Q_VTEP_MAC, kVtepMac);
  vtep.W32(GNL2_Q_VTEP_LABEL, 0x77).W32(GNL2_Q_SEGMENT_ID, inet_addr("10.9.0.0")).W32(GNL2_Q_ENCAP_TYPE, 9);
  ASSERT_EQ(Do(GNL2_IOC_ADD_NETWORK_VTEP, vtep).status, 0u);
  auto [n, table] = count(GNL2_IOC_GET_VTEP_TABLE, Q().Network(5001), 79876);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(table.d.dataOutLen, 4u + GNL2_VTEP_REC_LEN);
  EXPECT_EQ(U32(table.out, 4), 0x77u);
  EXPECT_EQ(U32(table.out, 8), inet_addr("10.9.0.2"));
  EXPECT_EQ(Rec(table.out.begin() + 17, table.out.begin() + 23), kVtepMac);
  Reply nets = Do(GNL2_IOC_GET_NETWORK, Q().Network(5001), 4096);
  EXPECT_EQ(nets.out[8], 1);  // the multicast proxy went on
  auto [gn, global] = count(GNL2_IOC_GET_GLOBAL_VTEP_TABLE, Q(), 36868);
  ASSERT_EQ(gn, 1u);  // the instance's list of every VTEP by address
  EXPECT_EQ(U32(global.out, 4), inet_addr("10.9.0.2"));
  EXPECT_EQ(U32(global.out, 4 + 14), 2u);
  EXPECT_EQ(Do(GNL2_IOC_GET_VTEP_TABLE, Q().Network(5001), 79875).status, uint32_t(HXK_LIMIT_EXCEEDED));
  ASSERT_EQ(Do(GNL2_IOC_DEL_NETWORK_VTEP, vtep).status, 0u);
  EXPECT_EQ(count(GNL2_IOC_GET_VTEP_TABLE, Q().Network(5001), 79876).first, 0u);

  // The global routing domain's list: by flag, whatever the network ID.
  Query rd = vtep;
  rd.Network(0x01000000 | 5001).b[GNL2_Q_GLOBAL_RD] = 1;
  ASSERT_EQ(Do(GNL2_IOC_ADD_RD_VTEP, rd).status, 0u);
  EXPECT_EQ(count(GNL2_IOC_GET_VTEP_TABLE, rd, 79876).first, 1u);
  Query unknownRd = Q().W32(GNL2_Q_NETWORK_ID, 0).Bytes(GNL2_Q_RD_UUID, {1, 2, 3});
  EXPECT_EQ(Do(GNL2_IOC_GET_VTEP_TABLE, unknownRd, 79876).status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Do(GNL2_IOC_ADD_RD_VTEP, unknownRd.W32(GNL2_Q_VTEP_IP, inet_addr("10.9.0.3"))).status,
            uint32_t(HXK_NOT_FOUND));
  ASSERT_EQ(Do(GNL2_IOC_DEL_RD_VTEP, rd).status, 0u);
  EXPECT_EQ(count(GNL2_IOC_GET_VTEP_TABLE, rd, 79876).first, 0u);
  // Without CDO there is no global routing domain; the instance stays usable.
  Rec off(GNL2_CDO_CFG_REC_LEN, 0);
  off[0] = 1;
  std::memcpy(off.data() + 1, sw_.data(), sw_.size());
  ASSERT_EQ(Do(GNL2_IOC_SET_CDO_CFG, off).status, 0u);
  EXPECT_EQ(Do(GNL2_IOC_ADD_RD_VTEP, rd).status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Do(GNL2_IOC_GET_VTEP_TABLE, rd, 79876).status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Do(GNL2_IOC_GET_SWITCH, Q(), 4096).status, 0u);

  // MAC entries by hand, found by the switch ID when the name is unknown.
  Query mac = Query("nope").Text(GNL2_Q_SWITCH_ID, "gns-vs0").Network(5001);
  mac.Bytes(GNL2_Q_MAC_ENTRY, kRemoteVm).Bytes(GNL2_Q_MAC_ENTRY + 6, kVtepMac).W32(GNL2_Q_MAC_ENTRY + 12,
                                                                                    inet_addr("10.9.0.2"));
  ASSERT_EQ(Do(GNL2_IOC_ADD_MAC_ENTRY, mac).status, 0u);
  auto [bn, bridge] = count(GNL2_IOC_GET_BRIDGE_TABLE, Q().Network(5001), 139268);
  ASSERT_EQ(bn, 1u);
  EXPECT_EQ(bridge.d.dataOutLen, 4u + 17);
  EXPECT_EQ(Rec(bridge.out.begin() + 4, bridge.out.begin() + 10), kRemoteVm);
  Query odd = mac;
  odd.b[GNL2_Q_MAC_ENTRY + 16] = 0x01;
  EXPECT_EQ(Do(GNL2_IOC_DEL_MAC_ENTRY, odd).status, 0u);
  EXPECT_EQ(count(GNL2_IOC_GET_BRIDGE_TABLE, Q().Network(5001), 139268).first, 1u);
  ASSERT_EQ(Do(GNL2_IOC_DEL_MAC_ENTRY, mac).status, 0u);
  EXPECT_EQ(count(GNL2_IOC_GET_BRIDGE_TABLE, Q().Network(5001), 139268).first, 0u);
  EXPECT_EQ(Do(GNL2_IOC_ADD_MAC_ENTRY, Query("nope").Network(5001)).status, uint32_t(HXK_NOT_FOUND));
  ASSERT_EQ(Do(GNL2_IOC_ADD_MAC_ENTRY, mac).status, 0u);
  ASSERT_EQ(Do(GNL2_IOC_RESET_BRIDGE_TABLE, Q().Network(5001)).status, 0u);
  EXPECT_EQ(count(GNL2_IOC_GET_BRIDGE_TABLE, Q().Network(5001), 139268).first, 0u);

  // An ND entry by hand, dumped, reset.
  const Rec ip6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09};
  Query nd = Q().Network(5001).Bytes(GNL2_Q_ND_IP6, ip6).Bytes(GNL2_Q_ND_MAC, kRemoteVm);
  ASSERT_EQ(Do(GNL2_IOC_ADD_ND_ENTRY, nd).status, 0u);
  auto [nn, ndt] = count(GNL2_IOC_GET_ND_TABLE, Q().Network(5001), 23556);
  ASSERT_EQ(nn, 1u);
  EXPECT_EQ(Rec(ndt.out.begin() + 4, ndt.out.begin() + 20), ip6);
  EXPECT_EQ(Rec(ndt.out.begin() + 20, ndt.out.begin() + 26), kRemoteVm);
  // A full table's 24-byte items outgrow the smallest buffer: only whole
  // items that fit are handed over.
  for (int i = 1; i < 1000; ++i) {
    Query more = nd;
    more.W16(GNL2_Q_ND_IP6 + 14, uint16_t(i + 0x100));
    ASSERT_EQ(Do(GNL2_IOC_ADD_ND_ENTRY, more).status, 0u) << i;
  }
  auto [smallN, small] = count(GNL2_IOC_GET_ND_TABLE, Q().Network(5001), 23556);
  EXPECT_EQ(smallN, (23556u - 4) / 24);
  EXPECT_EQ(small.d.dataOutLen, 4 + smallN * 24);
  EXPECT_EQ(count(GNL2_IOC_GET_ND_TABLE, Q().Network(5001), 4 + 1024 * 24).first, 1000u);
  ASSERT_EQ(Do(GNL2_IOC_RESET_ND_TABLE, Q().Network(5001)).status, 0u);
  EXPECT_EQ(count(GNL2_IOC_GET_ND_TABLE, Q().Network(5001), 23556).first, 0u);
  EXPECT_EQ(count(GNL2_IOC_GET_ARP_TABLE, Q().Network(5001), 11268).first, 0u);
  EXPECT_EQ(Do(GNL2_IOC_RESET_ARP_TABLE, Q().Network(5002)).status, uint32_t(HXK_NOT_FOUND));

  // Port IP tables: every network with 0, a missing network refused.
  EXPECT_EQ(Do(GNL2_IOC_GET_IP_TABLE, Q(), 262148).d.dataOutLen, 4u);
  EXPECT_EQ(Do(GNL2_IOC_GET_IPV6_TABLE, Q().Network(5002), 917508).status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Do(GNL2_IOC_GET_IPV6_TABLE, Q(), 917507).status, uint32_t(HXK_LIMIT_EXCEEDED));

  // Groups and BFD sessions of a switch that has none.
  EXPECT_EQ(Do(GNL2_IOC_GET_VTEP_GROUP_TABLE, Q().Network(5001), 3287044).d.dataOutLen, 4u);
  EXPECT_EQ(Do(GNL2_IOC_GET_BFD_TABLE, Query(), 337924).d.dataOutLen, 4u);
  EXPECT_EQ(Do(GNL2_IOC_GET_BFD_SESSION, Q(), 57399).status, uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(Do(GNL2_IOC_GET_BFD_SESSION, Query(), 57399).status, uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(Do(GNL2_IOC_GET_BFD_OVERFLOW_TABLE, Q(), 3).status, uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(Do(GNL2_IOC_GET_BFD_OVERFLOW_TABLE, Q(), 54).d.dataOutLen, 4u);
  EXPECT_EQ(Do(GNL2_IOC_CLEAR_BFD_TABLE, Q()).status, 0u);
  EXPECT_EQ(Do(GNL2_IOC_CLEAR_BFD_TABLE, Query()).status, uint32_t(HXK_BAD_PARAM));

  // Trunk sub-commands: lengths, addresses, unknown ones.
  auto trunk = [&](uint32_t sub, uint32_t ip, const std::string& zv = "zv-9") {
    Rec r(GNL2_TRUNK_REC_LEN, 0);
    std::memcpy(r.data(), Le32(sub).data(), 4);
    std::memcpy(r.data() + 4, sw_.data(), sw_.size());
    std::memcpy(r.data() + 85, zv.data(), zv.size());
    std::memcpy(r.data() + 133, Le32(5001).data(), 4);
    std::memcpy(r.data() + 137, &ip, 4);
    return Do(GNL2_IOC_TRUNK, r).status;
  };
  EXPECT_EQ(trunk(3, 0), uint32_t(HXK_NOT_SUPPORTED));
  EXPECT_EQ(trunk(0, 0), uint32_t(HXK_NOT_FOUND));
  EXPECT_EQ(trunk(2, inet_addr("240.0.0.1")), uint32_t(HXK_BAD_PARAM));
  EXPECT_EQ(trunk(2, inet_addr("239.255.255.255")), 0u);
  EXPECT_EQ(trunk(2, 0x01000000u), 0u);
  EXPECT_EQ(U32(Do(GNL2_IOC_GET_NETWORK, Q().Network(5001), 4096).out, 4), 0x01000000u);  // the marker stored
}

// The router module hears of a network's first VM port and of its last one
// going, not of those in between, in the 76-byte record it reads.
TEST_F(Gnl2DeviceTest, FirstAndLastVmPortOfANetworkAreTold) {
  void* h = dlopen("ozn_gnl2.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto setCB = reinterpret_cast<HXK_ReturnStatus (*)(hxk_Portset*, OZNL2_EventNotificationCB)>(
      dlsym(h, "OZNL2_RegisterEventNotificationCallback"));
  dlclose(h);
  ASSERT_NE(setCB, nullptr);
  static std::vector<std::string> events;
  events.clear();
  ASSERT_EQ(setCB(ps_, [](const OZNL2_EventRecord* r) {
              events.push_back(ozn::testing::ToHex(reinterpret_cast<const uint8_t*>(r), sizeof *r));
            }),
            HXK_OK);
  hxk_PortID a = AddVm(1, 5001);
  hxk_PortID b = AddVm(2, 5001);
  // kind 2, no switch text, network 5001 at byte 68, attached at byte 72.
  const std::string kAttached = "02000000" + std::string(128, '0') + "89130000" + "01000000";
  const std::string kDetached = "02000000" + std::string(128, '0') + "89130000" + "00000000";
  EXPECT_EQ(events, (std::vector<std::string>{kAttached}));
  auto unbind = [this](hxk_PortID p) {
    uint32_t zero = 0;
    EXPECT_EQ(hxk_GNSPortDataSet(p, "com.talvor.net.vxlan.id", &zero, 4, HXK_GNS_PROP_POLICY), HXK_OK);
    host().drainEvents();
  };
  unbind(a);
  EXPECT_EQ(events.size(), 1u);
  unbind(b);
  EXPECT_EQ(events, (std::vector<std::string>{kAttached, kDetached}));
  EXPECT_EQ(setCB(ps_, nullptr), HXK_OK);
}

TEST(Gnl2DeviceProcessTest, CommandsFromAnotherProcess) {
  ozn::testing::TempDir dir("gnl2-device");
  const std::string root = dir.file("hxk");
  ozn::testing::WriteFile(dir.file("host.yaml"),
                          "name: host-1\nroot: " + root +
                              "\npcpus: 2\nmachineMemory: 8G\n"
                              "modulePath: [" HXK_MODULE_DIR "]\n"
                              "netstacks: [vxlan]\n"
                              "portsets:\n  - name: vs0\n    gnsId: gns-0\n"
                              "    ports:\n"
                              "      - {name: vm1.eth0, zvPort: zv-1, mac: \"02:00:00:00:10:01\"}\n"
                              "modules: [oznt-core, oznt-traceflow, oznt-fc, oznt-bfd, ozn-vswitch, oznt-swsec, "
                              "ozn_gnl2]\n");
  ozn::testing::Subprocess host({HXKHOST_PATH, "--config", dir.file("host.yaml")});
  ASSERT_TRUE(host.WaitForOutput("hxkhost ready", std::chrono::seconds(60))) << host.err();
  hxk::test::AdminClient admin(root + "/host.sock");
  ASSERT_TRUE(admin.connected());
  ASSERT_EQ(admin.Ask("property set vs0 com.talvor.ozn.gnl2.enabled true"), "ok");
  setenv("HXK_ROOT", root.c_str(), 1);
  int fd = hxku_open(GNL2_DEV_PATH, 0);
  ASSERT_GE(fd, 0) << host.err();

  Reply all = Call(fd, GNL2_IOC_GET_SWITCHES, Query(), 4096);
  ASSERT_EQ(all.status, 0u);
  ASSERT_GE(all.d.dataOutLen, uint32_t(GNL2_SWITCH_REC_LEN));
  EXPECT_STREQ(reinterpret_cast<const char*>(all.out.data()), "gns-0");
  const std::string sw = reinterpret_cast<const char*>(all.out.data() + 64);
  ASSERT_EQ(Call(fd, GNL2_IOC_SET_STATS_LEVEL, Le32(3), 0).status, 0u);
  Reply level = Call(fd, GNL2_IOC_GET_STATS_LEVEL, {}, 4);
  ASSERT_EQ(level.status, 0u);
  EXPECT_EQ(U32(level.out, 0), 3u);
  Reply stats = Call(fd, GNL2_IOC_GET_SWITCH_STATS, Query(sw), 376);
  ASSERT_EQ(stats.status, 0u);
  EXPECT_EQ(stats.d.dataOutLen, 376u);

  // Bad addresses and short lengths fail the request, not the host.
  const uint64_t bad = 0x10;
  Rec q = Query(sw);
  Rec out(4096);
  struct Case {
    const char* what;
    uint32_t cmd, inLen, outLen;
    uint64_t in, outPtr;
    uint32_t want;
  } cases[] = {
      {"query unmapped", GNL2_IOC_GET_SWITCH, 225, 4096, bad, uint64_t(out.data()), HXK_INVALID_ADDRESS},
      {"short query", GNL2_IOC_GET_SWITCH, 224, 4096, uint64_t(q.data()), uint64_t(out.data()), HXK_BAD_PARAM},
      {"short answer", GNL2_IOC_GET_SWITCH_STATS, 225, 375, uint64_t(q.data()), uint64_t(out.data()),
       HXK_LIMIT_EXCEEDED},
      {"unknown command", 77, 225, 0, uint64_t(q.data()), 0, HXK_INVALID_IOCTL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GnrIoctlData d{c.inLen, c.in, c.outLen, c.outPtr};
    EXPECT_LT(hxku_ioctl(fd, c.cmd, &d), 0);
    EXPECT_EQ(hxku_last_status(), c.want);
  }
  // An answer to an address this process does not map is its own loss.
  GnrIoctlData d{225, uint64_t(q.data()), 4096, bad};
  hxku_ioctl(fd, GNL2_IOC_GET_SWITCH, &d);
  EXPECT_LT(hxku_ioctl(fd, GNL2_IOC_GET_LOG_LEVEL, reinterpret_cast<void*>(bad)), 0);
  EXPECT_EQ(Call(fd, GNL2_IOC_GET_SWITCH, Query(sw), 4096).status, 0u);
  hxku_close(fd);
  unsetenv("HXK_ROOT");
  host.Kill(SIGTERM);
  ASSERT_TRUE(host.Wait(std::chrono::seconds(60)));
  EXPECT_EQ(host.exit_code(), 0) << host.err();
}

}  // namespace
}  // namespace gnl2test
