// What the slow path records on a packet's flow attribute, the client
// slots, and the prepared Geneve header.
#include <arpa/inet.h>

#include "datapath/qev/modules/fc/fc_int.h"
#include "datapath/qev/modules/fc/tests/fc_fixture.h"
#include "platform/hxktest/frames.h"

namespace ozn::fc::testing {
namespace {

// Checks the recording side of the flow cache without sending traffic: each test calls an exported
// function and then reads the result back. WithAttr builds a packet that carries a fresh flow
// attribute, the recording calls change that attribute, and Attr returns it for comparison. The
// fixture owns the packets and releases them at the end, so a case takes a new packet whenever
// earlier actions could influence it. Client slots belong to the module and not to a packet, so
// the slot test has to empty them itself.
class ActionsTest : public FcTest {
 protected:
  // The base set-up comes before the lookup of the attribute by name. If the lookup fails, the
  // test body is skipped but TearDown still runs, with an empty packet list.
  void SetUp() override {
    FcTest::SetUp();
    ASSERT_EQ(hxk_PktAttrFind("com.talvor.net.fc", &attrHandle_), HXK_OK);
  }
  void TearDown() override {
    // Packets go before the base fixture is torn down, while the environment they were made in
    // still exists.
    for (hxk_Pkt* p : pkts_) hxk_PktRelease(p);
    FcTest::TearDown();
  }
  // A packet with a fresh attribute, as the lookup leaves it on a miss.
  hxk_Pkt* WithAttr() {
    hxk_Pkt* p = hxk::net::PacketFromBytes(Tcp(1, 2));
    void* a = nullptr;
    EXPECT_EQ(hxk_PktAttrCreateAndSet(p, attrHandle_, &a), HXK_OK);
    // Marks the record the way the helper's callers expect to find it; the action map is left as
    // the attribute's creation made it.
    static_cast<FC_FlowEntryAttr*>(a)->flags = FC_FE_ATTR_FLAGS_IMPL_FC;
    pkts_.push_back(p);
    return p;
  }
  FC_FlowEntryAttr* Attr(hxk_Pkt* p) {
    void* a = nullptr;
    EXPECT_EQ(hxk_PktAttrGetAddr(p, attrHandle_, &a), HXK_OK);
    return static_cast<FC_FlowEntryAttr*>(a);
  }
  // Turns kinds into the map they produce: kinds 10 and 11 give 0x400 | 0x800 = 0xc00.
  static hxk_uint32 Bits(std::initializer_list<int> kinds) {
    hxk_uint32 m = 0;
    for (int k : kinds) m |= 1u << k;
    return m;
  }
  hxk_PktAttrHandle attrHandle_ = 0;
  std::vector<hxk_Pkt*> pkts_;
};

TEST_F(ActionsTest, RecordingRules) {
  FC_VSwitchVlanActionData v5{0, 0, 5}, v7{0, 0, 7};
  {
    SCOPED_TRACE("repeatable kinds keep the last data, others record once");
    hxk_Pkt* p = WithAttr();
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_REMOVE, nullptr, 0, nullptr), HXK_OK);
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_REMOVE, nullptr, 0, nullptr), HXK_OK);
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_INSERT, &v5, 4, nullptr), HXK_OK);
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_INSERT, &v7, 4, nullptr), HXK_OK);
    EXPECT_EQ(Attr(p)->actionEntity.actionsBitMap,
              Bits({FC_ACTION_VSWITCH_VLAN_REMOVE, FC_ACTION_VSWITCH_VLAN_INSERT}));
    EXPECT_EQ(Attr(p)->actionEntity.clientData.vlanData.vlanID, 7);
  }
  {
    SCOPED_TRACE("nothing after do-not-cache, replication included");
    hxk_Pkt* p = WithAttr();
    EXPECT_EQ(FC_FastpathActionDoNotCache(p, "test"), HXK_OK);
    EXPECT_EQ(FC_FastpathActionDoNotCache(p, "again"), HXK_OK);
    // A valid requirement, so if the veto did not cover replication, replReq below would read
    // FC_REPL_REQ_DUPLICATE.
    FC_ReplData dup{FC_REPL_REQ_DUPLICATE, 100, 8};
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_INSERT, &v5, 4, &dup), HXK_OK);
    EXPECT_EQ(Attr(p)->actionEntity.actionsBitMap, Bits({FC_ACTION_DO_NOT_CACHE}));
    EXPECT_EQ(Attr(p)->actionEntity.replData.replReq, FC_REPL_REQ_NONE);
  }
  {
    SCOPED_TRACE("encapsulation after decapsulation");
    hxk_Pkt* p = WithAttr();
    FC_GNL2DecapActionData dec{};
    FC_GNL2EncapActionDataAttr enc{};
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_GNL2_DECAP_GENEVE, &dec, sizeof dec, nullptr), HXK_OK);
    // The attribute keeps encapsulation and decapsulation data in one union, so it cannot hold
    // both for replay. The call succeeds, and bit 0 joins bits 21 and 22: 0x600001.
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_GNL2_ENCAP_GENEVE, &enc, sizeof enc, nullptr), HXK_OK);
    EXPECT_EQ(Attr(p)->actionEntity.actionsBitMap,
              Bits({FC_ACTION_DO_NOT_CACHE, FC_ACTION_GNL2_ENCAP_GENEVE, FC_ACTION_GNL2_DECAP_GENEVE}));
  }
  {
    SCOPED_TRACE("a fourth router instance");
    hxk_Pkt* p = WithAttr();
    // The length of 6 is right, so the refusal comes from the state: no route has been recorded
    // yet. The map checked below confirms that bit 19 stays clear.
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_SRC_MAC_CHANGE, "\x02\0\0\0\0\x09", 6, nullptr), HXK_NOT_SUPPORTED);
    for (uint8_t i = 1; i <= 4; ++i) {
      FC_GNRActionData g{};
      g.daddr[5] = i;
      // The ids run from 101 to 104, each passed in slot 0. The first three land in slots 0 to 2,
      // and the fourth finds none free yet still returns HXK_OK.
      g.gnrActions[0].info.gnrId = 100 + i;
      g.gnrActions[0].info.decrTTL = 1;
      EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_GNR_ROUTE, &g, sizeof g, nullptr), HXK_OK);
    }
    const FC_FlowEntryAttr* a = Attr(p);
    EXPECT_EQ(a->actionEntity.actionsBitMap, Bits({FC_ACTION_DO_NOT_CACHE, FC_ACTION_GNR_ROUTE}));
    EXPECT_EQ(a->actionEntity.clientData.gnrData.curInst, 3);
    EXPECT_EQ(a->actionEntity.clientData.gnrData.hops, 3);
    EXPECT_EQ(a->actionEntity.clientData.gnrData.daddr[5], 4) << "the MAC pair still follows";
    EXPECT_EQ(a->actionEntity.clientData.gnrData.gnrActions[2].info.gnrId, 103u);
  }
  {
    SCOPED_TRACE("replication requirements merge");
    hxk_Pkt* p = WithAttr();
    // The strongest requirement and the largest frame win, and headroom sums to 8 + 4 + 0 = 12.
    // Had the invalid record been merged, the result would show 999 bytes and a headroom of 13.
    FC_ReplData r1{FC_REPL_REQ_PARTIAL_COPY, 100, 8}, r2{FC_REPL_REQ_DUPLICATE, 50, 4},
        r3{FC_REPL_REQ_PARTIAL_COPY, 70, 0}, bad{3, 999, 1};
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_INSERT, &v5, 4, &r1), HXK_OK);
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_VSWITCH_PRIO_INSERT, &v5, 4, &r2), HXK_OK);
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_INSERT, &v7, 4, &r3), HXK_OK);
    EXPECT_EQ(FC_AddFastPathAction(p, FC_ACTION_VSWITCH_VLAN_REMOVE, nullptr, 0, &bad), HXK_OK);
    const FC_ReplData& r = Attr(p)->actionEntity.replData;
    EXPECT_EQ(r.replReq, FC_REPL_REQ_DUPLICATE);
    EXPECT_EQ(r.frameBytes, 100u);
    EXPECT_EQ(r.headroomLen, 12);
  }
}

