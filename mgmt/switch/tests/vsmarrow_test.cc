// The property operations against a live switch: values land in the host's
// store (where the switch module and hxkhost's admin socket see them) and
// come back as the operations promise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>
#include <string>

#include "common/testing/hex.h"
#include "gns/gns_public.h"
#include "live_switch.h"
#include "platform/hxktest/admin_client.h"
#include "switchmgmt/vsmarrow.h"

namespace switchmgmt::testing {
namespace {

// A switch the module does not run: the store takes any bytes for it.
const char kOtherSwitch[] =
    "  - name: vs1\n    class: other\n    gnsId: gns-1\n    alias: dvs-o\n"
    "    ports: [{name: o1, zvPort: zv-o}]\n";

// The tests share one host, and property values outlive the test that wrote them. Several tests
// therefore begin by clearing or setting what they depend on, and some put values back at the end.
class VsmarrowTest : public LiveSwitchTest {
 protected:
  static void SetUpTestSuite() { StartHost(std::string(kSwitchVs0) + kOtherSwitch); }

  // Reads the store by a way that does not pass through the library, so a write and its check do
  // not rest on the same code.
  std::string Admin(const std::string& request) {
    hxk::test::AdminClient admin(root_ + "/host.sock");
    return admin.Ask(request);
  }
  // The version decides whether the multicast filter mode may be written, so a test that raises it
  // sets it back to 100.
  static HXK_ReturnStatus SetVersion(uint32_t v) {
    return VSMARROW_SetGlobProp("dvs-a", "com.talvor.common.version", &v, sizeof v, nullptr, true);
  }
};

TEST_F(VsmarrowTest, GenericReadsTakeTheSizeFirst) {
  // The length counts the NUL, which is why the admin socket prints four bytes, 61 62 63 00.
  ASSERT_EQ(VSMARROW_SetHostProp("dvs-a", "com.talvor.test.word", "abc", 4, nullptr, true), HXK_OK);
  EXPECT_EQ(Admin("property get vs0 com.talvor.test.word"), "ok 0x61626300");
  char buf[8] = {};
  // propLen goes in as the room in the buffer and comes back as the value's size. Zero asks for
  // the size and is no error; a nonzero size that is too small, 3 for a value of 4, gives
  // HXK_NO_MEMORY.
  GNSQuery q{0, buf};
  // The last argument picks which name counts: false takes the switch id, true the alias. The
  // other may be null.
  ASSERT_EQ(VSMARROW_GetHostProp(nullptr, "com.talvor.test.word", &q, "gns-0", false), HXK_OK);
  EXPECT_EQ(q.propLen, 4);
  q.propLen = 3;
  EXPECT_EQ(VSMARROW_GetHostProp("dvs-a", "com.talvor.test.word", &q, nullptr, true), HXK_NO_MEMORY);
  q.propLen = sizeof buf;
  ASSERT_EQ(VSMARROW_GetHostProp("dvs-a", "com.talvor.test.word", &q, nullptr, true), HXK_OK);
  EXPECT_STREQ(buf, "abc");

  // The id buffers in these tests are 64 bytes with the terminator, so an id of 64 characters is
  // one too long.
  const std::string longId(64, 'g');
  struct Row {
    const char* what;
    HXK_ReturnStatus got, want;
  } rows[] = {
      {"global level apart", VSMARROW_GetGlobProp("dvs-a", "com.talvor.test.word", &q, nullptr, true), HXK_NOT_FOUND},
      {"alias missing", VSMARROW_GetHostProp(nullptr, "k", &q, "gns-0", true), HXK_BAD_PARAM},
      {"switch id missing", VSMARROW_SetHostProp("dvs-a", "k", "1", 2, nullptr, false), HXK_BAD_PARAM},
      {"switch id too long", VSMARROW_ClearHostProp(nullptr, "k", longId.c_str(), false), HXK_BAD_PARAM},
      {"unknown alias", VSMARROW_SetPortProp("dvs-z", "zv-1", "k", "1", 2, nullptr, true), HXK_NOT_FOUND},
      {"clear of nothing", VSMARROW_ClearGlobProp("dvs-a", "k", nullptr, true), HXK_NOT_FOUND},
      {"another class", VSMARROW_SetHostProp("dvs-o", "k", "1", 2, nullptr, true), HXK_BAD_PARAM},
  };
  // The calls ran in the order listed while the table was being filled; this loop compares their
  // results. The row for another class is refused by alias, though ValuesOfTheWrongSizeAreRefused
  // writes to that same switch by its id.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(VSMARROW_ClearHostProp("dvs-a", "com.talvor.test.word", nullptr, true), HXK_OK);
}

// The multicast filter mode is the switch's global property: the module
// runs the mode written, the admin socket prints it, and a switch of a later
// version refuses it without a write.
TEST_F(VsmarrowTest, TheModuleRunsTheModeWritten) {
  // Version 100 still allows the mode to be written; the later version set further down does not.
  ASSERT_EQ(SetVersion(100), HXK_OK);
  ASSERT_EQ(VSMARROW_SetMcastFilterMode("dvs-a", VS_MCAST_FILTER_MODE_SNOOPING), HXK_OK);
  uint32_t mode = 9;
  ASSERT_EQ(VSHXK_GetMcastFilterMode("vs0", &mode), HXK_OK);
  EXPECT_EQ(mode, uint32_t(VS_MCAST_FILTER_MODE_SNOOPING));
  // The mode is stored as text, not as a number: the eight letters of "snooping" and a NUL.
  EXPECT_EQ(Admin("property get vs0 com.talvor.vswitch.multicastFilter"),
            "ok 0x" + ozn::testing::ToHex(std::string("snooping", 9)));
  ASSERT_EQ(VSMARROW_GetMcastFilterMode("dvs-a", &mode), HXK_OK);
  EXPECT_EQ(mode, uint32_t(VS_MCAST_FILTER_MODE_SNOOPING));

  ASSERT_EQ(SetVersion(VS_OZNT_ON_MARROW70_VERSION), HXK_OK);
  EXPECT_EQ(VSMARROW_SetMcastFilterMode("dvs-a", VS_MCAST_FILTER_MODE_LEGACY), HXK_NOT_SUPPORTED);
  // The refused write must leave the earlier mode in the store, so snooping is still read.
  ASSERT_EQ(VSMARROW_GetMcastFilterMode("dvs-a", &mode), HXK_OK);
  EXPECT_EQ(mode, uint32_t(VS_MCAST_FILTER_MODE_SNOOPING));
  // At this version a known mode gives HXK_NOT_SUPPORTED. HXK_BAD_PARAM for IGMP shows that the
  // mode is checked before the version.
  EXPECT_EQ(VSMARROW_SetMcastFilterMode("dvs-a", VS_MCAST_FILTER_MODE_IGMP), HXK_BAD_PARAM);

  // Not configured any more: the switch's own answer.
  ASSERT_EQ(VSMARROW_ClearGlobProp("dvs-a", "com.talvor.vswitch.multicastFilter", nullptr, true), HXK_OK);
  // With the property gone the library passes on what the module reports, so the two answers are
  // compared with each other and not with a fixed mode.
  ASSERT_EQ(VSHXK_GetMcastFilterMode("vs0", &mode), HXK_OK);
  uint32_t asked = 9;
  ASSERT_EQ(VSMARROW_GetMcastFilterMode("dvs-a", &asked), HXK_OK);
  EXPECT_EQ(asked, mode);
  // Puts back the version that lets the mode be written, as the host is shared with the tests that
  // follow.
  ASSERT_EQ(SetVersion(100), HXK_OK);
}

TEST_F(VsmarrowTest, VlanPolicyAndItsPriority) {
  // VLAN 0 with priority 5 and guest tagging, and no ranges given. The priority is kept as a
  // property of its own, and a flag in the policy says that it is set.
  ASSERT_EQ(VSMARROW_SetPortVLANPolicy("dvs-a", "zv-1", 0, 5, true, false, nullptr, 0), HXK_OK);
  VSPortVlanPolicy* raw = nullptr;
  uint32_t priority = 0;
  ASSERT_EQ(VSMARROW_GetPortVLANPolicy("dvs-a", "zv-1", &raw, &priority), HXK_OK);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->flags, VSPORT_VLAN_GUEST_TAGGING | VSPORT_VLAN_SET_PRIORITY);
  ASSERT_EQ(raw->numRanges, 1) << "a guest trunk without ranges takes them all";
  EXPECT_EQ(raw->vidRanges[0].minVID, 0);
  EXPECT_EQ(raw->vidRanges[0].maxVID, 4094);
  EXPECT_EQ(priority, 5u);
  // raw is reused for the next read, so the first policy has to be freed before its pointer is
  // overwritten.
  VSMARROW_FreeMemory(raw);

