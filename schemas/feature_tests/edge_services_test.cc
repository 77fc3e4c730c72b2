// Edge-services messages on the wire: golden encodings, values the parser
// does not take, merging, and the file as it registers.
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "schemas/feature_tests/wire_cases.h"
#include "talvor/ozn/edge_services/edge_services_config.pb.h"

namespace {

namespace es = talvor::ozn::edge_services;
using ozn::feature_tests::FromHex;
using ozn::feature_tests::Make;
using ozn::feature_tests::ToHex;

TEST(EdgeServicesWire, GoldenEncodings) {
  ozn::feature_tests::ExpectGolden({
      {"empty pool", [] { return Make<es::LbPoolMsg>(); }, ""},
      {"ciphers keep order and repeats, between name and protocols",
       [] {
         auto m = Make<es::LbClientSslProfileMsg>();
         m->set_display_name("p");
         m->add_cipher(es::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256);
         m->add_cipher(es::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256);
         m->add_cipher(es::TLS_RSA_WITH_AES_256_CBC_SHA);
         m->add_protocol(es::TLS_V1_2);
         m->set_session_cache_enabled(false);
         return m;
       },
       "12 01 70 18 01 18 01 18 07 20 05 28 00"},
      {"present empty certificate and empty list element",
       [] {
         auto m = Make<es::LbClientSslProfileBindingMsg>();
         m->mutable_default_certificate();
         m->add_sni_certificate()->set_id("");
         m->add_client_auth_ca();
         return m;
       },
       "12 00 1a 02 0a 00 2a 00"},
      {"virtual server: text port, two-byte tags from field 16",
       [] {
         auto m = Make<es::LbVirtualServerMsg>();
         m->set_port("");
         m->mutable_server_ssl_profile_binding();
         m->add_application_rule_id()->set_left(1);
         m->add_application_rule_id()->set_left(1);
         m->mutable_sorry_pool_id();
         m->set_access_log_enabled(false);
         m->set_revision(5);
         m->mutable_waf_profile_binding();
         m->add_container_id();
         m->mutable_access_list_control();
         m->set_log_significant_event_only(true);
         return m;
       },
       "2a 00 82 01 00 8a 01 09 09 01 00 00 00 00 00 00 00 8a 01 09 09 01 00 00 00 00 00 00 00"
       " 92 01 00 98 01 00 a0 01 05 aa 01 00 b2 01 00 ba 01 00 c0 01 01"},
      {"service lists its virtual servers between access log and attachment",
       [] {
         auto m = Make<es::LbServiceMsg>();
         m->mutable_applied_to();
         m->add_virtual_server_id();
         m->set_access_log_enabled(true);
         m->set_log_level(es::LB_LOG_LEVEL_INVALID);
         return m;
       },
       "20 00 28 01 32 00 3a 00"},
      {"pool holding only an empty member group", [] {
         auto m = Make<es::LbPoolMsg>();
         m->mutable_member_group();
         return m;
       }, "52 00"},
      {"pool holding only an empty translation", [] {
         auto m = Make<es::LbPoolMsg>();
         m->mutable_snat_translation();
         return m;
       }, "22 00"},
      {"translation with auto map off", [] {
         auto m = Make<es::LbSnatTranslationMsg>();
         m->set_auto_map(false);
         return m;
       }, "08 00"},
      {"selector and mismatched sub-messages all written", [] {
         auto m = Make<es::LbApplicationProfileMsg>();
         m->set_application_type(es::LbApplicationProfileMsg::HTTP);
         m->mutable_fast_udp_profile();
         m->mutable_http_profile();
         return m;
       }, "18 01 22 00 32 00"},
      {"cookie fallback off is a present value", [] {
         auto m = Make<es::LbCookiePersistenceProfileMsg>();
         m->set_cookie_fallback(es::LbCookiePersistenceProfileMsg::COOKIE_FALLBACK_OFF);
         return m;
       }, "18 02"},
      {"https monitor revision", [] {
         auto m = Make<es::LbHttpsMonitorMsg>();
         m->set_revision(5);
         return m;
       }, "80 01 05"},
      {"icmp data length 0", [] {
         auto m = Make<es::LbIcmpMonitorMsg>();
         m->set_data_length(0);
         return m;
       }, "08 00"},
      {"tcp monitor keeps octets", [] {
         auto m = Make<es::LbTcpMonitorMsg>();
         m->set_send("");
         m->set_receive(std::string("\0\xff", 2));
         return m;
       }, "0a 00 12 02 00 ff"},
      {"monitor kinds in field order", [] {
         auto m = Make<es::LbMonitorMsg>();
         m->mutable_https_monitor();
         m->mutable_http_monitor();
         m->set_type(es::LbMonitorMsg::HTTP);
         return m;
       }, "18 04 62 00 6a 00"},
      {"condition: empty config, invalid kind, inverse off", [] {
         auto m = Make<es::LbAppRuleMatchConditionMsg>();
         m->mutable_http_request_cookie_config();
         m->set_inverse(false);
         m->mutable_ip_header_config();
         m->mutable_http_response_header_config();
         m->mutable_tcp_header_config();
         m->set_match_type(es::LbAppRuleMatchConditionMsg::INVALID);
         return m;
       }, "08 00 3a 00 42 00 4a 00 50 00 5a 00"},
      {"connection drop", [] {
         auto m = Make<es::LbAppRuleActionMsg>();
         m->set_action_type(es::LbAppRuleActionMsg::CONNECTION_DROP);
         return m;
       }, "08 0f"},
      {"empty select pool config", [] {
         auto m = Make<es::LbAppRuleActionMsg>();
         m->mutable_select_pool_config();
         return m;
       }, "2a 00"},
      {"jwt tokens between realm and pass flag", [] {
         auto m = Make<es::LbAppRuleJwtAuthConfigMsg>();
         m->set_pass_jwt_to_pool(false);
         m->add_jwt_token("a");
         m->add_jwt_token("");
         m->set_realm("r");
         return m;
       }, "0a 01 72 12 01 61 12 00 18 00"},
      {"server ready", [] {
         auto m = Make<es::DhcpServerStatusMsg>();
         m->set_status(es::DhcpServerStatusMsg::READY);
         return m;
       }, "10 01"},
      {"lease start time 0 and a large expiry as varints", [] {
         auto m = Make<es::DhcpLeaseMsg>();
         m->set_start_time(0);
         m->set_expire_time(uint64_t{1} << 63);
         return m;
       }, "30 00 40 80 80 80 80 80 80 80 80 80 01"},
      {"node in maintenance mode", [] {
         auto m = Make<es::NodeStatusMsg>();
         m->set_status(es::NodeStatusMsg::IN_MAINTENANCE_MODE);
         return m;
       }, "10 02"},
      {"kni vlan ids unpacked", [] {
         auto m = Make<es::EdgeServiceBindingMsg>();
         m->add_kni_vlan_id(7);
         m->add_kni_vlan_id(300);
         return m;
       }, "40 07 40 ac 02"},
      {"empty l7 ddos setting", [] {
         auto m = Make<es::WafProfileCategorySettingMsg>();
         m->mutable_l7_ddos_setting();
         return m;
       }, "42 00"},
      {"allowed methods unpacked", [] {
         auto m = Make<es::WafProfileHttpMethodEnforcementSettingMsg>();
         m->add_allowed_http_method(es::HTTP_METHOD_DELETE);
         m->add_allowed_http_method(es::HTTP_METHOD_GET);
         return m;
       }, "08 09 08 01"},
      {"rule file keeps its bytes", [] {
         auto m = Make<es::WafCategoryMsg>();
         m->set_file_content(std::string("\0\x80", 2));
         return m;
       }, "52 02 00 80"},
      {"empty exception keeps its place", [] {
         auto m = Make<es::WafRuleExceptionMsg>();
         m->add_exception();
         return m;
       }, "12 00"},
      {"crypto protocols: two-byte tag, own numbers", [] {
         auto m = Make<es::LogicalMdProxyServerMsg>();
         m->add_crypto_protocol(es::LogicalMdProxyServerMsg::TLS_V1);
         m->add_crypto_protocol(es::LogicalMdProxyServerMsg::TLS_V1_2);
         return m;
       }, "98 01 01 98 01 03"},
      {"empty proxy server in the full list", [] {
         auto m = Make<es::LogicalMdProxyFullMsg>();
         m->add_mdproxy();
         return m;
       }, "0a 00"},
      {"forwarder zones between default zone and timestamp", [] {
         auto m = Make<es::DnsForwarderMsg>();
         m->set_enabled(false);
         m->set_msg_timestamp(1);
         m->add_conditional_zones();
         m->mutable_default_zone();
         return m;
       }, "3a 00 42 00 48 01 50 00"},
  });
}

TEST(EdgeServicesWire, ValuesNotTakenAreKeptAndWrittenLast) {
  ozn::feature_tests::ExpectReread({
      {"talvor.ozn.edge_services.LbServiceMsg", "20 08", "log_level", "", "20 08"},
      {"talvor.ozn.edge_services.LbServiceMsg", "20 00", "", "log_level: LB_LOG_LEVEL_INVALID", "20 00"},
      // An undeclared cipher moves behind the revision.
      {"talvor.ozn.edge_services.LbClientSslProfileMsg", "18 20 18 02 40 01", "",
       "cipher: TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 revision: 1", "18 02 40 01 18 20"},
      {"talvor.ozn.edge_services.LbClientSslProfileMsg", "18 ff ff ff ff ff ff ff ff ff 01", "cipher", "",
       "18 ff ff ff ff ff ff ff ff ff 01"},
      // Packed and unpacked runs join one list, written unpacked.
      {"talvor.ozn.edge_services.LbClientSslProfileMsg", "1a 02 01 07 18 00 22 01 05", "",
       "cipher: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 cipher: TLS_RSA_WITH_AES_256_CBC_SHA "
       "cipher: SSL_CIPHER_INVALID protocol: TLS_V1_2",
       "18 01 18 07 18 00 20 05"},
      {"talvor.ozn.edge_services.LbClientSslProfileBindingMsg", "20 03", "client_auth", "", "20 03"},
      // A client profile read as a server profile: the timeout becomes the revision.
      {"talvor.ozn.edge_services.LbServerSslProfileMsg", "30 2c 38 01 40 02", "", "revision: 44",
       "30 2c 38 01 40 02"},
      // Wrong wire type: a varint id, a varint port, a text generic timeout.
      {"talvor.ozn.edge_services.LbCertificateMsg", "08 05", "id", "", "08 05"},
      {"talvor.ozn.edge_services.LbPoolMemberMsg", "18 50", "port", "", "18 50"},
      {"talvor.ozn.edge_services.LbGenericPersistenceProfileMsg", "0a 01 31", "timeout", "", "0a 01 31"},
      {"talvor.ozn.edge_services.LbPoolMsg", "18 06", "algorithm", "", "18 06"},
      {"talvor.ozn.edge_services.LbMonitorMsg", "18 07 12 01 6d", "type", "display_name: \"m\"", "12 01 6d 18 07"},
      {"talvor.ozn.edge_services.LbAppRuleActionMsg", "08 10", "action_type", "", "08 10"},
      {"talvor.ozn.edge_services.LbAppRuleMatchConditionMsg", "08 0d", "match_type", "", "08 0d"},
      {"talvor.ozn.edge_services.LogServiceStateMsg", "10 05", "state", "", "10 05"},
      {"talvor.ozn.edge_services.CloudGwHaStateMsg", "10 05 18 06", "previous_state", "state: ACTIVE_STANDALONE",
       "10 05 18 06"},
      // A negative status keeps its ten-byte form.
      {"talvor.ozn.edge_services.DhcpPoolStatusMsg", "20 ff ff ff ff ff ff ff ff ff 01", "status", "",
       "20 ff ff ff ff ff ff ff ff ff 01"},
      {"talvor.ozn.edge_services.LogicalMdProxyServerMsg", "9a 01 02 01 04", "",
       "crypto_protocol: TLS_V1", "98 01 01 98 01 04"},
      {"talvor.ozn.edge_services.EdgeServiceBindingMsg", "42 02 07 08 40 09", "",
       "kni_vlan_id: 7 kni_vlan_id: 8 kni_vlan_id: 9", "40 07 40 08 40 09"},
      {"talvor.ozn.edge_services.WafProfileHttpMethodEnforcementSettingMsg", "08 0a 0a 01 02", "",
       "allowed_http_method: HTTP_METHOD_POST", "08 02 08 0a"},
      {"talvor.ozn.edge_services.DnsForwarderMsg", "30 08", "log_level", "", "30 08"},
      {"talvor.ozn.edge_services.WafCrsMsg", "20 01", "file_content", "", "20 01"},
      {"talvor.ozn.edge_services.DhcpSyncStatusMsg", "78 01", "", "", "78 01"},
  });
}

TEST(EdgeServicesWire, RepeatedOccurrencesAndMergesCombine) {
  // Two occurrences of a held sub-message merge; scalars keep the last value.
  es::LbVirtualServerMsg first;
  first.set_port("80");
  first.mutable_client_ssl_profile_binding()->add_sni_certificate()->set_id("a");
  first.mutable_client_ssl_profile_binding()->mutable_default_certificate()->set_pem_encoded("pem");
  es::LbVirtualServerMsg second;
  second.set_port("443");
  second.mutable_client_ssl_profile_binding()->add_sni_certificate()->set_id("b");
  second.mutable_client_ssl_profile_binding()->mutable_default_certificate()->set_id("c");
  second.add_container_id()->set_right(2);

  es::LbVirtualServerMsg both;
  ASSERT_TRUE(both.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
  EXPECT_EQ("443", both.port());
  ASSERT_EQ(2, both.client_ssl_profile_binding().sni_certificate_size());
  EXPECT_EQ("a", both.client_ssl_profile_binding().sni_certificate(0).id());
  EXPECT_EQ("b", both.client_ssl_profile_binding().sni_certificate(1).id());
  EXPECT_EQ("pem", both.client_ssl_profile_binding().default_certificate().pem_encoded());
  EXPECT_EQ("c", both.client_ssl_profile_binding().default_certificate().id());

  es::LbVirtualServerMsg merged(first);
  merged.MergeFrom(second);
  EXPECT_EQ(merged.SerializeAsString(), both.SerializeAsString());

  // Copying replaces what merging keeps.
  es::LbVirtualServerMsg copied(first);
  copied.CopyFrom(second);
  EXPECT_FALSE(copied.client_ssl_profile_binding().default_certificate().has_pem_encoded());

  // The same bytes twice: repeated fields double, scalars stay.
  es::LbPoolMsg pool;
  pool.set_algorithm(es::LbPoolMsg::IP_HASH);
  pool.add_active_monitor_id()->set_left(9);
  pool.mutable_member_group()->add_more_container_id();
  const std::string once = pool.SerializeAsString();
  es::LbPoolMsg twice;
  ASSERT_TRUE(twice.ParseFromString(once + once));
  EXPECT_EQ(es::LbPoolMsg::IP_HASH, twice.algorithm());
  EXPECT_EQ(2, twice.active_monitor_id_size());
  EXPECT_EQ(2, twice.member_group().more_container_id_size());
}

TEST(EdgeServicesWire, TruncatedInputFailsKeepingWhatWasRead) {
  es::LbCertificateMsg certificate;
  EXPECT_FALSE(certificate.ParseFromString(FromHex("0a 01 78 12 05 61 62")));
  EXPECT_EQ("x", certificate.id());
  es::LbPoolMsg pool;
  EXPECT_FALSE(pool.ParseFromString(FromHex("48 80")));
}

TEST(EdgeServicesSchema, FileRegistersAsDeclared) {
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "talvor/ozn/edge_services/edge_services_config.proto");
  ASSERT_NE(nullptr, file);
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  // The descriptor that the file embeds: any change of a name, number,
  // label, type or order changes its size.
  EXPECT_EQ(33650u, proto.ByteSizeLong());
  ASSERT_EQ(1, file->dependency_count());
  EXPECT_EQ("talvor/ozn/core_types.proto", file->dependency(0)->name());
  EXPECT_EQ(98, file->message_type_count());
  EXPECT_EQ(11, file->enum_type_count());
  int nested = 0;
  int fields = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    nested += file->message_type(i)->enum_type_count();
    fields += file->message_type(i)->field_count();
  }
  EXPECT_EQ(39, nested);
  EXPECT_EQ(531, fields);
  EXPECT_EQ("DhcpGenericOptionMsg", file->message_type(0)->name());
  EXPECT_EQ("LbCertificateMsg", file->message_type(21)->name());
  EXPECT_EQ("WafProfileMsg", file->message_type(97)->name());
  EXPECT_EQ("WafCrsAuditLogLevelType", file->enum_type(10)->name());
}

}  // namespace
