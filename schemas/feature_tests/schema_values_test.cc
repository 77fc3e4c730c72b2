// Defaults, validity ranges and other values the schemas fix, and the shape
// of their files and services as they register.
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "talvor/ozn/cli/metrics-cli.pb.h"
#include "talvor/ozn/cli/nodeproxyd-cli.pb.h"
#include "talvor/ozn/cli/options.pb.h"
#include "talvor/ozn/customer/customer_service.pb.h"
#include "talvor/ozn/edge_services/edge_services_config.pb.h"
#include "talvor/ozn/lldp/lldp_service.pb.h"
#include "talvor/ozn/support_bundle/support_bundle.pb.h"
#include "talvor/ozn/vpn/ipsec/ipsec_config.pb.h"

namespace {

namespace cli = talvor::ozn::cli;
namespace es = talvor::ozn::edge_services;
namespace ipsec = talvor::ozn::vpn::ipsec;
namespace lldp = talvor::ozn::lldp;
namespace sb = talvor::ozn::support_bundle;
using google::protobuf::DescriptorPool;

// Spells out a bool so that it can be appended to the other values a case joins into its one
// result string.
std::string Flag(bool b) { return b ? "true" : "false"; }

// Draws one character per number from `from` to `to`, both included: '+' where the enumeration has
// that number and '.' where it does not. Asking one number past each end shows where a range
// stops, so 5..6 giving "+." means that 5 is valid and 6 is not.
std::string ValidNumbers(bool (*valid)(int), int from, int to) {
  std::string out;
  for (int n = from; n <= to; ++n) out += valid(n) ? '+' : '.';
  return out;
}

std::string Help(const char* service, const char* method) {
  const auto* s = DescriptorPool::generated_pool()->FindServiceByName(service);
  const auto& options = s->FindMethodByName(method)->options();
  return options.HasExtension(cli::help) ? options.GetExtension(cli::help) : "<none>";
}

// Every case reduces what it checks to one string, often several values run together, and the loop
// at the end compares it with the expected text. A new case needs only a row in the table.
TEST(SchemaValues, DefaultsRangesAndDerivedValues) {
  struct Case {
    const char* what;
    // Held as a function so that the value is computed in the loop, not while the table is built.
    std::function<std::string()> actual;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"unset connection state reads disconnected",
       [] {
         cli::VMHConnectionStateResponse m;
         // Taken before the field is set, so it records the default of an untouched message
         // together with its presence flag. The name comes out even though has_response() is
         // false.
         std::string fresh = cli::VMHConnectionStateResponse::ConnectionState_Name(m.response()) +
                             Flag(m.has_response());
         m.set_response(cli::VMHConnectionStateResponse::CONN_CONNECTED);
         // Clearing must bring back the declared default, not leave CONN_CONNECTED behind; the
         // second name in the result shows this.
         m.clear_response();
         return fresh + " " + cli::VMHConnectionStateResponse::ConnectionState_Name(m.response());
       },
       "CONN_DISCONNECTEDfalse CONN_DISCONNECTED"},
      {"unset handshake state reads starting",
       [] { return cli::VMHStateResponse::VMHState_Name(cli::VMHStateResponse().response()); },
       "VMH_STARTING"},
      {"unset request type reads all interfaces",
       [] {
         // Reading the type of a fresh message gives the default name, while has_type() still says
         // that nobody set it. The receiver can therefore tell an omitted type from an explicit
         // ALL_INTERFACES.
         lldp::LldpInterfacesRequestMsg m;
         return lldp::LldpInterfacesRequestMsg::RequestType_Name(m.type()) + Flag(m.has_type());
       },
       "ALL_INTERFACESfalse"},
      {"unset management address type reads IPv4",
       [] { return lldp::LldpNeighborMsg::MgmtAddrType_Name(lldp::LldpNeighborMsg().mgmt_addr_type()); },
       "MGMT_ADDRTYPE_IPv4"},
      {"unset session type reads invalid",
       [] {
         // The default is the invalid type, so a session whose type was never set does not pass
         // for one of the real kinds.
         ipsec::IpsecVpnSessionMsg m;
         return ipsec::IpsecVpnSessionType_Name(m.type()) + Flag(m.has_type());
       },
       "INVALID_VPN_SESSION_TYPEfalse"},
      {"unset bundle request fields",
       [] {
         sb::BundleGenerationRequestMsg m;
         // Reading through the unset fileserver() returns the default instance and does not create
         // the submessage. That is why the port reads 0, has_protocol() is false, and
         // has_fileserver() is still false after the reads.
         return sb::ContentFilter_Name(m.contentfilter()) + " " + std::to_string(m.fileserver().port()) +
                Flag(m.fileserver().has_protocol()) + Flag(m.has_fileserver());
       },
       "INVALID_CONTENT_FILTER 0falsefalse"},
      {"unset pool algorithm", [] { return es::LbPoolMsg::LbAlgorithm_Name(es::LbPoolMsg().algorithm()); },
       "LB_ALGORITHM_INVALID"},
      {"unset held binding is the empty default",
       [] {
         es::LbVirtualServerMsg m;
         // The const accessor returns an empty default binding, whose encoded size is 0, and the
         // presence flag stays false: looking at the binding does not add it to the message.
         return std::to_string(m.client_ssl_profile_binding().ByteSizeLong()) +
                Flag(m.has_client_ssl_profile_binding());
       },
       "0false"},
      {"SslCipher valid -1..32", [] { return ValidNumbers(es::SslCipher_IsValid, -1, 32); },
       "." + std::string(32, '+') + "."},
      {"HttpRequestMethod valid 8..10", [] { return ValidNumbers(es::HttpRequestMethod_IsValid, 8, 10); }, "++."},
      {"LbLogLevel valid 7..8", [] { return ValidNumbers(es::LbLogLevel_IsValid, 7, 8); }, "+."},
      {"MatchType valid 12..13",
       [] { return ValidNumbers(es::LbAppRuleMatchConditionMsg_MatchType_IsValid, 12, 13); }, "+."},
      {"ActionType valid 15..16", [] { return ValidNumbers(es::LbAppRuleActionMsg_ActionType_IsValid, 15, 16); },
       "+."},
      {"CloudGwHaState valid 5..6, LogServiceState 4..5",
       [] {
         // Two results of two characters each are joined: "+." for 5..6 of the first enumeration,
         // then "+." for 4..5 of the second.
         return ValidNumbers(es::CloudGwHaStateMsg_CloudGwHaState_IsValid, 5, 6) +
                ValidNumbers(es::LogServiceStateMsg_LogServiceState_IsValid, 4, 5);
       },
       "+.+."},
      {"LbAlgorithm min max size",
       [] {
         // The three numbers run together as "056": lowest 0, highest 5, and an array size of 6,
         // which is the highest number plus one. An array indexed by algorithm needs that many
         // slots.
         return std::to_string(es::LbPoolMsg::LbAlgorithm_MIN) + std::to_string(es::LbPoolMsg::LbAlgorithm_MAX) +
                std::to_string(es::LbPoolMsg::LbAlgorithm_ARRAYSIZE);
       },
       "056"},
      {"MonitorType and MatchType bounds",
       [] {
         // The second number is an array size, so 13 means that the highest match type is 12, in
         // line with the case above that finds 12 valid and 13 not.
         return std::to_string(es::LbMonitorMsg::MonitorType_MAX) + " " +
                std::to_string(es::LbAppRuleMatchConditionMsg::MatchType_ARRAYSIZE);
       },
       "6 13"},
      {"TLS_V1 is 1 in the proxy's protocols and 3 in the shared ones",
       [] { return std::to_string(es::LogicalMdProxyServerMsg::TLS_V1) + std::to_string(es::TLS_V1); }, "13"},
      {"DhGroup valid -1..9 and 14",
       [] { return ValidNumbers(ipsec::DhGroup_IsValid, -1, 9) + ValidNumbers(ipsec::DhGroup_IsValid, 14, 14); },
       ".+++++++++.."},
      {"EncryptionType valid 11..12", [] { return ValidNumbers(ipsec::EncryptionType_IsValid, 11, 12); }, "+."},
      {"every IPsec enumeration refuses -1 and passes 0",
       [] {
         // Each call covers -1 and 0 and must give ".+", so the twelve calls together give that
         // pair twelve times. Zero being valid matters because it is a number the wire can carry
         // explicitly. DhGroup has its own case above, which starts at -1 as well.
         return ValidNumbers(ipsec::IpsecEndpointIdType_IsValid, -1, 0) + ValidNumbers(ipsec::IpsecAuthMode_IsValid, -1, 0) +
                ValidNumbers(ipsec::VpnRuleAction_IsValid, -1, 0) + ValidNumbers(ipsec::IkeRole_IsValid, -1, 0) +
                ValidNumbers(ipsec::HmacAlgorithmType_IsValid, -1, 0) + ValidNumbers(ipsec::IkeVersion_IsValid, -1, 0) +
                ValidNumbers(ipsec::IpsecVpnSessionType_IsValid, -1, 0) + ValidNumbers(ipsec::DfPolicy_IsValid, -1, 0) +
                ValidNumbers(ipsec::IkeLogLevel_IsValid, -1, 0) + ValidNumbers(ipsec::TcpMssDirection_IsValid, -1, 0) +
                ValidNumbers(ipsec::VpnComplianceSuite_IsValid, -1, 0) +
                ValidNumbers(ipsec::IpsecDpdProfileMsg_DpdProbeMode_IsValid, -1, 0);
       },
       ".+.+.+.+.+.+.+.+.+.+.+.+"},
      {"highest number of each IPsec enumeration",
       [] {
         // Every maximum here is a single digit, so the digits can stand side by side and are read
         // in call order: 3, 2, 3, 3, then 4, 3, 2, 2, 6, 4. The session type's maximum of 2 is
         // why the wire test finds that a type of 3 is not taken.
         return std::to_string(ipsec::IpsecEndpointIdType_MAX) + std::to_string(ipsec::IpsecAuthMode_MAX) +
                std::to_string(ipsec::VpnRuleAction_MAX) + std::to_string(ipsec::IkeRole_MAX) + " " +
                std::to_string(ipsec::HmacAlgorithmType_MAX) + std::to_string(ipsec::IkeVersion_MAX) +
                std::to_string(ipsec::IpsecVpnSessionType_MAX) + std::to_string(ipsec::DfPolicy_MAX) +
                std::to_string(ipsec::IkeLogLevel_MAX) + std::to_string(ipsec::TcpMssDirection_MAX);
       },
       "3233 432264"},
      {"IPsec enumerations in file order",
       [] {
         // Any enumeration of the file leads to its file descriptor; DhGroup is just the handle
         // used here.
         const auto* file = ipsec::DhGroup_descriptor()->file();
         std::string out;
         // Only enumerations declared at the top level are listed, so the DpdProbeMode nested in
         // IpsecDpdProfileMsg does not show. A blank follows each name, the last one too, and the
         // expected text ends with one for that reason.
         for (int i = 0; i < file->enum_type_count(); ++i) out += file->enum_type(i)->name() + " ";
         return out;
       },
       "IpsecEndpointIdType IpsecAuthMode VpnRuleAction IkeRole DhGroup EncryptionType HmacAlgorithmType "
       "IkeVersion IpsecVpnSessionType DfPolicy IkeLogLevel TcpMssDirection VpnComplianceSuite "},
      {"compliance suites", [] {
         const auto* e = ipsec::VpnComplianceSuite_descriptor();
         // This is the last value in declaration order, which need not be the highest number. With
         // ten values and a last number of 9, a suite added at the end changes all three parts of
         // the result.
         const auto* last = e->value(e->value_count() - 1);
         return std::to_string(e->value_count()) + " " + last->name() + " " + std::to_string(last->number());
       }, "10 VPN_COMPLIANCE_SUITE_FIPS 9"},
      {"BundleStatus valid 0..26", [] { return ValidNumbers(sb::BundleStatus_IsValid, 0, 26); },
       "++++.++++..++++.....++++++."},
      {"support-bundle small enumerations",
       [] {
         // The result splits into "+++." for 0..3, "++." for 0..2 and "+++." for 0..3, each ending
         // on the first number that is refused.
         return ValidNumbers(sb::ContentFilter_IsValid, 0, 3) + ValidNumbers(sb::AuthScheme_IsValid, 0, 2) +
                ValidNumbers(sb::FileTransferProtocol_IsValid, 0, 3);
       },
       "+++.++.+++."},
      {"LLDP capabilities are single bits",
       [] { return ValidNumbers(lldp::LldpNeighborMsg_SystemCapabilities_IsValid, 0, 20); },
       ".++.+...+.......+...."},
      {"management address families", [] { return ValidNumbers(lldp::LldpNeighborMsg_MgmtAddrType_IsValid, 0, 7); },
       ".++...+."},
      {"connection and handshake states",
       [] {
         // Both ranges start at -1 and end one past the last state, so the dots at the ends are
         // the refused numbers: states 0..4 for the connection and 0..5 for the handshake.
         return ValidNumbers(cli::VMHConnectionStateResponse_ConnectionState_IsValid, -1, 5) + " " +
                ValidNumbers(cli::VMHStateResponse_VMHState_IsValid, -1, 6);
       },
       ".+++++. .++++++."},
      {"help of GetVMHState", [] { return Help("talvor.ozn.cli.ProxyConfigCliService", "GetVMHState"); },
       "Get the state of Version Mastership Handshake. Takes no arguments."},
      {"help of GetVMHConnectionState",
       [] { return Help("talvor.ozn.cli.ProxyConfigCliService", "GetVMHConnectionState"); },
       "Get the connection state of the Version Mastership Handshake. Takes no arguments."},
      {"help of GetVMHMasterVURUuid",
       [] { return Help("talvor.ozn.cli.ProxyConfigCliService", "GetVMHMasterVURUuid"); },
       "Get the UUID of the master VUR according to the VMH. Takes no arguments."},
      {"no help on the six other queries",
       [] {
         std::string out;
         for (const char* m : {"GetHostCertificateFile", "GetTransportNodeUuid", "GetHostPrivateKeyFile",
                               "GetVURConnectTimeout", "GetDefaultVURUuid", "GetAllVURUuid"}) {
           out += Help("talvor.ozn.cli.ProxyConfigCliService", m);
         }
         return out;
       },
       "<none><none><none><none><none><none>"},
      {"help of GetMetrics", [] { return Help("talvor.ozn.cli.MetricsCliService", "GetMetrics"); },
       "Retrieves all proxy metrics contained under the path 'prefix'. If no prefix is given, returns all "
       "collected metrics."},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and `what` names
    // the row that failed.
    EXPECT_EQ(c.actual(), c.expected) << c.what;
  }
}

