// The load-balancer store schema: file frame, object table, wire forms, the
// records it must keep, and the composite keys of its generation objects.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include "schemas/velkdb_tests/schema_checker.h"
#include "schemas/velkdb_tests/test_util.h"
#include "schemas/velkdb_tests/wire_cases.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_lb.pb.h"

namespace {

namespace pb = google::protobuf;
namespace vk = talvor::ozn::velkdb;
using velkdb_test::Bytes;
using velkdb_test::Hex;
using velkdb_test::kEphemeral;
using velkdb_test::kNone;
using velkdb_test::SchemaSet;

constexpr const char* kFile = "talvor/ozn/velkdb/velkdb_schema_lb.proto";

TEST(LbSchema, FileFrameAndDeclarationOrder) {
  const auto* file = SchemaSet::Get().File(kFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "talvor.ozn.velkdb");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "talvor/ozn/velkdb/velkdb_common.proto");
  EXPECT_EQ(file->dependency(1)->name(), "talvor/ozn/velkdb/velkdb_schema_common.proto");
  EXPECT_EQ(file->dependency(2)->name(), "talvor/ozn/velkdb/velkdb_schema_firewall.proto");
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());
  EXPECT_EQ(file->service_count() + file->extension_count(), 0);

  const std::vector<std::string> enums = {"ClientAuthType",    "ServerAuthType",         "SslCipher",
                                          "SslProtocol",       "LbStringMatchType",      "LbSslSessionReusedType",
                                          "LbLogLevel",        "HttpRequestMethod",      "HttpResponseStatus",
                                          "HttpRequestVersion"};
  const std::vector<int> enum_sizes = {3, 3, 32, 6, 6, 4, 8, 10, 5, 4};
  ASSERT_EQ(file->enum_type_count(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(file->enum_type(i)->name(), enums[i]);
    EXPECT_EQ(file->enum_type(i)->value_count(), enum_sizes[i]) << enums[i];
  }

  const std::vector<std::string> messages = {
      "LbCertificateMsg", "LbClientSslProfileBindingMsg", "LbServerSslProfileBindingMsg",
      "LbWafProfileBindingMsg", "LbVirtualServerMsg", "LbAccessListControlMsg", "LbHttpProfileMsg",
      "LbFastTcpProfileMsg", "LbFastUdpProfileMsg", "LbApplicationProfileMsg", "LbClientSslProfileMsg",
      "LbServerSslProfileMsg", "LbTcpProfileMsg", "LbSourceIpPersistenceProfileMsg",
      "LbCookiePersistenceProfileMsg", "LbGenericPersistenceProfileMsg", "LbPersistenceProfileMsg",
      "LbSnatTranslationMsg", "LbPoolMemberMsg", "LbPoolMemberGroupMsg", "LbPoolMsg",
      "LbAppRuleHttpRequestMethodConfigMsg", "LbAppRuleHttpRequestCookieConfigMsg",
      "LbAppRuleHttpRequestUrlConfigMsg", "LbAppRuleHttpRequestVersionConfigMsg",
      "LbAppRuleHttpRequestHeaderConfigMsg", "LbAppRuleHttpRequestBodyConfigMsg", "LbAppRuleTcpHeaderConfigMsg",
      "LbAppRuleIpHeaderConfigMsg", "LbAppRuleHttpResponseHeaderConfigMsg", "LbAppRuleVariableConfigMsg",
      "LbAppRuleClientCertificateIssuerDnConfigMsg", "LbAppRuleClientCertificateSubjectDnConfigMsg",
      "LbAppRuleHttpSslConfigMsg", "LbAppRuleSslSniConfigMsg", "LbAppRuleMatchConditionMsg",
      "LbAppRuleHttpRequestHeaderRewriteConfigMsg", "LbAppRuleHttpRejectConfigMsg",
      "LbAppRuleHttpRedirectConfigMsg", "LbAppRuleSelectPoolConfigMsg", "LbAppRuleSelectServerConfigMsg",
      "LbAppRuleHttpResponseHeaderRewriteConfigMsg", "LbAppRuleHttpRequestUriRewriteConfigMsg",
      "LbAppRuleHttpRequestHeaderDeleteConfigMsg", "LbAppRuleHttpResponseHeaderDeleteConfigMsg",
      "LbAppRuleVariableAssignmentConfigMsg", "LbAppRuleVariablePersistenceOnConfigMsg",
      "LbAppRuleVariablePersistenceLearnConfigMsg", "LbJwtCertificateKeyConfigMsg", "LbJwtSymmetricKeyConfigMsg",
      "LbAppRuleJwtAuthConfigMsg", "LbAppRuleSslModeSelectionConfigMsg", "LbAppRuleActionMsg",
      "LbApplicationRuleMsg", "LbTcpMonitorMsg", "LbUdpMonitorMsg", "LbIcmpMonitorMsg", "LbHttpMonitorMsg",
      "LbHttpsMonitorMsg", "LbPassiveMonitorMsg", "LbMonitorMsg", "LbAttachmentMsg", "LbServiceMsg",
      "LbContainerMsg", "LbRuleSectionMsg", "LbRuleMsg", "LbIdentifierMsg", "LbGenerationMsg", "LbTrunkMsg",
      "LbCurrentMsg", "LbServiceStatusMsg", "LbRuleLogMsg"};
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  int optional = 0, repeated = 0, nested_enums = 0, parent_keys = 0, other_options = 0;
  for (int m = 0; m < file->message_type_count(); ++m) {
    const pb::Descriptor* d = file->message_type(m);
    EXPECT_EQ(d->name(), messages[m]) << "message " << m;
    EXPECT_EQ(d->nested_type_count() + d->oneof_decl_count() + d->extension_count(), 0) << d->name();
    EXPECT_FALSE(d->options().HasExtension(vk::replica)) << d->name();
    nested_enums += d->enum_type_count();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      EXPECT_FALSE(f->is_required() || f->has_default_value() || f->is_packed()) << f->full_name();
      (f->is_repeated() ? repeated : optional)++;
      const auto& o = f->options();
      if (o.HasExtension(vk::parent_key)) {
        ++parent_keys;
        EXPECT_EQ(f->message_type()->full_name(), "talvor.ozn.velkdb.UuidMsg") << f->full_name();
      }
      other_options += o.HasExtension(vk::autonomous_edge) + o.HasExtension(vk::redact) +
                       o.HasExtension(vk::uint32_as) + o.HasExtension(vk::uint64_as) +
                       o.HasExtension(vk::bytes_as);
    }
  }
  EXPECT_EQ(optional, 312);
  EXPECT_EQ(repeated, 32);
  EXPECT_EQ(nested_enums, 25);
  EXPECT_EQ(parent_keys, 20);
  EXPECT_EQ(other_options, 0);
  // Every enum starts at 0 without gaps.
  std::vector<const pb::EnumDescriptor*> all;
  for (int i = 0; i < file->enum_type_count(); ++i) all.push_back(file->enum_type(i));
  for (int m = 0; m < file->message_type_count(); ++m) {
    for (int i = 0; i < file->message_type(m)->enum_type_count(); ++i) all.push_back(file->message_type(m)->enum_type(i));
  }
  for (const auto* e : all) {
    for (int v = 0; v < e->value_count(); ++v) EXPECT_EQ(e->value(v)->number(), v) << e->full_name();
  }
}

