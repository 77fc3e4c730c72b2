// Mirror session tables through the port and uplink keys: the switch checks
// them against its own ports and uplinks and refuses a bad table whole.
#include "datapath/qev/modules/vswitch/tests/mirror_fixture.h"
#include "datapath/qev/modules/vswitch/tests/vs_fixture.h"

namespace ozn::vswitch::testing {
namespace {

namespace mt = ozn::vswitch::mirror::testing;
using mirror::kZVPort;
using mirror::kEntZVPort;

constexpr const char* kPortKey = "com.talvor.vswitch.port.mirrorSessions";
constexpr const char* kUplinkKey = "com.talvor.vswitch.uplinkMirrorSessions";

class MirrorPropTest : public VSwitchTest {
 protected:
  void SetUp() override {
    VSwitchTest::SetUp();
    ps_ = MakeSwitch();
    vm1_ = AddVm(ps_, 1);
    vm2_ = AddVm(ps_, 2);
    up_ = AddUplink(ps_, "uplink0");
    ASSERT_EQ(SetUplinkPorts(ps_, {"uplink0"}), HXK_OK);
  }
  static Bytes PortToPort(const char* dst) {
    mt::Table t;
    t.Add(mt::Session("s1", kZVPort), {mt::Ent(kEntZVPort, dst)}, {mt::Ent(kEntZVPort, "zv-1")}, {});
    return t.Bytes();
  }
  hxk_Portset* ps_ = nullptr;
  Port vm1_, vm2_, up_;
};

TEST_F(MirrorPropTest, TablesAreCheckedAgainstTheSwitch) {
  struct Case {
    const char* name;
    const char* key;
    Bytes value;
    HXK_ReturnStatus want;
    const char* line;
  } cases[] = {
      {"19 bytes", kPortKey, Bytes(19, 0), HXK_BAD_PARAM, "ps vs0: error, bad session table size 19"},
      {"empty table", kPortKey, mt::Table().Bytes(), HXK_OK, nullptr},
      {"VM to VM", kPortKey, PortToPort("zv-2"), HXK_OK, nullptr},
      // zv-uplink0 is the zvPort of the uplink named in the uplink list.
      {"VM to the uplink's zvPort", kPortKey, PortToPort("zv-uplink0"), HXK_BAD_PARAM,
       "uplink ZVPort zv-uplink0 can't be used as destination for ZVPort sessions."},
      {"uplink table cut short", kUplinkKey, [] {
         Bytes b = PortToPort("zv-2");
         b.pop_back();
         return b;
       }(), HXK_BAD_PARAM, "session data overruns. The length should be 356, while actually it's 355"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = c.line ? LogCount(c.line) : 0;
    if (std::string(c.key) == kPortKey) {
      EXPECT_EQ(PortProp(vm1_.id, c.key, c.value), c.want);
    } else {
      EXPECT_EQ(SwitchProp(ps_, c.key, c.value), c.want);
    }
    if (c.line) {
      EXPECT_EQ(LogCount(c.line), before + 1);
    }
  }
}

}  // namespace
}  // namespace ozn::vswitch::testing
