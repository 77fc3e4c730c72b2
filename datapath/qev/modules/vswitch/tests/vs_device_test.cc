// The "vswitch" device opened from this process: listings in two calls,
// switch facts and counters, runtime options, and the argument records it
// refuses.
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"
#include "hxkuser/hxku.h"

namespace ozn::vswitch::testing {
namespace {

class DeviceTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch("vs0");
    MakeSwitch("vs1");
    vm1_ = AddVm(ps_, 1);
    vm2_ = AddVm(ps_, 2);
    AddUplink(ps_, "vmnic0");
  }
  HXK_ReturnStatus Ioctl(uint32_t cmd, const void* in, uint32_t inLen, void* out, uint32_t outLen) {
    int fd = hxku_open("/dev/vswitch", 0);
    if (fd < 0) return HXK_NOT_FOUND;
    VSIOCtlData d{inLen, outLen, reinterpret_cast<uint64_t>(in), reinterpret_cast<uint64_t>(out)};
    int r = hxku_ioctl(fd, cmd, &d);
    HXK_ReturnStatus st = HXK_OK;
    if (r < 0) st = static_cast<HXK_ReturnStatus>(hxku_last_status());
    hxku_close(fd);
    return st;
  }
  static VSIOCtlQuery Query(const char* name) {
    VSIOCtlQuery q{};
    std::snprintf(q.name, sizeof q.name, "%s", name);
    return q;
  }
  hxk_Portset* ps_ = nullptr;
  Port vm1_, vm2_;
};

TEST_F(DeviceTest, SwitchListTellsItsSizeThenFillsIt) {
  uint32_t type = VS_LIST_PS;
  Bytes out(8, 0xee);
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_SWITCHES, &type, 4, out.data(), 8), HXK_BUF_TOO_SMALL);
  VSList hdr;
  std::memcpy(&hdr, out.data(), 8);
  EXPECT_EQ(hdr.count, 2);
  EXPECT_EQ(hdr.listType, VS_LIST_PS);
  out.assign(8 + hdr.count * VS_PORTSET_NAME_MAX, 0);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_SWITCHES, &type, 4, out.data(), static_cast<uint32_t>(out.size())), HXK_OK);
  std::memcpy(&hdr, out.data(), 8);
  ASSERT_EQ(hdr.count, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(&out[8]), "vs0");
  EXPECT_STREQ(reinterpret_cast<char*>(&out[8 + VS_PORTSET_NAME_MAX]), "vs1");
  type = 7;
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_SWITCHES, &type, 4, out.data(), static_cast<uint32_t>(out.size())), HXK_BAD_PARAM);
}

TEST_F(DeviceTest, InfoAndCountersOfASwitch) {
  VSIOCtlQuery q = Query("vs0");
  uint8_t is = 9;
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_IS_VSWITCH, &q, sizeof q, &is, 1), HXK_OK);
  EXPECT_EQ(is, 1);
  VSIOCtlQuery none = Query("no-such-switch");
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_IS_VSWITCH, &none, sizeof none, &is, 1), HXK_OK);
  EXPECT_EQ(is, 0);

  VSInfo info{};
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_VSWITCH_INFO, &q, sizeof q, &info, sizeof info), HXK_OK);
  EXPECT_EQ(info.mtu, 1500u);
  EXPECT_EQ(info.activePorts, 3u);
  EXPECT_EQ(info.minValidVlan, 1);
  EXPECT_EQ(info.maxValidVlan, 4094);
  EXPECT_STREQ(info.gnsID, "gns-vs0");
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_VSWITCH_INFO, &none, sizeof none, &info, sizeof info), HXK_NOT_FOUND);

  for (int i = 0; i < 4; ++i) Send(vm1_.id, EthFrame(vm2_.mac, vm1_.mac, -1, 0x0800, 100));
  VSStats s{};
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_VSWITCH_STATS, &q, sizeof q, &s, sizeof s), HXK_OK);
  // The switch's own announcements (RARP) may be among them.
  EXPECT_GE(s.pktsTx, 4u) << "frames the ports put in";
  EXPECT_GE(s.bytesTx, 400u);
  EXPECT_GE(s.pktsRx, 4u) << "frames the ports were given";
}

