// A filter's settings through the configuration commands: the spoofguard
// in its classic and control forms, the export version, the element-form
// table image and the connection-rate figures.
#include <cstring>

#include "engine_fixture.h"

namespace lumo::testing {
namespace {

// Sets one filter's options through pfioctl and checks each by the verdicts of packets sent
// afterwards or by reading it back. The rule loaded in SetUp passes packets of both families, so a
// drop in the spoofguard tests is the guard's doing. Records are built on the stack, handed over
// by Cmd, and judged with Out, which sends one frame from a chosen source. Steps within a test
// depend on each other: the counters, the table in use and the stored MAC all carry over from
// earlier steps.
constexpr uint8_t kMac[6] = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03};

class SettingsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = 0}}), 0);
  }
  // The classic record: the configuration and 8 more bytes.
  struct Classic {
    pfi_spoofguard_cfg cfg;
    uint8_t more[8];
  };
  // The kind decides how what is stored: 1 copies a 4-byte IPv4 address, 3 copies a table name as
  // text, and other values copy 16 address bytes, which also serves the refused kinds 0 and 4. The
  // record starts zeroed, so a name must be shorter than cfg.addr to keep its terminating zero.
  static Classic Host(uint8_t kind, const std::string& what, const uint8_t* mac = kMac, uint8_t flags = 1) {
    Classic c{};
    c.cfg.flags = flags;
    c.cfg.kind = kind;
    memcpy(c.cfg.mac, mac, 6);
    if (kind == 3) {
      memcpy(c.cfg.addr, what.data(), what.size());
    } else {
      pf_addr a = Addr(what);
      memcpy(c.cfg.addr, &a, kind == 1 ? 4 : 16);
    }
    return c;
  }
  // The default access 2 permits changes. With 0 the reads tested here still work, while the
  // changing commands return 13.
  int Cmd(uint32_t cmd, void* rec, int access = 2) { return pfioctl(kif(), nullptr, cmd, rec, access, nullptr); }
  uint32_t Out(const std::string& src) {
    // A colon marks the source as IPv6, and the destination is then taken from the same family.
    bool v6 = src.find(':') != std::string::npos;
    Ip ip{.v6 = v6, .src = src, .dst = v6 ? "2001:db8::2" : "192.0.2.1"};
    return Send(TcpFrame(ip, Tcp{}), PF_OUT, 1).disposition;
  }
};

// The classic setting checks its record, guards the host address or the
// named table's addresses, and reads back with the engine's counters.
TEST_F(SettingsTest, ClassicSpoofguardGuardsItsSources) {
  const uint8_t zero[6] = {};
  struct Bad {
    const char* what;
    Classic rec;
  };
  // Each record differs from an accepted setting in one respect: flags of 0, an all-zero MAC, or a
  // kind outside 1 to 3.
  const Bad bad[] = {{"disabled", Host(1, "10.0.0.1", kMac, 0)},
                     {"no MAC", Host(1, "10.0.0.1", zero)},
                     {"kind 0", Host(0, "10.0.0.1")},
                     {"kind 4", Host(4, "10.0.0.1")}};
  // Taken by value because Cmd wants a writable record and the array is const.
  for (auto b : bad) {
    EXPECT_EQ(Cmd(DIOCSETSPOOFGUARD, &b.rec), 19) << b.what;
  }
  Classic missing = Host(3, "nosuch");
  EXPECT_NE(Cmd(DIOCSETSPOOFGUARD, &missing), 0);
  // A refused setting must leave the guard off, so a source that no setting names still passes.
  EXPECT_FALSE(kif()->spoofguard_on);
  EXPECT_EQ(Out("10.0.0.9"), PF_DISP_PASS);

  Classic v4 = Host(1, "10.0.0.1");
  ASSERT_EQ(Cmd(DIOCSETSPOOFGUARD, &v4), 0);
  EXPECT_EQ(Out("10.0.0.1"), PF_DISP_PASS);
  EXPECT_EQ(Out("10.0.0.9"), PF_DISP_DROP);
  Classic v6 = Host(2, "2001:db8::1");
  ASSERT_EQ(Cmd(DIOCSETSPOOFGUARD, &v6), 0);
  EXPECT_EQ(Out("2001:db8::1"), PF_DISP_PASS);
  EXPECT_EQ(Out("10.0.0.1"), PF_DISP_DROP) << "the new setting replaced the old";

  // A table's addresses; the table cannot go while it feeds the guard.
  ASSERT_EQ(ReplaceTable(kif(), "vm-ips", {AddrRec("10.0.0.0/30"), AddrRec("2001:db8::7")}, "", PFR_TFLAG_PERSIST), 0);
  Classic tbl = Host(3, "vm-ips");
  ASSERT_EQ(Cmd(DIOCSETSPOOFGUARD, &tbl), 0);
  EXPECT_EQ(Out("10.0.0.2"), PF_DISP_PASS);
  EXPECT_EQ(Out("2001:db8::7"), PF_DISP_PASS);
  EXPECT_EQ(Out("10.0.0.4"), PF_DISP_DROP);
  EXPECT_EQ(Out("2001:db8::1"), PF_DISP_DROP);
  pfioc_table io{};
  io.pfrio_esize = sizeof(pfr_table);
  io.pfrio_size = 1;
  pfr_table t = TableRec("vm-ips");
  // Refusing to delete a table in use is no error: the command returns 0, and only the count of 0
  // tells that nothing went.
  ASSERT_EQ(TableCommand(kif(), DIOCRDELTABLES, &io, &t), 0);
  EXPECT_EQ(io.pfrio_ndel, 0);

  Classic got{};
  ASSERT_EQ(Cmd(DIOCCHKSPOOFGUARD, &got, 0), 0);  // a read
  // The comparison stops before rest, because the read puts the counters there.
  EXPECT_EQ(memcmp(&got.cfg, &tbl.cfg, offsetof(pfi_spoofguard_cfg, rest)), 0);
  uint64_t counters[7];
  memcpy(counters, got.cfg.rest, sizeof counters);
  EXPECT_EQ(counters[0], 4u) << "the source drops so far";
  EXPECT_EQ(counters[0], kif()->spoofguard_drops);

  // Cleared: nothing is guarded and the table may go.
  ASSERT_EQ(Cmd(DIOCCLRSPOOFGUARD, nullptr), 0);
  EXPECT_EQ(Out("10.0.0.4"), PF_DISP_PASS);
  EXPECT_EQ(kif()->spoofguard_tbl, nullptr);
  ASSERT_EQ(Cmd(DIOCCHKSPOOFGUARD, &got, 0), 0);
  EXPECT_EQ(got.cfg.kind, 0);
  // The same request succeeds now that the guard has let go of the table.
  ASSERT_EQ(TableCommand(kif(), DIOCRDELTABLES, &io, &t), 0);
  EXPECT_EQ(io.pfrio_ndel, 1);
  // Changes need write access.
  EXPECT_EQ(Cmd(DIOCSETSPOOFGUARD, &v4, 0), 13);
  EXPECT_EQ(Cmd(DIOCCLRSPOOFGUARD, nullptr, 0), 13);
}