// What one schema file must look like once registered. The lists are compared whole and in order,
// so moving an import, message or service in the schema fails just as removing it does.
struct FileShape {
  const char* file;
  std::vector<std::string> imports;
  std::vector<std::string> messages;
  std::vector<std::string> services;
  // Comes last and has a default so that rows can leave it out; only the metrics file sets it.
  bool generic_services = false;
};

// Walks the registered descriptors of each listed file and compares them with its row. It covers
// top-level names only: messages nested in others are not listed.
TEST(SchemaValues, FilesRegisterWithTheirImportsAndServices) {
  // The methods that each messaging service must have, written as name, colon and full output
  // type, in declaration order. The input type is the same for both methods and is checked
  // separately in the loop.
  const std::vector<std::string> unified = {"RpcMsgHandler:talvor.ozn.messaging.GenericUnifiedMsg",
                                            "MsgHandler:talvor.ozn.VoidMsg"};
  const std::vector<FileShape> files = {
      {"talvor/ozn/vpn/ipsec/ipsec_common.proto", {}, {}, {}},
      {"talvor/ozn/vpn/ipsec/ipsec_config.proto",
       {"talvor/ozn/core_types.proto", "talvor/ozn/firewall/firewall.proto",
        "talvor/ozn/firewall/firewall_common.proto", "talvor/ozn/vpn/ipsec/ipsec_common.proto",
        "talvor/ozn/edge_services/edge_services_config.proto"},
       {"IpsecVpnPolicyMsg", "IpsecVpnServiceBindingMsg", "IpsecDpdProfileMsg", "IpsecIkeProfileMsg",
        "IpsecTunnelProfileMsg", "IpsecPeerEndpointMsg", "IpsecLocalEndpointMsg", "IpsecVpnSessionMsg"},
       {}},
      {"talvor/ozn/customer/vertical_template.proto", {}, {"TestMsg", "TestUnhandledMsg"}, {}},
      {"talvor/ozn/customer/customer_service.proto",
       {"talvor/ozn/core_types.proto", "talvor/ozn/messaging/appinit/mpa.proto",
        "talvor/ozn/messaging/generic_unified_messaging.proto",
        "talvor/ozn/messaging/control_header_unified_messaging.proto", "talvor/ozn/customer/vertical_template.proto"},
       {"TestMpUnifiedMsg", "TestHostUnifiedMsg"},
       {"TestMpService", "TestHostService"}},
      {"talvor/ozn/support_bundle/support_bundle.proto",
       {"talvor/ozn/core_types.proto", "talvor/ozn/messaging/appinit/mpa.proto",
        "talvor/ozn/messaging/generic_unified_messaging.proto",
        "talvor/ozn/messaging/control_header_unified_messaging.proto"},
       {"PasswordCredsMsg", "AuthInfoMsg", "FileTransferProtocolMsg", "FileServerInfoMsg", "HttpsRepositoryInfoMsg",
        "BundleGenerationRequestMsg", "BundleStatusResponseMsg", "BundleStatusRequestMsg",
        "BundleGenerationCancellationRequestMsg", "BundleMpUnifiedMsg", "BundleHostUnifiedMsg"},
       {"BundleMpService", "BundleHostService"}},
      {"talvor/ozn/cli/metrics-cli.proto", {"talvor/ozn/cli/options.proto"},
       {"MetricRequestMsg", "MetricResponseMsg", "MetricMsg"}, {"MetricsCliService"}, true},
      {"talvor/ozn/lldp/lldp.proto", {},
       {"LldpInterfacesRequestMsg", "LldpInterfacesMsg", "LldpInterfaceMsg", "LldpNeighborMsg"}, {}},
      {"talvor/ozn/lldp/lldp_service.proto",
       {"talvor/ozn/core_types.proto", "talvor/ozn/lldp/lldp.proto", "talvor/ozn/messaging/appinit/mpa.proto",
        "talvor/ozn/messaging/generic_unified_messaging.proto",
        "talvor/ozn/messaging/control_header_unified_messaging.proto"},
       {"LldpMpUnifiedMsg", "LldpHostUnifiedMsg"},
       {"LldpMpService", "LldpHostService"}},
  };
  for (const FileShape& shape : files) {
    SCOPED_TRACE(shape.file);
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(shape.file);
    // Ends the whole test when a file is not registered, because everything below reads through
    // this pointer.
    ASSERT_NE(nullptr, file);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, shape.imports);
    // The descriptor's options() returns a default object when the file sets none, so it cannot
    // show whether options were written at all. The copied proto can, through has_options().
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // Checked both ways: a file without generic services must set no file options of any kind, and
    // the metrics file must set them. A new option in one of the other files therefore fails here.
    EXPECT_EQ(proto.has_options(), shape.generic_services);
    EXPECT_EQ(proto.options().py_generic_services(), shape.generic_services);
    std::vector<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    EXPECT_EQ(messages, shape.messages);
    std::vector<std::string> services;
    for (int i = 0; i < file->service_count(); ++i) {
      const auto* service = file->service(i);
      services.push_back(service->name());
      // Skipped only after its name has been recorded, so it still counts in the list of services.
      // Its GetMetrics carries a help option, which the check for empty options below would
      // refuse; the help itself is compared in the values test.
      if (service->name() == "MetricsCliService") continue;
      std::vector<std::string> methods;
      for (int j = 0; j < service->method_count(); ++j) {
        const auto* method = service->method(j);
        EXPECT_EQ("talvor.ozn.messaging.GenericUnifiedMsg", method->input_type()->full_name());
        // A nonzero encoded size of the options means that some option is set, so this one line
        // rules out streaming in either direction and method options alike.
        EXPECT_FALSE(method->client_streaming() || method->server_streaming() || method->options().ByteSizeLong());
        methods.push_back(method->name() + ":" + method->output_type()->full_name());
      }
      // Compared per service, so both the Mp and the Host side of a pair must offer the same two
      // methods in the same order.
      EXPECT_EQ(methods, unified);
    }
    EXPECT_EQ(services, shape.services);
  }
}