  const hxk_GNSPortVIDRange ranges[] = {{10, 20}, {30, 30}};
  // A priority of -1 means none: the flag is absent from the policy, the read gives 0, and the
  // separate property is removed.
  ASSERT_EQ(VSMARROW_SetPortVLANPolicy("dvs-a", "zv-1", 7, -1, true, false, ranges, 2), HXK_OK);
  ASSERT_EQ(VSMARROW_GetPortVLANPolicy("dvs-a", "zv-1", &raw, &priority), HXK_OK);
  EXPECT_EQ(raw->flags, VSPORT_VLAN_GUEST_TAGGING);
  EXPECT_EQ(raw->vlanID, 7);
  EXPECT_EQ(raw->numRanges, 2);
  VSMARROW_FreeMemory(raw);
  EXPECT_EQ(priority, 0u);
  // No buffer is needed, since this read asks whether the property exists.
  GNSQuery q{0, nullptr};
  EXPECT_EQ(VSMARROW_GetPortProp("dvs-a", "zv-1", "com.talvor.vswitch.port.priority", &q, nullptr, true),
            HXK_NOT_FOUND)
      << "no priority: its property goes";

  ASSERT_EQ(VSMARROW_ClearPortVLANPolicy("dvs-a", "zv-1"), HXK_OK);
  EXPECT_EQ(VSMARROW_GetPortVLANPolicy("dvs-a", "zv-1", &raw, &priority), HXK_NOT_FOUND);
  EXPECT_EQ(VSMARROW_ClearPortVLANPolicy("dvs-a", "zv-1"), HXK_OK) << "absent counts as cleared";
}

// Ports without a value get the defaults; bad arguments are refused before
// the alias is looked at.
TEST_F(VsmarrowTest, DefaultsAndRefusals) {
  // The module gives every port a security word at connect; without it the
  // library's default stands.
  ASSERT_EQ(VSMARROW_ClearPortProp("dvs-a", "zv-1", "com.talvor.vswitch.port.security", nullptr, true), HXK_OK);
  uint32_t flags = 0;
  ASSERT_EQ(VSMARROW_GetPortSecurity("dvs-a", "zv-1", &flags), HXK_OK);
  EXPECT_EQ(flags, VSPORT_SECURITY_DISALLOW_PROMISC);
  VSPropMACLearning learning{};
  // Nothing has been written for this switch, so the aging time and the limit are the library's
  // defaults.
  ASSERT_EQ(VSMARROW_GetMACLearning("dvs-a", &learning), HXK_OK);
  EXPECT_EQ(learning.agingTime, VS_MAC_LEARNING_AGING_TIME_DEFAULT);
  EXPECT_EQ(learning.macLimit, VS_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT);
  // Starts as true so that the false checked below must have been written by the call; it is set
  // to true again before the next read for the same reason.
  bool on = true;
  ASSERT_EQ(VSMARROW_GetLearnStatic("dvs-a", &on), HXK_OK);
  EXPECT_FALSE(on);
  on = true;
  ASSERT_EQ(VSMARROW_GetPortNestedVLANTagging("dvs-a", "zv-1", &on), HXK_OK);
  EXPECT_FALSE(on);
  VSPMACLearning port{};
  ASSERT_EQ(VSMARROW_GetPortMACLearning("dvs-a", "zv-1", &port), HXK_OK);
  EXPECT_EQ(port.macLimit, VSPORT_MAC_LEARNING_LIMIT_ENTRIES_DEFAULT);

  // 8 is the first bit outside the accepted flags, which reach up to 7 (1 + 2 + 4).
  const uint32_t eight = 8;
  VSPropMACLearning tooOld{};
  tooOld.agingTime = VS_MAC_LEARNING_AGING_TIME_MAX + 1;
  VSExtraEthFilter f;
  VSTeamPolicy team;
  struct Row {
    const char* what;
    HXK_ReturnStatus got, want;
  } rows[] = {
      {"security flags past 7", VSMARROW_SetPortSecurity("dvs-z", "zv-1", &eight), HXK_BAD_PARAM},
      {"aging past the maximum", VSMARROW_SetMACLearning("dvs-z", &tooOld), HXK_BAD_PARAM},
      {"no transmit uplink set", VSMARROW_GetTxUplinkAlways("dvs-a", "zv-1", &on), HXK_NOT_FOUND},
      {"a port the snapshot lacks", VSMARROW_GetPortMACLearning("dvs-a", "zv-9", &port), HXK_NOT_FOUND},
      {"filter of an unknown alias", VSMARROW_GetExtraEthFilter("dvs-z", "zv-1", &f), HXK_FAILURE},
      {"teaming of an unknown alias", VSMARROW_GetTeamingPolicy("dvs-z", &team), HXK_NOT_FOUND},
  };
  // The first two rows name the unknown alias dvs-z. Were the alias looked up first they would
  // give HXK_NOT_FOUND, so HXK_BAD_PARAM proves the order. An unknown alias is not reported alike
  // by every reader: the filter gives HXK_FAILURE, teaming HXK_NOT_FOUND.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

TEST_F(VsmarrowTest, SinkPortAndTransmitUplink) {
  // Starts without a filter, so the one read back below can only come from the call that disables
  // the sink port.
  ASSERT_EQ(VSMARROW_ClearExtraEthFilter("dvs-a", "zv-1"), HXK_OK);
  ASSERT_EQ(VSMARROW_ConfigureSinkPort("dvs-a", "zv-1", false), HXK_OK);
  VSExtraEthFilter f;
  // The fill pattern makes a flags value of 0 proof that the read wrote the structure.
  std::memset(&f, 0x55, sizeof f);
  ASSERT_EQ(VSMARROW_GetExtraEthFilter("dvs-a", "zv-1", &f), HXK_OK) << "disabling writes a filter too";
  EXPECT_EQ(f.flags, 0u);
  ASSERT_EQ(VSMARROW_ConfigureSinkPort("dvs-a", "zv-1", true), HXK_OK);
  bool sink = false;
  ASSERT_EQ(VSMARROW_IsSinkPortEnabled("dvs-a", "zv-1", &sink), HXK_OK);
  EXPECT_TRUE(sink);
  ASSERT_EQ(VSMARROW_ConfigureSinkPort("dvs-a", "zv-1", false), HXK_OK);
  ASSERT_EQ(VSMARROW_IsSinkPortEnabled("dvs-a", "zv-1", &sink), HXK_OK);
  EXPECT_FALSE(sink);

  bool always = false;
  ASSERT_EQ(VSMARROW_SetTxUplinkAlways("dvs-a", "zv-1", true), HXK_OK);
  ASSERT_EQ(VSMARROW_GetTxUplinkAlways("dvs-a", "zv-1", &always), HXK_OK);
  EXPECT_TRUE(always);
  // The false is stored, not removed: the read that follows answers HXK_OK, whereas
  // DefaultsAndRefusals, declared earlier, expects HXK_NOT_FOUND for a port where it was not set.
  ASSERT_EQ(VSMARROW_SetTxUplinkAlways("dvs-a", "zv-1", false), HXK_OK);
  ASSERT_EQ(VSMARROW_GetTxUplinkAlways("dvs-a", "zv-1", &always), HXK_OK);
  EXPECT_FALSE(always);
}

TEST_F(VsmarrowTest, PortMacLearningCarriesTheMacChangeRight) {
  const uint32_t noChange = VSPORT_SECURITY_DISALLOW_MAC_CHANGE;
  ASSERT_EQ(VSMARROW_SetPortSecurity("dvs-a", "zv-1", &noChange), HXK_OK);
  const VSPMACLearning want{1, 0, 100, VSPORT_MAC_LEARNING_LIMIT_POLICY_DROP};
  // The stored record holds more than the caller passes in: the write adds the right to change the
  // MAC address, taken from the port's security flags. With the disallow flag set it is stored as
  // 0.
  ASSERT_EQ(VSMARROW_SetPortMACLearning("dvs-a", "zv-1", &want), HXK_OK);
  VSPMACManagement stored;
  GNSQuery q{sizeof stored, &stored};
  ASSERT_EQ(VSMARROW_GetPortProp("dvs-a", "zv-1", "com.talvor.vswitch.port.macManagement", &q, nullptr, true), HXK_OK);
  EXPECT_EQ(stored.macChangeAllowed, 0);
  VSPMACLearning got{};
  ASSERT_EQ(VSMARROW_GetPortMACLearning("dvs-a", "zv-1", &got), HXK_OK);
  // The reader hands back just the caller's part of the record, byte for byte what was written.
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
  const uint32_t open = 0;
  ASSERT_EQ(VSMARROW_SetPortSecurity("dvs-a", "zv-1", &open), HXK_OK);
  // Writing the same learning values again after the flags were opened stores the right as 1.
  // Whoever changes how the record is built must keep reading the security flags at this point.
  ASSERT_EQ(VSMARROW_SetPortMACLearning("dvs-a", "zv-1", &want), HXK_OK);
  ASSERT_EQ(VSMARROW_GetPortProp("dvs-a", "zv-1", "com.talvor.vswitch.port.macManagement", &q, nullptr, true), HXK_OK);
  EXPECT_EQ(stored.macChangeAllowed, 1);
}

// Values of the wrong size, stored on a switch the module does not check,
// are refused by the readers that take switch ids.
TEST_F(VsmarrowTest, ValuesOfTheWrongSizeAreRefused) {
  uint32_t number = 0;
  ASSERT_EQ(VSMARROW_ZvPortIDToPortID("dvs-a", "zv-1", &number), HXK_OK);
  EXPECT_EQ(number, 0x4000001u) << "the module's volatile status";

  // Writes len bytes of 0x01 to gns-1 by switch id, because the alias form is refused for a switch
  // of this class.
  auto put = [](const char* key, size_t len) {
    const std::string bytes(len, '\1');
    return VSMARROW_SetGlobProp(nullptr, key, bytes.data(), uint32_t(len), "gns-1", false);
  };
  ASSERT_EQ(VSMARROW_SetPortProp(nullptr, "zv-o", "com.talvor.common.port.volatile.status", "short", 6, "gns-1",
                                 false),
            HXK_OK);
  // The value is "short" with its NUL, six bytes, and the port number does not fit in it.
  EXPECT_EQ(VSMARROW_ZvPortIDToPortIDFromMARROWID("gns-1", "zv-o", &number), HXK_FAILURE)
      << "a status without room for the number";
  ASSERT_EQ(put("com.talvor.vswitch.teaming", 2615), HXK_OK);
  VSTeamPolicy team;
  EXPECT_EQ(VSMARROW_GetTeamingPolicyFromMARROWID("gns-1", &team), HXK_FAILURE);
  // Three bytes are refused and four are accepted further down, so four is the smallest size the
  // reader takes.
  ASSERT_EQ(put("com.talvor.vswitch.logicalswitch.teaming", 3), HXK_OK);
  LSTeamTable* table = nullptr;
  EXPECT_EQ(VSMARROW_GetLSTeamingPolicyTableFromMARROWID("gns-1", &table), HXK_FAILURE);
  // On failure the pointer stays null and there is nothing to free.
  EXPECT_EQ(table, nullptr);
  ASSERT_EQ(put("com.talvor.vswitch.logicalswitch.teaming", 4), HXK_OK);
  ASSERT_EQ(VSMARROW_GetLSTeamingPolicyTableFromMARROWID("gns-1", &table), HXK_OK);
  VSMARROW_FreeMemory(table);
}

TEST_F(VsmarrowTest, PortsAddedWithTheirDefaults) {
  ASSERT_EQ(VSMARROW_AddZVPort("dvs-a", "zv-new", 7), HXK_OK);
  EXPECT_EQ(VSMARROW_AddZVPort("dvs-a", "zv-new", 7), HXK_EXISTS);
  // ZVPortExist answers from the snapshot, so the new port shows up there after a load.
  ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  EXPECT_TRUE(ZVPortExist("gns-0", "zv-new"));
  // What a port added with connect id 7 must hold: its own id as alias, the 7 as four bytes with
  // the low byte first, "false" as text with its NUL, and zeros for the statistics and the VLAN
  // policy.
  struct Row {
    const char* key;
    std::vector<uint8_t> want;
  } rows[] = {
      {"com.talvor.common.port.alias", {'z', 'v', '-', 'n', 'e', 'w', 0}},
      {"com.talvor.common.port.connectid", {7, 0, 0, 0}},
      {"com.talvor.common.port.block", {'f', 'a', 'l', 's', 'e', 0}},
      {"com.talvor.common.port.statistics", std::vector<uint8_t>(128, 0)},
      {"com.talvor.vswitch.port.vlan", std::vector<uint8_t>(8, 0)},
  };
  for (const Row& r : rows) {
    uint8_t buf[256];
    // Read twice: the first call fills the buffer, the second asks for the size with propLen 0.
    // The comparison then covers exactly the stored length, and a value longer or shorter than
    // expected fails.
    GNSQuery q{sizeof buf, buf};
    ASSERT_EQ(VSMARROW_GetPortProp("dvs-a", "zv-new", r.key, &q, nullptr, true), HXK_OK) << r.key;
    q.propLen = 0;
    ASSERT_EQ(VSMARROW_GetPortProp("dvs-a", "zv-new", r.key, &q, nullptr, true), HXK_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + q.propLen), r.want) << r.key;
  }
  // An opaque port takes an external id in place of the connect id, kept as text under a property
  // of its own.
  ASSERT_EQ(VSMARROW_AddOpaqueZVPort("dvs-a", "zv-opaque", "ext-9"), HXK_OK);
  char ext[16] = {};
  GNSQuery q{sizeof ext, ext};
  ASSERT_EQ(VSMARROW_GetPortProp("dvs-a", "zv-opaque", "com.talvor.port.extraConfig.vnic.external.id", &q, nullptr,
                                 true),
            HXK_OK);
  EXPECT_STREQ(ext, "ext-9");

  ASSERT_EQ(VSMARROW_RemoveZVPort("dvs-a", "zv-new"), HXK_OK);
  EXPECT_EQ(VSMARROW_RemoveZVPort("dvs-a", "zv-new"), HXK_NOT_FOUND);
  // Removing the port has to take its properties with it, not just its entry.
  EXPECT_EQ(VSMARROW_GetPortProp("dvs-a", "zv-new", "com.talvor.common.port.alias", &q, nullptr, true), HXK_NOT_FOUND);
  EXPECT_EQ(VSMARROW_RemoveZVPort("dvs-a", "zv-1"), HXK_BUSY) << "a connected port stays";
  EXPECT_EQ(VSMARROW_RemoveZVPort("dvs-a", "zv-opaque"), HXK_OK);
  // Brings the snapshot in line with the removals for the tests that follow.
  ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
}

TEST_F(VsmarrowTest, UplinkListsArePaired) {
  // A list is a four-byte count followed by fixed slots: 81 bytes for a name, 48 for an id. That
  // makes 4 + 81 = 85 bytes for one name and 4 + 96 = 100 for two ids.
  std::vector<uint8_t> names(4 + 81), ids(4 + 2 * 48);
  // Sets the low byte of the count; the other three stay zero.
  names[0] = 1;
  std::memcpy(names.data() + 4, "uplink0", 7);
  ids[0] = 1;
  std::memcpy(ids.data() + 4, "zv-up", 5);
  ASSERT_EQ(VSMARROW_SetGlobProp("dvs-a", "com.talvor.common.uplinkPorts", names.data(), uint32_t(names.size()),
                                 nullptr, true),
            HXK_OK);
  // Writes the first 52 bytes, the count and one slot, so that the length agrees with a count of
  // 1.
  ASSERT_EQ(VSMARROW_SetHostProp("dvs-a", "com.talvor.common.host.uplinkPorts", ids.data(), 4 + 48, nullptr, true),
            HXK_OK);
  VSUplinkPorts* gotNames = nullptr;
  VSUplinkPortIds* gotIds = nullptr;
  ASSERT_EQ(VSMARROW_GetSwitchUplinkPorts("dvs-a", &gotNames, &gotIds), HXK_OK);
  ASSERT_EQ(gotNames->nUplinkPorts, 1u);
  EXPECT_STREQ(gotNames->uplinkPortName[0], "uplink0");
  EXPECT_STREQ(gotIds->uplinkPortId[0], "zv-up");
  VSMARROW_FreeMemory(gotNames);
  VSMARROW_FreeMemory(gotIds);

  // Two ports for one name: the lists disagree.
  ids[0] = 2;
  // The second slot starts at 4 + 48 = 52. This time the whole buffer is written, with a count of
  // 2.
  std::memcpy(ids.data() + 4 + 48, "zv-1", 4);
  ASSERT_EQ(VSMARROW_SetHostProp("dvs-a", "com.talvor.common.host.uplinkPorts", ids.data(), uint32_t(ids.size()),
                                 nullptr, true),
            HXK_OK);
  EXPECT_EQ(VSMARROW_GetSwitchUplinkPorts("dvs-a", &gotNames, &gotIds), HXK_FAILURE);
  // Both pointers still held the lists freed above. The failing call must set them to null, or a
  // caller that frees them would free the same memory twice.
  EXPECT_EQ(gotNames, nullptr);
  EXPECT_EQ(gotIds, nullptr);
  ASSERT_EQ(VSMARROW_ClearSwitchUplinkPorts("dvs-a"), HXK_OK);
  EXPECT_EQ(VSMARROW_GetSwitchUplinkPorts("dvs-a", &gotNames, &gotIds), HXK_NOT_FOUND);
  EXPECT_EQ(VSMARROW_ClearSwitchUplinkPorts("dvs-a"), HXK_OK) << "nothing left to clear is no failure";
}

// Uplinks added and removed one by one, or all at once by count; each with
// a trunk port of its own.
TEST_F(VsmarrowTest, UplinksWithTheirPorts) {
  // Clears whatever lists UplinkListsArePaired or the host left, so the exact comparisons below
  // hold.
  ASSERT_EQ(VSMARROW_ClearSwitchUplinkPorts("dvs-a"), HXK_OK);
  // Gives each uplink as name@port id, in list order. A failed read gives an empty result as well,
  // so empty stands for no lists stored.
  auto lists = [] {
    VSUplinkPorts* names = nullptr;
    VSUplinkPortIds* ids = nullptr;
    std::vector<std::string> out;
    if (VSMARROW_GetSwitchUplinkPorts("dvs-a", &names, &ids) != HXK_OK) return out;
    for (uint32_t i = 0; i < names->nUplinkPorts; ++i)
      out.push_back(std::string(names->uplinkPortName[i]) + "@" + ids->uplinkPortId[i]);
    VSMARROW_FreeMemory(names);
    VSMARROW_FreeMemory(ids);
    return out;
  };
  ASSERT_EQ(VSMARROW_AddSwitchUplinkPort("dvs-a", "uplink7"), HXK_OK);
  ASSERT_EQ(VSMARROW_AddSwitchUplinkPort("dvs-a", "uplink8"), HXK_OK);
  EXPECT_EQ(VSMARROW_AddSwitchUplinkPort("dvs-a", "uplink8"), HXK_EXISTS);
  // The port made for an uplink takes the uplink's name as its id, so both halves of each entry
  // are alike.
  EXPECT_EQ(lists(), (std::vector<std::string>{"uplink7@uplink7", "uplink8@uplink8"}));
  uint8_t vlan[16] = {};
  GNSQuery q{sizeof vlan, vlan};
  ASSERT_EQ(VSMARROW_GetPortProp("dvs-a", "uplink7", "com.talvor.vswitch.port.vlan", &q, nullptr, true), HXK_OK);
  // Four bytes of flags (1, guest tagging), two of VLAN id (0), two for the number of ranges (1),
  // then the range from 1 to 0x0ffe, which is 4094. A guest trunk set without ranges starts at 0
  // instead.
  const uint8_t trunk[12] = {1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0xfe, 0x0f};
  EXPECT_EQ(std::memcmp(vlan, trunk, sizeof trunk), 0) << "a trunk: guest tagging, VLANs 1 to 4094";

  ASSERT_EQ(VSMARROW_RemoveSwitchUplinkPort("dvs-a", "uplink7"), HXK_OK);
  EXPECT_EQ(lists(), (std::vector<std::string>{"uplink8@uplink8"}));
  EXPECT_EQ(VSMARROW_GetPortProp("dvs-a", "uplink7", "com.talvor.common.port.alias", &q, nullptr, true), HXK_NOT_FOUND)
      << "its port went with it";
  ASSERT_EQ(VSMARROW_RemoveSwitchUplinkPort("dvs-a", "uplink8"), HXK_OK);
  EXPECT_TRUE(lists().empty()) << "the last one clears both lists";

  // Takes the switch id, not the alias, and names the uplinks by counting from 0.
  ASSERT_EQ(SetNumSwitchUplinkPortsByUUID("gns-0", 2), HXK_OK);
  EXPECT_EQ(lists(), (std::vector<std::string>{"uplink0@uplink0", "uplink1@uplink1"}));
  EXPECT_EQ(SetNumSwitchUplinkPortsByUUID("gns-0", 2), HXK_EXISTS) << "the ports are there: nothing is stored";
  EXPECT_EQ(lists().size(), 2u);
  // Removed one by one, so both the ports and the lists are gone from the shared host afterwards.
  ASSERT_EQ(VSMARROW_RemoveSwitchUplinkPort("dvs-a", "uplink0"), HXK_OK);
  ASSERT_EQ(VSMARROW_RemoveSwitchUplinkPort("dvs-a", "uplink1"), HXK_OK);
  EXPECT_TRUE(lists().empty());
}

// A table of sessions each mirroring what zv-1 receives to the uplink's
// zvPort: one destination, one inbound source.
std::vector<uint8_t> SessionTable(const std::vector<std::string>& sids) {
  // Every session brings two entities, so the header counts n sessions and 2n entities; three
  // sessions would make six.
  ZVMirrorSessionTable head{VS_ZVMIRROR_MAGIC, VS_ZVMIRROR_VERSION_V2, uint32_t(sids.size()),
                            uint32_t(2 * sids.size()), 0, 0};
  std::vector<uint8_t> out(sizeof head);
  std::memcpy(out.data(), &head, sizeof head);
  for (size_t i = 0; i < sids.size(); ++i) {
    ZVMirrorSession s{};
    // Copied without a terminator; the zeroed structure supplies it, as long as the id is shorter
    // than its field.
    std::memcpy(s.sid, sids[i].data(), sids[i].size());
    std::snprintf(s.dname, sizeof s.dname, "to-%s", sids[i].c_str());
    s.type = 1;  // to a zvPort
    s.snapLen = 0xffffffffu;
    s.samplingRate = 1;
    s.numDstEntities = 1;
    s.numSrcInEntities = 1;
    // Index of the session's first entity in the table's shared list: with two entities per
    // session, the sessions start at 0, 2, 4 and so on.
    s.startIdx = uint32_t(2 * i);
    const auto* b = reinterpret_cast<const uint8_t*>(&s);
    out.insert(out.end(), b, b + sizeof s);
  }
  // The entities follow after the last session, in session order. Within a pair the destination
  // zv-up comes first and the source zv-1 second.
  for (size_t i = 0; i < sids.size(); ++i) {
    for (const char* zv : {"zv-up", "zv-1"}) {
      ZVMirrorEntity e{};
      std::memcpy(e.value, zv, std::strlen(zv));
      const auto* b = reinterpret_cast<const uint8_t*>(&e);
      out.insert(out.end(), b, b + sizeof e);
    }
  }
  return out;
}

// The switch's sessions as its own parser took them from the tables.
std::vector<std::string> RunningSessions() {
  VSZVMirrorSessionIDs* raw = nullptr;
  // A fatal assertion cannot be used in a function that returns a value, so the null check below
  // guards the loop.
  EXPECT_EQ(VSHXK_GetZVMirrorSessionIDs("dvs-a", &raw), HXK_OK);
  std::vector<std::string> ids;
  if (raw == nullptr) return ids;
  // Ids lie in slots of 32 bytes. strnlen stops at the slot's end, so an id that fills its slot
  // does not run into the next.
  for (uint32_t i = 0; i < raw->numEntries; ++i)
    ids.emplace_back(reinterpret_cast<const char*>(raw->entries) + 32 * i, strnlen(reinterpret_cast<const char*>(raw->entries) + 32 * i, 32));
  VSHXK_FreeMemory(raw);
  // Sorted so that comparisons do not depend on the order in which the module lists its sessions.
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(VsmarrowTest, MirrorSessionsAppendedAndRemoved) {
  ASSERT_EQ(VSMARROW_ClearZVMirrorSessions("dvs-a", "zv-1"), HXK_OK);
  // Sessions the switch runs from elsewhere are part of the answer, so the expected lists below
  // are these plus the ones added.
  const std::vector<std::string> before = RunningSessions();
  auto with = [&](std::vector<std::string> add) {
    std::vector<std::string> all = before;
    all.insert(all.end(), add.begin(), add.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  const std::vector<uint8_t> one = SessionTable({"s1"});
  const std::vector<uint8_t> two = SessionTable({"s2", "s3"});
  // A view into the vector's bytes, valid while the vector lives and is not resized.
  auto table = [](const std::vector<uint8_t>& b) { return reinterpret_cast<const ZVMirrorSessionTable*>(b.data()); };
  ASSERT_EQ(VSMARROW_AppendZVMirrorSessions("dvs-a", "zv-1", table(one)), HXK_OK);
  ASSERT_EQ(VSMARROW_AppendZVMirrorSessions("dvs-a", "zv-1", table(two)), HXK_OK);
  // The second append must add to the stored table and not replace it, so s1 still runs beside s2
  // and s3.
  EXPECT_EQ(RunningSessions(), with({"s1", "s2", "s3"}));
  EXPECT_EQ(VSMARROW_AppendZVMirrorSessions("dvs-a", "zv-1", table(one)), HXK_EXISTS);

  ZVMirrorSessionTable* got = nullptr;
  ASSERT_EQ(VSMARROW_GetZVMirrorSessions("dvs-a", "zv-1", &got), HXK_OK);
  EXPECT_EQ(got->numSessions, 3u);
  EXPECT_EQ(got->numEntities, 6u);
  ZVMirrorSession third;
  // Sessions are copied out of the byte array before their fields are read. The third is s3: its
  // startIdx was 2 in its own table, and the two entities of s1 now before it make that 4.
  std::memcpy(&third, got->sessions + 2 * sizeof third, sizeof third);
  EXPECT_EQ(third.startIdx, 4u) << "appended sessions point past the entities before them";
  VSMARROW_FreeMemory(got);

  ASSERT_EQ(VSMARROW_RemoveZVMirrorSession("dvs-a", "zv-1", "s2"), HXK_OK);
  EXPECT_EQ(RunningSessions(), with({"s1", "s3"}));
  ASSERT_EQ(VSMARROW_GetZVMirrorSessions("dvs-a", "zv-1", &got), HXK_OK);
  // With s2 gone, s3 is the second session. Its startIdx drops by the two entities removed, from 4
  // to 2.
  std::memcpy(&third, got->sessions + sizeof third, sizeof third);
  EXPECT_STREQ(third.sid, "s3");
  EXPECT_EQ(third.startIdx, 2u);
  ZVMirrorEntity e;
  // Entities begin after the two remaining sessions. Numbers 0 and 1 belong to s1, 2 and 3 to s3,
  // so number 3 is the source of s3.
  std::memcpy(&e, got->sessions + 2 * sizeof third + 3 * sizeof e, sizeof e);
  EXPECT_STREQ(reinterpret_cast<const char*>(e.value), "zv-1") << "s3's entities closed the gap";
  VSMARROW_FreeMemory(got);
  EXPECT_EQ(VSMARROW_RemoveZVMirrorSession("dvs-a", "zv-1", "s2"), HXK_NOT_FOUND);
  ASSERT_EQ(VSMARROW_RemoveZVMirrorSession("dvs-a", "zv-1", "s1"), HXK_OK);
  ASSERT_EQ(VSMARROW_RemoveZVMirrorSession("dvs-a", "zv-1", "s3"), HXK_OK);
  EXPECT_EQ(VSMARROW_GetZVMirrorSessions("dvs-a", "zv-1", &got), HXK_NOT_FOUND) << "the last one takes the table";
  // The module has dropped the sessions too, and those it ran before the test are unharmed.
  EXPECT_EQ(RunningSessions(), before);

  // Entity counts that disagree with the table are refused before anything.
  std::vector<uint8_t> bad = SessionTable({"s4"});
  // The one session claims one destination and one source, two entities, while the header now says
  // three.
  reinterpret_cast<ZVMirrorSessionTable*>(bad.data())->numEntities = 3;
  // dvs-z is unknown, so HXK_BAD_PARAM and not HXK_NOT_FOUND shows that the table is checked
  // before the alias is resolved.
  EXPECT_EQ(VSMARROW_AppendZVMirrorSessions("dvs-z", "zv-1", table(bad)), HXK_BAD_PARAM);
}

}  // namespace
}  // namespace switchmgmt::testing