// The list form: addresses first, then the control record turns the guard
// on and off and reports it.
TEST_F(SettingsTest, SpoofguardControlTurnsTheListOnAndOff) {
  // The command takes the header and its addresses as one block, with count and esize describing
  // what follows the header.
  struct {
    pfioc_sg_addrs h;
    pfr_addr a[1];
  } sg{};
  memcpy(sg.h.mac, kMac, 6);
  sg.h.count = 1;
  sg.h.esize = sizeof(pfr_addr);
  sg.a[0] = AddrRec("10.0.0.1");
  ASSERT_EQ(Cmd(DIOCSETSPOOFGUARDADDRS, &sg), 0);
  EXPECT_EQ(Out("10.0.0.9"), PF_DISP_PASS) << "not on before its control says so";

  pfioc_sg_ctl ctl{};
  // Only 0 and 1 are valid here; 2 is refused before the guard is on.
  ctl.enable = 2;
  EXPECT_EQ(Cmd(DIOCSETSPOOFGUARDCTL, &ctl), 22);
  ctl.enable = 1;  // an all-zero MAC keeps the one set
  ASSERT_EQ(Cmd(DIOCSETSPOOFGUARDCTL, &ctl), 0);
  EXPECT_EQ(Out("10.0.0.1"), PF_DISP_PASS);
  EXPECT_EQ(Out("10.0.0.9"), PF_DISP_DROP);
  pfioc_sg_ctl got{};
  ASSERT_EQ(Cmd(DIOCGETSPOOFGUARDCTL, &got, 0), 0);
  EXPECT_EQ(got.enable, 1);
  EXPECT_EQ(memcmp(got.mac, kMac, 6), 0);
  EXPECT_EQ(got.counters[0], 1u);

  const uint8_t mac2[6] = {0x00, 0x50, 0x56, 0x0a, 0x0b, 0x0c};
  // A MAC that is not zero replaces the stored one even when the same record turns the guard off.
  ctl.enable = 0;
  memcpy(ctl.mac, mac2, 6);
  ASSERT_EQ(Cmd(DIOCSETSPOOFGUARDCTL, &ctl), 0);
  EXPECT_EQ(Out("10.0.0.9"), PF_DISP_PASS);
  ASSERT_EQ(Cmd(DIOCGETSPOOFGUARDCTL, &got, 0), 0);
  EXPECT_EQ(got.enable, 0);
  EXPECT_EQ(memcmp(got.mac, mac2, 6), 0);
  EXPECT_EQ(memcmp(kif()->spoofguard_mac, mac2, 6), 0);
}

