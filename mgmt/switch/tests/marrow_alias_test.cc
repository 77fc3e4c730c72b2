// The switch snapshot's lookups: over state bytes made here for the shapes a
// host seldom has, and loaded from a running hxkhost.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "gns/gns_public.h"
#include "gns/state.h"
#include "platform/hxktest/host_program.h"
#include "switchmgmt/hxk_helpers.h"

namespace {

using hxk::gns::Prop;
using hxk::gns::State;
using hxk::gns::SwitchState;

constexpr char kPortsetKey[] = "com.talvor.common.host.portset";
constexpr char kAliasKey[] = "com.talvor.common.alias";

Prop Text(const std::string& key, const std::string& text) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.push_back(0);
  return {key, 0x10, v};
}

SwitchState Switch(const std::string& id, const std::string& alias, std::vector<Prop> host = {},
                   std::vector<Prop> global = {}, const std::string& cls = "vswitch") {
  SwitchState s;
  s.name = "ps-" + id;
  s.gnsId = id;
  s.className = cls;
  s.alias = alias;
  s.props = std::move(host);
  s.global = std::move(global);
  return s;
}

void Load(const State& st) {
  const std::vector<uint8_t> b = hxk::gns::Serialize(st);
  ASSERT_EQ(MarrowState_ConfigDeserialize(b.data(), uint32_t(b.size())), HXK_OK);
}

TEST(MarrowAliasTest, LookupsInTheSnapshot) {
  State st;
  st.switches.push_back(Switch("id-a", "alias-a", {Text(kPortsetKey, "vs1")}, {Text(kAliasKey, "alias-a")}));
  // Its portset property is the front of the next switch's.
  st.switches.push_back(Switch("id-b", "alias-b", {Text(kPortsetKey, "vs10")}, {Text(kAliasKey, "alias-b")}));
  st.switches.push_back(Switch("id-c", "alias-c", {}, {Text(kAliasKey, "alias-c")}));
  st.switches.push_back(Switch(std::string(64, 'x'), "long"));
  st.switches.push_back(Switch("id-e", "other", {Text(kPortsetKey, "vs5")}, {}, "vswitch2"));
  Load(st);

  char id[64];
  struct IdRow {
    const char* alias;
    HXK_ReturnStatus status;
    std::string id;
  } ids[] = {{"alias-a", HXK_OK, "id-a"},
             {"long", HXK_OK, std::string(63, 'x')},
             {"other", HXK_BAD_PARAM, ""},
             {"nosuch", HXK_NOT_FOUND, ""}};
  for (const IdRow& r : ids) {
    std::memset(id, 0, sizeof id);
    EXPECT_EQ(MarrowAliasToSwitchId(r.alias, id), r.status) << r.alias;
    if (r.status == HXK_OK) {
      EXPECT_EQ(std::string(id), r.id) << r.alias;
    }
  }

  char name[128];
  struct PortsetRow {
    const char* alias;
    HXK_ReturnStatus status;
    const char* portset;
  } portsets[] = {{"alias-a", HXK_OK, "vs1"}, {"alias-c", HXK_OK, "alias-c"}, {"long", HXK_OK, nullptr}, {"x", HXK_NOT_FOUND, ""}};
  for (const PortsetRow& r : portsets) {
    std::memset(name, 0x55, sizeof name);
    EXPECT_EQ(MarrowAliasToPortsetName(r.alias, name), r.status) << r.alias;
    if (r.status != HXK_OK) continue;
    const std::string want = r.portset ? r.portset : std::string(64, 'x');
    EXPECT_EQ(std::string(name), want) << r.alias;
    EXPECT_EQ(name[127], 0) << "padded with zeros";
  }

  struct AliasRow {
    const char* portset;
    std::string alias;
  } aliases[] = {{"vs1", "alias-a"},
                 {"vs10", "alias-a"},  // the walk meets the prefix first
                 {"vs5", "vs5"},       // no alias property: the name itself
                 {"vs9", ""}};
  for (const AliasRow& r : aliases) {
    std::memset(name, 0x55, sizeof name);
    EXPECT_EQ(MarrowPortsetNameToAlias(r.portset, name), HXK_OK) << r.portset;
    EXPECT_EQ(std::string(name), r.alias) << r.portset;
    if (r.alias.empty()) {
      EXPECT_EQ(std::string(name, 128), std::string(128, '\0'));
    }
  }
  EXPECT_EQ(MarrowPortsetNameToAlias("", name), HXK_BAD_PARAM);
  EXPECT_EQ(MarrowPortsetNameToAlias(nullptr, name), HXK_BAD_PARAM);
}

// The library loaded before any host ran: its snapshot is empty until it is
// loaded again with a host to ask.
TEST(MarrowAliasTest, TheSnapshotComesFromTheHost) {
  ASSERT_EQ(MarrowState_ConfigReset(), HXK_OK);
  unsetenv("HXK_ROOT");
  LibraryInit();
  char id[64];
  EXPECT_EQ(MarrowAliasToSwitchId("dvs-a", id), HXK_NOT_FOUND);

  hxk::test::HostProgram host(
      HXKHOST_PATH,
      "portsets:\n  - {name: vs0, gnsId: gns-0, alias: dvs-a, ports: [{name: vm1.eth0, zvPort: zv-1}]}\n",
      "marrow-alias");
  ASSERT_TRUE(host.ready()) << host.err();
  setenv("HXK_ROOT", host.root().c_str(), 1);
  EXPECT_EQ(MarrowAliasToSwitchId("dvs-a", id), HXK_NOT_FOUND) << "not before a reload";
  ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  ASSERT_EQ(MarrowAliasToSwitchId("dvs-a", id), HXK_OK);
  EXPECT_STREQ(id, "gns-0");
  EXPECT_TRUE(ZVPortExist("gns-0", "zv-1"));
  EXPECT_FALSE(ZVPortExist("gns-0", "zv-2"));
  char portset[128];
  ASSERT_EQ(MarrowAliasToPortsetName("dvs-a", portset), HXK_OK);
  EXPECT_STREQ(portset, "gns-0") << "no portset or alias property: the id";

  ASSERT_EQ(MARROWHXK_HostPropSet("gns-0", kPortsetKey, "vs0", 4, 0x10), HXK_OK);
  ASSERT_EQ(MarrowLoadConfig(), HXK_OK);
  ASSERT_EQ(MarrowAliasToPortsetName("dvs-a", portset), HXK_OK);
  EXPECT_STREQ(portset, "vs0");

  ASSERT_TRUE(host.Stop()) << host.stopError();
  EXPECT_EQ(MarrowLoadConfig(), HXK_NOT_INITIALIZED);
  EXPECT_EQ(MarrowAliasToSwitchId("dvs-a", id), HXK_NOT_FOUND) << "a failed load leaves the snapshot empty";
  unsetenv("HXK_ROOT");
}

}  // namespace
