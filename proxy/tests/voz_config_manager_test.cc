// The appliance-information reader on files as the agent writes them, and
// on the damaged ones a half-finished write or a hand edit leaves.
#include "proxy/mpa/voz_config_manager.h"

#include <gtest/gtest.h>

#include "common/testing/files.h"
#include "common/testing/temp_dir.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::mpa {
namespace {

using Msg = talvor::ozn::messaging::EntityInfoMsg;
using ::ozn::testing::WriteFile;

std::string Document(const std::string& hubs) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<appliance-info><appliance-proxies>" + hubs +
         "</appliance-proxies></appliance-info>\n";
}

std::string HubXml(const std::string& uuid, const std::string& address, const std::string& port,
                   const std::string& extra = "") {
  return "<appliance-proxy><uuid>" + uuid + "</uuid>" + address + "<port>" + port + "</port>" + extra +
         "</appliance-proxy>";
}

// The PEM text on one line, as a manager may hand it over.
std::string OneLine(std::string pem) {
  std::string out;
  for (char c : pem) {
    if (c != '\n') out += c;
  }
  return out.insert(out.size() - 25, " ");
}

class VozConfigManagerTest : public ::testing::Test {
 protected:
  ::ozn::testing::TempDir dir_{"proxy-voz-config"};
  const std::string file_ = dir_.file("appliance-info.xml");
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert hub_ = certs_.Make("hub", nullptr, -60, 3600);
};

TEST_F(VozConfigManagerTest, ReadsTheHubsAndSkipsTheUnusableOnes) {
  WriteFile(file_,
            Document(HubXml("h1", "<ip>10.0.0.1</ip>", "443",
                            "<ssl-enabled>true</ssl-enabled><certificate>" + OneLine(hub_.cert_pem) +
                                "</certificate><entities><entity><type>mp</type><uuid>m1</uuid><master>true</master>"
                                "</entity><entity><type>VUR</type><uuid>c1</uuid></entity><entity><type>XX</type>"
                                "<uuid>x</uuid></entity></entities>") +
                     HubXml("", "<ip>10.0.0.9</ip>", "443") +              // no uuid
                     HubXml("h3", "<ip>10.0.0.300</ip>", "443") +          // bad address
                     HubXml("h4", "<ip>10.0.0.1</ip>", "443") +            // same address again
                     HubXml("h5", "<ip>10.0.0.5</ip><fqdn>hub5.example</fqdn>", "8443")));
  VozConfigManager config(file_);
  ASSERT_TRUE(config.CheckForConfig());
  auto hubs = config.GetCluster()->GetVozList();
  ASSERT_EQ(hubs.size(), 2u);
  EXPECT_EQ(hubs[0].endpoint.url(), "ssl://10.0.0.1:443");
  EXPECT_TRUE(hubs[0].certificate) << hubs[0].certificate_pem;
  ASSERT_EQ(hubs[0].entities.size(), 2u);
  EXPECT_EQ(hubs[0].entities.at(Msg::ENTITY_MP).uuid, "m1");
  EXPECT_EQ(hubs[0].entities.at(Msg::ENTITY_MP).master, 1u);
  EXPECT_EQ(hubs[0].entities.at(Msg::ENTITY_VUR).master, 0u);
  EXPECT_EQ(hubs[1].endpoint.url(), "tcp://hub5.example:8443");
  EXPECT_EQ(hubs[1].ip, "10.0.0.5");
  EXPECT_FALSE(hubs[1].ssl_enabled);
  EXPECT_EQ(config.GetCluster()->MasterIndex(), 0);

  // Found once, it stays found.
  std::remove(file_.c_str());
  EXPECT_TRUE(config.CheckForConfig());
}

TEST_F(VozConfigManagerTest, AnUnusableFileLeavesTheNodeWithoutHubs) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no hub", Document("")},
      {"only hubs without uuid", Document(HubXml("", "<ip>10.0.0.1</ip>", "443"))},
      {"a port out of range", Document(HubXml("h1", "<ip>10.0.0.1</ip>", "65536"))},
      {"a port that is no number", Document(HubXml("h1", "<ip>10.0.0.1</ip>", "44x"))},
      {"no port", Document(HubXml("h1", "<ip>10.0.0.1</ip>", ""))},
      {"half written", Document(HubXml("h1", "<ip>10.0.0.1</ip>", "443")).substr(0, 80)},
      {"another root", "<controller-info/>"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    WriteFile(file_, text);
    VozConfigManager config(file_);
    EXPECT_FALSE(config.CheckForConfig());
    EXPECT_FALSE(config.IsInitialized());
    EXPECT_FALSE(config.GetCluster());
  }
  VozConfigManager missing(dir_.file("none.xml"));
  EXPECT_FALSE(missing.CheckForConfig());
}

TEST_F(VozConfigManagerTest, AOneLineCertificateIsBrokenIntoLinesAgain) {
  const std::string pem = hub_.cert_pem;
  EXPECT_EQ(VozConfigManager::FormatCertificate(pem), pem);
  EXPECT_EQ(VozConfigManager::FormatCertificate(OneLine(pem)), pem);
  EXPECT_EQ(VozConfigManager::FormatCertificate("not a certificate"), "not a certificate");
  EXPECT_EQ(VozConfigManager::ParseEntityType("vur"), Msg::ENTITY_VUR);
  EXPECT_EQ(VozConfigManager::ParseEntityType("MPX"), Msg::ENTITY_UNKNOWN);
}

}  // namespace
}  // namespace ozn::mpa