TEST_F(SettingsTest, ExportVersionsAndTheirMinimum) {
  uint32_t v = 0;
  ASSERT_EQ(Cmd(DIOCGETEXPORTVER, &v), 0);
  EXPECT_EQ(v, 1000u);
  struct Case {
    uint32_t want;
    int rc;
  };
  // The order matters: 1000 is the last accepted entry and the refused ones follow it, so reading
  // 1000 afterwards shows that no refusal changed the version.
  const Case cases[] = {{5, 0}, {6, 0}, {500, 0}, {1100, 0}, {1000, 0}, {700, 22}, {0, 22}, {7, 22}, {4, 22}};
  for (const auto& c : cases) {
    uint32_t w = c.want;
    EXPECT_EQ(Cmd(DIOCSETEXPORTVER, &w), c.rc) << c.want;
  }
  ASSERT_EQ(Cmd(DIOCGETEXPORTVER, &v), 0);
  EXPECT_EQ(v, 1000u) << "refusals leave the last accepted version";
  // The minimum is written straight into the filter. Version 1000, accepted a moment ago, now
  // falls below it, while 1100 equals it and is accepted.
  kif()->export_min_version = 1100;
  uint32_t w = 1000;
  EXPECT_EQ(Cmd(DIOCSETEXPORTVER, &w), 22);
  w = 1100;
  EXPECT_EQ(Cmd(DIOCSETEXPORTVER, &w), 0);
  EXPECT_EQ(Cmd(DIOCSETEXPORTVER, &w, 0), 13);
}

// The element-form image through its commands: measured, written, and
// read into another filter, which writes the same image.
TEST_F(SettingsTest, ElementTableImageThroughTheCommands) {
  ASSERT_EQ(ReplaceTable(kif(), "web", {AddrRec("10.1.0.0/16"), AddrRec("!10.1.2.0/24"), AddrRec("2001:db8::/48")}, "",
                         PFR_TFLAG_PERSIST),
            0);
  ASSERT_EQ(ReplaceTable(kif(), "db", {AddrRec("192.0.2.7")}, "", PFR_TFLAG_PERSIST), 0);
  // Exports in two calls. The first gives 8 bytes with a room of 0 in bytes 4 to 7, and the
  // command stores the size needed there; the second states that size as its room and gets the
  // whole image. The first 4 bytes hold the number of tables.
  auto image = [&](pfi_kif* k) {
    std::vector<uint8_t> buf(8, 0);
    EXPECT_EQ(pfioctl(k, nullptr, DIOCEXPORTTLVTABLES, buf.data(), 2, nullptr), 0);
    uint32_t need;
    memcpy(&need, buf.data() + 4, 4);
    EXPECT_GT(need, 8u);
    buf.assign(need, 0);
    memcpy(buf.data() + 4, &need, 4);
    EXPECT_EQ(pfioctl(k, nullptr, DIOCEXPORTTLVTABLES, buf.data(), 2, nullptr), 0);
    return buf;
  };
  std::vector<uint8_t> img = image(kif());
  uint32_t count;
  memcpy(&count, img.data(), 4);
  EXPECT_EQ(count, 2u);
  // Too little room fails the export, and nothing is written past it.
  std::vector<uint8_t> small(img.size() + 64, 0xee);
  // The stated room is one byte short, but the buffer really runs 64 bytes past the image, so a
  // write beyond the image would show as a changed 0xee byte instead of damaging other memory.
  uint32_t room = uint32_t(img.size() - 1);
  memcpy(small.data() + 4, &room, 4);
  EXPECT_NE(pfioctl(kif(), nullptr, DIOCEXPORTTLVTABLES, small.data(), 2, nullptr), 0);
  EXPECT_EQ(small[img.size()], 0xee);

  pf_filter_glue* other = nullptr;
  ASSERT_EQ(PFRegisterFilter(&other, "nic-aaaabbbbcccc", nullptr, 1), HXK_OK);
  // The import gets a copy, since it takes a writable buffer and img is still needed for the
  // byte-for-byte comparison.
  std::vector<uint8_t> in = img;
  ASSERT_EQ(pfioctl(PFKif(other), nullptr, DIOCIMPORTTLVTABLES, in.data(), 2, nullptr), 0);
  EXPECT_EQ(image(PFKif(other)), img);
  ASSERT_EQ(PFUnregisterFilter(other), HXK_OK);
}

TEST_F(SettingsTest, ConnectionRateFigures) {
  // This rule asks for state, so source ports 5000 to 5002 make three connections. None has ended
  // when the figures are read, hence the current count and the peak agree.
  ASSERT_EQ(Load({RuleDesc{.id = 1, .action = PF_PASS, .af = 0, .proto = 17, .keep_state = 1}}), 0);
  for (uint16_t p = 0; p < 3; ++p) {
    ASSERT_EQ(Send(UdpFrame(Ip{.src = "10.0.0.1", .dst = "192.0.2.1"}, uint16_t(5000 + p), 53, {}), PF_OUT)
                  .disposition,
              PF_DISP_PASS);
  }
  uint32_t cps[6] = {};
  ASSERT_EQ(Cmd(DIOCGETCPSSTATS, cps, 0), 0);
  EXPECT_EQ(cps[4], 3u) << "connections now";
  EXPECT_EQ(cps[5], 3u) << "their peak";
}

}  // namespace
}  // namespace lumo::testing