TEST(LbSchema, EncodedDescriptorHasItsLength) {
  const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(kFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(velkdb_test::EncodedDescriptorSize(file), 24740u);
  EXPECT_EQ(file, vk::LbRuleMsg::descriptor()->file());
}

TEST(LbSchema, ObjectTable) {
  const velkdb_test::ObjectRow rows[] = {
      {"LbVirtualServerMsg", 63, "desired_state/edge_services/lb", "id",
       {{"pool_id", "LbPoolMsg"},
        {"application_profile_id", "LbApplicationProfileMsg"},
        {"persistence_profile_id", "LbPersistenceProfileMsg"},
        {"client_side_tcp_profile_id", "LbTcpProfileMsg"},
        {"server_side_tcp_profile_id", "LbTcpProfileMsg"},
        {"client_ssl_profile_binding.client_ssl_profile_id", "LbClientSslProfileMsg"},
        {"server_ssl_profile_binding.server_ssl_profile_id", "LbServerSslProfileMsg"},
        {"application_rule_id", "LbApplicationRuleMsg"},
        {"sorry_pool_id", "LbPoolMsg"},
        {"waf_profile_binding.waf_profile_id", "WafProfileMsg"}},
       kNone},
      {"LbApplicationProfileMsg", 64, "desired_state/edge_services/lb", "id", {}, kNone},
      {"LbClientSslProfileMsg", 65, "desired_state/edge_services/lb", "id", {}, kNone},
      {"LbServerSslProfileMsg", 66, "desired_state/edge_services/lb", "id", {}, kNone},
      {"LbTcpProfileMsg", 67, "desired_state/edge_services/lb", "id", {}, kNone},
      {"LbPersistenceProfileMsg", 68, "desired_state/edge_services/lb", "id", {}, kNone},
      {"LbPoolMsg", 69, "desired_state/edge_services/lb", "id",
       {{"active_monitor_id", "LbMonitorMsg"}, {"passive_monitor_id", "LbMonitorMsg"}}, kNone},
      {"LbApplicationRuleMsg", 70, "desired_state/edge_services/lb", "id",
       {{"action.select_pool_config.pool_id", "LbPoolMsg"},
        {"action.select_server_config.pool_id", "LbPoolMsg"},
        {"action.variable_persistence_on.persistence_profile_id", "LbPersistenceProfileMsg"},
        {"action.variable_persistence_learn.persistence_profile_id", "LbPersistenceProfileMsg"}},
       kNone},
      {"LbMonitorMsg", 71, "desired_state/edge_services/lb", "id", {}, kNone},
      {"LbServiceMsg", 72, "desired_state/edge_services/lb", "id", {{"virtual_server_id", "LbVirtualServerMsg"}},
       kNone},
      {"LbGenerationMsg", 79, "local/edge_services/lb", "id", {}, kEphemeral},
      {"LbTrunkMsg", 80, "local/edge_services/lb", "id", {}, kEphemeral},
      {"LbCurrentMsg", 81, "local/edge_services/lb", "lbs_id", {}, kEphemeral},
      {"LbServiceStatusMsg", 84, "local/edge_services/lb", "lb_id", {{"lb_id", "LbServiceMsg"}}, kEphemeral},
      // The embedded firewall rule brings its own section reference along.
      {"LbRuleMsg", 93, "local/edge_services/lb", "id",
       {{"lbs_id", "LbCurrentMsg"}, {"section_id", "LbRuleSectionMsg"}, {"rule.section_id", "RuleSectionMsg"}},
       kEphemeral},
      {"LbRuleLogMsg", 113, "local/edge_services/lb", "id", {}, kNone},
      {"LbRuleSectionMsg", 117, "local/edge_services/lb", "id", {}, kEphemeral},
      {"LbContainerMsg", 161, "local/edge_services/lb", "id", {}, kEphemeral},
  };
  const auto& schema = SchemaSet::Get();
  std::set<std::string> listed;
  for (const auto& row : rows) {
    listed.insert(row.message);
    for (const auto& problem : velkdb_test::CheckObject(schema, row)) {
      // The WAF profile named by the binding is defined by no schema.
      if (problem ==
          "LbVirtualServerMsg: parent WafProfileMsg of waf_profile_binding.waf_profile_id is not in the schema set") {
        continue;
      }
      ADD_FAILURE() << problem;
    }
    const auto* key = velkdb_test::KeyField(schema.Message(row.message));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->number(), 1) << row.message;
    const bool composite = row.message == "LbGenerationMsg" || row.message == "LbTrunkMsg";
    EXPECT_EQ(key->message_type()->name(), composite ? "LbIdentifierMsg" : "UuidMsg") << row.message;
  }
  EXPECT_EQ(schema.Message("WafProfileMsg"), nullptr);
  const auto* file = schema.File(kFile);
  for (int m = 0; m < file->message_type_count(); ++m) {
    const auto* d = file->message_type(m);
    EXPECT_EQ(d->options().HasExtension(vk::object_type_id), listed.count(d->name()) == 1) << d->name();
  }
}

