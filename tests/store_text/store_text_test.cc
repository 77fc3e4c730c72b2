/*
 * Checks that turning messages into text hides the credentials in them, while their serialised
 * form keeps them. A table pairs a function that fills and prints one message with a string that
 * must not turn up in the result, and one loop runs the same two checks on each entry. Further
 * checks cover the other direction: neighbouring fields, certificates and match values have to
 * stay readable. The tests need no server or store, as they work on messages built in place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rpc/proto/text_format.h"
#include "talvor/ozn/edge_services/edge_services_config.pb.h"
#include "talvor/ozn/monitoring/monitoring_receiver_config.pb.h"
#include "talvor/ozn/platform_management/central_api.pb.h"
#include "talvor/ozn/sfhc/service_fabric_message.pb.h"
#include "talvor/ozn/support_bundle/support_bundle.pb.h"
#include "talvor/ozn/vpn/ipsec/ipsec_config.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_firewall.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_host.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_lb.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_monitoring.pb.h"

namespace {

namespace velkdb = talvor::ozn::velkdb;
namespace es = talvor::ozn::edge_services;

// The text is a function, not a string, so that the message is built and printed inside the loop,
// under the trace that names the case.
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
         // The loop searches for one string per case, here the client secret. The token is
         // searched for separately after the loop, in a message that has no client secret.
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
      {"edge certificate key",
       [] {
         es::LbVirtualServerMsg m;
         auto* certificate = m.mutable_client_ssl_profile_binding()->add_sni_certificate();
         certificate->set_pem_encoded("PEM");
         certificate->set_private_key("PRIVATEKEY");
         return ozn::proto::ToString(m);
       },
       "PRIVATEKEY"},
      {"edge cookie pass phrase",
       [] {
         es::LbCookiePersistenceProfileMsg m;
         m.set_passphrase("PASSPHRASE");
         return ozn::proto::ToShortString(m);
       },
       "PASSPHRASE"},
      {"edge jwt key and tokens",
       [] {
         es::LbAppRuleJwtAuthConfigMsg m;
         // The case itself looks for the token; this key has a case of its own below, on the
         // message that holds it. The token is added twice with one value, so a single search also
         // notices a repeated field of which only one element is masked.
         m.mutable_jwt_symmetric_key()->set_secret("SYMMETRIC");
         m.add_jwt_token("TOKEN-A");
         m.add_jwt_token("TOKEN-A");
         return ozn::proto::ToShortString(m);
       },
       "TOKEN-A"},
      {"store copy of the jwt tokens",
       [] {
         velkdb::LbAppRuleJwtAuthConfigMsg m;
         m.add_jwt_token("STORE-TOKEN");
         return ozn::proto::ToShortString(m);
       },
       "STORE-TOKEN"},
      {"edge jwt key",
       [] {
         es::LbJwtSymmetricKeyConfigMsg m;
         m.set_secret("SYMMETRIC");
         return ozn::proto::ToShortString(m);
       },
       "SYMMETRIC"},
      {"metadata proxy secret",
       [] {
         es::LogicalMdProxyServerMsg m;
         m.set_server_url("http://169.254.169.254/");
         m.set_secret("MDSECRET");
         return ozn::proto::ToShortString(m);
       },
       "MDSECRET"},
      {"IPsec state file password",
       [] {
         talvor::ozn::vpn::ipsec::IpsecVpnServiceBindingMsg m;
         m.set_enable(true);
         m.set_ike_state_file_encryption_password("STATEPW");
         return ozn::proto::ToShortString(m);
       },
       "STATEPW"},
      {"IPsec pre-shared key",
       [] {
         talvor::ozn::vpn::ipsec::IpsecPeerEndpointMsg m;
         m.set_peer_address("192.0.2.9");
         m.set_psk("PRESHARED");
         return ozn::proto::ToShortString(m);
       },
       "PRESHARED"},
      {"IPsec local keys",
       [] {
         talvor::ozn::vpn::ipsec::IpsecLocalEndpointMsg m;
         // Both keys get the same value, so one search covers the endpoint's own field and the one
         // nested in the repeated authority.
         m.set_certificate_private_key("LOCALKEY");
         m.add_certificate_authority()->set_private_key("LOCALKEY");
         return ozn::proto::ToString(m);
       },
       "LOCALKEY"},
      {"support bundle upload password",
       [] {
         talvor::ozn::support_bundle::BundleHostUnifiedMsg m;
         // The password lies five messages below the one printed, so masking has to reach through
         // nested messages and not just the top level.
         auto* creds = m.mutable_msg1()->mutable_fileserver()->mutable_protocol()->mutable_authinfo()
                           ->mutable_passwordcreds();
         creds->set_username("admin");
         creds->set_password("UPLOADPW");
         return ozn::proto::ToString(m);
       },
       "UPLOADPW"},
      {"service-fabric user password",
       [] {
         talvor::ozn::sfhc::SfhcMessage m;
         m.set_message_type(talvor::ozn::sfhc::MT_CREATE_USER);
         auto* user = m.add_service_fabric_object()->mutable_createordeleteuser();
         user->set_username("svc-admin");
         user->set_password("Pa55-word");
         return ozn::proto::ToString(m);
       },
       "Pa55-word"},
      {"api request authorization",
       [] {
         talvor::ozn::platform_management::CentralApiRequestMsg m;
         m.set_method("GET");
         // A header is one free string of name and value, so no field of its own marks the
         // credential. Only the part after the scheme is searched for; whether the name and scheme
         // stay visible is left open.
         m.add_header("Authorization: Basic YWRtaW46c2VjcmV0");
         return ozn::proto::ToShortString(m);
       },
       "YWRtaW46c2VjcmV0"},
      {"api response session cookie",
       [] {
         talvor::ozn::platform_management::CentralApiResponseMsg m;
         m.set_status(200);
         m.add_header("Set-Cookie: session=0ddba11");
         return ozn::proto::ToShortString(m);
       },
       "0ddba11"},
      {"host configuration's message-bus headers",
       [] {
         velkdb::HostConfigMsg m;
         m.set_config_version("7");
         m.mutable_amqp_header()->set_app_type("nsx");
         // The length is given because the literal contains zero bytes, at the first of which the
         // constructor without a length would stop: 5 bytes, 13 for the name, a zero and 7 for the
         // value make 26. The literal is split after \x02 because the a that follows is a
         // hexadecimal digit and would be read as part of the escape. Changing the name or value
         // means counting again.
         m.mutable_amqp_header()->set_headers(std::string("\x1a\0\0\0\x02" "authorization\0BUSAUTH", 26));
         return ozn::proto::ToString(m);
       },
       "BUSAUTH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text();
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    // Absence alone would also be met by an empty text or a field left out; the marker shows that
    // the field was printed and its value replaced.
    EXPECT_NE(text.find("<REDACTED>"), std::string::npos) << text;
  }
  // The token and its timeout share a submessage, so this shows that masking works field by field:
  // the token goes, the timeout next to it stays.
  velkdb::WebrootDeviceConfigMsg both;
  both.mutable_client_info()->set_client_id("client-1");
  both.mutable_access_token()->set_access_token("TOKEN123");
  both.mutable_access_token()->set_timeout_sec(30);
  std::string text = ozn::proto::ToShortString(both);
  EXPECT_EQ(text.find("TOKEN123"), std::string::npos) << text;
  // Certificates and the load balancer's match values are no secrets.
  velkdb::LbCertificateMsg certificate;
  certificate.set_pem_encoded("-----BEGIN CERTIFICATE-----");
  velkdb::LbAppRuleHttpRequestHeaderConfigMsg header;
  // The same header name as in the api request case, but here it is a value to match traffic
  // against, so it has to be shown.
  header.set_header_key("Authorization");
  header.set_header_value("Bearer MATCHME");
  for (const std::string& shown : {ozn::proto::ToShortString(certificate), ozn::proto::ToShortString(header)}) {
    EXPECT_EQ(shown.find("REDACTED"), std::string::npos) << shown;
  }
  // The loop above would also pass if the value were dropped without a marker, so the value itself
  // is looked for.
  EXPECT_NE(ozn::proto::ToShortString(header).find("Bearer MATCHME"), std::string::npos);
  EXPECT_NE(text.find("client_id: \"client-1\""), std::string::npos) << text;
  EXPECT_NE(text.find("timeout_sec: 30"), std::string::npos) << text;
}

// Whoever parses the message needs the real password, so masking must stay confined to the text
// functions and leave the stored value and its serialised bytes unchanged.
TEST(StoreObjectText, MaskingLeavesTheWireAlone) {
  velkdb::KelnopCollectorMsg m;
  m.set_password("hunter2");
  velkdb::KelnopCollectorMsg back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(back.password(), "hunter2");
}

}  // namespace