TEST_F(ActionsTest, WrongLengthsAndKindsAreRefused) {
  hxk_Pkt* p = WithAttr();
  // Larger than the longest data record, 110 bytes, so a wrong length never makes a call read past
  // the buffer.
  uint8_t data[128] = {};
  struct Row {
    // Many lengths miss the right one by a single byte, such as 61 for 62 or 109 for 110, which
    // catches a check that is not exact. Kind 29 is the first past the list, and 31 would still
    // fit the 32-bit map.
    hxk_uint32 kind, len;
    HXK_ReturnStatus st;
  } rows[] = {
      {FC_ACTION_GNR_TTL_CHECK, 0, HXK_NOT_SUPPORTED},       {FC_ACTION_LRO, 0, HXK_NOT_SUPPORTED},
      {FC_ACTION_PROCESS_V4ENCAP, 0, HXK_NOT_SUPPORTED},     {29, 0, HXK_NOT_SUPPORTED},
      {31, 0, HXK_NOT_SUPPORTED},                            {FC_ACTION_KCP_INPUT, 5, HXK_BAD_PARAM},
      {FC_ACTION_IPFIX_INGRESS, 15, HXK_BAD_PARAM},          {FC_ACTION_DFW_TO_SWITCH, 23, HXK_BAD_PARAM},
      {FC_ACTION_DST_PORT, 1, HXK_NOT_FOUND},                {FC_ACTION_VSWITCH_VLAN_INSERT, 3, HXK_BAD_PARAM},
      {FC_ACTION_VSWITCH_VLAN_REMOVE, 2, HXK_NOT_FOUND},     {FC_ACTION_VSWITCH_PRIO_REMOVE, 1, HXK_NOT_FOUND},
      {FC_ACTION_GNL2_TRAFFICMARK_COS, 3, HXK_NOT_FOUND},    {FC_ACTION_GNL2_GUEST_VLAN_INSERT, 1, HXK_BAD_PARAM},
      {FC_ACTION_VSWITCH_LOOKUP_ENTRY_UPDATE, 23, HXK_BAD_PARAM}, {FC_ACTION_GNR_ROUTE, 109, HXK_BAD_PARAM},
      {FC_ACTION_SRC_MAC_CHANGE, 5, HXK_BAD_PARAM},          {FC_ACTION_OVERLAY_VNI_SET, 3, HXK_NOT_FOUND},
      {FC_ACTION_GNL2_ENCAP_GENEVE, 61, HXK_NOT_FOUND},      {FC_ACTION_GNL2_DECAP_GENEVE, 55, HXK_BAD_PARAM},
      {FC_ACTION_OVERLAY_VNI_CLEAR, 1, HXK_NOT_FOUND},       {FC_ACTION_KCP_OUTPUT, 7, HXK_BAD_PARAM},
  };
  for (const Row& r : rows) EXPECT_EQ(FC_AddFastPathAction(p, r.kind, data, r.len, nullptr), r.st) << "kind " << r.kind;
  EXPECT_EQ(Attr(p)->actionEntity.actionsBitMap, 0u) << "nothing recorded";
  hxk_Pkt* bare = hxk::net::PacketFromBytes(Tcp(1, 2));
  pkts_.push_back(bare);
  // A drop takes no data, so only the absent attribute can cause this refusal.
  EXPECT_EQ(FC_AddFastPathAction(bare, FC_ACTION_DROP, nullptr, 0, nullptr), HXK_NOT_SUPPORTED);
  EXPECT_EQ(FC_FastpathActionDoNotCache(bare, "bare"), HXK_NOT_SUPPORTED);
  EXPECT_EQ(FC_MarkFlowForMultipleDests(bare, 2), HXK_NOT_FOUND);
}

