// The "vswitch" device opened from this process: listings in two calls,
// switch facts and counters, ports, uplinks and VLANs, MAC tables and
// learning, runtime options, and the argument records it refuses.
#include <set>

#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

// Common ground for the device tests: vs0 with two VM ports and one uplink, and vs1 without ports,
// which makes listings return more than one switch. The static helpers build the query forms that
// the commands take, and List reads the table answers.
class DeviceTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch("vs0");
    MakeSwitch("vs1");
    vm1_ = AddVm(ps_, 1);
    vm2_ = AddVm(ps_, 2);
    up_ = AddUplink(ps_, "uplink0");
  }
  // For commands that find the port by its number on a named switch.
  static VSIOCtlQuery PortQuery(const char* sw, uint32_t port) {
    VSIOCtlQuery q = Query(sw);
    q.portID = port;
    return q;
  }
  // For the port MAC table commands, which find the port by zvPort ID; the name field then holds
  // the gns ID and not the switch name. The entry in args is the one to set or clear, while a read
  // uses its type as a filter.
  static VSIOCtlQuery ZvQuery(const char* zv, VSMACEntry e = {}) {
    VSIOCtlQuery q = Query("gns-vs0");
    std::snprintf(q.zvPortID, sizeof q.zvPortID, "%s", zv);
    std::memcpy(q.args, &e, sizeof e);
    return q;
  }
  // Puts an uplink's name at the start of args, in a field of 32 bytes including the terminator.
  static VSIOCtlQuery NameArg(const char* sw, const char* name) {
    VSIOCtlQuery q = Query(sw);
    std::snprintf(reinterpret_cast<char*>(q.args), 32, "%s", name);
    return q;
  }
  // The types used in these tests are 0 for static, 1 for user, 2 for learned and, as a filter in
  // reads, 3 for all.
  static VSMACEntry Entry(const Mac& m, uint8_t type, uint16_t vid = 0) {
    VSMACEntry e{};
    std::memcpy(e.macAddress, m.data(), 6);
    e.macAddrType = type;
    e.vid = vid;
    return e;
  }
  // A table read: the header, then the entries.
  template <class E>
  std::pair<VSListHeader, std::vector<E>> List(uint32_t cmd, const VSIOCtlQuery& q, uint32_t room,
                                               HXK_ReturnStatus* st = nullptr) {
    // With room 0 the buffer holds just the header, which is how callers ask for the total alone.
    // The 0xee fill makes bytes that were not written stand out.
    Bytes out(8 + room * sizeof(E), 0xee);
    HXK_ReturnStatus r = Ioctl(cmd, &q, sizeof q, out.data(), static_cast<uint32_t>(out.size()));
    // A caller that passes st wants to judge the status itself; without it, anything but HXK_OK
    // fails the test.
    if (st) *st = r;
    else EXPECT_EQ(r, HXK_OK);
    VSListHeader h{};
    std::memcpy(&h, out.data(), 8);
    // Bounded by room, so a large count cannot make the copy below read past the buffer. If a
    // refused call leaves the fill in place, numEntries reads as 0xeeeeeeee and is cut back to
    // room.
    std::vector<E> e(std::min(h.numEntries, room));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!e.empty()) std::memcpy(e.data(), out.data() + 8, e.size() * sizeof(E));
    return {h, e};
  }
  hxk_Portset* ps_ = nullptr;
  Port vm1_, vm2_, up_;
};

TEST_F(DeviceTest, SwitchListTellsItsSizeThenFillsIt) {
  uint32_t type = VS_LIST_PS;
  Bytes out(8, 0xee);
  // Eight bytes hold the header and no names. The call is refused, yet the header is filled in, so
  // the caller can size its second call from count.
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_SWITCHES, &type, 4, out.data(), 8), HXK_BUF_TOO_SMALL);
  VSList hdr;
  std::memcpy(&hdr, out.data(), 8);
  EXPECT_EQ(hdr.count, 2);
  EXPECT_EQ(hdr.listType, VS_LIST_PS);
  // For two switches this is the header plus two name fields of VS_PORTSET_NAME_MAX bytes.
  out.assign(8 + hdr.count * VS_PORTSET_NAME_MAX, 0);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_SWITCHES, &type, 4, out.data(), static_cast<uint32_t>(out.size())), HXK_OK);
  std::memcpy(&hdr, out.data(), 8);
  ASSERT_EQ(hdr.count, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(&out[8]), "vs0");
  // Names sit at a fixed stride whatever their length, so the second starts one full field after
  // the first.
  EXPECT_STREQ(reinterpret_cast<char*>(&out[8 + VS_PORTSET_NAME_MAX]), "vs1");
  // A list type that is not known is refused even though the buffer is now large enough.
  type = 7;
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_SWITCHES, &type, 4, out.data(), static_cast<uint32_t>(out.size())), HXK_BAD_PARAM);
}

