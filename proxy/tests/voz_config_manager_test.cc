// The appliance-information reader on files as the agent writes them, and
// on the damaged ones a half-finished write or a hand edit leaves.
#include "proxy/mpa/voz_config_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/files.h"
#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::mpa {
namespace {

using Msg = talvor::ozn::messaging::EntityInfoMsg;
using ::ozn::testing::WriteFile;

// Feeds appliance files to VozConfigManager and checks the hub cluster it builds, the file it
// writes back and the bookkeeping it passes on. Document and HubXml assemble the input from raw
// pieces, so a test can leave out or spoil a single element. CheckForConfig reads the file until
// it has found usable hubs and then keeps that answer; before that there is no cluster at all.
// Tests that need a second look at a file therefore create a second manager. Serialize writes the
// hubs held in memory to the manager's own path.
std::string Document(const std::string& hubs) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<appliance-info><appliance-proxies>" + hubs +
         "</appliance-proxies></appliance-info>\n";
}

// The address is passed as ready-made elements, so a hub can have an IP, a name or both; the port
// is plain text, so that it can be empty, too large or no number.
std::string HubXml(const std::string& uuid, const std::string& address, const std::string& port,
                   const std::string& extra = "") {
  return "<appliance-proxy><uuid>" + uuid + "</uuid>" + address + "<port>" + port + "</port>" + extra +
         "</appliance-proxy>";
}

// The PEM text on one line, as a manager may hand it over.
std::string OneLine(std::string pem) {
  // Dropping the newlines joins the BEGIN line directly to the body, and the text now ends with
  // the END line.
  std::string out;
  for (char c : pem) {
    if (c != '\n') out += c;
  }
  // The END CERTIFICATE line is 25 characters long, so the blank lands right before it, as the one
  // gap left in the text.
  return out.insert(out.size() - 25, " ");
}

// The directory is declared first because the file path and the certificate factory are both made
// from it.
class VozConfigManagerTest : public ::testing::Test {
 protected:
  ::ozn::testing::TempDir dir_{"proxy-voz-config"};
  const std::string file_ = dir_.file("appliance-info.xml");
  net::testing::CertFactory certs_{dir_};
  net::testing::TestCert hub_ = certs_.Make("hub", nullptr, -60, 3600);
};

TEST_F(VozConfigManagerTest, ReadsTheHubsAndSkipsTheUnusableOnes) {
  // Five hubs go in and two come out, h1 and h5. The first also carries a lower-case entity type,
  // which is accepted, and an unknown type XX, which is dropped without losing the hub.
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
  // The certificate was given on one line, so it must have been broken into lines again before
  // parsing.
  EXPECT_TRUE(hubs[0].certificate) << hubs[0].certificate_pem;
  ASSERT_EQ(hubs[0].entities.size(), 2u);
  EXPECT_EQ(hubs[0].entities.at(Msg::ENTITY_MP).uuid, "m1");
  EXPECT_EQ(hubs[0].entities.at(Msg::ENTITY_MP).master, 1u);
  // An entity without a master element counts as not master.
  EXPECT_EQ(hubs[0].entities.at(Msg::ENTITY_VUR).master, 0u);
  // With both a name and an address the endpoint uses the name, while the address is still kept.
  // Without an ssl-enabled element the scheme is tcp.
  EXPECT_EQ(hubs[1].endpoint.url(), "tcp://hub5.example:8443");
  EXPECT_EQ(hubs[1].ip, "10.0.0.5");
  EXPECT_FALSE(hubs[1].ssl_enabled);
  EXPECT_EQ(config.GetCluster()->MasterIndex(), 0);

  // Found once, it stays found.
  std::remove(file_.c_str());
  // The file is gone, so a true answer can only come from what was read before.
  EXPECT_TRUE(config.CheckForConfig());
}

