// The appliance-information file as the agent writes it at the hand-over,
// read back by the node proxy's reader: every accepted appliance proxy is a
// hub with its endpoint and entities, the certificate whole.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "common/testing/temp_dir.h"
#include "mpa/agent/node_identity.h"
#include "proxy/mpa/voz_config_manager.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace {

namespace messaging = talvor::ozn::messaging;

const std::string kCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2VydGlmaWNhdGVGb3JUZXN0aW5nT25seTAKBggqhkjOPQQDAjAPMQ0wCwYDVQQDDARodWIx\n"
    "-----END CERTIFICATE-----\n";

std::string WithoutSpace(std::string text) {
  std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  return text;
}

TEST(ApplianceHandover, NodeProxyReadsWhatTheAgentWrote) {
  ozn::testing::TempDir dir("ozn-handover");
  OznMpa::MpaMigrateHandler agent(dir.file("appliance-info.xml"), dir.file(".appliance-info-tmp.xml"),
                                  dir.file(".decom_state"));
  messaging::ConfigurationMsg config;
  messaging::ApplProxyCfgMsg* named = config.add_applproxy_info();
  named->mutable_uuid()->set_right(0x101);
  named->mutable_addr()->add_ip_addresses()->set_ipv4(0x7F000001);
  named->set_port(443);
  named->set_certificate(kCertificate);
  messaging::EntityInfoMsg* entity = named->add_entity();
  entity->set_entity_type(messaging::EntityInfoMsg::ENTITY_MP);
  entity->mutable_uuid()->set_right(0x202);
  messaging::ApplProxyCfgMsg* plain = config.add_applproxy_info();
  plain->mutable_uuid()->set_right(0x102);
  plain->mutable_addr()->set_fqdn("hub-2.example");
  plain->set_port(8443);
  uint32_t count = 0;
  ASSERT_TRUE(agent.WriteApplianceInfo(config, count));
  ASSERT_EQ(count, 2u);

  ozn::mpa::VozConfigManager proxy(dir.file("appliance-info.xml"));
  const std::shared_ptr<ozn::mpa::VozAddressCluster> cluster = proxy.Deserialize();
  const std::vector<ozn::mpa::VozInfo> hubs = cluster->GetVozList();
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_EQ(hubs[0].uuid, "00000000-0000-0000-0000-000000000101");
  EXPECT_EQ(hubs[0].ip, "127.0.0.1");
  EXPECT_TRUE(hubs[0].ssl_enabled);
  // The reader condenses white space and breaks the body into its lines
  // again: the same certificate, character for character but the breaks.
  EXPECT_EQ(WithoutSpace(hubs[0].certificate_pem), WithoutSpace(kCertificate));
  ASSERT_EQ(hubs[0].entities.size(), 1u);
  EXPECT_EQ(hubs[0].entities.begin()->second.uuid, "00000000-0000-0000-0000-000000000202");
  EXPECT_EQ(hubs[1].fqdn, "hub-2.example");
  EXPECT_FALSE(hubs[1].ssl_enabled);
}

}  // namespace