TEST_F(DeviceTest, InfoAndCountersOfASwitch) {
  VSIOCtlQuery q = Query("vs0");
  // Neither 0 nor 1, so the checks can tell an answer from a byte left alone.
  uint8_t is = 9;
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_IS_VSWITCH, &q, sizeof q, &is, 1), HXK_OK);
  EXPECT_EQ(is, 1);
  VSIOCtlQuery none = Query("no-such-switch");
  // For this command an unknown switch is a normal answer of 0. The info command below returns
  // HXK_NOT_FOUND for the same query.
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_IS_VSWITCH, &none, sizeof none, &is, 1), HXK_OK);
  EXPECT_EQ(is, 0);

  VSInfo info{};
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_VSWITCH_INFO, &q, sizeof q, &info, sizeof info), HXK_OK);
  EXPECT_EQ(info.mtu, 1500u);
  // The two VM ports and the uplink.
  EXPECT_EQ(info.activePorts, 3u);
  EXPECT_EQ(info.minValidVlan, 1);
  EXPECT_EQ(info.maxValidVlan, 4094);
  EXPECT_STREQ(info.gnsID, "gns-vs0");
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_VSWITCH_INFO, &none, sizeof none, &info, sizeof info), HXK_NOT_FOUND);

  // Four frames built with size 100 give the lower bounds below, 4 packets and 400 bytes.
  for (int i = 0; i < 4; ++i) Send(vm1_.id, EthFrame(vm2_.mac, vm1_.mac, -1, 0x0800, 100));
  VSStats s{};
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_VSWITCH_STATS, &q, sizeof q, &s, sizeof s), HXK_OK);
  // The switch's own announcements (RARP) may be among them.
  EXPECT_GE(s.pktsTx, 4u) << "frames the ports put in";
  EXPECT_GE(s.bytesTx, 400u);
  EXPECT_GE(s.pktsRx, 4u) << "frames the ports were given";
}

TEST_F(DeviceTest, RuntimeOptionsRoundTripAndAreCheckedWhole) {
  // One option record: a 16-bit type, a 16-bit length and a 32-bit value. The length counts the
  // whole record, hence 8 and not 4.
  auto option = [](uint16_t type, uint32_t value) {
    Bytes b(8);
    uint16_t len = 8;
    std::memcpy(&b[0], &type, 2);
    std::memcpy(&b[2], &len, 2);
    std::memcpy(&b[4], &value, 4);
    return b;
  };
  // Joins option records behind a 32-bit total that includes its own four bytes: two options give
  // 4 + 2 * 8 = 20. The total is written last, once the size is known.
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
  // The first two buffers put a valid option before the bad one, so applying options one by one
  // would leave kRarps at 1, and the read-back below would show it. The other two break the
  // framing: a total of 16 over 12 bytes, and, at b[6], an option length of 40 where 8 bytes
  // remain.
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
  // The request is the two 16-bit option IDs, 4 bytes in all.
  Bytes out(4096, 0);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_RUNTIME_OPTIONS, ids, 4, out.data(), 4096), HXK_OK);
  // The answer has the same layout as the buffer for setting, in the order of the IDs. Comparing
  // all 4096 bytes also shows that nothing but zeros follows the first 20.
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
  // The RARP command needs the exact answer size, so one byte too many is refused as well. The
  // last case has good lengths, which leaves the command number as the reason for its refusal.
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
  // The cut name matches no switch, which again gives 0 and not an error.
  EXPECT_EQ(is, 0);
}

