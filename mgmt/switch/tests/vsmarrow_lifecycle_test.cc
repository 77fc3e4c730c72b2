// Switches made and torn down with their portsets on a live hxkhost: the
// portset through the shell tool's stand-in, the switch in the host's store,
// what was made read back by the host's admin socket, the switch module and
// the snapshot.
#include "gns/gns_public.h"
#include "platform/hxktest/admin_client.h"
#include "probe_switch.h"
#include "switchmgmt/vsmarrow.h"

namespace switchmgmt::testing {
namespace {

// Key read back by id after a destroy: HXK_NOT_FOUND shows that the global record left the store.
constexpr char kAliasKey[] = "com.talvor.common.alias";

// Both tests share the one host started for the suite, so a switch or portset left behind is seen
// by the next test. They therefore destroy what they manage to create, and several checks look for
// leftovers.
class VsmarrowLifecycleTest : public ProbeSwitchTest {
 protected:
  static void SetUpTestSuite() { StartProbeHost(kSwitchVs0); }

  // Opens a new client for the request and returns the reply line: "ok", or "ok " followed by an
  // answer such as a property's bytes in hex.
  std::string Admin(const std::string& line) { return hxk::test::AdminClient(root_ + "/host.sock").Ask(line); }
  // Existence is read from the portset's mtu node; an empty answer counts as no portset.
  bool PortsetExists(const std::string& portset) { return !Node("/net/portsets/" + portset + "/mtu").empty(); }
  // Returns the stored bytes whole, terminating NUL included, so a port aliased "port2" compares
  // equal to six bytes, not five. An empty string means the read failed. The buffer is freed after
  // the copy.
  std::string PortAlias(const char* switchId, const char* portId) {
    void* v = nullptr;
    uint32_t len = 0;
    if (MARROWHXK_PortDataGet(switchId, portId, "com.talvor.common.port.alias", &v, &len) != HXK_OK) return "";
    std::string out(static_cast<const char*>(v), len);
    MARROWHXK_DataFree(v);
    return out;
  }
};

TEST_F(VsmarrowLifecycleTest, ASwitchLivesOnItsPortsetUntilDestroyed) {
  // The counts at the end ask for 2 uplinks (uplink0, uplink1) and 3 ports (port0 to port2), which
  // the checks below find again.
  ASSERT_EQ(VSMARROW_CreateVSwitch("dvs-new", nullptr, "vsnew", 110, true, 64, 2, 3), HXK_OK);
  // Alias lookups go through the loaded snapshot, so it is loaded again after the create and
  // before the new alias is resolved.
  ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  char id[64] = {};
  ASSERT_EQ(MarrowAliasToSwitchId("dvs-new", id), HXK_OK);
  // The seven characters of "dvs-new" are 64 76 73 2d 6e 65 77; zeros fill the id up to sixteen
  // bytes, with a dash after the eighth.
  EXPECT_STREQ(id, "64 76 73 2d 6e 65 77 00-00 00 00 00 00 00 00 00") << "derived from the alias";
  char portset[128] = {};
  ASSERT_EQ(MarrowAliasToPortsetName("dvs-new", portset), HXK_OK);
  EXPECT_STREQ(portset, "vsnew");
  // The flag is stored as text: 74 72 75 65 00 is "true" with its NUL. The version on the next
  // line is a 32-bit number, low byte first: 110 is 0x6e.
  EXPECT_EQ(Admin("property get vsnew com.talvor.common.opaqueMarrow"), "ok 0x7472756500");
  EXPECT_EQ(Admin("property get vsnew com.talvor.common.version"), "ok 0x6e000000");
  EXPECT_EQ(Node("/net/portsets/vsnew/mtu"), "1500\n");
  // The switch module learns the switch from its first port.
  ASSERT_EQ(Admin("vnic connect vsnew vm9.eth0 zvPort=port0").rfind("ok ", 0), 0u);
  // This lookup asks the module, the one above asked the snapshot; both must give the same id.
  char fromKernel[64] = {};
  ASSERT_EQ(VSHXK_MarrowAliasToSwitchId("dvs-new", fromKernel), HXK_OK);
  EXPECT_STREQ(fromKernel, id);
  // The refusal has to come before anything is torn down, hence the look at the portset next. The
  // port is then disconnected so that the later destroy can succeed.
  EXPECT_EQ(VSMARROW_DestroyVSwitch("dvs-new"), HXK_BUSY) << "a port is connected";
  EXPECT_TRUE(PortsetExists("vsnew"));
  ASSERT_EQ(Admin("vnic disconnect vm9.eth0"), "ok");

  VSUplinkPorts* names = nullptr;
  VSUplinkPortIds* ids = nullptr;
  // Names and ids come as two separate allocations, matched by index, and each is freed by the
  // caller.
  ASSERT_EQ(VSMARROW_GetSwitchUplinkPorts("dvs-new", &names, &ids), HXK_OK);
  ASSERT_EQ(ids->nUplinkPorts, 2u);
  EXPECT_STREQ(ids->uplinkPortId[1], "uplink1");
  EXPECT_STREQ(names->uplinkPortName[1], "uplink1");
  VSMARROW_FreeMemory(names);
  VSMARROW_FreeMemory(ids);
  // Three ports were asked for, so port2 is the last one and port3 has no alias to read.
  EXPECT_EQ(PortAlias(id, "port2"), std::string("port2", 6));
  EXPECT_EQ(PortAlias(id, "port3"), "");

  ASSERT_EQ(VSMARROW_DestroyVSwitch("dvs-new"), HXK_OK);
  EXPECT_FALSE(PortsetExists("vsnew"));
  void* v = nullptr;
  uint32_t len = 0;
  // Reads by the id kept from before the destroy, so the answer does not depend on the alias still
  // resolving.
  EXPECT_EQ(MARROWHXK_GlobalPropGet(id, kAliasKey, &v, &len), HXK_NOT_FOUND);
  EXPECT_EQ(PortAlias(id, "port2"), "") << "its ports went with it";

  // Made again with a given id and the defaults: portset named as the alias,
  // 128 ports.
  ASSERT_EQ(VSMARROW_CreateVSwitch("dvs-new", "gns-new", nullptr, 110, false, 0, 0, 0), HXK_OK);
  ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  MarrowSwitch* sw = MarrowState_SwitchFindByAlias("dvs-new");
  ASSERT_NE(sw, nullptr);
  EXPECT_STREQ(MARROW_SwitchId(sw), "gns-new");
  EXPECT_EQ(MARROW_GetMaxPorts(sw), 128u);
  EXPECT_EQ(Admin("property get dvs-new com.talvor.common.opaqueMarrow"), "ok 0x66616c736500");
  ASSERT_EQ(VSMARROW_DestroyVSwitch("dvs-new"), HXK_OK);
  EXPECT_FALSE(PortsetExists("dvs-new"));
  // Without this load the snapshot could still hold the destroyed switch; with it the alias is
  // unknown and the second destroy answers HXK_NOT_FOUND.
  ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  EXPECT_EQ(VSMARROW_DestroyVSwitch("dvs-new"), HXK_NOT_FOUND);
}

TEST_F(VsmarrowLifecycleTest, AFailingStepUndoesTheOnesBefore) {
  // An empty script leaves the tool's results as they are; the calls made from here on are looked
  // up in ProbeLog.
  WrapProbe("");
  const std::string longAlias(81, 'a');
  struct Case {
    const char* what;
    const char* alias;
    const char* portset;
    HXK_ReturnStatus want;
  } refused[] = {
      {"no alias", nullptr, "ps", HXK_BAD_PARAM},
      {"empty alias", "", "ps", HXK_BAD_PARAM},
      {"alias too long", longAlias.c_str(), "ps", HXK_BAD_PARAM},
      {"option-like portset", "dvs-x", "-e", HXK_BAD_PARAM},
      {"a path", "dvs-x", "../vs0", HXK_BAD_PARAM},
      {"white space, refused by the tool", "dvs-x", "a b", HXK_FAILURE},
  };
  // HXK_BAD_PARAM marks names the library refuses itself. The name with a space gets as far as the
  // tool, so its refusal comes back as HXK_FAILURE.
  for (const Case& c : refused)
    EXPECT_EQ(VSMARROW_CreateVSwitch(c.alias, nullptr, c.portset, 110, false, 0, 0, 0), c.want) << c.what;
  // The status alone cannot tell whether a bad name was passed on; the log shows that neither "-e"
  // nor "../vs0" reached the tool.
  EXPECT_EQ(ProbeLog().find("/net/create -e"), std::string::npos) << ProbeLog();
  EXPECT_EQ(ProbeLog().find("../vs0"), std::string::npos) << ProbeLog();

  EXPECT_EQ(VSMARROW_CreateVSwitch("dvs-x", nullptr, "vs0", 110, false, 0, 0, 0), HXK_FAILURE) << "portset there";
  // Two aliases alike in their first 15 characters derive one id.
  ASSERT_EQ(VSMARROW_CreateVSwitch("abcdefghijklmno-1", nullptr, "ps1", 110, false, 0, 0, 0), HXK_OK);
  EXPECT_EQ(VSMARROW_CreateVSwitch("abcdefghijklmno-2", nullptr, "ps2", 110, false, 0, 0, 0), HXK_EXISTS);
  // The id gns-0 already belongs to dvs-a, so a given id clashes just as a derived one does.
  EXPECT_EQ(VSMARROW_CreateVSwitch("dvs-x", "gns-0", "ps3", 110, false, 0, 0, 0), HXK_EXISTS);
  EXPECT_FALSE(PortsetExists("ps2"));
  EXPECT_FALSE(PortsetExists("ps3"));
  // The logged destroy shows that ps2 was really made and then undone, rather than refused before
  // it existed.
  EXPECT_NE(ProbeLog().find("set /net/portsets/ps2/destroy destroy"), std::string::npos) << ProbeLog();
  ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  char id[64] = {};
  // Each create under dvs-x failed, so none may have left the alias in the store.
  EXPECT_EQ(MarrowAliasToSwitchId("dvs-x", id), HXK_NOT_FOUND);
  ASSERT_EQ(MarrowAliasToSwitchId("dvs-a", id), HXK_OK) << "the switch on vs0 is untouched";
  EXPECT_STREQ(id, "gns-0");

  // The switch module takes at most 32 uplinks: the uplinks' step fails
  // once the switch is on its portset, and all of it is undone.
  EXPECT_EQ(VSMARROW_CreateVSwitch("dvs-many", "gns-many", "vsmany", 110, false, 0, 33, 0), HXK_LIMIT_EXCEEDED);
  EXPECT_FALSE(PortsetExists("vsmany"));
  EXPECT_EQ(PortAlias("gns-many", "uplink0"), "");
  EXPECT_NE(ProbeLog().find("set /net/portsets/vsmany/destroy destroy"), std::string::npos) << ProbeLog();
  ASSERT_EQ(VSMARROW_CreateVSwitch("dvs-many", "gns-many", "vsmany", 110, false, 0, 32, 0), HXK_OK)
      << "the id and the portset are free again";
  // 32 uplinks are numbered 0 to 31, and the stored alias is eight characters plus its NUL.
  EXPECT_EQ(PortAlias("gns-many", "uplink31"), std::string("uplink31", 9));
  ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  ASSERT_EQ(VSMARROW_DestroyVSwitch("dvs-many"), HXK_OK);

  // The portset refuses to go: the switch is gone from the store all the same.
  WrapProbe("case \"$3\" in */destroy) exit 1;; esac");
  // The status reports the portset's failure even though the switch record is removed.
  EXPECT_EQ(VSMARROW_DestroyVSwitch("abcdefghijklmno-1"), HXK_FAILURE);
  EXPECT_TRUE(PortsetExists("ps1"));
  void* v = nullptr;
  uint32_t len = 0;
  // The id derived from the alias: its first 15 characters, 61 to 6f, then a zero as the sixteenth
  // byte.
  EXPECT_EQ(MARROWHXK_HostPropGet("61 62 63 64 65 66 67 68-69 6a 6b 6c 6d 6e 6f 00", "com.talvor.common.host.portset",
                                  &v, &len),
            HXK_NOT_FOUND);
  // Goes through the admin socket, past the wrapped tool that refuses destroys, so ps1 does not
  // stay on the shared host.
  EXPECT_EQ(Admin("node set /net/portsets/ps1/destroy destroy"), "ok");
}

}  // namespace
}  // namespace switchmgmt::testing
