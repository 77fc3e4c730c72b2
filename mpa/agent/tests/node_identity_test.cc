// The node's kind, the hand-over version check, the decommission marker and
// the appliance-information file, on files in a temporary directory; the
// file is read back with the XML reader the node proxy uses.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "mpa/agent/node_identity.h"
#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace OznMpa {
namespace {

namespace messaging = talvor::ozn::messaging;

TEST(NodeIdentity, NodeKindFromTheNodeTypeLines) {
  ozn::testing::TempDir dir("ozn-node");
  struct Case {
    std::string text;
    bool mp, transport;
  };
  const std::vector<Case> cases = {
      {"version: 3.0.0.0.0.7\nnode-type: something-else\nnode-type: ozn-corlan\n", true, false},
      {"node-type = host ozn-qev kernel\n", false, true},
      {"ozn-corlan ozn-qev without the key\n", false, false},
      {"node-type: vestry-corlan\n", true, false},
      {"node-type: ozn-keelbox\nnode-type: ozn-corlan\n", true, true},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write("ozn_issue", c.text);
    EXPECT_EQ(IsMpNode(path), c.mp) << c.text;
    EXPECT_EQ(IsTransportNode(path), c.transport) << c.text;
  }
  ozn::testing::LogCapture capture;
  EXPECT_FALSE(IsMpNode(dir.file("missing")));
  EXPECT_NE(capture.Stop().find("MPAERR_MPA_CHECK_OZN_ISSUE"), std::string::npos);
}

TEST(NodeIdentity, HandOverVersionOnManagerNodesOnly) {
  const bool wasMp = gIsMpNode;
  const int32_t wasBuild = gOznBuildNumber;
  gOznBuildNumber = 100;
  MpaMigrateHandler handler;
  const auto check = [&](uint32_t major, uint32_t build) {
    talvor::ozn::ProductVersionMsg version;
    version.set_major(major);
    version.set_build_number(build);
    return handler.VersionCheckForMpNode(version);
  };
  gIsMpNode = true;
  EXPECT_FALSE(check(2, 500));
  EXPECT_TRUE(check(3, 1));
  EXPECT_FALSE(check(4, 99));
  EXPECT_TRUE(check(4, 100));
  EXPECT_TRUE(check(5, 0));
  EXPECT_FALSE(handler.VersionCheckForMpNode(talvor::ozn::ProductVersionMsg()));
  gIsMpNode = false;
  EXPECT_FALSE(check(3, 1));
  gIsMpNode = wasMp;
  gOznBuildNumber = wasBuild;
}

class HandOver : public ::testing::Test {
 protected:
  MpaMigrateHandler Handler() {
    return MpaMigrateHandler(dir_.file("ozn/appliance-info.xml"), dir_.file("ozn/.appliance-info-tmp.xml"),
                             dir_.file("ozn-mpa/.decom_state"));
  }
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "ozn");
    std::filesystem::create_directories(dir_ / "ozn-mpa");
  }
  static messaging::ApplProxyCfgMsg* Proxy(messaging::ConfigurationMsg& config, uint64_t id) {
    messaging::ApplProxyCfgMsg* proxy = config.add_applproxy_info();
    proxy->mutable_uuid()->set_left(0x0011223344556677ull);
    proxy->mutable_uuid()->set_right(id);
    proxy->set_port(443);
    return proxy;
  }
  ozn::testing::TempDir dir_{"ozn-handover"};
};

TEST_F(HandOver, DecomMarkerCreatedOnceRemovedQuietlyAndFailuresReported) {
  MpaMigrateHandler handler = Handler();
  EXPECT_TRUE(handler.UpdateDecomState(DecomState::NONE));
  EXPECT_TRUE(handler.UpdateDecomState(DecomState::DECOM));
  EXPECT_TRUE(handler.UpdateDecomState(DecomState::DECOM));
  EXPECT_TRUE(handler.IsDecommissioned());
  EXPECT_EQ(std::filesystem::file_size(dir_ / "ozn-mpa/.decom_state"), 0u);
  EXPECT_TRUE(handler.UpdateDecomState(DecomState::NONE));
  EXPECT_FALSE(handler.IsDecommissioned());
  // A marker that cannot be made is a failed update, not a silent one.
  MpaMigrateHandler nowhere(dir_.file("ozn/a.xml"), dir_.file("ozn/t.xml"), dir_.file("gone/.decom_state"));
  ozn::testing::LogCapture capture;
  EXPECT_FALSE(nowhere.UpdateDecomState(DecomState::DECOM));
  EXPECT_NE(capture.Stop().find("Failed to update MPA decom state to: DECOM"), std::string::npos);
}