TEST_F(DeviceTest, PortListAndPortInfo) {
  VSIOCtlQuery q = Query("vs0");
  // Room for two of the three IDs: refused, nothing written.
  Bytes small(12, 0xee);
  // The three ports need 4 + 3 * 4 = 16 bytes. Unlike the switch list, this command does not give
  // the count when it refuses, so the whole buffer keeps its fill.
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_PORT_LIST, &q, sizeof q, small.data(), 12), HXK_BUF_TOO_SMALL);
  EXPECT_EQ(small, Bytes(12, 0xee));
  uint32_t list[5] = {};
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_PORT_LIST, q, &list), HXK_OK);
  EXPECT_EQ(list[0], 3u);
  // Compared as a set, because the order of the IDs is not part of the check.
  std::set<uint32_t> ids(list + 1, list + 4);
  EXPECT_EQ(ids, (std::set<uint32_t>{vm1_.id, vm2_.id, up_.id}));

  // Makes vm2 a trunk for VLANs 10 to 12 and 40, which the flags and the bitmap below are checked
  // against. vm1 is not changed.
  ASSERT_EQ(SetVlan(vm2_.id, 0, {{10, 12}, {40, 40}}, 1), HXK_OK);
  VSPortInfo info{};
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_PORT_INFO, PortQuery("vs0", vm1_.id), &info), HXK_OK);
  EXPECT_STREQ(info.clientName, "vm1.eth0");
  EXPECT_EQ(info.clientType, 2);
  EXPECT_EQ(std::memcmp(info.fixedHwID, vm1_.mac.data(), 6), 0);
  EXPECT_STREQ(info.zvPortId, "zv-1");
  // Gives vm1 a frame to count before its info is read a second time.
  Send(vm1_.id, EthFrame(vm2_.mac, vm1_.mac));
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_PORT_INFO, PortQuery("vs0", vm1_.id), &info), HXK_OK);
  EXPECT_GE(info.stats.pktsTx, 1u) << "the port's own counters";
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_PORT_INFO, PortQuery("vs0", vm2_.id), &info), HXK_OK);
  EXPECT_EQ(info.vlanFlags & 0x1, 0x1) << "tagged input of a trunk";

  // The trunk's VLANs as a bitmap, nothing for an access port.
  uint64_t bits[64];
  // The 64 words of 64 bits give one bit for each VLAN ID from 0 to 4095. VLAN v is bit v % 64 of
  // word v / 64.
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_VLAN_LIST, PortQuery("vs0", vm2_.id), &bits), HXK_OK);
  // 7 << 10 sets bits 10, 11 and 12 for the range, and 1 << 40 sets the single VLAN. Both fall in
  // word 0, so the other words must be zero.
  EXPECT_EQ(bits[0], (uint64_t(7) << 10) | (uint64_t(1) << 40));
  for (int i = 1; i < 64; ++i) EXPECT_EQ(bits[i], 0u) << i;
  // bits still holds vm2's answer, so a zero here shows that the call wrote the word.
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_VLAN_LIST, PortQuery("vs0", vm1_.id), &bits), HXK_OK);
  EXPECT_EQ(bits[0], 0u);

  // An ID of all ones and one that no port of vs0 has must give the same status.
  for (uint32_t bad : {0xffffffffu, 0x7777u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Ioctl(VS_IOCMD_GET_PORT_INFO, PortQuery("vs0", bad), &info), HXK_NOT_FOUND);
  }
  EXPECT_GE(LogCount("Could not get port data for port 0xffffffff"), 1u);
}

TEST_F(DeviceTest, UplinksLinkStatesAndIdentities) {
  hxk::net::PortOptions hidden;
  hidden.name = "uplink9";
  hidden.uplink = true;
  hidden.uplinkFlags = 1;
  ASSERT_NE(hxk::net::Switch::Get().ConnectPort(ps_, hidden), HXK_PORT_INVALID);
  // Lets the connect be handled before the listing. Otherwise the uplink could be absent only
  // because it was not yet known, and not because of its flag.
  host().drainEvents();
  VSIOCtlQuery q = Query("vs0");
  // With no room for entries the call still succeeds and reports the total, which is how a caller
  // learns how much to allocate.
  auto [h0, none] = List<VSUplinkEntry>(VS_IOCMD_GET_UPLINKS, q, 0);
  EXPECT_EQ(h0.totalEntries, 1u) << "the flagged uplink is not listed";
  EXPECT_EQ(h0.numEntries, 0u);
  auto [h, ups] = List<VSUplinkEntry>(VS_IOCMD_GET_UPLINKS, q, 4);
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_STREQ(ups[0].name, "uplink0");
  EXPECT_EQ(ups[0].portID, up_.id);

  uint32_t state = 9;
  // The switch name is empty: this command finds the uplink by its name alone.
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_LINK_STATE, NameArg("", "uplink0"), &state), HXK_OK);
  EXPECT_EQ(state, 1u);
  hxk::net::Switch::Get().SetUplinkLink(up_.id, false);
  // The link change has to be handled before the state is read again.
  host().drainEvents();
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_LINK_STATE, NameArg("", "uplink0"), &state), HXK_OK);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_LINK_STATE, NameArg("", "uplink7"), &state), HXK_NOT_FOUND);

  // The link is still down from the step above, yet the answer is 1, so for an uplink outside a
  // LAG this state does not follow the link.
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_LACP_LINK_STATE, NameArg("vs0", "uplink0"), &state), HXK_OK);
  EXPECT_EQ(state, 1u) << "an uplink in no LAG";
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_LACP_LINK_STATE, NameArg("vs0", "uplink7"), &state), HXK_NOT_FOUND);

  char zv[48] = {};
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_ZVPORT_ID, NameArg("vs0", "uplink0"), &zv), HXK_OK);
  EXPECT_STREQ(zv, "zv-uplink0");
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_UPLINK_ZVPORT_ID, NameArg("vs0", "uplink7"), &zv), HXK_NOT_FOUND);

  // The size is the exact length the table command is given here; one byte less is refused at the
  // end of the test.
  uint8_t lags[35588];
  // With this fill, four zero bytes at the start can only have been written by the call.
  std::memset(lags, 0xee, sizeof lags);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_LAG_TABLE, q, &lags), HXK_OK);
  EXPECT_EQ(lags[0] | lags[1] | lags[2] | lags[3], 0) << "no LAG";
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_LAG_TABLE, q, &lags, sizeof lags - 1), HXK_BAD_PARAM);
}

