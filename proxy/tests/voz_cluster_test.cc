// The hub cluster: membership of each notification, the master lookups and
// the clearings, on hubs with and without a parsable certificate.
#include "proxy/mpa/voz_cluster.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "rpc/net/tests/tls_test_util.h"

namespace ozn::mpa {
namespace {

using Msg = talvor::ozn::messaging::EntityInfoMsg;

// Exercises the hub cluster in memory, without connections: members are added by hand and the
// notifications are called directly. A notification finds its member by UUID, records the state
// and answers with the member's role, which comes from its MP entity. The master lookups combine
// that role with the recorded state, so the order of notifications within a test matters. Mp
// builds the entity set of a hub that hosts a manager, with 1 marking the master.
VozEntities Mp(uint32_t master) { return {{Msg::ENTITY_MP, {"mp-uuid", master}}}; }

TEST(VozClusterTest, AnEmptyClusterHasNoMasterAndCountsAsAllFailed) {
  VozAddressCluster cluster;
  net::Endpoint endpoint;
  std::string uuid;
  // With no member there is none that has not failed, so the answer is true.
  EXPECT_TRUE(cluster.AllFailedToConnect());
  EXPECT_EQ(cluster.MasterIndex(), -1);
  EXPECT_FALSE(cluster.GetConnectedMaster(endpoint, uuid));
  EXPECT_EQ(cluster.MemberCount(), 0u);
  EXPECT_EQ(cluster.ConnectionUp("h1", net::Endpoint("tcp://10.0.0.1:443")), NOT_FOUND);
}

TEST(VozClusterTest, NotificationsAnswerTheMembershipOfTheFirstMemberWithTheUuid) {
  VozAddressCluster cluster;
  // The master value 1 sits on a VUR entity here and must not count: MasterIndex below skips this
  // hub and gives 2, the first whose MP entity is master.
  cluster.AddMember(net::Endpoint("tcp://10.0.0.1:443"), "10.0.0.1", "", {{Msg::ENTITY_VUR, {"c", 1}}}, "h1",
                    false, "");
  cluster.AddMember(net::Endpoint("tcp://10.0.0.2:443"), "10.0.0.2", "", Mp(0), "h2", false, "");
  cluster.AddMember(net::Endpoint("tcp://10.0.0.3:443"), "10.0.0.3", "", Mp(1), "h3", false, "");
  cluster.AddMember(net::Endpoint("tcp://10.0.0.4:443"), "10.0.0.4", "", Mp(1), "h3", false, "");

  EXPECT_EQ(cluster.MasterIndex(), 2);
  // Matches no member's address, which shows that the UUID alone selects the member.
  const net::Endpoint any("tcp://x:1");
  EXPECT_EQ(cluster.ConnectionUp("h1", any), NOT_FOUND);  // up, but hosts no manager
  EXPECT_EQ(cluster.ConnectionUp("h2", any), FOUND_NON_MASTER);
  EXPECT_EQ(cluster.ConnectionFailed("h3", any), FOUND_MASTER);
  auto list = cluster.GetVozList();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].state, VOZ_CONNECTED);
  EXPECT_EQ(list[2].state, VOZ_FAILED_TO_CONNECT);
  EXPECT_EQ(list[3].state, VOZ_NOT_CONNECTED);  // same uuid, second in line

  net::Endpoint master;
  std::string uuid;
  // The master is known but has failed, so there is no connected one; the two hubs that are up
  // also keep AllFailedToConnect false.
  EXPECT_FALSE(cluster.GetConnectedMaster(master, uuid));
  EXPECT_FALSE(cluster.AllFailedToConnect());
  // A failed member may go straight to connected, with no clearing in between.
  EXPECT_EQ(cluster.ConnectionUp("h3", any), FOUND_MASTER);
  ASSERT_TRUE(cluster.GetConnectedMaster(master, uuid));
  // Two members share the UUID h3; the endpoint is that of the first, the one whose state was
  // changed.
  EXPECT_EQ(master.url(), "tcp://10.0.0.3:443");
  EXPECT_EQ(uuid, "h3");
  EXPECT_EQ(cluster.ConnectionDown("h3", any), FOUND_MASTER);
  EXPECT_FALSE(cluster.GetConnectedMaster(master, uuid));

