// Learned MAC entries moved between two switch instances (two hosts' switches
// in one process) by the live-migration client: the saved blob's bytes, the
// RARPs the destination sends four times (read by tshark), and blobs that
// are refused without being read past their end.
#include <sstream>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "hxk/gns_host.h"
#include "ozn_core.h"
#include "rtm_client.h"
#include "vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

// Checks what one switch writes out for its learned MAC addresses and what another does on taking
// them in. Small byte builders assemble expected and malformed blobs. The fixture teaches
// addresses to the source VM's port, a save turns them into a blob, a restore feeds that to the
// destination VM's port, and the RARPs leaving the destination's uplink show whether the entries
// were taken. The last test takes the same path through callbacks caught by a fake registrar, so
// it has to register before it can save or restore.
constexpr const char* kKey = "com.talvor.vswitch.valtry";
const Mac kLearned[3] = {{0x02, 0, 0, 0, 0x30, 1}, {0x02, 0, 0, 0, 0x30, 2}, {0x02, 0, 0, 0, 0x30, 3}};

// Appends the low n bytes of v, least significant first, so Put(b, 0x0102, 2) adds 02 01. n may be
// at most 8, the width of v.
void Put(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The 16 bytes that start a blob: magic at 0, version at 8, count at 12. The count is of TLVs in
// version 2 but of bare 6-byte MACs in version 1.
Bytes Header(uint32_t version, uint32_t n) {
  Bytes b;
  Put(b, 0xb81d6ef11738eeeeull, 8);
  Put(b, version, 4);
  Put(b, n, 4);
  return b;
}
// Six bytes of type, entry count and data length, then the data. Count and length are independent,
// so a test can make them disagree with the entry size. The length keeps only 16 bits, so data
// must stay below 64 KiB.
void Tlv(Bytes& b, uint16_t type, uint16_t count, const Bytes& data) {
  Put(b, type, 2);
  Put(b, count, 2);
  Put(b, data.size(), 2);
  b.insert(b.end(), data.begin(), data.end());
}
// An entry is a 6-byte MAC and a 2-byte VLAN, padded with 0xee or cut to size. Size 10 leaves two
// filler bytes a reader must step over; size 6 loses the VLAN. n may not exceed the three
// addresses in kLearned.
Bytes Entries(int n, size_t size, uint16_t vlan = 0) {
  Bytes d;
  for (int i = 0; i < n; ++i) {
    Bytes e(kLearned[i].begin(), kLearned[i].end());
    Put(e, vlan, 2);
    e.resize(size, 0xee);
    d.insert(d.end(), e.begin(), e.end());
  }
  return d;
}

class MigrateTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    src_ = MakeSwitch("vs0");
    dst_ = MakeSwitch("vs1");
    srcVm_ = AddVm(src_, 1);
    dstVm_ = AddVm(dst_, 2);
    // Only the destination gets an uplink, and Announced() reads the RARPs there.
    dstUp_ = AddUplink(dst_, "uplink1");
    ASSERT_EQ(SetUplinkPorts(dst_, {"uplink1"}), HXK_OK);
    // The port's policy moves with the VM: it speaks for the addresses behind it.
    uint32_t security = 1;
    ASSERT_EQ(PortProp(dstVm_.id, "com.talvor.vswitch.port.security", AsBytes(security)), HXK_OK);
  }
  void Learn() {
    uint32_t security = 1;  // the VM speaks for the addresses behind it
    ASSERT_EQ(PortProp(srcVm_.id, "com.talvor.vswitch.port.security", AsBytes(security)), HXK_OK);
    ASSERT_EQ(SetLearning(srcVm_.id, true), HXK_OK);
    // The learned address is the frame's source. Sending in the order 1, 2, 3 makes 3 the newest,
    // which fixes the order expected in the saved blob.
    for (const Mac& m : kLearned) Send(srcVm_.id, EthFrame(MacOf(9), m));
  }
  // RARPs for the learned addresses the destination's uplink sent, after the
  // clock has passed every delay.
  std::vector<Bytes> Announced() {
    // Ten steps of 50 ms move the clock 500 ms, with deferred input drained after each step rather
    // than once at the end.
    for (int i = 0; i < 10; ++i) {
      host().advance(std::chrono::milliseconds(50));
      hxk::net::Switch::Get().DrainDeferredInput();
    }
    // Waits for the module's use count to fall to two, then drains once more for input queued
    // since the loop's last drain.
    ozn::testing::Eventually([&] { return UseCount("ozn-vswitch") <= 2; });
    hxk::net::Switch::Get().DrainDeferredInput();
    Got(dstUp_);
    std::vector<Bytes> out;
    for (Bytes& f : rarps[dstUp_.id]) {
      // Offset of the EtherType, four bytes later behind a VLAN tag. The sender's hardware address
      // lies 10 bytes on (2 of EtherType, 8 into the ARP body): bytes 22 to 27 of an untagged
      // frame. RARPs for other addresses are left out.
      size_t at = VlanOf(f) >= 0 ? 16 : 12;
      for (const Mac& m : kLearned)
        if (f.size() >= at + 16 && std::equal(m.begin(), m.end(), f.begin() + at + 10)) out.push_back(f);
    }
    // Cleared so that the next call counts only frames sent after this one.
    rarps[dstUp_.id].clear();
    return out;
  }
  hxk_Portset* src_ = nullptr;
  hxk_Portset* dst_ = nullptr;
  Port srcVm_, dstVm_, dstUp_;
};