TEST_F(DeviceTest, VlanTimesTeamingNamesAndRefresh) {
  VSIOCtlQuery q = Query("vs0");
  VSVLAN v{};
  // 4095 is the first ID above the valid range, which ends at 4094; 9000 does not even fit in 12
  // bits.
  for (uint16_t vid : {uint16_t(4095), uint16_t(9000)}) {
    std::memcpy(q.args, &vid, 2);
    EXPECT_EQ(Ioctl(VS_IOCMD_GET_VLAN_INFO, q, &v), HXK_BAD_PARAM) << vid;
  }
  EXPECT_EQ(LogCount("The provided vlanID is not correct: 4095"), 1u);
  // The clock moves before each of the two VLAN changes. VLAN 20 comes into use with vm1, and vm2
  // joins five seconds later; without that second step the two times could be equal and the
  // comparison below would fail.
  host().advance(std::chrono::seconds(1));
  ASSERT_EQ(SetVlan(vm1_.id, 20), HXK_OK);
  uint16_t vid = 20;
  std::memcpy(q.args, &vid, 2);
  host().advance(std::chrono::seconds(5));
  ASSERT_EQ(SetVlan(vm2_.id, 20), HXK_OK);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_VLAN_INFO, q, &v), HXK_OK);
  EXPECT_GT(v.modificationTime, v.creationTime) << "VLAN 20 got a second port later";
  // No test frame was sent, so both counters must still be zero.
  EXPECT_EQ(v.pktsTx + v.pktsRx, 0u);
  // The highest valid ID is accepted although the test puts no port in that VLAN.
  vid = 4094;
  std::memcpy(q.args, &vid, 2);
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_VLAN_INFO, q, &v), HXK_OK);

  char hint[32] = {};
  // The buffer starts zeroed, so a first byte other than zero means that a name was written. The
  // uplink has no hint of its own and is refused with HXK_NOT_SUPPORTED, as it is for the policy
  // name below.
  ASSERT_EQ(Ioctl(VS_IOCMD_PORT_GET_TEAM_UPLINK_HINT, PortQuery("vs0", vm1_.id), &hint), HXK_OK);
  EXPECT_NE(hint[0], '\0');
  EXPECT_EQ(Ioctl(VS_IOCMD_PORT_GET_TEAM_UPLINK_HINT, PortQuery("vs0", up_.id), &hint), HXK_NOT_SUPPORTED);
  char name[136] = {};
  ASSERT_EQ(Ioctl(VS_IOCMD_PORT_GET_LS_TEAM_POLICY_NAME, PortQuery("vs0", vm1_.id), &name), HXK_OK);
  EXPECT_NE(name[0], '\0');
  EXPECT_EQ(Ioctl(VS_IOCMD_PORT_GET_LS_TEAM_POLICY_NAME, PortQuery("vs0", up_.id), &name), HXK_NOT_SUPPORTED);
  uint32_t count = 0;
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_LS_TEAM_POLICY, q, &count), HXK_OK);
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_LS_TEAM_POLICY, Query("vs9"), &count), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Failed to lock vswitch: vs9"), 1u);

  // The command has no answer, but the length of its query is still checked.
  EXPECT_EQ(Ioctl(VS_IOCMD_REFRESH_DEV_NUMAID, &q, sizeof q, nullptr, 0), HXK_OK);
  EXPECT_EQ(Ioctl(VS_IOCMD_REFRESH_DEV_NUMAID, &q, sizeof q - 1, nullptr, 0), HXK_BAD_PARAM);
}

