// The container and relation tables, the switch and port registries, and a
// container resolved through them to VIF ids.
#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "exporter/firewall/ipfix/config/tests/test_objects.h"
#include "ipfix_config/container_tables.h"
#include "ipfix_config/switch_registries.h"

namespace ozn::exporter::fw {
namespace {

using namespace testobj;
using talvor::ozn::firewall::LcpFirewallMsg;
using Strings = std::vector<std::string>;
namespace agg = ozn::metrics::aggregation;

// The container crosses as serialised bytes and is parsed into the submessage of the message that
// the table takes. The caller owns the result: AddOrUpdate is handed the pointer itself, Remove
// only the message behind it.
std::unique_ptr<LcpFirewallMsg> FirewallContainer(const v::ContainerMsg& container) {
  auto msg = std::make_unique<LcpFirewallMsg>();
  msg->mutable_container()->ParseFromString(container.SerializeAsString());
  return msg;
}

// The container table comes last because its initialiser uses the gauge and the other three
// tables, and members are constructed in declaration order.
class TablesTest : public ::testing::Test {
 protected:
  LogicalSwitchTable switches_;
  LogicalSwitchPortTable ports_;
  EntityGroupRelationTable relations_;
  ContainerGauge count_;
  ContainerTable containers_{count_, MemberTables{switches_, ports_, relations_}};
};

// The gauge takes a sample when the number of distinct uuids changes, not on each write, so the
// sample count shows which calls counted.
TEST_F(TablesTest, ContainerCountFollowsNewAndRemovedUuidsOnly) {
  v::ContainerMsg first = Container(1), second = Container(1);
  first.add_vif("old");
  second.add_vif("new");
  EXPECT_TRUE(containers_.AddOrUpdate(FirewallContainer(first)));
  EXPECT_TRUE(containers_.AddOrUpdate(FirewallContainer(second)));
  std::vector<UuidKey> ids;
  containers_.GetContainerIds(ids);
  ASSERT_EQ(ids, std::vector<UuidKey>{Key(1, kContainer)});
  auto data = count_.current_data();
  EXPECT_EQ(data.as<agg::value_last>().last, 1u);
  // Two writes of one uuid leave a single sample: the replacement recorded nothing.
  EXPECT_EQ(data.as<agg::sample_num>().num, 1u);

  // The second message replaced the first.
  EXPECT_FALSE(containers_.Remove(*FirewallContainer(Container(9))));
  EXPECT_EQ(count_.current_data().as<agg::sample_num>().num, 1u);
  EXPECT_TRUE(containers_.Remove(*FirewallContainer(Container(1))));
  data = count_.current_data();
  EXPECT_EQ(data.as<agg::value_last>().last, 0u);
  EXPECT_EQ(data.as<agg::sample_num>().num, 2u);
  // The two samples are 1 after the first write and 0 after the removal, hence this minimum and
  // maximum.
  EXPECT_EQ(data.as<agg::sample_min_max>().min, 0u);
  EXPECT_EQ(data.as<agg::sample_min_max>().max, 1u);
  // Filled beforehand to show that a failed lookup leaves the caller's list as it was.
  Strings vifs{"kept"};
  EXPECT_FALSE(containers_.GetContainerVifs(Key(1, kContainer), vifs));
  EXPECT_EQ(vifs, Strings{"kept"});
}

TEST_F(TablesTest, RelationsOfLogicalSwitchPortsOnly) {
  // The capture must exist before the rejected update, whose log text is checked below.
  ozn::testing::LogCapture log(OZN_DEBUG);
  v::EntityGroupRelationMsg routerPort = Relation(1, {Id(7, kContainer)});
  routerPort.set_entity_type(v::EntityGroupRelationMsg::LOG_ROUTER_PORT);
  EXPECT_FALSE(relations_.AddOrUpdate(routerPort));
  EXPECT_NE(log.Text().find("ipfix:Entity Group Relation: Non LSP type (2), ignored"), std::string::npos);

  // Untyped counts as a logical switch port; one listing the container
  // twice is found once, and key order decides the order of the ports.
  EXPECT_TRUE(relations_.AddOrUpdate(Relation(3, {Id(7, kContainer), Id(7, kContainer)})));
  // Written after relation 3 but with a lower key, so it is found first. Container 7 is its second
  // entry, so the lookup has to go past the first.
  v::EntityGroupRelationMsg typed = Relation(2, {Id(8, kContainer), Id(7, kContainer)});
  typed.set_entity_type(v::EntityGroupRelationMsg::LOG_SWITCH_PORT);
  EXPECT_TRUE(relations_.AddOrUpdate(typed));
  std::vector<UuidKey> found;
  EXPECT_TRUE(relations_.GetRelationsOfContainer(Key(7, kContainer), found));
  EXPECT_EQ(found, (std::vector<UuidKey>{Key(2, kPort), Key(3, kPort)}));

  // Removal goes by id alone, so a relation without containers is enough; the repeat finds nothing
  // and returns false.
  EXPECT_TRUE(relations_.Remove(Relation(2, {})));
  EXPECT_FALSE(relations_.Remove(Relation(2, {})));
  EntityGroupRelationTable::Map copy;
  relations_.Snapshot(copy);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy.begin()->first, Key(3, kPort));
}

TEST_F(TablesTest, RegistriesKeepIndependentVifPortsAndSwitchesOnce) {
  EXPECT_TRUE(switches_.AddOrUpdate(Switch(1)));
  EXPECT_TRUE(switches_.AddOrUpdate(Switch(1)));
  EXPECT_EQ(switches_.Remove(Switch(5)), 0);
  EXPECT_EQ(switches_.Snapshot(), std::vector<UuidKey>{Key(1, kSwitch)});

  struct Case {
    const char* what;
    v::LogSwitchPortConfigMsg port;
    bool registered;
  };
  // Port() creates an attachment every time, so it is cleared here. That differs from the last
  // case, where the attachment is present but its vif id is empty.
  v::LogSwitchPortConfigMsg bare = Port(4, 1, "");
  bare.clear_attachment();
  const Case cases[] = {
      {"independent", Port(1, 1, "vif-1"), true},
      {"parent", Port(2, 1, "vif-2", v::LogSwitchPortVifAttachmentMsg::PARENT), false},
      {"child", Port(3, 1, "vif-3", v::LogSwitchPortVifAttachmentMsg::CHILD), false},
      {"no attachment", bare, false},
      {"empty vif id", Port(5, 1, ""), false},
  };
  for (const Case& c : cases) {
    // What AddOrUpdate returns is not looked at; whether the port was registered shows in GetVif.
    ports_.AddOrUpdate(c.port);
    std::string vif;
    EXPECT_EQ(ports_.GetVif(UuidKeyOf(c.port.id()), vif), c.registered) << c.what;
  }

  // Losing the attachment leaves the entry; naming another switch moves it.
  v::LogSwitchPortConfigMsg detached = Port(1, 1, "");
  detached.clear_attachment();
  ports_.AddOrUpdate(detached);
  std::string vif;
  ASSERT_TRUE(ports_.GetVif(Key(1, kPort), vif));
  EXPECT_EQ(vif, "vif-1");
  // The same port id now names switch 2, so switch 1 has no VIFs left and its lookup returns
  // false.
  ports_.AddOrUpdate(Port(1, 2, "vif-1"));
  Strings onOne, onTwo;
  EXPECT_FALSE(ports_.GetVifsOfSwitch(Key(1, kSwitch), onOne));
  EXPECT_TRUE(ports_.GetVifsOfSwitch(Key(2, kSwitch), onTwo));
  EXPECT_EQ(onTwo, Strings{"vif-1"});
  EXPECT_TRUE(ports_.Remove(Port(1, 2, "vif-1")));
  EXPECT_FALSE(ports_.Remove(Port(1, 2, "vif-1")));
}

// The lookup appends the ports of the switch with the container's uuid, then the ports related to
// the container, and does not drop repeats.
TEST_F(TablesTest, ContainerVifsComeFromItsSwitchThenItsMembers) {
  // A container uuid that is also a logical switch's.
  const uint64_t shared = 0x33;
  v::LogSwitchConfigMsg ls;
  *ls.mutable_id() = Id(1, shared);
  switches_.AddOrUpdate(ls);
  // Ports 1 and 2 sit on the shared switch, while port 3 is on switch 9 and can be reached only
  // through its relation.
  for (auto [n, vif] : {std::pair{1, "vm-b"}, {2, "vm-a"}, {3, "vm-c"}}) {
    v::LogSwitchPortConfigMsg port = Port(uint64_t(n), 0, vif);
    *port.mutable_log_switch_id() = n == 3 ? Id(9, kSwitch) : Id(1, shared);
    ports_.AddOrUpdate(port);
  }
  relations_.AddOrUpdate(Relation(3, {Id(1, shared)}));
  relations_.AddOrUpdate(Relation(1, {Id(1, shared)}));
  relations_.AddOrUpdate(Relation(8, {Id(1, shared)}));  // a port not registered
  containers_.AddOrUpdate(FirewallContainer(Container(1, shared)));
  containers_.AddOrUpdate(FirewallContainer(Container(2)));

  Strings vifs{"other"};
  EXPECT_TRUE(containers_.GetContainerVifs(Key(1, shared), vifs));
  // After the entry already there come vm-b and vm-a from the switch, in port order rather than by
  // name. The relations then give port 1 (vm-b again) and port 3 (vm-c), although 3 was written
  // first; port 8 adds nothing.
  EXPECT_EQ(vifs, (Strings{"other", "vm-b", "vm-a", "vm-b", "vm-c"}));
  // Key(2) has the default kind, so no such container exists. The next lookup finds container 2,
  // but it has neither a switch nor members; both return false and add nothing.
  EXPECT_FALSE(containers_.GetContainerVifs(Key(2), vifs));
  EXPECT_FALSE(containers_.GetContainerVifs(Key(2, kContainer), vifs));
  EXPECT_EQ(vifs.size(), 5u);
}

}  // namespace
}  // namespace ozn::exporter::fw