TEST_F(MigrateTest, LearnedAddressesMoveAndAreAnnouncedFourTimes) {
  Learn();
  Bytes blob;
  ASSERT_EQ(hxk::gns::ValtrySave(srcVm_.id, kKey, &blob), HXK_OK);
  // Header, then one TLV of three 8-byte entries, newest first (the port's list order).
  Bytes want = Header(2, 1);
  Bytes d;
  for (int i = 2; i >= 0; --i) {
    d.insert(d.end(), kLearned[i].begin(), kLearned[i].end());
    Put(d, 0, 2);
  }
  Tlv(want, 1, 3, d);
  EXPECT_EQ(blob, want);
  ASSERT_EQ(hxk::gns::ValtryRestore(dstVm_.id, kKey, blob, 1000), HXK_OK);
  std::vector<Bytes> got = Announced();
  ASSERT_EQ(got.size(), 12u) << "three addresses, four times";

  ozn::testing::TempDir dir;
  const std::string pcap = (dir.path() / "rarp.pcap").string();
  FILE* f = std::fopen(pcap.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The pcap file header in host byte order, which a reader detects from the magic: format 2.4,
  // snap length 65535, link type 1 for Ethernet.
  const uint32_t gh[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  std::fwrite(gh, sizeof gh, 1, f);
  for (const Bytes& fr : got) {
    // The record header has a zero timestamp, then the captured and original lengths, equal
    // because frames are written whole.
    const uint32_t rh[4] = {0, 0, uint32_t(fr.size()), uint32_t(fr.size())};
    std::fwrite(rh, sizeof rh, 1, f);
    std::fwrite(fr.data(), fr.size(), 1, f);
  }
  std::fclose(f);
  std::string out = ozn::testing::OutputOrFail(
      {"tshark", "-r", pcap, "-T", "fields", "-E", "separator=,", "-e", "eth.type", "-e", "arp.opcode", "-e",
       "arp.src.hw_mac"});
  std::istringstream lines(out);
  std::map<std::string, int> seen;
  // Identical lines are counted together, so a missing address reads as 0 below.
  for (std::string l; std::getline(lines, l);) seen[l]++;
  EXPECT_EQ(seen["0x8035,3,02:00:00:00:30:01"], 4) << out;
  EXPECT_EQ(seen["0x8035,3,02:00:00:00:30:02"], 4) << out;
  EXPECT_EQ(seen["0x8035,3,02:00:00:00:30:03"], 4) << out;
}

TEST_F(MigrateTest, ShortBuffersSaveWhatFits) {
  Learn();
  Bytes blob;
  // Sixteen bytes hold the header alone, so the save succeeds with a TLV count of 0.
  ASSERT_EQ(hxk::gns::ValtrySave(srcVm_.id, kKey, &blob, 16), HXK_OK);
  EXPECT_EQ(blob, Header(2, 0)) << "header only";
  // 38 bytes: header, TLV header and two of the three 8-byte entries. Byte 18 is the low byte of
  // the TLV's entry count, after 16 bytes of header and 2 of type.
  ASSERT_EQ(hxk::gns::ValtrySave(srcVm_.id, kKey, &blob, 16 + 6 + 8 * 2), HXK_OK);
  ASSERT_EQ(blob.size(), 16u + 6 + 16);
  EXPECT_EQ(blob[18], 2) << "count";
  EXPECT_GE(LogCount("Unable to save full MAC table due to unavailable buffer. Packed 2 entries"), 1u);
}

TEST_F(MigrateTest, BlobsAsRestored) {
  Bytes v1 = Header(1, 3);
  for (const Mac& m : kLearned) v1.insert(v1.end(), m.begin(), m.end());
  Bytes wide = Header(2, 2);
  Tlv(wide, 7, 1, Bytes(5, 0xab));  // passed over by its length
  Tlv(wide, 1, 3, Entries(3, 10, 20));
  Bytes good = Header(2, 1);
  Tlv(good, 1, 3, Entries(3, 8));
  Bytes tlvOut = good;
  // The TLV still declares 24 bytes of data, but only 23 follow.
  tlvOut.resize(tlvOut.size() - 1);
  Bytes shortEntries = Header(2, 1);
  Tlv(shortEntries, 1, 3, Entries(3, 6));
  Bytes badMagic = good;
  badMagic[0] ^= 1;
  Bytes v3 = good;
  v3[8] = 3;
  // Claims four MACs but carries three: 16 + 4 * 6 = 40 bytes needed, 34 present.
  Bytes v1Short = Header(1, 4);
  for (const Mac& m : kLearned) v1Short.insert(v1Short.end(), m.begin(), m.end());
  // rarps is 12 for an accepted blob (three addresses, four times) and 0 for a refused one; vlan
  // is -1 for untagged RARPs; line is a log fragment to look for, or null.
  struct Case {
    const char* what;
    Bytes blob;
    uint64_t elapsedMs;
    size_t rarps;
    int vlan;
    const char* line;
    bool trunk = false;  // VLANs are carried for guest-tagging ports
  } cases[] = {
      {"version 1, three MACs", v1, 0, 12, -1, nullptr},
      {"10-byte entries after a TLV of another type", wide, 0, 12, 20, "Ignoring unsupported TLV type 7", true},
      {"15000 ms", good, 15000, 12, -1, nullptr},
      {"15001 ms", good, 15001, 0, -1, "has timed out,elapsed about 15001 millisecond"},
      {"15 bytes", Bytes(good.begin(), good.begin() + 15), 0, 0, -1, "invalid size for port"},
      {"bad magic", badMagic, 0, 0, -1, "invalid magic"},
      {"version 3", v3, 0, 0, -1, "Version 3 not supported"},
      {"version 1 shorter than its count", v1Short, 0, 0, -1, "minimum expected size 40"},
      {"TLV past the end", tlvOut, 0, 0, -1, "as validation failed"},
      {"entries of 6 bytes", shortEntries, 0, 0, -1, "size of each entry is 6 bytes and expected is 8 bytes"},
  };
  for (const Case& c : cases) {
    // Without this, a message logged by an earlier case could satisfy the checks below.
    host().clearLog();
    ASSERT_EQ(c.trunk ? SetVlan(dstVm_.id, 0, {{20, 20}}, 1) : SetVlan(dstVm_.id, 0), HXK_OK);
    // Restore returns HXK_OK for refused blobs too, so a refusal shows only in the log and the
    // absence of RARPs.
    ASSERT_EQ(hxk::gns::ValtryRestore(dstVm_.id, kKey, c.blob, c.elapsedMs), HXK_OK) << c.what;
    std::vector<Bytes> got = Announced();
    EXPECT_EQ(got.size(), c.rarps) << c.what;
    for (const Bytes& f : got) EXPECT_EQ(VlanOf(f), c.vlan) << c.what;
    if (c.line) {
      EXPECT_GE(LogCount(c.line), 1u) << c.what;
    }
    if (c.rarps == 0) {
      EXPECT_GE(LogCount("Not proceeding with valtry restore"), 1u) << c.what;
    }
  }
}

// Stands in for the registrar. Its members are static because the event carries plain function
// pointers, so the state outlives a test and must be reset. Other clients may answer the same
// event; they get a different handle, which keeps them out of both counts.
struct RtmSeen {
  static inline std::vector<std::string> registered;
  static inline int unregistered = 0;
  static inline const RTM_ClientOps* ops = nullptr;
  static inline int mine = 0, other = 0;
  static HXK_ReturnStatus Register(uint32_t, const char* name, const RTM_ClientOps* o, void** handle) {
    const bool vs = std::string(name) == "ozn-vswitch";
    if (vs) {
      registered.emplace_back(name);
      ops = o;
    }
    *handle = vs ? &mine : &other;
    return HXK_OK;
  }
  static HXK_ReturnStatus Unregister(void* handle) {
    unregistered += handle == &mine;
    return HXK_OK;
  }
};

// The live-upgrade client: registration by build and version, then a port's
// state saved by the old instance and restored by the new one.
TEST_F(MigrateTest, LiveUpgradeCarriesLearnedAddresses) {
  // The event may already exist; it is unregistered at the end only if this call created it.
  HXK_ReturnStatus reg = hxk_NetEventRegister(RTM_CLIENT_EVENT);
  ASSERT_TRUE(reg == HXK_OK || reg == HXK_EXISTS);
  RtmSeen::registered.clear();
  RtmSeen::unregistered = 0;
  auto post = [&](uint8_t op, uint32_t build, uint32_t version = RTM_VERSION_DUALLOAD) {
    RTMEventOps ev{};
    ev.version = version;
    ev.op = op;
    ev.build = build;
    ev.fn = op == RTM_OP_REGISTER ? reinterpret_cast<void*>(&RtmSeen::Register)
                                  : reinterpret_cast<void*>(&RtmSeen::Unregister);
    ASSERT_EQ(hxk_NetEventPortsetEventPost(nullptr, RTM_CLIENT_EVENT, &ev), HXK_OK);
  };
  post(RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  EXPECT_EQ(RtmSeen::unregistered, 0);
  EXPECT_EQ(LogCount("Client: ozn-vswitch not registered with RTM, SKIP unregister"), 1u);
  post(RTM_OP_REGISTER, OZN_BUILD_NUMBER + 1);
  EXPECT_TRUE(RtmSeen::registered.empty()) << "another build's";
  post(RTM_OP_REGISTER, OZN_BUILD_NUMBER, 2);
  ASSERT_EQ(RtmSeen::registered.size(), 1u) << "an unknown version registers, without callbacks";
  EXPECT_EQ(RtmSeen::ops, nullptr);
  // Ends the registration without callbacks, so that the next one is new and brings the real
  // table.
  post(RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  post(RTM_OP_REGISTER, OZN_BUILD_NUMBER);
  ASSERT_EQ(RtmSeen::registered.size(), 2u);
  const RTM_ClientOps* ops = RtmSeen::ops;
  ASSERT_TRUE(ops && ops->stateSize && ops->save && ops->restore && ops->preDualLoad);

  Learn();
  uint32_t size = 0;
  ASSERT_EQ(ops->stateSize(nullptr, srcVm_.id, &size, nullptr), HXK_OK);
  // 46 bytes: header, TLV header and three 8-byte entries.
  EXPECT_EQ(size, 16u + 6 + 3 * 8);
  EXPECT_EQ(ops->stateSize(nullptr, srcVm_.id, nullptr, nullptr), HXK_BAD_PARAM);
  Bytes blob(size);
  uint32_t written = 0;
  ASSERT_EQ(ops->save(nullptr, srcVm_.id, blob.data(), size, &written, nullptr), HXK_OK);
  EXPECT_EQ(written, size);
  // A length of zero succeeds and must announce nothing, which is checked before the real restore
  // so that its RARPs cannot blur the result.
  EXPECT_EQ(ops->restore(nullptr, dstVm_.id, blob.data(), 0, nullptr), HXK_OK) << "nothing to restore";
  EXPECT_TRUE(Announced().empty());
  ASSERT_EQ(ops->restore(nullptr, dstVm_.id, blob.data(), written, nullptr), HXK_OK);
  EXPECT_EQ(Announced().size(), 12u);
  post(RTM_OP_UNREGISTER, OZN_BUILD_NUMBER);
  // One for each successful registration; the first unregister, sent before any, added nothing.
  EXPECT_EQ(RtmSeen::unregistered, 2);
  if (reg == HXK_OK) {
    EXPECT_EQ(hxk_NetEventUnregister(RTM_CLIENT_EVENT), HXK_OK);
  }
}

}  // namespace
}  // namespace ozn::vswitch::testing
