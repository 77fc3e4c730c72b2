// The hub file as the bus agent writes it on hand-over is the file the
// node proxy starts from, and the proxy's own rewrite keeps it readable.
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "mpa/agent/node_identity.h"
#include "proxy/mpa/voz_config_manager.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace ozn::mpa {
namespace {

namespace messaging = talvor::ozn::messaging;
using Msg = messaging::EntityInfoMsg;

messaging::ApplProxyCfgMsg* AddProxy(messaging::ConfigurationMsg& config, uint64_t id, uint16_t port) {
  messaging::ApplProxyCfgMsg* proxy = config.add_applproxy_info();
  proxy->mutable_uuid()->set_right(id);
  proxy->set_port(port);
  Msg* entity = proxy->add_entity();
  entity->set_entity_type(Msg::ENTITY_MP);
  entity->mutable_uuid()->set_right(0x99);
  return proxy;
}

TEST(VozConfigHandover, TheAgentsFileIsTheProxysStart) {
  ozn::testing::TempDir dir("proxy-handover");
  const std::string file = dir.file("appliance-info.xml");
  messaging::ConfigurationMsg config;
  AddProxy(config, 1, 443)->mutable_addr()->add_ip_addresses()->set_ipv4(0x0A000001);
  AddProxy(config, 2, 443)->mutable_addr()->set_fqdn("hub2.example");
  // The same address twice: the proxy keeps the first.
  AddProxy(config, 3, 443)->mutable_addr()->add_ip_addresses()->set_ipv4(0x0A000001);
  uint32_t count = 0;
  OznMpa::MpaMigrateHandler agent(file, dir.file(".appliance-info-tmp.xml"), dir.file("decom-state"));
  ASSERT_TRUE(agent.WriteApplianceInfo(config, count));
  ASSERT_EQ(count, 3u);

  VozConfigManager proxy(file);
  ASSERT_TRUE(proxy.CheckForConfig());
  auto hubs = proxy.GetCluster()->GetVozList();
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_EQ(hubs[0].uuid, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(hubs[0].endpoint.url(), "tcp://10.0.0.1:443");
  EXPECT_EQ(hubs[1].endpoint.url(), "tcp://hub2.example:443");
  EXPECT_EQ(hubs[1].entities.at(Msg::ENTITY_MP).uuid, "00000000-0000-0000-0000-000000000099");

  ASSERT_TRUE(proxy.Serialize());
  VozConfigManager again(file);
  ASSERT_TRUE(again.CheckForConfig());
  EXPECT_EQ(again.GetCluster()->MemberCount(), 2u);
}

// Messages the agent refuses to write leave no file, and a file without
// usable hubs is no configuration for the proxy.
TEST(VozConfigHandover, NoUsableHubIsNoConfiguration) {
  ozn::testing::TempDir dir("proxy-handover");
  const std::string file = dir.file("appliance-info.xml");
  messaging::ConfigurationMsg config;
  config.add_applproxy_info()->set_port(443);  // no uuid, no address
  uint32_t count = 7;
  OznMpa::MpaMigrateHandler agent(file, dir.file(".appliance-info-tmp.xml"), dir.file("decom-state"));
  ASSERT_TRUE(agent.WriteApplianceInfo(config, count));
  EXPECT_EQ(count, 0u);
  VozConfigManager proxy(file);
  EXPECT_FALSE(proxy.CheckForConfig());
}

}  // namespace
}  // namespace ozn::mpa
