// VTEP groups as the agent and the device define them: the active member
// each keeps, full synchronisation, references from networks (at once and
// after a hold time), read back through the device's group table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "gnl2_switch_fixture.h"
#include "hxkuser/hxku.h"
#include "ozn_gnl2_dev.h"

namespace gnl2test {
namespace {

// One group as the device shows it: label, mode, count, active index and
// the members' states.
struct Shown {
  uint32_t label;
  uint8_t mode, count, active;
  std::vector<uint8_t> states;
  bool operator==(const Shown& o) const {
    return label == o.label && mode == o.mode && count == o.count && active == o.active && states == o.states;
  }
};
void PrintTo(const Shown& s, std::ostream* os) {
  *os << "{" << s.label << " mode " << int(s.mode) << " count " << int(s.count) << " active " << int(s.active)
      << " states " << ::testing::PrintToString(s.states) << "}";
}

// A group record of the channel: label, attribute, mode, then members of
// label n, 192.0.2.n, MAC ..:n, attribute 0 and the state given.
std::string Record(uint32_t label, uint8_t mode, const std::vector<int>& states) {
  char b[96];
  std::snprintf(b, sizeof b, "%08x 01 %02x 00 %02x", label, mode, unsigned(states.size()) & 0xff);
  std::string r = b;
  for (unsigned i = 0; i < states.size() && i < 255; ++i) {
    const unsigned n = i + 1;
    std::snprintf(b, sizeof b, " %08x c00002%02x 0200000000%02x 00 %02x", n, n, n, unsigned(states[i]) & 0xff);
    r += b;
  }
  return r;
}

class Gnl2VtepGroupTest : public Gnl2Vm1Test {
 protected:
  void SetUp() override {
    Gnl2Vm1Test::SetUp();
    if (HasFatalFailure()) return;
    fd_ = hxku_open("/dev/" GNL2_DEV_NAME, 0);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) hxku_close(fd_);
    Gnl2Vm1Test::TearDown();
  }
  void Groups(const std::string& records, int count, const std::string& del = "") {
    char b[32];
    std::snprintf(b, sizeof b, " %04x %04x ", unsigned(del.size() / 8) & 0xffff, unsigned(count) & 0xffff);
    Update(GNL2_TLV_VTEP_GROUPS, inst_ + b + del + " " + records);
  }
  void Refs(const std::string& unref, const std::string& ref) {
    char b[32];
    std::snprintf(b, sizeof b, " 00001389 %04x ", unsigned(unref.size() / 8) & 0xffff);
    Update(GNL2_TLV_VTEP_GROUP_REFS, inst_ + b + unref + ref);
  }
  Bytes Query(uint32_t networkID) {
    Bytes q(GNL2_IOCTL_IN_MAX);
    std::memcpy(q.data(), "vs0", 3);
    std::memcpy(q.data() + GNL2_Q_NETWORK_ID, &networkID, 4);
    return q;
  }
  uint32_t Call(uint32_t cmd, const Bytes& in, Bytes* out = nullptr) {
    Bytes buf(out ? 3287044 : 0);
    GnrIoctlData d{uint32_t(in.size()), uint64_t(in.data()), uint32_t(buf.size()), buf.empty() ? 0 : uint64_t(buf.data())};
    uint32_t st = hxku_ioctl(fd_, cmd, &d) < 0 ? hxku_last_status() : 0;
    if (out) *out = Bytes(buf.begin(), buf.begin() + (st ? 0 : d.dataOutLen));
    return st;
  }
  // The group table of the switch, or of network 5001 (-1: the switch).
  std::vector<Shown> Table(int32_t network = -1) {
    Bytes out;
    EXPECT_EQ(Call(GNL2_IOC_GET_VTEP_GROUP_TABLE, Query(static_cast<uint32_t>(network)), &out), 0u);
    std::vector<Shown> got;
    if (out.size() < 4) return got;
    uint32_t n;
    std::memcpy(&n, out.data(), 4);
    EXPECT_EQ(out.size(), 4 + n * size_t(GNL2_VTEP_GROUP_REC_LEN));
    for (uint32_t i = 0; i < n && out.size() >= 4 + (i + 1) * size_t(GNL2_VTEP_GROUP_REC_LEN); ++i) {
      const uint8_t* r = out.data() + 4 + i * GNL2_VTEP_GROUP_REC_LEN;
      Shown s{};
      std::memcpy(&s.label, r, 4);
      s.mode = r[5];
      s.count = r[6];
      s.active = r[8];
      for (uint8_t m = 0; m < s.count; ++m) s.states.push_back(r[17 + 19 * m + 18]);
      got.push_back(s);
    }
    std::sort(got.begin(), got.end(), [](const Shown& a, const Shown& b) { return a.label < b.label; });
    return got;
  }