TEST_F(DeviceTest, UserMacEntriesForwardAndAreListed) {
  const Mac x{0x02, 0xaa, 0, 0, 0, 1};
  // The order counts: "user again" gets HXK_EXISTS because the case before it added the same
  // entry. The group address is refused for the low bit of its first byte, and the last case
  // because learning is off on vm2.
  struct Case {
    const char* what;
    VSMACEntry e;
    HXK_ReturnStatus want;
  } cases[] = {
      {"group address", Entry({0x01, 0x00, 0x5e, 0, 0, 1}, 1), HXK_BAD_PARAM},
      {"static", Entry(x, 0), HXK_NO_PERMISSION},
      {"all", Entry(x, 3), HXK_NO_PERMISSION},
      {"user", Entry(x, 1), HXK_OK},
      {"user again", Entry(x, 1), HXK_EXISTS},
      {"learned on a port that does not learn", Entry({0x02, 0xaa, 0, 0, 0, 2}, 2), HXK_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VSIOCtlQuery q = ZvQuery("zv-2", c.e);
    EXPECT_EQ(Ioctl(VS_IOCMD_SET_PORT_MAC_TABLE, &q, sizeof q, nullptr, 0), c.want);
  }
  EXPECT_EQ(LogCount("MAC: 02:aa:00:00:00:01 portID 0x"), 1u) << "one line for the second add";
  VSIOCtlQuery q = ZvQuery("zv-2", Entry(x, 1));
  uint8_t out[4];
  // The same record was accepted in form above, so the output buffer is what gets this call
  // refused.
  EXPECT_EQ(Ioctl(VS_IOCMD_SET_PORT_MAC_TABLE, &q, sizeof q, out, 4), HXK_BAD_PARAM) << "a write has no output";
  VSIOCtlQuery unknown = ZvQuery("zv-77", Entry(x, 1));
  EXPECT_EQ(Ioctl(VS_IOCMD_SET_PORT_MAC_TABLE, &unknown, sizeof unknown, nullptr, 0), HXK_NOT_FOUND);
  EXPECT_EQ(LogCount("Unable to find portID for marrowId : gns-vs0, zvportID : zv-77"), 1u);

  // The entry sends frames for x to vm2 alone.
  Send(vm1_.id, EthFrame(x, vm1_.mac));
  // An empty uplink shows that the frame was not flooded: the user entry made x a known address on
  // vm2.
  EXPECT_EQ(Got(vm2_).size(), 1u);
  EXPECT_TRUE(Got(up_).empty());

  VSIOCtlQuery read = ZvQuery("zv-2", Entry({}, 3));
  // First asks for the total alone, then reads with room for eight. The two totals must agree,
  // since nothing changes the table in between.
  auto [h0, none] = List<VSMACEntry>(VS_IOCMD_GET_PORT_MAC_TABLE, read, 0);
  EXPECT_EQ(h0.numEntries, 0u);
  auto [h, all] = List<VSMACEntry>(VS_IOCMD_GET_PORT_MAC_TABLE, read, 8);
  EXPECT_EQ(h.totalEntries, h0.totalEntries);
  // The table may list other entries besides x, so the loop searches for the address and does not
  // expect a fixed position or count.
  bool found = false;
  for (const VSMACEntry& e : all)
    if (std::memcmp(e.macAddress, x.data(), 6) == 0) {
      found = true;
      EXPECT_EQ(e.macAddrType, 1);
      EXPECT_EQ(e.elapsed, 0u);
    }
  EXPECT_TRUE(found);
  VSIOCtlQuery learnedOnly = ZvQuery("zv-2", Entry({}, 2));
  // The same port read with the filter for learned entries gives none, so the type in the query
  // does select.
  EXPECT_EQ((List<VSMACEntry>(VS_IOCMD_GET_PORT_MAC_TABLE, learnedOnly, 8).first.totalEntries), 0u);

  // An entry set on the uplink belongs to the team.
  VSIOCtlQuery onUplink = ZvQuery("zv-uplink0", Entry(x, 1, 5));
  // Goes through the same command as for a VM port, with VLAN 5 so that the entry can be
  // recognised in the team table.
  ASSERT_EQ(Ioctl(VS_IOCMD_SET_PORT_MAC_TABLE, &onUplink, sizeof onUplink, nullptr, 0), HXK_OK);
  VSIOCtlQuery team = Query("vs0");
  // The type byte in args again, set to 3 to read all types.
  team.args[6] = 3;
  auto [th, tes] = List<VSMACEntry>(VS_IOCMD_GET_TEAM_MAC_TABLE, team, 8);
  ASSERT_EQ(tes.size(), 1u);
  EXPECT_EQ(tes[0].vid, 5);
  VSIOCtlQuery uplinkTable = ZvQuery("zv-uplink0");
  // Passed to List so that the expected refusal does not fail the test inside it. The uplink's
  // entries are read through the team table, not through its port table.
  HXK_ReturnStatus st;
  List<VSMACEntry>(VS_IOCMD_GET_PORT_MAC_TABLE, uplinkTable, 8, &st);
  EXPECT_EQ(st, HXK_NOT_SUPPORTED);
}

TEST_F(DeviceTest, LearnedEntriesAndLearningSettings) {
  // The address is the one learned further down, so this record can be used again to clear that
  // entry.
  VSIOCtlQuery clear = ZvQuery("zv-1", Entry({0x02, 0xbb, 0, 0, 0, 1}, 2));
  EXPECT_EQ(Ioctl(VS_IOCMD_CLEAR_PORT_MAC_TABLE, &clear, sizeof clear, nullptr, 0), HXK_NOT_SUPPORTED)
      << "no port learns";
  ASSERT_EQ(SetLearning(vm1_.id, true), HXK_OK);
  const Mac y{0x02, 0xbb, 0, 0, 0, 1};
  // y is the source address here, so vm1 is the port it is learned on.
  Send(vm1_.id, EthFrame(vm2_.mac, y));
  VSIOCtlQuery learned = ZvQuery("zv-1", Entry({}, 2));
  // The entry need not be there as soon as Send returns, so the table is polled until it shows up.
  ASSERT_TRUE(ozn::testing::Eventually(
      [&] { return List<VSMACEntry>(VS_IOCMD_GET_PORT_MAC_TABLE, learned, 4).first.totalEntries == 1; }));
  auto [h, e] = List<VSMACEntry>(VS_IOCMD_GET_PORT_MAC_TABLE, learned, 4);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(std::memcmp(e[0].macAddress, y.data(), 6), 0);
  // The answer is 4 + 3 * 8 = 28 bytes. The spare byte gives the call with length 29 a real
  // buffer, so its refusal comes from the length alone.
  uint8_t ls[29] = {};  // u32 learned, then three u64 counters
  VSIOCtlQuery statsQ = ZvQuery("zv-1");
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_PORT_MAC_LEARNING_STATS, statsQ, &ls, 28), HXK_OK);
  EXPECT_EQ(ls[0], 1);
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_PORT_MAC_LEARNING_STATS, statsQ, &ls, 29), HXK_BAD_PARAM) << "exact";
  uint8_t info[52] = {};
  // The first two words of the answer are the number of learning ports and of learned addresses,
  // here vm1 and y.
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_SWITCH_MAC_LEARNING_INFO, Query("vs0"), &info), HXK_OK);
  uint32_t ports, macs;
  std::memcpy(&ports, info, 4);
  std::memcpy(&macs, info + 4, 4);
  EXPECT_EQ(ports, 1u);
  EXPECT_EQ(macs, 1u);

  // Added by the device as learned, removed again.
  VSIOCtlQuery add = ZvQuery("zv-1", Entry({0x02, 0xbb, 0, 0, 0, 2}, 2));
  // A learned entry is accepted from the device now that vm1 learns; on a port that does not
  // learn, the same type gives HXK_NOT_SUPPORTED.
  ASSERT_EQ(Ioctl(VS_IOCMD_SET_PORT_MAC_TABLE, &add, sizeof add, nullptr, 0), HXK_OK);
  EXPECT_EQ((List<VSMACEntry>(VS_IOCMD_GET_PORT_MAC_TABLE, learned, 4).first.totalEntries), 2u);
  ASSERT_EQ(Ioctl(VS_IOCMD_CLEAR_PORT_MAC_TABLE, &clear, sizeof clear, nullptr, 0), HXK_OK);
  // The clear before this one removed y, so the second finds nothing. It is an error and not a
  // silent success.
  EXPECT_EQ(Ioctl(VS_IOCMD_CLEAR_PORT_MAC_TABLE, &clear, sizeof clear, nullptr, 0), HXK_NOT_FOUND);
  ASSERT_EQ(Ioctl(VS_IOCMD_CLEAR_PORT_MAC_TABLE, &add, sizeof add, nullptr, 0), HXK_OK);
  EXPECT_EQ((List<VSMACEntry>(VS_IOCMD_GET_PORT_MAC_TABLE, learned, 4).first.totalEntries), 0u);
  // A user entry while the switch learns (the table lock is taken), cleared again.
  VSIOCtlQuery user = ZvQuery("zv-1", Entry({0x02, 0xbb, 0, 0, 0, 3}, 1));
  ASSERT_EQ(Ioctl(VS_IOCMD_SET_PORT_MAC_TABLE, &user, sizeof user, nullptr, 0), HXK_OK);
  EXPECT_EQ(Ioctl(VS_IOCMD_SET_PORT_MAC_TABLE, &user, sizeof user, nullptr, 0), HXK_EXISTS);
  // The clear record must carry type 1, as the entry does. Setting the entry once more afterwards
  // proves that it went, since a leftover would give HXK_EXISTS.
  ASSERT_EQ(Ioctl(VS_IOCMD_CLEAR_PORT_MAC_TABLE, &user, sizeof user, nullptr, 0), HXK_OK);
  EXPECT_EQ(Ioctl(VS_IOCMD_SET_PORT_MAC_TABLE, &user, sizeof user, nullptr, 0), HXK_OK) << "gone, so it can come back";

  // The module's learning settings, read back exactly 9 bytes.
  auto set = [&](uint32_t aging) {
    // The settings belong to the module and not to one switch, so the name stays empty. The record
    // in args is the aging time, the address limit 1000 and the learnStatic byte 1.
    VSIOCtlQuery q = Query("");
    VSMACLearningGlobalProps p{aging, 1000, 1};
    std::memcpy(q.args, &p, sizeof p);
    return Ioctl(VS_IOCMD_SET_SWITCH_MAC_LEARNING, &q, sizeof q, nullptr, 0);
  };
  // The limit is inclusive: 1000001 is refused and 1000000 is accepted.
  EXPECT_EQ(set(1000001), HXK_BAD_PARAM);
  EXPECT_EQ(LogCount("vswitch agingTime cannot exceed 1000000, 1000001 specified"), 1u);
  ASSERT_EQ(set(1000000), HXK_OK);
  uint8_t props[16];
  // The buffer is larger than the answer, so byte 9 can show whether the call wrote too much.
  std::memset(props, 0xee, sizeof props);
  // One byte less than the 9 of the record, two 32-bit values and one flag.
  EXPECT_EQ(Ioctl(VS_IOCMD_GET_GLOBAL_MAC_LEARNING_PROPS, Query(""), &props, 8), HXK_BAD_PARAM);
  ASSERT_EQ(Ioctl(VS_IOCMD_GET_GLOBAL_MAC_LEARNING_PROPS, Query(""), &props), HXK_OK);
  VSMACLearningGlobalProps got;
  std::memcpy(&got, props, 9);
  EXPECT_EQ(got.agingTime, 1000000u);
  EXPECT_EQ(got.macLimit, 1000u);
  EXPECT_EQ(got.learnStatic, 1);
  EXPECT_EQ(props[9], 0xee) << "9 bytes written";
  ASSERT_EQ(set(600), HXK_OK);
}