TEST(LbSchema, GoldenEncodings) {
  const velkdb_test::WireCase cases[] = {
      {"LbAppRuleActionMsg", "action_type: CONNECTION_DROP", Bytes({0x08, 0x0f})},
      // Parameters of another action stay beside the action type.
      {"LbAppRuleActionMsg", "action_type: SELECT_POOL http_reject { reply_status: \"403\" }",
       Bytes({0x08, 0x04, 0x1a, 0x05, 0x0a, 0x03, 0x34, 0x30, 0x33})},
      {"LbAppRuleActionMsg", "variable_assigment { variable_name: \"v\" } jwt_auth {}",
       Bytes({0x5a, 0x03, 0x0a, 0x01, 0x76, 0x7a, 0x00})},
      {"LbAppRuleMatchConditionMsg", "match_type: SSL_SNI", Bytes({0x08, 0x0c})},
      {"LbAppRuleMatchConditionMsg", "inverse: false", Bytes({0x50, 0x00})},
      // IP_HEADER (7) travels with field 9; the odd spelling is the field's name.
      {"LbAppRuleMatchConditionMsg", "match_type: IP_HEADER ip_header_config {} varialbe_config {}",
       Bytes({0x08, 0x07, 0x4a, 0x00, 0x62, 0x00})},
      {"LbAppRuleHttpRequestHeaderConfigMsg", "header_value: \"\\377\" match_type: LB_STRING_MATCH_REGEX",
       Bytes({0x12, 0x01, 0xff, 0x18, 0x05})},
      {"LbAppRuleHttpRequestBodyConfigMsg", "request_body: \"\\000\\377\" case_sensitive: true",
       Bytes({0x0a, 0x02, 0x00, 0xff, 0x18, 0x01})},
      {"LbAppRuleJwtAuthConfigMsg", "jwt_key_type: JWT_SYMMETRIC_KEY", Bytes({0x20, 0x02})},
      {"LbApplicationRuleMsg", "phase: TRANSPORT match_strategy: MATCH_STRATEGY_ANY",
       Bytes({0x20, 0x02, 0x28, 0x05})},
      {"LbHttpsMonitorMsg", "revision: 5", Bytes({0x80, 0x01, 0x05})},
      // The response codes are field 15 of an HTTPS monitor, 8 of an HTTP one.
      {"LbHttpsMonitorMsg", "response_code: \"200\" cipher: TLS_RSA_WITH_AES_128_GCM_SHA256",
       Bytes({0x40, 0x0e, 0x7a, 0x03, 0x32, 0x30, 0x30})},
      {"LbHttpMonitorMsg", "response_code: \"200\"", Bytes({0x42, 0x03, 0x32, 0x30, 0x30})},
      {"LbTcpMonitorMsg", "send: \"\\000\\377\"", Bytes({0x0a, 0x02, 0x00, 0xff})},
      {"LbMonitorMsg", "type: PASSIVE interval: 3 passive_monitor { max_fails: 2 }",
       Bytes({0x18, 0x06, 0x20, 0x03, 0x72, 0x02, 0x08, 0x02})},
      // Ciphers keep order and duplicates, one tag 24 each.
      {"LbClientSslProfileMsg", "cipher: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 cipher: TLS_RSA_WITH_AES_128_GCM_SHA256 "
       "cipher: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 revision: 1",
       Bytes({0x18, 0x01, 0x18, 0x0e, 0x18, 0x01, 0x40, 0x01})},
      {"LbServerSslProfileMsg", "revision: 1 protocol: TLS_V1_2", Bytes({0x20, 0x05, 0x30, 0x01})},
      // Present but empty differs from absent; so does an empty string.
      {"LbVirtualServerMsg", "client_ssl_profile_binding {} port: \"\"", Bytes({0x2a, 0x00, 0x7a, 0x00})},
      {"LbVirtualServerMsg", "application_rule_id { left: 1 } application_rule_id { left: 1 }",
       Bytes({0x8a, 0x01, 0x09, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0x8a, 0x01, 0x09, 0x09, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"LbServiceMsg", "applied_to {} size: XLARGE", Bytes({0x3a, 0x00, 0x40, 0x06})},
      {"LbServiceMsg", "create_time: 4294967297 log_level: LB_LOG_LEVEL_WARNING",
       Bytes({0x20, 0x07, 0x50, 0x81, 0x80, 0x80, 0x80, 0x10})},
      {"LbServiceStatusMsg", "status: UNKNOWN", Bytes({0x10, 0x00})},
      {"LbServiceStatusMsg", "", ""},
      {"LbCurrentMsg", "gen_id: 18446744073709551615 ha_enabled: true",
       Bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x38, 0x01})},
      {"LbGenerationMsg", "timestamp: 18446744073709551615",
       Bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"LbRuleLogMsg", "vip_id { left: 1 } vip_id { right: 2 }",
       Bytes({0x1a, 0x09, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0x1a, 0x09, 0x11, 2, 0, 0, 0, 0, 0, 0, 0})},
      {"LbCookiePersistenceProfileMsg", "cookie_garble: COOKIE_GARBLE_OFF passphrase: \"p\"",
       Bytes({0x20, 0x02, 0x52, 0x01, 0x70})},
      {"LbPoolMemberGroupMsg", "admin_state: INVALID_ADMIN_STATE ip_revision_filter: IPV4_IPV6",
       Bytes({0x10, 0x03, 0x30, 0x00})},
  };
  for (const auto& c : cases) velkdb_test::ExpectWire(c);
}