  int fd_ = -1;
};

TEST_F(Gnl2VtepGroupTest, EachGroupPublishesTheMemberItsRecordMakesActive) {
  // Both members active: the second wins. All standby: the first. Mode 0
  // is kept as 1. Twenty members: sixteen kept.
  std::vector<int> twenty(20, 2);
  twenty[17] = 1;  // past the kept ones: not a member
  Groups(Record(0xa, 1, {1, 1}) + Record(0xb, 0, {2, 2}) + Record(0xc, 3, twenty), 3);
  std::vector<uint8_t> sixteen(16, 2);
  EXPECT_EQ(Table(), (std::vector<Shown>{{0xa, 1, 2, 1, {1, 1}}, {0xb, 1, 2, 0, {2, 2}}, {0xc, 3, 16, 0, sixteen}}));

  // An update that names no active member keeps the one published; its
  // mode stays that of the creation.
  Groups(Record(0xa, 4, {2, 2}), 1);
  EXPECT_EQ(Table()[0], (Shown{0xa, 1, 2, 1, {2, 2}}));
  // A smaller group: the slot published is no member any more.
  Groups(Record(0xa, 1, {2}), 1);
  EXPECT_EQ(Table()[0], (Shown{0xa, 1, 1, 0, {2}}));
  // A delete takes it out; an unknown label changes nothing.
  Groups("", 0, "0000000a 00000077");
  EXPECT_EQ(Table().size(), 2u);
}

TEST_F(Gnl2VtepGroupTest, AFullSyncDropsWhatItOmitsWhileNetworksKeepTheirs) {
  Groups(Record(0xa, 1, {1}) + Record(0xb, 1, {2, 1}), 2);
  Refs("", "0000000a");
  EXPECT_EQ(Table(5001), (std::vector<Shown>{{0xa, 1, 1, 0, {1}}}));
  // A label the switch lacks is refused, and the group held is let go.
  Refs("", "0000000c");
  EXPECT_EQ(LogCount("[network:5001 switch:vs0] Failed to add VTEP Group(12)"), 1u);
  EXPECT_TRUE(Table(5001).empty());
  Refs("", "0000000a");

  // The sync names B only: A leaves the switch, network 5001 still has it.
  Update(GNL2_TLV_VTEP_GROUP_SYNC, inst_ + " 0000 0001 " + Record(0xb, 1, {1, 2}));
  EXPECT_EQ(Table(), (std::vector<Shown>{{0xb, 1, 2, 0, {1, 2}}}));
  EXPECT_EQ(Table(5001), (std::vector<Shown>{{0xa, 1, 1, 0, {1}}}));
  // Moving to B lets A go.
  Refs("", "0000000b");
  EXPECT_EQ(Table(5001), (std::vector<Shown>{{0xb, 1, 2, 0, {1, 2}}}));
  Refs("0000000b", "");
  EXPECT_TRUE(Table(5001).empty());
  EXPECT_TRUE(Table().empty()) << "an unreference also deletes the group";
}

TEST_F(Gnl2VtepGroupTest, TheDeviceDefinesOneMemberGroupsAndTheirReferences) {
  Bytes q = Query(5001);
  const uint32_t label = 0x42, ip = htonl(0xc0000209), vtepLabel = 9, encap = 2;
  std::memcpy(q.data() + GNL2_Q_VG_LABEL, &label, 4);
  std::memcpy(q.data() + GNL2_Q_VTEP_IP, &ip, 4);
  std::memcpy(q.data() + GNL2_Q_VTEP_LABEL, &vtepLabel, 4);
  std::memcpy(q.data() + GNL2_Q_ENCAP_TYPE, &encap, 4);
  ASSERT_EQ(Call(GNL2_IOC_ADD_VTEP_GROUP, q), 0u);
  EXPECT_EQ(Table(), (std::vector<Shown>{{0x42, 1, 1, 0, {1}}}));
  ASSERT_EQ(Call(GNL2_IOC_NETWORK_REF_VTEP_GROUP, q), 0u);
  ASSERT_EQ(Call(GNL2_IOC_DEL_VTEP_GROUP, q), 0u);
  EXPECT_TRUE(Table().empty());
  EXPECT_EQ(Table(5001).size(), 1u);
  ASSERT_EQ(Call(GNL2_IOC_NETWORK_UNREF_VTEP_GROUP, q), 0u);
  EXPECT_TRUE(Table(5001).empty());
}

TEST_F(Gnl2VtepGroupTest, AVniChangeLetsTheNetworksGroupGoAfterTheHoldTime) {
  Groups(Record(0xa, 1, {1}) + Record(0xb, 1, {1}), 2);
  Refs("", "0000000a");
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_VNI_MEMBERSHIP, Hex(inst_ + " 00001389 01"))));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  for (int i = 0; i < 58; ++i) host().advance(std::chrono::seconds(1));
  EXPECT_EQ(Table(5001).size(), 1u) << "held for 60 s";
  for (int i = 0; i < 3; ++i) host().advance(std::chrono::seconds(1));
  EXPECT_TRUE(Table(5001).empty());

  // Within the hold time a reference to another group replaces it at once
  // and the new one is not let go.
  Refs("", "0000000a");
  ASSERT_TRUE(agent_.Send(Msg(GNL2_MSG_VNI_MEMBERSHIP, Hex(inst_ + " 00001389 01"))));
  ASSERT_EQ(agent_.AskOutOfSync(), 0);
  Refs("", "0000000b");
  for (int i = 0; i < 62; ++i) host().advance(std::chrono::seconds(1));
  EXPECT_EQ(Table(5001), (std::vector<Shown>{{0xb, 1, 1, 0, {1}}}));
}

}  // namespace
}  // namespace gnl2test