// Every command checks its lengths before it looks anything up, and a user
// address it cannot reach fails the copy instead of the module.
TEST_F(DeviceTest, ShortLengthsAndBadAddressesAreRefused) {
  // Names a real switch and port, so a refusal below is not caused by a missing one.
  VSIOCtlQuery q = PortQuery("vs0", vm1_.id);
  // Larger than the longest answer in the table, the 35588 bytes of the LAG table.
  Bytes out(40000, 0);
  const uint64_t bad = 0x10;
  struct Case {
    uint32_t cmd;
    uint32_t outLen;  // the least the command takes
  } cmds[] = {
      {VS_IOCMD_GET_PROMISC_SESSION_ACTIVE_DSTS, 8}, {VS_IOCMD_GET_ZVMIRROR_SESSION_IDS, 8},
      {VS_IOCMD_GET_ZVMIRROR_SESSION_STATS, 121},    {VS_IOCMD_GET_MCAST_FILTER_MODE, 4},
      {VS_IOCMD_GET_MCAST_FILTERS, 8},               {VS_IOCMD_GET_MCAST_FILTER_STATS, 28},
      {VS_IOCMD_GET_UPLINKS, 8},                     {VS_IOCMD_GET_UPLINK_LINK_STATE, 4},
      {VS_IOCMD_GET_UPLINK_LACP_LINK_STATE, 4},      {VS_IOCMD_GET_LAG_TABLE, 35588},
      {VS_IOCMD_GET_PORT_LIST, 4},                   {VS_IOCMD_GET_PORT_INFO, 1420},
      {VS_IOCMD_GET_UPLINK_VLAN_LIST, 512},          {VS_IOCMD_GET_VLAN_INFO, 32},
      {VS_IOCMD_GET_PORT_MAC_TABLE, 8},              {VS_IOCMD_GET_TEAM_MAC_TABLE, 8},
      {VS_IOCMD_GET_GLOBAL_MAC_LEARNING_PROPS, 9},   {VS_IOCMD_GET_SWITCH_MAC_LEARNING_INFO, 52},
      {VS_IOCMD_PORT_GET_TEAM_UPLINK_HINT, 32},      {VS_IOCMD_GET_UPLINK_ZVPORT_ID, 48},
      {VS_IOCMD_PORT_GET_LS_TEAM_POLICY_NAME, 136},  {VS_IOCMD_GET_LS_TEAM_POLICY, 4},
  };
  // Each command gets five requests with a single fault each: a short query, a short answer, a
  // null query, a null answer, and a query address that cannot be read. The first four are refused
  // as bad parameters, the last as a failed copy.
  for (const Case& c : cmds) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.cmd);
    EXPECT_EQ(Ioctl(c.cmd, &q, sizeof q - 1, out.data(), c.outLen), HXK_BAD_PARAM) << "short query";
    EXPECT_EQ(Ioctl(c.cmd, &q, sizeof q, out.data(), c.outLen - 1), HXK_BAD_PARAM) << "short answer";
    EXPECT_EQ(Ioctl(c.cmd, nullptr, sizeof q, out.data(), c.outLen), HXK_BAD_PARAM) << "no query";
    EXPECT_EQ(Ioctl(c.cmd, &q, sizeof q, nullptr, c.outLen), HXK_BAD_PARAM) << "no answer";
    // Both lengths are right here, so the request passes the length check and fails when the query
    // is copied in.
    VSIOCtlData d{sizeof q, c.outLen, bad, reinterpret_cast<uint64_t>(out.data())};
    int fd = hxku_open("/dev/vswitch", 0);
    ASSERT_GE(fd, 0);
    EXPECT_LT(hxku_ioctl(fd, c.cmd, &d), 0);
    // The status is read before the device is closed, so that it is still the one of the failed
    // request.
    EXPECT_EQ(hxku_last_status(), HXK_INVALID_MEMMAP) << "query at a bad address";
    hxku_close(fd);
  }
  for (uint32_t cmd : {VS_IOCMD_SET_PORT_MAC_TABLE, VS_IOCMD_CLEAR_PORT_MAC_TABLE, VS_IOCMD_SET_SWITCH_MAC_LEARNING}) {
    SCOPED_TRACE(::testing::Message() << std::hex << cmd);
    EXPECT_EQ(Ioctl(cmd, &q, sizeof q - 1, nullptr, 0), HXK_BAD_PARAM);
    // The output length is 0, but the pointer is not null, and that alone is enough for these
    // commands to refuse.
    EXPECT_EQ(Ioctl(cmd, &q, sizeof q, out.data(), 0), HXK_BAD_PARAM);
  }
  // The argument record itself out of reach.
  int fd = hxku_open("/dev/vswitch", 0);
  ASSERT_GE(fd, 0);
  // This time there is no readable record, so the device has neither lengths nor addresses to
  // check.
  EXPECT_LT(hxku_ioctl(fd, VS_IOCMD_GET_PORT_LIST, reinterpret_cast<void*>(bad)), 0);
  EXPECT_EQ(hxku_last_status(), HXK_INVALID_MEMMAP);
  hxku_close(fd);
  // An answer address out of reach after a good query.
  VSIOCtlData d{sizeof q, 1420, reinterpret_cast<uint64_t>(&q), bad};
  fd = hxku_open("/dev/vswitch", 0);
  // The query names vm1 and both lengths are right, so the failure is left to the copy of the
  // answer.
  EXPECT_LT(hxku_ioctl(fd, VS_IOCMD_GET_PORT_INFO, &d), 0);
  EXPECT_EQ(hxku_last_status(), HXK_INVALID_MEMMAP);
  hxku_close(fd);
  // All four come with a full query and a large answer buffer, so HXK_NOT_SUPPORTED is due to the
  // number and not to a length.
  for (uint32_t cmd : {0x2002u, 0x1000u, 0x2000u, 0x1020u}) {
    EXPECT_EQ(Ioctl(cmd, &q, sizeof q, out.data(), 4096), HXK_NOT_SUPPORTED) << std::hex << cmd;
  }
}

}  // namespace
}  // namespace ozn::vswitch::testing