TEST_F(ActionsTest, MultipleDestinationsNeedTheProperty) {
  MakeSwitch(1);
  EnableCache();
  hxk_Pkt* p = WithAttr();
  EXPECT_EQ(FC_MarkFlowForMultipleDests(p, 3), HXK_NOT_SUPPORTED);
  // The refused call leaves a trace: the slow path bit is recorded although the property is unset.
  EXPECT_EQ(Attr(p)->actionEntity.actionsBitMap, Bits({FC_ACTION_SLOWPATH}));
  // The length of 5 counts the terminating zero, as does the 4 for "yes" below.
  ASSERT_EQ(hxk_GNSHostPropSet(psName_.c_str(), kMcastProp, "true", 5), HXK_OK);
  EXPECT_EQ(hxk_GNSHostPropSet(psName_.c_str(), kMcastProp, "yes", 4), HXK_BAD_PARAM);
  // A new packet, because p already carries the slow path action. Its success also shows that the
  // rejected "yes" left the earlier "true" in force.
  hxk_Pkt* q = WithAttr();
  EXPECT_EQ(FC_MarkFlowForMultipleDests(q, 3), HXK_OK);
  EXPECT_EQ(Attr(q)->flags & FC_FE_ATTR_FLAGS_MULTI_PORT, FC_FE_ATTR_FLAGS_MULTI_PORT);
  EXPECT_EQ(Attr(q)->numConfDports, 3);
  ASSERT_EQ(hxk_GNSHostPropClear(psName_.c_str(), kMcastProp), HXK_OK);
  hxk_Pkt* r = WithAttr();
  EXPECT_EQ(FC_MarkFlowForMultipleDests(r, 3), HXK_NOT_SUPPORTED);
}