TEST(LbSchema, RepeatedEnumsAcceptThePackedForm) {
  // 1, 14, 1 under the packed tag 26 reads as the unpacked list and is written
  // unpacked again.
  vk::LbClientSslProfileMsg packed;
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x1a, 0x03, 0x01, 0x0e, 0x01})));
  vk::LbClientSslProfileMsg unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(Bytes({0x18, 0x01, 0x18, 0x0e, 0x18, 0x01})));
  EXPECT_EQ(packed.SerializeAsString(), unpacked.SerializeAsString());
  EXPECT_EQ(packed.cipher_size(), 3);

  vk::LbHttpsMonitorMsg monitor;
  ASSERT_TRUE(monitor.ParseFromString(Bytes({0x4a, 0x02, 0x05, 0x03})));
  ASSERT_EQ(monitor.protocol_size(), 2);
  EXPECT_EQ(monitor.protocol(0), vk::TLS_V1_2);
  EXPECT_EQ(monitor.protocol(1), vk::TLS_V1);
  EXPECT_EQ(Hex(monitor.SerializeAsString()), Hex(Bytes({0x48, 0x05, 0x48, 0x03})));

  // An unknown cipher inside a packed run stays out of the list; the runtime
  // keeps it among the unknown fields, unpacked, after the known ones.
  vk::LbAppRuleHttpSslConfigMsg ssl;
  ASSERT_TRUE(ssl.ParseFromString(Bytes({0x0a, 0x03, 0x02, 0x20, 0x1f})));
  ASSERT_EQ(ssl.cipher_size(), 2);
  EXPECT_EQ(ssl.cipher(1), vk::TLS_ECDH_RSA_WITH_AES_256_GCM_SHA384);
  EXPECT_EQ(Hex(ssl.SerializeAsString()), Hex(Bytes({0x08, 0x02, 0x08, 0x1f, 0x08, 0x20})));
}

