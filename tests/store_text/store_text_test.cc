#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rpc/proto/text_format.h"
#include "talvor/ozn/monitoring/monitoring_receiver_config.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_monitoring.pb.h"

namespace {

namespace velkdb = talvor::ozn::velkdb;

struct Case {
  const char* name;
  std::function<std::string()> text;
  const char* secret;
};

TEST(StoreObjectText, CredentialsAreMaskedEverythingElseShown) {
  const std::vector<Case> cases = {
      {"collector password",
       [] {
         velkdb::KelnopCollectorMsg m;
         m.set_collector_port(4554);
         m.set_password("hunter2");
         return ozn::proto::ToShortString(m);
       },
       "hunter2"},
      {"bgp neighbour password",
       [] {
         velkdb::BgpNeighborMsg m;
         m.set_password("s3cret-bgp");
         return ozn::proto::ToShortString(m);
       },
       "s3cret-bgp"},
      {"registration data",
       [] {
         velkdb::WebrootRegistrationMsg m;
         m.set_regdata("REGBLOB");
         m.set_issue_time(7);
         return ozn::proto::ToShortString(m);
       },
       "REGBLOB"},
      {"client secret and access token",
       [] {
         velkdb::WebrootDeviceConfigMsg m;
         m.set_device("dev0");
         m.mutable_client_info()->set_client_id("client-1");
         m.mutable_client_info()->set_client_secret("CLIENTSECRET");
         m.mutable_access_token()->set_access_token("TOKEN123");
         return ozn::proto::ToString(m);
       },
       "CLIENTSECRET"},
      {"snmp community",
       [] {
         talvor::ozn::monitoring::SnmpV2ReceiverConfigMsg m;
         m.set_server("192.0.2.1");
         m.set_community("public-secret");
         return ozn::proto::ToShortString(m);
       },
       "public-secret"},
      {"store copy of the snmp community",
       [] {
         velkdb::SnmpV2ReceiverConfigMsg m;
         m.set_server("192.0.2.1");
         m.set_community("store-secret");
         return ozn::proto::ToShortString(m);
       },
       "store-secret"},
      {"licence",
       [] {
         velkdb::UrlCategorizationConfigMsg m;
         m.set_license("LICENSEKEY");
         m.set_reg_uri("https://reg.example.invalid/");
         return ozn::proto::ToShortString(m);
       },
       "LICENSEKEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text();
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    EXPECT_NE(text.find("<REDACTED>"), std::string::npos) << text;
  }
  velkdb::WebrootDeviceConfigMsg both;
  both.mutable_client_info()->set_client_id("client-1");
  both.mutable_access_token()->set_access_token("TOKEN123");
  both.mutable_access_token()->set_timeout_sec(30);
  std::string text = ozn::proto::ToShortString(both);
  EXPECT_EQ(text.find("TOKEN123"), std::string::npos) << text;
  EXPECT_NE(text.find("client_id: \"client-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("timeout_sec: 30"), std::string::npos) << text;
}

TEST(StoreObjectText, MaskingLeavesTheWireAlone) {
  velkdb::KelnopCollectorMsg m;
  m.set_password("hunter2");
  velkdb::KelnopCollectorMsg back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(back.password(), "hunter2");
}

}  // namespace