TEST_F(DeviceTest, RuntimeOptionsRoundTripAndAreCheckedWhole) {
  auto option = [](uint16_t type, uint32_t value) {
    Bytes b(8);
    uint16_t len = 8;
    std::memcpy(&b[0], &type, 2);
    std::memcpy(&b[2], &len, 2);
    std::memcpy(&b[4], &value, 4);
    return b;
  };
  auto buffer = [](std::vector<Bytes> opts) {
    Bytes b(4, 0);
    for (auto& o : opts) b.insert(b.end(), o.begin(), o.end());
    uint32_t total = static_cast<uint32_t>(b.size());
    std::memcpy(b.data(), &total, 4);
    return b;
  };
  constexpr uint16_t kUpDelay = 11, kRarps = 6;
  Bytes ok = buffer({option(kUpDelay, 500), option(kRarps, 64)});
  ASSERT_EQ(Ioctl(VS_IOCMD_SET_RUNTIME_OPTIONS, ok.data(), static_cast<uint32_t>(ok.size()), nullptr, 0), HXK_OK);
  struct Case {
    const char* what;
    Bytes in;
    HXK_ReturnStatus want;
  } cases[] = {
      {"value out of range", buffer({option(kRarps, 1), option(kUpDelay, 600001)}), HXK_LIMIT_EXCEEDED},
      {"unknown option", buffer({option(kRarps, 1), option(40, 1)}), HXK_NOT_SUPPORTED},
      {"total says more", [&] { Bytes b = buffer({option(kRarps, 1)}); b[0] += 4; return b; }(), HXK_BAD_PARAM},
      {"option runs past the end", [&] { Bytes b = buffer({option(kRarps, 1)}); b[6] = 40; return b; }(),
       HXK_BAD_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ioctl(VS_IOCMD_SET_RUNTIME_OPTIONS, c.in.data(), static_cast<uint32_t>(c.in.size()), nullptr, 0),
              c.want);
  }
  // Nothing of the refused buffers was applied.
  uint16_t ids[2] = {kUpDelay, kRarps};
  Bytes out(4096, 0);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_RUNTIME_OPTIONS, ids, 4, out.data(), 4096), HXK_OK);
  EXPECT_EQ(out, [&] {
    Bytes want = buffer({option(kUpDelay, 500), option(kRarps, 64)});
    want.resize(4096, 0);
    return want;
  }());
}

TEST_F(DeviceTest, ArgumentRecordsOfTheWrongSizeAreRefused) {
  VSIOCtlQuery q = Query("vs0");
  VSInfo info{};
  VSRARPStats rarp{};
  struct Case {
    const char* what;
    uint32_t cmd;
    uint32_t inLen, outLen;
    void* out;
    HXK_ReturnStatus want;
  } cases[] = {
      {"short query", VS_IOCMD_GET_VSWITCH_INFO, sizeof q - 1, sizeof info, &info, HXK_BAD_PARAM},
      {"short answer", VS_IOCMD_GET_VSWITCH_INFO, sizeof q, sizeof info - 1, &info, HXK_BAD_PARAM},
      {"rarp answer not exact", VS_IOCMD_GET_RARP_STATS, sizeof q, sizeof rarp + 1, &rarp, HXK_BAD_PARAM},
      {"rarp", VS_IOCMD_GET_RARP_STATS, sizeof q, sizeof rarp, &rarp, HXK_OK},
      {"a command of another build", 0x1050, sizeof q, sizeof info, &info, HXK_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ioctl(c.cmd, &q, c.inLen, c.out, c.outLen), c.want);
  }
  // A name without its terminator is cut at its field.
  std::memset(q.name, 'x', sizeof q.name);
  uint8_t is = 9;
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_IS_VSWITCH, &q, sizeof q, &is, 1), HXK_OK);
  EXPECT_EQ(is, 0);
}

}  // namespace
}  // namespace ozn::vswitch::testing
