// A switch's MTU through the system-information shell's stand-in, against
// the portset and uplinks of a live hxkhost.
#include "gns/gns_public.h"
#include "probe_switch.h"
#include "switchmgmt/vsmarrow.h"

namespace switchmgmt::testing {
namespace {

// Two uplinks give a failure room to strike after the first has changed; vm1.eth0 is a port that
// is no uplink.
class VsmarrowMtuTest : public ProbeSwitchTest {
 protected:
  static void SetUpTestSuite() {
    StartProbeHost(
        "  - name: vs0\n    gnsId: gns-0\n    alias: dvs-a\n    mtu: 1500\n"
        "    properties: {com.talvor.common.host.portset: vs0}\n"
        "    ports: [{name: vmnic0, uplink: true}, {name: vmnic1, uplink: true}, {name: vm1.eth0}]\n");
  }

  // The nodes answer with a newline, so it is added to the expected text. Joining both uplinks'
  // answers catches either one being off.
  void ExpectMtus(const std::string& portset, const std::string& uplinks) {
    EXPECT_EQ(Node("/net/portsets/vs0/mtu"), portset + "\n");
    EXPECT_EQ(Node("/net/pNics/vmnic0/mtu") + Node("/net/pNics/vmnic1/mtu"), uplinks + "\n" + uplinks + "\n");
  }

  // Returns 0 when the property is missing or is not four bytes long, a value no accepted MTU can
  // have.
  uint32_t Recorded(const char* key) {
    void* v = nullptr;
    uint32_t len = 0;
    uint32_t mtu = 0;
    if (MARROWHXK_GlobalPropGet("gns-0", key, &v, &len) == HXK_OK && len == sizeof mtu) std::memcpy(&mtu, v, len);
    MARROWHXK_DataFree(v);
    return mtu;
  }
};

TEST_F(VsmarrowMtuTest, MtuIsSetOnPortsetAndUplinksWithinBounds) {
  struct Case {
    uint32_t mtu;
    // The bounds are inclusive: 1280 and 9000 pass, 1279 and 9001 do not. The refused values run
    // first, so the nodes must still show 1500 after them.
    HXK_ReturnStatus status;
  } cases[] = {{1279, HXK_BAD_PARAM}, {9001, HXK_BAD_PARAM}, {1280, HXK_OK}, {9000, HXK_OK}};
  // Holds the last accepted MTU, which a refused call must leave in place.
  uint32_t now = 1500;
  for (const Case& c : cases) {
    EXPECT_EQ(VSMARROW_SetMTU("dvs-a", c.mtu), c.status) << c.mtu;
    if (c.status == HXK_OK) now = c.mtu;
    const std::string want = std::to_string(now);
    ExpectMtus(want, want);
    uint32_t read = 0;
    ASSERT_EQ(VSMARROW_GetMTU("dvs-a", &read), HXK_OK);
    EXPECT_EQ(read, now);
  }
  // The MTU is recorded under two keys, and both must follow the last change.
  EXPECT_EQ(Recorded("com.talvor.vswitch.mtu"), 9000u);
  EXPECT_EQ(Recorded("com.talvor.etherswitch.mtu"), 9000u);
  uint32_t read = 0;
  EXPECT_EQ(VSMARROW_GetMTU("no-such-switch", &read), HXK_NOT_FOUND);
  EXPECT_EQ(VSMARROW_SetMTU("no-such-switch", 1500), HXK_NOT_FOUND);
}

TEST_F(VsmarrowMtuTest, FailureHalfWayPutsBackWhatWasChanged) {
  // The test before leaves 9000 on the shared host, so the starting value is set here.
  ASSERT_EQ(VSMARROW_SetMTU("dvs-a", 1500), HXK_OK);
  // Both uplinks change, then the portset refuses.
  WrapProbe("[ \"$2 $3\" = \"set /net/portsets/vs0/mtu\" ] && exit 1");
  EXPECT_EQ(VSMARROW_SetMTU("dvs-a", 4000), HXK_FAILURE);
  ExpectMtus("1500", "1500");
  // The second uplink refuses: the first is put back.
  WrapProbe("case \"$3\" in /net/pNics/vmnic1*) exit 1;; esac");
  EXPECT_EQ(VSMARROW_SetMTU("dvs-a", 4000), HXK_FAILURE);
  ExpectMtus("1500", "1500");
  // The record is checked too: after the failures it must still hold the old MTU, not 4000.
  EXPECT_EQ(Recorded("com.talvor.vswitch.mtu"), 1500u);
}

TEST_F(VsmarrowMtuTest, ListedNamesThatWouldChangeTheNodeAreRefused) {
  ASSERT_EQ(VSMARROW_SetMTU("dvs-a", 1500), HXK_OK);
  // The listing gives the good name vmnic0 first. Setting uplinks while reading the list would
  // change vmnic0 before the bad name is met, so the names must be checked before the first set.
  for (const char* entry : {"-e/", "../vs0/", "a/b"}) {
    WrapProbe(std::string("[ \"$2\" = ls ] && { echo vmnic0/; echo '") + entry + "'; exit 0; }");
    EXPECT_EQ(VSMARROW_SetMTU("dvs-a", 4000), HXK_FAILURE) << entry;
    const std::string calls = ProbeLog();
    EXPECT_EQ(calls.find(" set "), std::string::npos) << "refused before anything was set:\n" << calls;
    ExpectMtus("1500", "1500");
  }
  // Output the value cannot be read from.
  WrapProbe("[ \"$2\" = get ] && { echo 'mtu: none'; exit 0; }");
  uint32_t read = 0;
  // The tool succeeds here; it is the text without a number that makes the read fail.
  EXPECT_EQ(VSMARROW_GetMTU("dvs-a", &read), HXK_FAILURE);
}

}  // namespace
}  // namespace switchmgmt::testing