// Pins the order of the methods and of the messages as well as their names, since the loop finds
// each method's types by position in the file.
TEST(SchemaValues, ProxyQueriesInTheirOrder) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("talvor/ozn/cli/nodeproxyd-cli.proto");
  ASSERT_NE(nullptr, file);
  EXPECT_TRUE(file->options().py_generic_services());
  // Nine methods with a request and a response each make 18 messages, with nothing else at the top
  // level.
  EXPECT_EQ(18, file->message_type_count());
  ASSERT_EQ(1, file->service_count());
  const auto* service = file->service(0);
  EXPECT_EQ("talvor.ozn.cli.ProxyConfigCliService", service->full_name());
  const std::vector<std::string> expected = {"GetVMHConnectionState", "GetVMHState",          "GetVMHMasterVURUuid",
                                             "GetHostCertificateFile", "GetTransportNodeUuid", "GetHostPrivateKeyFile",
                                             "GetVURConnectTimeout",  "GetDefaultVURUuid",    "GetAllVURUuid"};
  // Must hold before the loop, which indexes `expected` by the service's own method count.
  ASSERT_EQ(static_cast<int>(expected.size()), service->method_count());
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    EXPECT_EQ(expected[i], method->name());
    // Request and response of each method follow each other in the file.
    EXPECT_EQ(file->message_type(2 * i), method->input_type());
    // Descriptors are unique within a pool, so comparing pointers is enough to identify the type.
    // The last method, at index 8, uses messages 16 and 17, the end of the 18 counted above.
    EXPECT_EQ(file->message_type(2 * i + 1), method->output_type());
    // Options are left out of this check, unlike for the messaging services, because three of
    // these methods carry help.
    EXPECT_FALSE(method->client_streaming() || method->server_streaming());
  }
}

}  // namespace