TEST_F(VozConfigManagerTest, AnUnusableFileLeavesTheNodeWithoutHubs) {
  // The port 65536 is one above the largest 16-bit value. The half-written document stops after 80
  // characters: 39 for the XML declaration and its newline, 16 and 19 for the two outer opening
  // tags, and 6 of the first hub's tag.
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
    // A new manager per case, because one that had found hubs would go on answering true.
    VozConfigManager config(file_);
    EXPECT_FALSE(config.CheckForConfig());
    EXPECT_FALSE(config.IsInitialized());
    // The cluster pointer is null, not an empty cluster, so callers must test it before use.
    EXPECT_FALSE(config.GetCluster());
  }
  VozConfigManager missing(dir_.file("none.xml"));
  EXPECT_FALSE(missing.CheckForConfig());
}

TEST_F(VozConfigManagerTest, AOneLineCertificateIsBrokenIntoLinesAgain) {
  const std::string pem = hub_.cert_pem;
  // Text already in lines comes back unchanged, so formatting twice does no harm; text that is no
  // certificate is passed through as well.
  EXPECT_EQ(VozConfigManager::FormatCertificate(pem), pem);
  EXPECT_EQ(VozConfigManager::FormatCertificate(OneLine(pem)), pem);
  EXPECT_EQ(VozConfigManager::FormatCertificate("not a certificate"), "not a certificate");
  EXPECT_EQ(VozConfigManager::ParseEntityType("vur"), Msg::ENTITY_VUR);
  // The whole type name must match: MPX is not taken for MP, although it begins with it.
  EXPECT_EQ(VozConfigManager::ParseEntityType("MPX"), Msg::ENTITY_UNKNOWN);
}

// What the engine's writer puts on file, read back, is the hub set it held.
TEST_F(VozConfigManagerTest, WrittenHubsReadBackTheSame) {
  WriteFile(file_,
            Document(HubXml("h1", "<ip>10.0.0.1</ip>", "443",
                            "<ssl-enabled>true</ssl-enabled><certificate>" + hub_.cert_pem +
                                "</certificate><entities><entity><type>MP</type><uuid>m1</uuid><master>true</master>"
                                "</entity><entity><type>VUR</type><uuid>c1</uuid></entity></entities>") +
                     HubXml("h2", "<fqdn>hub2.example</fqdn>", "8443",
                            "<entities><entity><type>MP</type><uuid>m1</uuid></entity></entities>")));
  VozConfigManager config(file_);
  ASSERT_TRUE(config.CheckForConfig());
  ASSERT_TRUE(config.Serialize());
  // Document puts no tab before this element, so finding one proves that Serialize rewrote the
  // file.
  EXPECT_NE(::ozn::testing::ReadFile(file_).find("\t<appliance-proxies>"), std::string::npos);

  VozConfigManager again(file_);
  // Reads with a second manager, so the comparison is between the file and the first manager's
  // memory.
  ASSERT_TRUE(again.ReadConfigFile());
  const auto before = config.GetCluster()->GetVozList();
  const auto after = again.GetCluster()->GetVozList();
  // Fatal on a difference, since the loop below indexes both lists with the same number.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].uuid, before[i].uuid);
    EXPECT_EQ(after[i].endpoint.url(), before[i].endpoint.url());
    EXPECT_EQ(after[i].ip, before[i].ip);
    EXPECT_EQ(after[i].fqdn, before[i].fqdn);
    // Compares the text itself, so the line breaks of the PEM must survive the trip through the
    // file.
    EXPECT_EQ(after[i].certificate_pem, before[i].certificate_pem);
    ASSERT_EQ(after[i].entities.size(), before[i].entities.size());
    for (const auto& [type, entity] : before[i].entities) {
      EXPECT_EQ(after[i].entities.at(type).uuid, entity.uuid);
      EXPECT_EQ(after[i].entities.at(type).master, entity.master);
    }
  }
  EXPECT_EQ(again.MasterIndex(), 0);
  // Nothing of the write is left beside the file.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // A leftover temporary file would show by the leading dot of its name.
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
}