void Init(void*) {}
void Cleanup(void*) {}

TEST_F(ActionsTest, ClientSlots) {
  // The two callbacks in the middle may be null; registration insists on the first and last.
  FC_ClientActions ok{Init, nullptr, nullptr, Cleanup};
  FC_ClientActions noCleanup{Init, nullptr, nullptr, nullptr};
  FC_ClientHandle h = 99;
  EXPECT_EQ(FC_RegisterClientActions(&noCleanup, &h), HXK_BAD_PARAM);
  // A sentinel outside 0 to 4 shows that a failed registration does not write the handle.
  EXPECT_EQ(h, 99u);
  std::vector<FC_ClientHandle> got;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(FC_RegisterClientActions(&ok, &h), HXK_OK);
    got.push_back(h);
  }
  EXPECT_EQ(got, (std::vector<FC_ClientHandle>{0, 1, 2, 3, 4}));
  EXPECT_EQ(FC_RegisterClientActions(&ok, &h), HXK_NO_MEMORY);
  EXPECT_EQ(FC_UnregisterClientActions(2), HXK_OK);
  EXPECT_EQ(FC_UnregisterClientActions(9), HXK_OK) << "no slot: only the tables are emptied";
  ASSERT_EQ(FC_RegisterClientActions(&ok, &h), HXK_OK);
  EXPECT_EQ(h, 2u) << "the freed slot is taken again";
  // The slots outlive the packets of this test, so they are freed here to leave later
  // registrations a full table.
  for (hxk_uint32 i = 0; i < 5; ++i) FC_UnregisterClientActions(i);
}

// The prepared header is an Ethernet, IPv4, UDP and Geneve template with the
// VTEP label option; replay only fills in the lengths.
TEST_F(ActionsTest, GeneveHeaderTemplate) {
  FC_GNL2EncapActionDataAttr a{};
  a.mtu = 1500;
  a.sPort = htons(0xc123);  // in network order, as the overlay writes it
  std::memcpy(a.daddr, "\x02\x00\x00\x00\x00\xee", 6);
  std::memcpy(a.saddr, "\x02\x00\x00\x00\x00\xdd", 6);
  a.labelBytes[0] = 0x45;
  a.labelBytes[1] = 0x23;
  a.labelBytes[2] = 0x01 | 0x08;  // label 0x12345, gateway group
  a.sip = htonl(0xc0a80101);
  a.dip = htonl(0xc0a80102);
  FC_GNL2EncapActionData enc{};
  ASSERT_EQ(FC_PopulateGeneveHdrCache(&enc, &a, 0x00abcdef), HXK_OK);
  // The option is a 4-byte header plus 4 bytes of data.
  EXPECT_EQ(enc.optLen, 8);
  const uint8_t* h = enc.hdr;
  EXPECT_EQ(Bytes(h, h + 14), (Bytes{2, 0, 0, 0, 0, 0xee, 2, 0, 0, 0, 0, 0xdd, 0x08, 0x00}));
  // Summing a header together with its stored checksum gives 0 when that checksum is right. It was
  // computed with a total length of 0, so replay must account for the length it fills in.
  EXPECT_EQ(hxk::testing::InetChecksum({h + 14, 20}), 0) << "checksum over the template's IPv4 header";
  // Total length and identification are 0, 0x40 sets don't-fragment, and 64 and 17 are the TTL and
  // UDP.
  EXPECT_EQ(Bytes(h + 14, h + 24), (Bytes{0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17}));
  // UDP starts at 14 + 20 = 34, and 0x17c1 is 6081, the Geneve port.
  EXPECT_EQ(Bytes(h + 34, h + 38), (Bytes{0xc1, 0x23, 0x17, 0xc1}));
  // The first 0x02 counts option words, 2 * 4 = 8 bytes, and 0x40 flags a critical option; 0x6558
  // says an Ethernet frame follows. In the option data, 0x12345 with the gateway bit 0x80000
  // becomes 0x92345, hence 09 23 45.
  EXPECT_EQ(Bytes(h + 42, h + 58), (Bytes{0x02, 0x40, 0x65, 0x58, 0xab, 0xcd, 0xef, 0, 0x01, 0x04, 0x80, 0x01, 0x09,
                                          0x23, 0x45, 0x00}));
  EXPECT_EQ(FC_PopulateGeneveHdrCache(nullptr, &a, 1), HXK_BAD_PARAM);
}

}  // namespace
}  // namespace ozn::fc::testing
