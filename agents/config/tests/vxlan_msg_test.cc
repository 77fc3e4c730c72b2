// The overlay channel's messages on the agent's side: builders against the
// fixtures shared with the overlay module and against the module's own
// framing check, the module's messages through the agent's check, entry
// converters, counts and the bounded text dump.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/runtime/logger.h"
#include "agents/config/switching/vxlan_msg.h"
#include "agents/config/tests/gnl2_peer.h"
#include "channel_fixtures.h"
#include "common/testing/log_capture.h"
#include "gnl2_wire.h"

namespace CfgAgent {
namespace {

namespace v = talvor::ozn::velkdb;
using Bytes = std::vector<uint8_t>;

// The module's channel constants and the agent's are one protocol.
static_assert(VXLAN_MSG_VNI_MEMBERSHIP == GNL2_MSG_VNI_MEMBERSHIP && VXLAN_MSG_UPDATE == GNL2_MSG_UPDATE &&
              VXLAN_MSG_SESSION_CTRL == GNL2_MSG_SESSION_CTRL && VXLAN_MSG_INSTANCE_CHANGE == GNL2_MSG_INSTANCE_CHANGE &&
              VXLAN_MSG_CONTROLLER_IP == GNL2_MSG_CONTROLLER_IP && VXLAN_MSG_STATE_REPORT == GNL2_MSG_STATE_REPORT &&
              VXLAN_MSG_RD_MEMBERSHIP == GNL2_MSG_RD_MEMBERSHIP && VXLAN_MSG_GLOBAL_REPLICATION == GNL2_MSG_GLOBAL_REPLICATION);
// These pairs are compared at compile time, so a number changed on one side only stops the build
// before any test can run.
static_assert(VXLAN_CFG_ROUTING_DOMAIN == GNL2_CFG_ROUTING_DOMAIN && VXLAN_CFG_MAC_LIMIT == GNL2_CFG_MAC_LIMIT &&
              VXLAN_UPDATE_RD_VTEP == GNL2_TLV_RD_VTEP_MEMBERS && VXLAN_UPDATE_RD_LIST == GNL2_TLV_RD_LIST &&
              VXLAN_UPDATE_VTEP_GROUP == GNL2_TLV_VTEP_GROUPS && VXLAN_UPDATE_VTEP_GROUP_REF == GNL2_TLV_VTEP_GROUP_REFS);
// Entry lengths fix every offset after an item's head: a VTEP entry is 19 bytes and a VM MAC entry
// 20, so items holding one of them behind the 14-byte head are 33 and 34 bytes long, the sizes
// used by the builders below.
static_assert(VXLAN_VTEP_ENTRY_LEN == GNL2_VTEP_ENTRY_LEN && VXLAN_VM_MAC_ENTRY_LEN == GNL2_VM_MAC_ENTRY_LEN &&
              VXLAN_ARP_ENTRY_LEN == GNL2_ARP_ENTRY_LEN && VXLAN_ND_ENTRY_LEN == GNL2_ND_ENTRY_LEN);

using testing::Hex;

// Linear search by name. An unknown name is recorded with ADD_FAILURE, which, unlike FAIL, may
// stand in a function that returns a value; the test then carries on with the placeholder result
// and is still reported as failed.
const char* Fixture(const gnl2fixtures::Fixture* begin, const gnl2fixtures::Fixture* end, const std::string& name) {
  for (const auto* f = begin; f != end; ++f)
    if (name == f->name) return f->hex;
  ADD_FAILURE() << "no fixture " << name;
  return "";
}
Bytes AgentFixture(const std::string& name) {
  return Hex(Fixture(std::begin(gnl2fixtures::kAgentMessages), std::end(gnl2fixtures::kAgentMessages), name));
}

// A built message as bytes; the buffer is freed.
Bytes Take(uint8_t* m) {
  // The size is read from the message's own length field, so the copy has to be complete before
  // the buffer is freed. The pointer must come from malloc or its kin, since it goes to std::free.
  Bytes b(m, m + VxlanMsgLength(m));
  std::free(m);
  return b;
}

v::UuidMsg Uuid(uint64_t l, uint64_t r) {
  v::UuidMsg id;
  id.set_left(l);
  id.set_right(r);
  return id;
}

// Each message is built while the table is initialised; the loop then holds it against two
// independent references, the shared fixture bytes and the module's framing check, so a builder
// has to satisfy both.
TEST(VxlanMsgTest, BuildersGiveTheSharedBytesAndTheModuleAcceptsThem) {
  const v::UuidMsg rd12 = Uuid(1, 2);
  v::LogSwitchVtepEntryMsg vtep;
  vtep.mutable_vtep_ip()->set_ipv4(0xc0000202);
  vtep.mutable_vtep_label()->set_label(6);
  vtep.mutable_segment_id()->set_ipv4(0xc0000200);
  vtep.mutable_vtep_mac()->set_mac(0x020000000002);
  vtep.set_tn_binding_type(v::TRANSPORT_BINDING_VXLAN_STANDARD);
  // Only the MAC and a group label are set here, with no VTEP address: the other form of VM MAC
  // entry than the direct one in EntriesConvertBothWays, whose label is 0.
  v::LogSwitchMacEntryMsg grouped;
  grouped.mutable_mac()->set_mac(0x02000000aa01);
  grouped.set_group_label(9);
  // Builds one item and wraps it as an update message. WrapUpdateItem receives a bare pointer, so
  // type and length must already stand in the first four bytes. The vector starts zeroed, which
  // leaves the removed count at offset 12 at 0 unless fill writes it. Take frees the wrapped
  // message, while the vector keeps its own storage.
  auto item = [](uint16_t type, uint16_t len, const std::function<void(uint8_t*)>& fill) {
    std::vector<uint8_t> it(len);
    VxlanPut16(it.data(), type);
    VxlanPut16(it.data() + 2, len);
    fill(it.data());
    return Take(WrapUpdateItem(it.data()));
  };
  struct Case {
    const char* fixture;
    Bytes built;
  };
  const Case cases[] = {
      {"vni join", Take(BuildVniJoinMsg(5001, 7))},
      {"link up", Take(BuildLinkChangeMsg(5001, 7, true))},
      {"link down", Take(BuildLinkChangeMsg(5001, 7, false))},
      {"state query", Take(BuildStateQueryMsg())},
      {"session open", Take(BuildSessionCtrlMsg(VXLAN_SESSION_L2_MAPPING, VXLAN_SESSION_OPEN, 0x01020304))},
      {"rd join global", Take(BuildRdMembershipMsg(Uuid(0x0011223344556677, 0x8899aabbccddeeff), 1, 7, 1))},
      {"global replication on", Take(BuildGlobalReplicationMsg(7, 0x101))},
      {"controller ip", Take(BuildControllerIpMsg(5001, 7, 0x0a000009))},
      {"init config", Take(BuildInitConfigMsg(VxlanInitConfig{}))},
      {"rd id config", Take(BuildRdIdConfigMsg(5001, 7, rd12))},
      {"mac limit config", Take(BuildMacLimitConfigMsg(5001, 7, 2048))},
      {"rd list of one", Take(BuildRdListMsg(7, &rd12, 1))},
      {"rd list empty", Take(BuildRdListMsg(7, nullptr, 0))},
      {"vtep update, one added", item(VXLAN_UPDATE_VTEP, 33,
                                      [&](uint8_t* p) {
                                        // Offset 4 holds the switch ID, offset 8 the VNI, and the
                                        // first entry starts at 14; 14 + 19 gives the 33 passed as
                                        // the item length. The three numbers have to change
                                        // together.
                                        VxlanPut32(p + 4, 7);
                                        VxlanPut32(p + 8, 5001);
                                        EXPECT_TRUE(FillVtepEntry(p + 14, vtep));
                                      })},
      {"vm mac update behind a group", item(VXLAN_UPDATE_VM_MAC, 34,
                                            [&](uint8_t* p) {
                                              // Same head as the VTEP item, followed by one
                                              // 20-byte entry: 14 + 20 = 34.
                                              VxlanPut32(p + 4, 7);
                                              VxlanPut32(p + 8, 5001);
                                              FillVmMacEntry(p + 14, grouped);
                                            })},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.built, AgentFixture(c.fixture)) << c.fixture;
    // The check returns null for an accepted message and otherwise a text with the reason. The
    // streamed operands are evaluated only when the expectation fails, so a null reason is not
    // printed.
    const char* why = gnl2wire::ValidateMessage(c.built.data(), static_cast<uint32_t>(c.built.size()));
    EXPECT_EQ(why, nullptr) << c.fixture << ": the module refuses it: " << why;
  }
}

// The opposite direction to the builder test: bytes as the module sends them must pass the agent's
// check, where null again means accepted.
TEST(VxlanMsgTest, ModuleMessagesPassTheAgentsCheck) {
  for (const auto& f : gnl2fixtures::kModuleMessages) {
    Bytes m = Hex(f.hex);
    EXPECT_EQ(VxlanCheckMessage(m.data(), m.size()), nullptr) << f.name;
  }
}

// Framing that would make a reader step outside the message.
TEST(VxlanMsgTest, HostileFramingIsRefused) {
  // A message starts with a 2-byte type and a 2-byte length that must equal the byte count
  // exactly: 0x0020 claims 32 where 12 bytes follow, and 0x0008 claims 8 where there are 9.
  // Elements repeat that head inside, and their length includes it, so a value below 4 cannot be
  // right; a length of 0 would never move a reader forward. In the first removal case the 24-byte
  // item has room for (24 - 14) / 10 = 1 entry but claims 2 removed.
  const char* cases[][2] = {
      {"length field past the bytes", "0005 0020 0002 0018 00000007"},
      {"length field short of the bytes", "000c 0008 0001 0005 00"},
      {"element length below 4", "0005 000c 0002 0002 00000007"},
      {"element past the message", "0005 000c 0002 0040 00000007"},
      {"element head cut", "0005 0006 0002"},
      {"removals past the entries", "0005 001c 0002 0018 00000007 00001389 0002 0a000001 02000000aa01"},
      {"counted item shorter than its head", "0005 0010 0004 000c 00000007 00001389"},
      {"rd vtep removals past the entries",
       "0005 0032 0009 002e 00000000000000000000000000000000 00000007 01 0002"
       " c0000201 00000005 c0000200 020000000001 00"},
      {"state report element past the message", "000c 0009 0001 0009 00"},
      {"session element past the message", "000d 000d 0001 0019 02 01020304"},
      {"query element below 4", "0006 000a 0004 0000 0000"},
  };
  for (const auto& c : cases) {
    Bytes m = Hex(c[1]);
    // Any reason counts as a refusal, so a case proves something only if the named fault is the
    // sole one in its bytes. When adding a case, keep the other lengths consistent.
    EXPECT_NE(VxlanCheckMessage(m.data(), m.size()), nullptr) << c[0];
  }
}

// An item stores the number of removed entries but not of added ones, which follows from the
// length: (length - head) / entry size - removed.
TEST(VxlanMsgTest, CountsFollowTheItemLength) {
  struct Case {
    const char* name;
    const char* item;
    uint32_t (*count)(const uint8_t*);
    uint32_t expected;
  };
  // Worked through for the VTEP case: 0x0034 is 52 bytes, (52 - 14) / 19 = 2 entries, one removed,
  // one added. The RD VTEP head is longer, 27 bytes with its 16-byte identifier, so 0x002e gives
  // (46 - 27) / 19 = 1. Equal removed and total counts must give 0.
  const Case cases[] = {
      {"VM IP: removed 0, no entries", "0002 000e 00000007 00001389 0000", VxlanVmIpAddedCount, 0},
      {"VM IP: one added", "0002 0018 00000007 00001389 0000 0a000001 02000000aa01", VxlanVmIpAddedCount, 1},
      {"VM IP: removed equals entries", "0002 0018 00000007 00001389 0001 0a000001 02000000aa01", VxlanVmIpAddedCount, 0},
      {"VM MAC: removed equals entries",
       "0004 0022 00000007 00001389 0001 02000000aa01 020000000001 c0000201 00000000", VxlanVmMacAddedCount, 0},
      {"VTEP: one of two removed",
       "0005 0034 00000007 00001389 0001 c0000201 00000005 c0000200 020000000001 00"
       " c0000202 00000006 c0000200 020000000002 00",
       VxlanVtepAddedCount, 1},
      {"RD VTEP: one added",
       "0009 002e 00000000000000000000000000000000 00000007 01 0000 c0000201 00000005 c0000200 020000000001 00",
       VxlanRdVtepAddedCount, 1},
  };
  for (const Case& c : cases) {
    Bytes it = Hex(c.item);
    // The count functions get a pointer and no size, so they depend on the length field. ASSERT
    // ends the test on a mistyped case before a count can run on it.
    ASSERT_EQ(VxlanGet16(it.data() + 2), it.size()) << c.name;
    EXPECT_EQ(c.count(it.data()), c.expected) << c.name;
  }
  // Removed entries come first. With two 20-byte entries and one removed, the added ones begin at
  // 14 + 20 = 34.
  Bytes mac = Hex("0004 0036 00000007 00001389 0001 02000000aa01 020000000001 c0000201 00000000"
                  " 02000000aa02 020000000001 c0000201 00000000");
  EXPECT_EQ(VxlanVmMacAddedEntries(mac.data()), mac.data() + 34);
}

TEST(VxlanMsgTest, EntriesConvertBothWays) {
  // Identifiers: left then right, big-endian; the text over the wire bytes.
  uint8_t id[16];
  UuidToBytes(Uuid(1, 2), id);
  EXPECT_EQ(Bytes(id, id + 16), Hex("0000000000000001 0000000000000002"));
  EXPECT_EQ(UuidBytesText(id), "00000000-0000-0001-0000-000000000002");
  EXPECT_EQ(BytesToUuid(id).SerializeAsString(), Uuid(1, 2).SerializeAsString());

  // VM MAC: directly behind a VTEP, group label 0.
  v::LogSwitchMacEntryMsg direct;
  // The entry is laid out as VM MAC, VTEP MAC, VTEP IP and group label, 6 + 6 + 4 + 4 = 20 bytes.
  // Comparing serialized messages afterwards covers all fields at once, including a submessage
  // that is present on one side only.
  direct.mutable_mac()->set_mac(0x02000000aa01);
  direct.mutable_vtep_mac()->set_mac(0x020000000001);
  direct.mutable_vtep_ip()->set_ipv4(0xc0000201);
  uint8_t e[20];
  FillVmMacEntry(e, direct);
  EXPECT_EQ(Bytes(e, e + 20), Hex("02000000aa01 020000000001 c0000201 00000000"));
  v::LogSwitchMacEntryMsg back;
  VmMacEntryToMacEntryMsg(e, &back);
  EXPECT_EQ(back.SerializeAsString(), direct.SerializeAsString());

  v::LogSwitchIpEntryMsg ip;
  // The temporary from Hex lives until the end of this statement, long enough for the call. The
  // IPv6 bytes below are kept in a variable because they are compared again afterwards.
  VmIpEntryToIpEntryMsg(Hex("0a000001 02000000aa01").data(), &ip);
  EXPECT_EQ(ip.ip().ipv4(), 0x0a000001u);
  EXPECT_EQ(ip.mac().mac(), 0x02000000aa01u);
  const Bytes v6 = Hex("20010db8000000000000000000000001 02000000aa01");
  // The message still holds the IPv4 result when it is reused here. The IPv6 address is expected
  // as 16 raw bytes, not as text.
  VmIpv6EntryToIpEntryMsg(v6.data(), &ip);
  EXPECT_EQ(ip.ip().ipv6(), std::string(reinterpret_cast<const char*>(v6.data()), 16));

  // VTEPs: the binding type decides the encapsulation; the module does not
  // send it back.
  struct Case {
    const char* name;
    int binding;  // -1: absent
    int encap;    // -1: not sent
  };
  // An absent binding type is encoded like Geneve, and both VXLAN kinds share one value. VLAN and
  // invalid have no encapsulation byte, so the entry is refused.
  const Case cases[] = {{"absent", -1, 2},
                        {"geneve", v::TRANSPORT_BINDING_GENEVE, 2},
                        {"vxstt", v::TRANSPORT_BINDING_VXSTT, 1},
                        {"vxlan standard", v::TRANSPORT_BINDING_VXLAN_STANDARD, 0},
                        {"vxlan own", v::TRANSPORT_BINDING_VXLAN_TALVOR, 0},
                        {"vlan", v::TRANSPORT_BINDING_VLAN, -1},
                        {"invalid", v::TRANSPORT_BINDING_INVALID, -1}};
  for (const Case& c : cases) {
    v::LogSwitchVtepEntryMsg vtep;
    vtep.mutable_vtep_ip()->set_ipv4(0xc0000201);
    vtep.mutable_vtep_label()->set_label(5);
    vtep.mutable_segment_id()->set_ipv4(0xc0000200);
    vtep.mutable_vtep_mac()->set_mac(0x020000000001);
    // Leaving the field unset tests absence itself; casting -1 would test an odd value instead.
    if (c.binding >= 0) vtep.set_tn_binding_type(static_cast<v::TransportBindingType>(c.binding));
    uint8_t out[19];
    // The capture has to start before the call and stop right after it, so that the text holds
    // what FillVtepEntry logged.
    ozn::testing::LogCapture log;
    EXPECT_EQ(FillVtepEntry(out, vtep), c.encap >= 0) << c.name;
    const std::string text = log.Stop();
    // The first 18 bytes are expected even when the entry is refused. Byte 18, the encapsulation,
    // is read only for accepted entries, because out starts uninitialised.
    EXPECT_EQ(Bytes(out, out + 18), Hex("c0000201 00000005 c0000200 020000000001")) << c.name;
    if (c.encap >= 0) {
      EXPECT_EQ(out[18], c.encap) << c.name;
      v::LogSwitchVtepEntryMsg read;
      VtepEntryToVtepEntryMsg(out, &read);
      // The converted message carries no binding type, so it is cleared in the original too;
      // otherwise the cases that set one would never compare equal.
      vtep.clear_tn_binding_type();
      EXPECT_EQ(read.SerializeAsString(), vtep.SerializeAsString()) << c.name;
    } else {
      // The log gives the address as a plain decimal number: 0xc0000201 is 3221225985, that is
      // 192.0.2.1.
      EXPECT_NE(text.find("Invalid VTEP encap type " + std::to_string(c.binding) + ", IP: 3221225985, label: 5"),
                std::string::npos)
          << c.name << ": " << text;
      EXPECT_NE(text.find("LCP00019"), std::string::npos) << c.name;
    }
  }
}

TEST(VxlanMsgTest, DumpTexts) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Texts are compared whole, so tabs and a final newline are part of the expectation: the link-up
  // text ends in a newline, the link-down text does not. In the link message the byte after the
  // switch ID is 0 for up and 1 for down. Entry numbers restart at #0 for the added entries after
  // the removed ones.
  const Case cases[] = {
      {"0004 000f 00000007 00 00001389 01 01",
       "VXLAN Message\n\tLink change: len = 15\n\tSwitchID:7, OP:up\n\tNumber of VNIs: 1\n"
       "\tVNI: 5001 (McastProxy: Enabled, ArpProxy: Enabled)\n"},
      {"0004 000f 00000007 01 00001389 01 01",
       "VXLAN Message\n\tLink change: len = 15\n\tSwitchID:7, OP:down\n\tNumber of VNIs: 1\n\tVNIs:5001"},
      {"000d 000d 0001 0009 02 01020304",
       "VXLAN Message\n\tL2 Mapping Session control: len = 9\n\tL2 Mapping Session control type: Session Open ACK"},
      {"000c 0009 0001 0005 01", "VXLAN Message\n\tOutOfSync Report: len = 5\n\tControl plane OutOfSync:True\n"},
      {"0003 000d 00000007 00001389 00", "VXLAN Message\n\tVNI membership change: len = 13\n\tSwitchID:7, VNI:5001, OP:leave"},
      {"0002 0020 0103 001c 00000007 00001389 0000000000000001 0000000000000002",
       "VXLAN Message\n\tConfigure routing domain ID: len = 28\n"
       "\tSwitchID:7, VNI:5001, RoutingDomainID:00000000-0000-0001-0000-000000000002\n"},
      {"0005 001c 0002 0018 00000007 00001389 0000 0a000001 02000000aa01",
       "VXLAN Message\n\tVM IP (v4) Update: len = 24\n\tSwitchID:7, VNI:5001\n\tNum of removed entries: 0\n"
       "\tNum of added entries: 1\n\t\t#0\tVM IP:10.0.0.1\tVM MAC:02:00:00:00:aa:01"},
      {"0005 0038 0005 0034 00000007 00001389 0001 c0000201 00000005 c0000200 020000000001 00"
       " c0000202 00000006 c0000200 020000000002 00",
       "VXLAN Message\n\tVTEP Membership Update: len = 52\n\tSwitchID:7, VNI:5001\n\tNum of removed entries: 1\n"
       "\t\t#0\tVTEP IP:192.0.2.1\tVTEP label:5\tSegment ID:192.0.2.0\tVTEP MAC:02:00:00:00:00:01\n"
       "\tNum of added entries: 1\n"
       "\t\t#0\tVTEP IP:192.0.2.2\tVTEP label:6\tSegment ID:192.0.2.0\tVTEP MAC:02:00:00:00:00:02"},
      // The ARP entry is {VM IPv4, VTEP IPv4, VM MAC, VTEP MAC}, printed VM
      // first: every field apart, so a field read at another's offset shows.
      {"0005 0024 0006 0020 00000007 00001389 c0a83202 0a090002 020000500002 020000090002",
       "VXLAN Message\n\tARP (v4) Update: len = 32\n\tSwitchID:7, VNI:5001\n\tNum of entries: 1\n"
       "\t\t#0\tVM IP:192.168.50.2\tVM MAC:02:00:00:50:00:02\tVTEP IP:10.9.0.2\tVTEP MAC:02:00:00:09:00:02"},
      {"0005 000a 0063 0006 abcd", "VXLAN Message\n\tUpdate: unsupported data type 99, len 6"},
      {"0009 0004", "VXLAN Message\nUnsupported message type 9, len 4"},
  };
  for (const Case& c : cases) {
    Bytes m = Hex(c.hex);
    EXPECT_EQ(VxlanMessageText(m.data(), m.size()), c.text) << c.hex;
  }

  // Large: bounded, and it ends inside the entry list.
  std::vector<uint8_t> item(14 + 10 * 200);
  VxlanPut16(item.data(), VXLAN_UPDATE_VM_IP);
  VxlanPut16(item.data() + 2, static_cast<uint16_t>(item.size()));
  Bytes big = Take(WrapUpdateItem(item.data()));
  const std::string text = VxlanMessageText(big.data(), big.size());
  EXPECT_LT(text.size(), 512u);
  EXPECT_GT(text.size(), 400u);
  EXPECT_NE(text.find("#3\t"), std::string::npos);
  EXPECT_EQ(text.find("#199\t"), std::string::npos);
}

}  // namespace
}  // namespace CfgAgent