// A write that cannot finish leaves no temporary file and the hubs in memory.
TEST_F(VozConfigManagerTest, AFailedWriteKeepsTheHubsAndLeavesNothingBehind) {
  WriteFile(file_, Document(HubXml("h1", "<ip>10.0.0.1</ip>", "443")));
  VozConfigManager read(file_);
  ASSERT_TRUE(read.CheckForConfig());
  // Puts a directory that is not empty where the file should go, so it cannot be replaced by a
  // file.
  std::filesystem::create_directories(dir_ / "taken/appliance-info.xml/inside");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no such directory", dir_.file("gone/appliance-info.xml")},
      {"a directory in the way", dir_.file("taken/appliance-info.xml")},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    VozConfigManager config(path);
    // Neither path can be read as a file, so the hubs are handed over from the manager that did
    // read one.
    config.SetCluster(read.GetCluster());
    ::ozn::testing::LogCapture log;
    EXPECT_FALSE(config.Serialize());
    EXPECT_NE(log.Stop().find("Failed to write appliance info to file"), std::string::npos);
    EXPECT_EQ(config.GetCluster()->MemberCount(), 1u);
  }
  // The one entry is the blocking directory itself; a temporary file left by the failed write
  // would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "taken"), {}), 1);
}

// The engine's bookkeeping goes to the cluster in place; before any file
// there is no hub, so nothing is found and every connection counts as failed.
TEST_F(VozConfigManagerTest, BookkeepingReachesTheCluster) {
  // The file does not exist yet, so these calls run without a cluster and must still give usable
  // answers.
  VozConfigManager empty(file_);
  net::Endpoint endpoint;
  std::string uuid;
  EXPECT_EQ(empty.ConnectionUp("h1", net::Endpoint("tcp://10.0.0.1:443")), NOT_FOUND);
  EXPECT_TRUE(empty.AllConnectionsFailed());
  EXPECT_FALSE(empty.GetConnectedMaster(endpoint, uuid));
  EXPECT_EQ(empty.MasterIndex(), -1);

  WriteFile(file_, Document(HubXml("h1", "<ip>10.0.0.1</ip>", "443") +
                            HubXml("h2", "<ip>10.0.0.2</ip>", "443",
                                   "<entities><entity><type>MP</type><uuid>m</uuid><master>true</master></entity>"
                                   "</entities>")));
  VozConfigManager config(file_);
  ASSERT_TRUE(config.CheckForConfig());
  const net::Endpoint second("tcp://10.0.0.2:443");
  // This hub has no MP entity, so the answer is NOT_FOUND, yet its state is recorded: that is why
  // AllConnectionsFailed is false below, although h2 has failed.
  EXPECT_EQ(config.ConnectionUp("h1", net::Endpoint("tcp://10.0.0.1:443")), NOT_FOUND);
  EXPECT_EQ(config.ConnectionFailed("h2", second), FOUND_MASTER);
  EXPECT_FALSE(config.AllConnectionsFailed());
  // The master's role does not help while its connection is down.
  EXPECT_FALSE(config.GetConnectedMaster(endpoint, uuid));
  // Resets h2 from failed, after which a successful connection makes it the connected master
  // again.
  config.ClearFailedConnections();
  EXPECT_EQ(config.ConnectionUp("h2", second), FOUND_MASTER);
  ASSERT_TRUE(config.GetConnectedMaster(endpoint, uuid));
  EXPECT_EQ(uuid, "h2");
  EXPECT_EQ(config.ConnectionDown("h2", second), FOUND_MASTER);
  EXPECT_FALSE(config.GetConnectedMaster(endpoint, uuid));
  // The index follows the role read from the file, not the connection: h2 stays the master at
  // index 1 after it went down.
  EXPECT_EQ(config.MasterIndex(), 1);
}

}  // namespace
}  // namespace ozn::mpa