TEST(LbSchema, RecordsThatAreNotItsOwnAreKeptAndWrittenBack) {
  const velkdb_test::UnknownCase cases[] = {
      {"LbServiceMsg", "log_level", Bytes({0x20, 0x08}), ""},
      {"LbServiceMsg", "size", Bytes({0x40, 0x07, 0x18, 0x01}), Bytes({0x18, 0x01, 0x40, 0x07})},
      {"LbAttachmentMsg", "type", Bytes({0x08, 0x03}), ""},
      {"LbWafProfileBindingMsg", "operational_mode", Bytes({0x10, 0x04}), ""},
      {"LbWafProfileBindingMsg", "debug_log_level", Bytes({0x18, 0x08}), ""},
      {"LbMonitorMsg", "type", Bytes({0x18, 0x07}), ""},
      {"LbServiceStatusMsg", "status", Bytes({0x10, 0x03}), ""},
      {"LbAppRuleActionMsg", "action_type", Bytes({0x08, 0x10}), ""},
      {"LbApplicationRuleMsg", "phase", Bytes({0x28, 0x06}), ""},
      {"LbAppRuleSslModeSelectionConfigMsg", "ssl_mode", Bytes({0x08, 0x04}), ""},
      {"LbAppRuleMatchConditionMsg", "match_type", Bytes({0x08, 0x0d}), ""},
      {"LbAppRuleHttpSslConfigMsg", "used_protocol", Bytes({0x28, 0x06}), ""},
      {"LbHttpMonitorMsg", "response_status", Bytes({0x30, 0x05}), ""},
      {"LbPoolMsg", "algorithm", Bytes({0x18, 0x06}), ""},
      {"LbPersistenceProfileMsg", "type", Bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       ""},
      // An unpacked unknown cipher leaves the list.
      {"LbClientSslProfileMsg", "cipher", Bytes({0x18, 0x20}), ""},
      // A known number with a foreign wire type.
      {"LbRuleMsg", "rule", Bytes({0x20, 0x01}), ""},
  };
  for (const auto& c : cases) velkdb_test::ExpectUnknownKept(c);
}

// Generations and trunks are keyed by the one-line text form of their
// identifier, so an absent gen_id and gen_id 0 are two keys.
TEST(LbSchema, IdentifierKeysTellAbsentFromZero) {
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  auto text = [&](const vk::LbIdentifierMsg& id) {
    std::string out;
    EXPECT_TRUE(printer.PrintToString(id, &out));
    return out;
  };
  vk::LbIdentifierMsg without;
  without.mutable_lbs_id()->set_left(1);
  without.mutable_lbs_id()->set_right(18446744073709551615ULL);
  vk::LbIdentifierMsg zero = without;
  zero.set_gen_id(0);
  EXPECT_EQ(text(without), "lbs_id { left: 1 right: 18446744073709551615 } ");
  EXPECT_EQ(text(zero), "lbs_id { left: 1 right: 18446744073709551615 } gen_id: 0 ");
  EXPECT_NE(text(without), text(zero));

  vk::LbGenerationMsg a, b;
  *a.mutable_id() = without;
  *b.mutable_id() = zero;
  EXPECT_NE(a.SerializeAsString(), b.SerializeAsString());
}

}  // namespace
