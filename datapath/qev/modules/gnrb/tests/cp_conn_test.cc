// The agent's connections and pMACs by channel message: a CONNECTION UPDATE
// opens and closes the router's port on real portsets, a PMAC INFO UPDATE
// edits the host's list, and counts that overrun the TLV take only what is
// there.
#include <string>
#include <vector>

#include "gnrb_channel_tables_fixture.h"
#include "hxk/gns.h"
#include "hxk/port_host.h"

namespace gnrbtest {
namespace {

constexpr uint32_t kAddRecordLen = 2615;

void Put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v >> 8);
  (*b)[at + 1] = static_cast<uint8_t>(v);
}

// UPDATE around one TLV.
Bytes Update(uint16_t tlvType, const Bytes& body) {
  Bytes m(8, 0);
  m.reserve(m.size() + body.size());
  m.insert(m.end(), body.begin(), body.end());
  Put16(&m, 0, 4);
  Put16(&m, 2, static_cast<uint16_t>(m.size()));
  Put16(&m, 4, tlvType);
  Put16(&m, 6, static_cast<uint16_t>(m.size() - 4));
  return m;
}

class CpConnTest : public GnrChannelTablesTest {
 protected:
  void TearDown() override {
    GnrConnectionInfoCleanUp(1);
    for (hxk_Portset* ps : switches_) hxk::net::Switch::Get().DestroyPortset(ps);
    GnrChannelTablesTest::TearDown();
  }
  // Switch n, whose identity is n0 n1 .. nf, knows the router's port
  // "gnrPort" when `known`.
  std::vector<uint8_t> Switch(uint8_t n, bool known = true) {
    std::vector<uint8_t> id(kSwitchIdLen);
    for (uint32_t i = 0; i < kSwitchIdLen; ++i) id[i] = static_cast<uint8_t>(n << 4 | i);
    if (!known) return id;
    char text[kSwitchIdTextLen];
    GnrSwitchIdText(id.data(), text);
    hxk::net::PortsetOptions o;
    o.name = "dvs" + std::to_string(n);
    o.gnsId = text;
    switches_.push_back(hxk::net::Switch::Get().CreatePortset(o));
    EXPECT_EQ(hxk_GNSAddZVPort(text, "gnrPort"), HXK_OK);
    return id;
  }
  // A connection add record: the switch, teaming by source port over no
  // named uplinks.
  static Bytes AddRecord(const std::vector<uint8_t>& id) {
    Bytes r(kAddRecordLen, 0);
    std::copy(id.begin(), id.end(), r.begin());
    r[22] = kTeamSrcPort;  // big-endian u32 at 19
    return r;
  }
  bool Connected(const std::vector<uint8_t>& id) {
    char text[kSwitchIdTextLen];
    GnrSwitchIdText(id.data(), text);
    GnrReadLock(gnrConnectionLock);
    const bool there = GnrFindConnectionInfoByMarrowId(text) != nullptr;
    GnrReadUnlock(gnrConnectionLock);
    return there;
  }
  std::string Pmacs() {
    char buf[512] = {};
    uint32_t len = 0;
    EXPECT_EQ(GnrGetPmacList(buf, sizeof buf, &len), HXK_OK);
    return std::string(buf, len);
  }
  std::vector<hxk_Portset*> switches_;
};

TEST_F(CpConnTest, ConnectionsOpenSkippingUnknownSwitchesAndClose) {
  const auto unknown = Switch(1, false), a = Switch(2), b = Switch(3);
  Bytes body = {2, 0, 0, 0};
  for (const auto& id : {unknown, a}) {
    Bytes r = AddRecord(id);
    body.insert(body.end(), r.begin(), r.end());
  }
  SendBytes(Update(kTlvConnection, body));
  EXPECT_FALSE(Connected(unknown));
  EXPECT_TRUE(Connected(a));

  // One add and one delete: b opens, a closes.
  body = {1, 1, 0, 0};
  Bytes r = AddRecord(b);
  body.insert(body.end(), r.begin(), r.end());
  body.insert(body.end(), a.begin(), a.end());
  SendBytes(Update(kTlvConnection, body));
  EXPECT_TRUE(Connected(b));
  EXPECT_FALSE(Connected(a));
}

TEST_F(CpConnTest, CountsPastTheTlvTakeOnlyTheRecordsThere) {
  const auto a = Switch(2), b = Switch(3);
  // Two adds announced, one there and b's delete never read.
  Bytes body = {2, 1, 0, 0};
  Bytes r = AddRecord(a);
  body.insert(body.end(), r.begin(), r.end());
  const uint64_t malformed = gnrCpStats.malformed.load();
  SendBytes(Update(kTlvConnection, body));
  EXPECT_TRUE(Connected(a));
  EXPECT_EQ(gnrCpStats.malformed.load(), malformed + 1);

  // pMACs.
  const uint8_t m1[6] = {2, 0, 0, 0, 0, 1};
  ASSERT_EQ(GnrAddPmactoList(0x0a000001, m1), HXK_OK);
  // One delete and one add: the delete goes first.
  SendBytes(Update(kTlvPmac, {1, 1, 0, 0, 10, 0, 0, 1, 2, 0, 0, 0, 0, 1, 10, 0, 0, 2, 2, 0, 0, 0, 0, 2}));
  EXPECT_EQ(Pmacs().find("02:00:00:00:00:01"), std::string::npos) << Pmacs();
  EXPECT_NE(Pmacs().find("02:00:00:00:00:02"), std::string::npos) << Pmacs();
  EXPECT_EQ(gnrCpStats.malformed.load(), malformed + 1) << "all announced entries were there";
  // Three adds announced, two there.
  SendBytes(Update(kTlvPmac, {0, 3, 0, 0, 10, 0, 0, 3, 2, 0, 0, 0, 0, 3, 10, 0, 0, 4, 2, 0, 0, 0, 0, 4}));
  EXPECT_NE(Pmacs().find("02:00:00:00:00:04"), std::string::npos) << Pmacs();
  EXPECT_EQ(gnrCpStats.malformed.load(), malformed + 2);
  // Empty messages change nothing.
  SendBytes(Update(kTlvPmac, {0, 0, 0, 0}));
  SendBytes(Update(kTlvConnection, {0, 0, 0, 0}));
  EXPECT_TRUE(Connected(a));
  EXPECT_FALSE(Connected(b));
}

}  // namespace
}  // namespace gnrbtest