TEST_F(HandOver, WrittenFileParsesBackWithWhatWasAccepted) {
  messaging::ConfigurationMsg config;
  messaging::ApplProxyCfgMsg* named = Proxy(config, 1);
  named->mutable_addr()->set_fqdn("mgr-1.example");
  named->mutable_addr()->add_ip_addresses()->set_ipv4(0x0A000001);
  named->set_certificate("-----BEGIN CERTIFICATE-----\n<&>\n");
  auto* mp = named->add_entity();
  mp->set_entity_type(messaging::EntityInfoMsg::ENTITY_MP);
  mp->mutable_uuid()->set_right(5);
  named->add_entity()->set_entity_type(messaging::EntityInfoMsg::ENTITY_UNKNOWN);
  named->add_entity();
  messaging::ApplProxyCfgMsg* plain = Proxy(config, 2);
  plain->mutable_addr()->add_ip_addresses()->set_ipv4(0x0A000002);
  plain->add_entity()->set_entity_type(messaging::EntityInfoMsg::ENTITY_VUR);
  Proxy(config, 3)->mutable_addr();       // no address at all
  Proxy(config, 4)->mutable_addr()->set_fqdn("x");
  config.mutable_applproxy_info(3)->clear_port();

  MpaMigrateHandler handler = Handler();
  ozn::testing::LogCapture capture;
  uint32_t count = 99;
  ASSERT_TRUE(handler.WriteApplianceInfo(config, count));
  const std::string log = capture.Stop();
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(handler.IsDecommissioned());
  EXPECT_TRUE(handler.IsApplianceInfoValid());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ozn/.appliance-info-tmp.xml"));
  for (const char* line : {"MPAERR_MPA_UNKNOWN_ENTITY", "MPAERR_MPA_MISSING_ENTITY", "MPAERR_MPA_MISSING_HOST",
                           "MPAERR_MPA_MISSING_PORT"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  boost::property_tree::ptree tree;
  // Untrimmed: the certificate's line breaks must survive.
  boost::property_tree::read_xml(dir_.file("ozn/appliance-info.xml"), tree);
  const auto& proxies = tree.get_child("appliance-info.appliance-proxies");
  ASSERT_EQ(proxies.size(), 2u);
  auto it = proxies.begin();
  const auto& first = it->second;
  EXPECT_EQ(first.get<std::string>("uuid"), "00112233-4455-6677-0000-000000000001");
  EXPECT_EQ(first.get<std::string>("fqdn"), "mgr-1.example");
  EXPECT_FALSE(first.get_child_optional("ip"));
  EXPECT_EQ(first.get<std::string>("ssl-enabled"), "true");
  EXPECT_EQ(first.get<std::string>("certificate"), "-----BEGIN CERTIFICATE-----\n<&>\n");
  ASSERT_EQ(first.get_child("entities").size(), 1u);
  EXPECT_EQ(first.get<std::string>("entities.entity.type"), "MP");
  EXPECT_EQ(first.get<std::string>("entities.entity.uuid"), "00000000-0000-0000-0000-000000000005");
  const auto& second = (++it)->second;
  EXPECT_EQ(second.get<std::string>("ip"), "10.0.0.2");
  EXPECT_EQ(second.get<int>("port"), 443);
  EXPECT_FALSE(second.get_child_optional("certificate"));
  EXPECT_EQ(second.get<std::string>("entities.entity.type"), "VUR");
}

TEST_F(HandOver, NothingToWriteOrAFailedWriteLeavesTheOldFile) {
  MpaMigrateHandler handler = Handler();
  uint32_t count = 7;
  EXPECT_TRUE(handler.WriteApplianceInfo(messaging::ConfigurationMsg(), count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ozn/appliance-info.xml"));
  EXPECT_FALSE(handler.IsDecommissioned());

  const std::string old = dir_.Write("ozn/appliance-info.xml", "<appliance-info>old</appliance-info>");
  messaging::ConfigurationMsg config;
  Proxy(config, 1)->mutable_addr()->set_fqdn("mgr");
  // The temporary file cannot be made: nothing else happens.
  std::filesystem::create_directories(dir_ / "ozn/.appliance-info-tmp.xml");
  EXPECT_FALSE(handler.WriteApplianceInfo(config, count));
  EXPECT_EQ(ozn::testing::ReadFile(old), "<appliance-info>old</appliance-info>");
  EXPECT_FALSE(handler.IsDecommissioned());
  std::filesystem::remove(dir_ / "ozn/.appliance-info-tmp.xml");

  // The rename fails (a directory is in the way): marker back to NONE.
  MpaMigrateHandler blocked(dir_.file("ozn/blocked"), dir_.file("ozn/.appliance-info-tmp.xml"),
                            dir_.file("ozn-mpa/.decom_state"));
  std::filesystem::create_directories(dir_ / "ozn/blocked/inside");
  EXPECT_FALSE(blocked.WriteApplianceInfo(config, count));
  EXPECT_FALSE(blocked.IsDecommissioned());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ozn/.appliance-info-tmp.xml"));

  dir_.Write("ozn/appliance-info.xml", "plain text, not a document");
  EXPECT_FALSE(handler.IsApplianceInfoValid());
  dir_.Write("ozn/appliance-info.xml", "<appliance-info/>");
  EXPECT_TRUE(handler.IsApplianceInfoValid());
}

}  // namespace
}  // namespace OznMpa