  EXPECT_TRUE(cluster.IsClusterMember("10.0.0.2", 443));
  // Address and port must both match.
  EXPECT_FALSE(cluster.IsClusterMember("10.0.0.2", 444));
}

TEST(VozClusterTest, ClearingsTouchOnlyWhatTheyName) {
  VozAddressCluster cluster;
  for (const char* uuid : {"a", "b", "c"}) {
    cluster.AddMember(net::Endpoint(std::string("tcp://") + uuid + ":1"), "", uuid, Mp(0), uuid, false, "");
  }
  const net::Endpoint any("tcp://x:1");
  cluster.ConnectionUp("a", any);
  cluster.ConnectionFailed("b", any);
  cluster.ConnectionFailed("c", any);
  // One connected member is enough to make this false, even with the other two failed.
  EXPECT_FALSE(cluster.AllFailedToConnect());
  cluster.ConnectionFailed("a", any);
  EXPECT_TRUE(cluster.AllFailedToConnect());
  // Leaves one connected and two failed members, the mix the clearings are tried on.
  cluster.ConnectionUp("a", any);

  ::ozn::testing::LogCapture log;
  cluster.ClearFailedToConnect();
  cluster.ClearBlacklistFlags();
  auto list = cluster.GetVozList();
  EXPECT_EQ(list[0].state, VOZ_CONNECTED);
  EXPECT_EQ(list[1].state, VOZ_NOT_CONNECTED);
  EXPECT_EQ(list[2].state, VOZ_NOT_CONNECTED);
  // Two lines, for b and c: the connected member is passed over. The blacklist clearing logs all
  // three, whatever their state.
  EXPECT_EQ(::ozn::testing::CountOf(log.Text(), "setting it to NOT_CONNECTED"), 2u);
  EXPECT_EQ(::ozn::testing::CountOf(log.Text(), "Clearing Blacklist flag"), 3u);

  // A new cluster takes the states over by endpoint.
  VozInfo carried = list[0];
  VozAddressCluster next;
  // The UUID is a2 while the carried entry says a, so only the equal endpoint can make the match.
  next.AddMember(net::Endpoint("tcp://a:1"), "", "a", Mp(0), "a2", false, "");
  next.SetMemberState(carried);
  EXPECT_EQ(next.GetVozList()[0].state, VOZ_CONNECTED);
}

TEST(VozClusterTest, ATlsHubWithoutAParsableCertificateIsKeptWithoutOne) {
  ::ozn::testing::TempDir dir("voz-cluster");
  net::testing::CertFactory certs(dir);
  auto hub = certs.Make("hub", nullptr, -60, 3600);
  VozAddressCluster cluster;
  cluster.AddMember(net::Endpoint("ssl://10.0.0.1:443"), "10.0.0.1", "", Mp(1), "good", true, hub.cert_pem);
  cluster.AddMember(net::Endpoint("ssl://10.0.0.2:443"), "10.0.0.2", "", Mp(0), "empty", true, "");
  // Half of the PEM text has lost its END line and cannot be parsed.
  cluster.AddMember(net::Endpoint("ssl://10.0.0.3:443"), "10.0.0.3", "", Mp(0), "broken", true,
                    hub.cert_pem.substr(0, hub.cert_pem.size() / 2));
  auto list = cluster.GetVozList();
  // An absent or broken certificate costs the hub its certificate, not its place in the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].certificate);
  EXPECT_FALSE(list[1].certificate);
  EXPECT_FALSE(list[2].certificate);
}

TEST(VozClusterTest, NamesOfStatesAndMemberships) {
  EXPECT_STREQ(MembershipToString(FOUND_NON_MASTER), "FOUND_NON_MASTER");
  // Numbers outside the enumerations get a fixed fallback name.
  EXPECT_STREQ(MembershipToString(3), "MEMBERSHIP_UNKNOWN");
  EXPECT_STREQ(VozConnectionStateName(VOZ_FAILED_TO_CONNECT), "FAILED_TO_CONNECT");
  EXPECT_STREQ(VozConnectionStateName(7), "UNKNOWN_CONNECTION_STATE");
}

}  // namespace
}  // namespace ozn::mpa
