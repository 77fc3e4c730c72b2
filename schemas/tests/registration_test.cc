// What loading the message libraries puts into the generated pool: every
// file with its imports in order, its types in declaration order, its
// options, and one default instance per message.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "schemas/tests/schema_files.h"
#include "talvor/ozn/cli/options.pb.h"
#include "talvor/ozn/core_field_options.pb.h"
#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/daemon/health.pb.h"
#include "talvor/ozn/managed_resources.pb.h"
#include "talvor/ozn/messaging/applproxyinfo.pb.h"
#include "talvor/ozn/messaging/appinit/mpa.pb.h"
#include "talvor/ozn/monitoring/monitoring_alarm_config.pb.h"
#include "talvor/ozn/rpc/ozn_rpc.pb.h"
#include "talvor/ozn/rpc/service_options.pb.h"
#include "tesseldb/runtime/tessel_options.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using Names = std::vector<std::string>;

// Gives null when no linked library registers the file. Some callers assert on that first; others
// dereference the result at once and rely on the names in kSchemaFiles being registered.
const FileDescriptor* File(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// What one schema file is expected to declare. The lists hold short names in declaration order and
// cover top-level types: the AlarmStatus enumeration nested in AlarmConfigMsg, for one, does not
// appear in its file's row.
struct FileFacts {
  std::string name;
  std::string package;
  // Direct imports, as full file names in the order of the import statements. What an import
  // itself pulls in is left out: the row of rpc_cli.proto names net_cli.proto but not the
  // core_types.proto behind it.
  Names imports;
  Names messages;
  Names enums;
  Names services;
};

// Built on the first call and shared by reference afterwards. Rows may stand in any order, because
// each file is looked up by name, but the order of the names inside a row counts. A row with empty
// lists, such as that of cli/options.proto, stands for a file without top-level messages,
// enumerations or services.
const std::vector<FileFacts>& Facts() {
  static const std::vector<FileFacts> facts = {
      {"talvor/ozn/core_field_options.proto", "talvor.ozn",
       {"google/protobuf/descriptor.proto"}, {},
       {"UINT32_AS", "UINT64_AS", "BYTES_AS", "REDACT"}, {}},
      {"talvor/ozn/core_types.proto", "talvor.ozn",
       {"talvor/ozn/core_field_options.proto"},
       {"VoidMsg", "UuidMsg", "IpAddressMsg", "IpSubnetAddressMsg", "VipSubnetAddressMsg",
        "FqdnMsg", "IpPrefixMsg", "IpRangeMsg", "IpAddressWithPrefixMsg", "HostAddressMsg",
        "MacAddressMsg", "StringMsg", "ProductVersionMsg", "ProtocolVersionMsg",
        "KeyValuePairMsg", "VlanRangeMsg", "RpcStatusMsg", "AutoGenKeyMsg"},
       {"AddressBindingType", "TransportBindingType"}, {}},
      {"tesseldb/runtime/tessel_options.proto", "tesseldb.runtime",
       {"google/protobuf/descriptor.proto"}, {"TesselColumnOptions"}, {}, {}},
      {"talvor/ozn/managed_resources.proto", "talvor.ozn",
       {"tesseldb/runtime/tessel_options.proto", "google/protobuf/descriptor.proto"},
       {"ManagedResourceMsg", "ScopeTagsArrayMsg", "ScopeTagPairMsg",
        "ManagedResourceOptionsMsg"},
       {}, {}},
      {"talvor/ozn/messaging/control_header_unified_messaging.proto", "talvor.ozn.messaging", {},
       {"CtrlHeaderUnifiedMsg"}, {}, {}},
      {"talvor/ozn/messaging/generic_unified_messaging.proto", "talvor.ozn.messaging",
       {"talvor/ozn/messaging/control_header_unified_messaging.proto"},
       {"GenericUnifiedMsg", "RawPayloadMsg"}, {}, {}},
      {"talvor/ozn/messaging/messaging.proto", "talvor.ozn.messaging",
       {"talvor/ozn/core_types.proto", "talvor/ozn/messaging/generic_unified_messaging.proto",
        "talvor/ozn/messaging/control_header_unified_messaging.proto"},
       {"ManagementVerticalQueueMapMsg", "BrokerMsg", "ErrorMsg", "ConfigurationMsg",
        "DiscoveryRequestMsg", "DiscoveryResponseMsg", "ApplProxyCfgMsg", "EntityInfoMsg",
        "HeartbeatMsg", "HeartbeatResponseMsg", "ReassignHintMsg", "ReassignHintResponseMsg",
        "SyncRequestMsg", "TopicHeartbeatMsg", "PingRequestMsg", "PingResponseMsg",
        "ClusteringStatusMsg", "ClusteringStatusResponseMsg", "FrameworkMpUnifiedMsg",
        "FrameworkHostUnifiedMsg"},
       {}, {"MessagingClientService", "DiscoveryService", "MpService", "HostService"}},
      {"talvor/ozn/messaging/appinit/mpa.proto", "talvor.ozn.messaging.appinit", {},
       {"AppInitMsg", "AppInitConfigMsg", "AppInitConfigAckMsg"}, {}, {}},
      {"talvor/ozn/messaging/applproxyinfo.proto", "talvor.ozn.messaging",
       {"talvor/ozn/core_types.proto", "talvor/ozn/rpc/service_options.proto"},
       {"ApplProxyInfoReqMsg", "ApplProxyInfoMsg", "ApplProxyInfoRspMsg"}, {},
       {"ApplProxyInfoService"}},
      {"talvor/ozn/rpc/ozn_rpc.proto", "talvor.ozn.rpc", {},
       {"StreamControlMsg", "FrameMsg", "HeadersMsg", "HeaderMsg", "KeepAliveRequestMsg",
        "KeepAliveResponseMsg", "SettingsMsg", "RpcControlMsg", "RpcStatusMsg",
        "StreamSettingsMsg", "FlowControlWindowUpdateMsg"},
       {"RpcVersion"}, {}},
      {"talvor/ozn/rpc/service_options.proto", "talvor.ozn.rpc",
       {"google/protobuf/descriptor.proto"}, {}, {}, {}},
      {"talvor/ozn/cli/options.proto", "talvor.ozn.cli", {"google/protobuf/descriptor.proto"}, {},
       {}, {}},
      {"talvor/ozn/net/types.proto", "talvor.ozn.net", {},
       {"EndpointMsg", "X509DataMsg", "X509Msg", "PeerAuthenticationMsg"},
       {"NetConnectionSide"}, {}},
      {"talvor/ozn/net/net_cli.proto", "talvor.ozn.net",
       {"talvor/ozn/core_types.proto", "talvor/ozn/cli/options.proto",
        "talvor/ozn/net/types.proto"},
       {"NetConnectionInfoMsg", "NetConnectionsReqMsg", "NetConnectionsRspMsg"}, {},
       {"NetCliService"}},
      {"talvor/ozn/net/proxy.proto", "talvor.ozn.net",
       {"talvor/ozn/net/types.proto", "talvor/ozn/rpc/service_options.proto"},
       {"NetProxyStreamMsg"}, {}, {"NetProxy"}},
      {"talvor/ozn/rpc/rpc_cli.proto", "talvor.ozn.rpc",
       {"talvor/ozn/cli/options.proto", "talvor/ozn/net/net_cli.proto"},
       {"RpcConnectionInfoMsg", "RpcStreamInfoMsg", "RpcConnectionsReqMsg",
        "RpcConnectionsRspMsg", "RpcStreamsReqMsg", "RpcStreamsRspMsg"},
       {"RpcStreamSide", "RpcStreamState"}, {"RpcCliService"}},
      {"talvor/ozn/daemon/health.proto", "talvor.ozn.daemon", {"talvor/ozn/core_types.proto"},
       {"EchoMsg", "VersionRequestMsg", "VersionResponseMsg"}, {}, {"DaemonHealth"}},
      {"talvor/ozn/metrics/ozn_metrics.proto", "talvor.ozn.metrics",
       {"talvor/ozn/core_types.proto", "talvor/ozn/rpc/service_options.proto"},
       {"MetricTagMsg", "MetricValueMsg", "MetricKeyMsg", "MetricsReportMsg"}, {},
       {"MetricsCollector"}},
      {"talvor/ozn/handshake/version_mastership_handshake.proto", "talvor.ozn.handshake",
       {"talvor/ozn/core_types.proto", "talvor/ozn/rpc/service_options.proto"},
       {"VersionExchangeRequestMsg", "VersionExchangeResponseMsg", "MastershipRequestMsg",
        "MastershipResponseMsg"},
       {}, {"VersionMastershipHandshake"}},
      {"talvor/ozn/monitoring/monitoring_alarm_config.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/core_types.proto", "talvor/ozn/managed_resources.proto"},
       {"AlarmConfigKeyMsg", "AlarmConfigMsg"}, {"AlarmSourceType"}, {}},
      {"talvor/ozn/monitoring/monitoring_alarm_context.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/core_types.proto", "talvor/ozn/managed_resources.proto",
        "tesseldb/runtime/tessel_options.proto"},
       {"AlarmContextKeyMsg", "AlarmContextMsg"}, {}, {}},
      {"talvor/ozn/monitoring/monitoring_event_config.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/core_types.proto", "tesseldb/runtime/tessel_options.proto"},
       {"EventConfigKeyMsg", "EventConfigMsg"}, {}, {}},
      {"talvor/ozn/monitoring/monitoring_event_readonly_config.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/managed_resources.proto"},
       {"EventNodeTypeMsg", "EventReadOnlyConfigKeyMsg", "EventReadOnlyConfigMsg"}, {}, {}},
      {"talvor/ozn/monitoring/monitoring_receiver_config.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/core_types.proto"},
       {"SnmpReceiverConfigKeyMsg", "SnmpReceiverConfigMsg", "SnmpV2ReceiverConfigMsg",
        "SnmpV3ReceiverConfigMsg"},
       {}, {}},
      {"talvor/ozn/monitoring/node_list.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/core_types.proto"}, {"NodeMsg", "NodeListMsg"}, {}, {}},
      {"talvor/ozn/monitoring/monitoring_event_report.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/core_types.proto"},
       {"MonitoringEventReportMsg", "MonitoringEventFeatureReportMsg",
        "MonitoringEventTypeStatusMsg", "MonitoringEventInstanceStatusMsg",
        "MonitoringFullSyncResponseMsg", "MonitoringSyncRequestMsg", "MonitoringSyncResponseMsg",
        "MonitoringProcessEventReportResponseMsg", "MonitoringResetRequestMsg",
        "MonitoringResetResponseMsg", "MonitoringSourceSyncRequestMsg",
        "MonitoringSourceSyncResponseMsg", "MonitoringEventTypeInstanceMsg"},
       {}, {}},
      {"talvor/ozn/monitoring/monitoring_client_library_service.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/core_types.proto", "talvor/ozn/monitoring/monitoring_event_report.proto",
        "talvor/ozn/rpc/service_options.proto"},
       {}, {}, {"MonitoringClientLibraryService"}},
      {"talvor/ozn/monitoring/monitoring_collector_service.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/core_types.proto", "talvor/ozn/monitoring/monitoring_event_report.proto",
        "talvor/ozn/monitoring/node_list.proto"},
       {}, {}, {"MonitoringCollectorService"}},
      {"talvor/ozn/monitoring/monitoring_provider_service.proto", "talvor.ozn.monitoring",
       {"talvor/ozn/core_types.proto", "talvor/ozn/monitoring/monitoring_event_report.proto",
        "talvor/ozn/rpc/service_options.proto"},
       {"MonitoringSubClientRequestMsg", "MonitoringSubClientSubscribeMsg",
        "MonitoringSubClientResponseMsg"},
       {}, {"MonitoringProviderService"}},
  };
  return facts;
}

TEST(SchemaRegistration, EveryFileIsInThePoolWithItsImportsInOrder) {
  // The loop below walks Facts(), so a schema file added to kSchemaFiles without a row here would
  // go unnoticed but for this comparison of counts.
  ASSERT_EQ(ozn::schema_test::kSchemaFiles.size(), Facts().size());
  for (const FileFacts& facts : Facts()) {
    SCOPED_TRACE(facts.name);
    const FileDescriptor* file = File(facts.name);
    // Later lines dereference the file, so a missing one ends the test here, with the trace naming
    // it.
    ASSERT_NE(nullptr, file);
    // Field presence and the treatment of unknown enumeration values depend on the syntax, so a
    // move away from proto2 would change how messages behave.
    EXPECT_EQ(FileDescriptor::SYNTAX_PROTO2, file->syntax());
    EXPECT_EQ(facts.package, file->package());
    Names imports, messages, enums, services;
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
      // An import is itself registered, and so is everything it imports.
      EXPECT_EQ(file->dependency(i), File(file->dependency(i)->name()));
    }
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
    // Vectors compare element by element, so a reordered import or declaration fails just as a
    // missing one does.
    EXPECT_EQ(facts.imports, imports);
    EXPECT_EQ(facts.messages, messages);
    EXPECT_EQ(facts.enums, enums);
    EXPECT_EQ(facts.services, services);
  }
}

// Checks one message type and then its nested types, at any depth. A failed assertion returns from
// the current call alone: the nested types of that message are skipped, but the caller goes on
// with the next one.
void ExpectDefaultInstances(const google::protobuf::Descriptor* type) {
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  ASSERT_NE(nullptr, prototype) << type->full_name();
  // Compares addresses: a pool holds one descriptor per type, so a prototype built for another
  // copy of the schema would not match.
  EXPECT_EQ(type, prototype->GetDescriptor());
  // No bytes means that no field counts as present in a default instance.
  EXPECT_EQ(0u, prototype->ByteSizeLong()) << type->full_name();
  // An empty message is initialized just when its type has no required fields.
  EXPECT_TRUE(prototype->IsInitialized()) << type->full_name();
  for (int i = 0; i < type->nested_type_count(); ++i) ExpectDefaultInstances(type->nested_type(i));
}

TEST(SchemaRegistration, EveryMessageHasAnEmptyInitializedDefaultInstance) {
  for (const char* name : ozn::schema_test::kSchemaFiles) {
    const FileDescriptor* file = File(name);
    ASSERT_NE(nullptr, file) << name;
    for (int i = 0; i < file->message_type_count(); ++i) ExpectDefaultInstances(file->message_type(i));
  }
  // The factory hands out the generated classes' own default instances.
  EXPECT_EQ(&talvor::ozn::UuidMsg::default_instance(),
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(
                talvor::ozn::UuidMsg::descriptor()));
  // A second class, from another package and generated header, so the result does not rest on the
  // core types alone.
  EXPECT_EQ(&talvor::ozn::daemon::EchoMsg::default_instance(),
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(
                talvor::ozn::daemon::EchoMsg::descriptor()));
}

// The descriptor as the generated code embeds it (without JSON names).
size_t EmbeddedDescriptorSize(const std::string& name) {
  FileDescriptorProto proto;
  // CopyTo leaves out the json_name entries, which a separate call would add and which would
  // enlarge the result. The file must be registered, since the pointer is used without a check.
  File(name)->CopyTo(&proto);
  return proto.ByteSizeLong();
}

// The serialized size works as a compact fingerprint of a schema: an added field, a longer name or
// another option changes it. After an intended edit of either schema its number here has to be
// updated.
TEST(SchemaRegistration, EmbeddedDescriptorsHaveTheirKnownSizes) {
  EXPECT_EQ(373u, EmbeddedDescriptorSize("talvor/ozn/messaging/appinit/mpa.proto"));
  EXPECT_EQ(662u, EmbeddedDescriptorSize("talvor/ozn/messaging/applproxyinfo.proto"));
}

// Checks the options of each schema file twice: one by one against the table, which gives readable
// failures, and then as a whole, which catches options that the table has no column for.
TEST(SchemaRegistration, FileOptions) {
  struct Expected {
    std::string file;
    bool java_generic_services;
    bool py_generic_services;
    // Tells whether the file states optimize_for at all. The value itself cannot show this,
    // because SPEED is also the default.
    bool optimize_for_set;
    // Empty when the file does not set the option.
    std::string java_outer_classname;
  };
  // Holds the files that set at least one of these options. A file without a row is expected to
  // set none, so a new schema with default options needs no entry.
  const std::vector<Expected> table = {
      {"talvor/ozn/messaging/control_header_unified_messaging.proto", true, true, false, ""},
      {"talvor/ozn/messaging/generic_unified_messaging.proto", true, true, false, ""},
      {"talvor/ozn/messaging/messaging.proto", true, true, false, ""},
      {"talvor/ozn/messaging/applproxyinfo.proto", false, true, false, ""},
      {"talvor/ozn/daemon/health.proto", false, true, false, ""},
      {"talvor/ozn/net/types.proto", false, false, true, ""},
      {"talvor/ozn/net/net_cli.proto", false, true, false, ""},
      {"talvor/ozn/net/proxy.proto", false, false, true, ""},
      {"talvor/ozn/rpc/ozn_rpc.proto", false, false, true, ""},
      {"talvor/ozn/rpc/rpc_cli.proto", false, true, false, ""},
      {"talvor/ozn/metrics/ozn_metrics.proto", false, true, true, ""},
      {"talvor/ozn/handshake/version_mastership_handshake.proto", false, false, false,
       "VersionMastershipHandshakeOuter"},
      {"talvor/ozn/monitoring/monitoring_client_library_service.proto", false, true, false,
       "MonitoringClientLibraryServiceOuter"},
      {"talvor/ozn/monitoring/monitoring_collector_service.proto", false, true, false,
       "MonitoringCollectorServiceOuter"},
      {"talvor/ozn/monitoring/monitoring_provider_service.proto", false, true, false,
       "MonitoringProviderServiceOuter"},
  };
  for (const char* name : ozn::schema_test::kSchemaFiles) {
    SCOPED_TRACE(name);
    const google::protobuf::FileOptions& options = File(name)->options();
    // No file asks for C++ service classes: bindings come from our own generator.
    EXPECT_FALSE(options.cc_generic_services());
    // Starts from the row of a file with no options; the loop replaces it when the table names
    // this file.
    Expected expected{name, false, false, false, ""};
    for (const Expected& e : table) {
      if (e.file == name) expected = e;
    }
    EXPECT_EQ(expected.java_generic_services, options.java_generic_services());
    EXPECT_EQ(expected.py_generic_services, options.py_generic_services());
    // Presence and value are checked apart: a file without the option also reads SPEED on the next
    // line, but has_optimize_for() is false for it.
    EXPECT_EQ(expected.optimize_for_set, options.has_optimize_for());
    EXPECT_EQ(google::protobuf::FileOptions::SPEED, options.optimize_for());
    EXPECT_EQ(expected.java_outer_classname, options.java_outer_classname());
    // Nothing else is set.
    google::protobuf::FileOptions only;
    // Set just when true, because proto2 also writes a field that was explicitly set to false, and
    // the bytes would then differ from those of a file that leaves the option out.
    if (expected.java_generic_services) only.set_java_generic_services(true);
    if (expected.py_generic_services) only.set_py_generic_services(true);
    // Setting the default value still marks the field as present, so it adds bytes just as the
    // statement in the schema does.
    if (expected.optimize_for_set) only.set_optimize_for(google::protobuf::FileOptions::SPEED);
    if (!expected.java_outer_classname.empty()) only.set_java_outer_classname(expected.java_outer_classname);
    const google::protobuf::FileOptions& actual = options;
    // Comparing the encoded forms covers the remaining options too: a Java package name, for
    // example, would add bytes to `actual` that `only` lacks.
    EXPECT_EQ(only.SerializeAsString(), actual.SerializeAsString());
  }
}

// The expected call shape of one service method, as its options state it.
struct MethodFacts {
  std::string method;  // service full name "/" method
  bool client_streaming;
  bool server_streaming;
  bool requires_local_context;
  // The text of the cli help option, empty when the method has none.
  std::string help;
};

// Visits the methods of each service in the schema files and compares their options with the
// table. A method without a row is expected to have neither streaming direction, no local context
// requirement and no help text. The all-false row of GetApplProxyInfo therefore equals this
// default and merely spells it out.
TEST(SchemaRegistration, MethodOptionsGiveEachCallItsShape) {
  const std::vector<MethodFacts> table = {
      {"talvor.ozn.messaging.ApplProxyInfoService/GetApplProxyInfo", false, false, false, ""},
      {"talvor.ozn.messaging.ApplProxyInfoService/Subscribe", false, true, false, ""},
      {"talvor.ozn.net.NetProxy/Stream", true, true, false, ""},
      {"talvor.ozn.net.NetCliService/GetConnections", false, false, false,
       "Retrieves all network connections."},
      {"talvor.ozn.rpc.RpcCliService/GetConnections", false, false, false,
       "Retrieves all rpc connections."},
      {"talvor.ozn.rpc.RpcCliService/GetStreams", false, false, false, "Retrieves all rpc streams."},
      {"talvor.ozn.metrics.MetricsCollector/Report", true, false, false, ""},
      {"talvor.ozn.monitoring.MonitoringProviderService/Subscribe", false, true, false, ""},
      {"talvor.ozn.handshake.VersionMastershipHandshake/ExchangeVersion", false, false, true, ""},
      {"talvor.ozn.handshake.VersionMastershipHandshake/GetMaster", false, true, true, ""},
  };
  int methods = 0;
  for (const char* name : ozn::schema_test::kSchemaFiles) {
    const FileDescriptor* file = File(name);
    for (int s = 0; s < file->service_count(); ++s) {
      const auto* service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        ++methods;
        const std::string path = service->full_name() + "/" + method->name();
        SCOPED_TRACE(path);
        // The descriptor's own flags come from the `stream` keyword, which these schemas do not
        // use. Streaming is expressed by the extension options read below, so code that consults
        // just these two flags would take NetProxy/Stream for a unary call.
        EXPECT_FALSE(method->client_streaming());
        EXPECT_FALSE(method->server_streaming());
        // The default shape, kept unless a table row carries the same path.
        MethodFacts expected{path, false, false, false, ""};
        for (const MethodFacts& e : table) {
          if (e.method == path) expected = e;
        }
        const auto& options = method->options();
        // GetExtension returns the default for an option that is not set, so an absent option and
        // an explicit false look alike here. The byte comparison at the end of the test tells them
        // apart for one method.
        EXPECT_EQ(expected.client_streaming, options.GetExtension(talvor::ozn::rpc::client_streaming));
        EXPECT_EQ(expected.server_streaming, options.GetExtension(talvor::ozn::rpc::server_streaming));
        EXPECT_EQ(expected.requires_local_context,
                  options.GetExtension(talvor::ozn::rpc::requires_local_context));
        EXPECT_EQ(expected.help, options.GetExtension(talvor::ozn::cli::help));
      }
    }
  }
  // The total guards the methods that have no table row: one added with default options, or one
  // removed, would pass the loop unnoticed.
  EXPECT_EQ(34, methods);
  // Explicit false is stored; the two extensions go out in number order.
  const auto* subscribe = talvor::ozn::messaging::ApplProxyInfoRspMsg::descriptor()
                              ->file()
                              ->FindServiceByName("ApplProxyInfoService")
                              ->FindMethodByName("Subscribe");
  // The explicit length is needed because the expected bytes contain a NUL, at which a plain
  // literal would end.
  EXPECT_EQ(std::string("\x88\xb5\x18\x00\x90\xb5\x18\x01", 8), subscribe->options().SerializeAsString());
}

// Collects the top-level messages that carry the managed resource option and checks that the
// remaining ones carry no message options at all.
TEST(SchemaRegistration, OnlyTheThreeMonitoringRecordsSkipSnapshots) {
  // Listed in the order in which the walk meets them, by position in kSchemaFiles and then by
  // declaration, because the final comparison does not sort.
  const Names marked = {"talvor.ozn.monitoring.AlarmConfigMsg",
                        "talvor.ozn.monitoring.AlarmContextMsg",
                        "talvor.ozn.monitoring.EventReadOnlyConfigMsg"};
  Names found;
  for (const char* name : ozn::schema_test::kSchemaFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) {
      const auto* type = file->message_type(i);
      const auto& options = type->options();
      // HasExtension asks whether the option is present, which reading its value cannot tell: an
      // absent option yields a default instance.
      if (options.HasExtension(talvor::ozn::managedResourceOptionsMsg)) {
        found.push_back(type->full_name());
        EXPECT_TRUE(options.GetExtension(talvor::ozn::managedResourceOptionsMsg).skip_snapshot());
        // The exact bytes show that skip_snapshot is the sole content of these options; any
        // further message option would lengthen them.
        EXPECT_EQ(std::string("\xc2\xc2\x1a\x02\x08\x01", 6), options.SerializeAsString());
      } else {
        // Reads the default instance of the option message, so code that asks for skip_snapshot
        // without checking presence gets false.
        EXPECT_FALSE(options.GetExtension(talvor::ozn::managedResourceOptionsMsg).skip_snapshot());
        EXPECT_EQ(0u, options.ByteSizeLong()) << type->full_name();
      }
    }
  }
  EXPECT_EQ(marked, found);
}

// Field options appear on the address fields of the core types and on the
// revision of a managed resource, nowhere else.
TEST(SchemaRegistration, FieldOptionsStandOnlyWhereTheSchemasPutThem) {
  using talvor::ozn::BYTES_IPV6;
  using talvor::ozn::UINT32_IPV4;
  using talvor::ozn::UINT64_MAC_ADDRESS;
  // The expected numeric values of the three display options on one field. A 1 stands for an
  // option that the field does not set, since that is what the unset option reads.
  struct Marked {
    std::string field;
    int uint32_as;
    int uint64_as;
    int bytes_as;
  };
  // Each row departs from 1 in a single column, the one that fits the field's type: the ipv4
  // fields in the first, the ipv6 fields in the third, and the MAC address in the second.
  const std::vector<Marked> table = {
      {"talvor.ozn.IpAddressMsg.ipv4", UINT32_IPV4, 1, 1},
      {"talvor.ozn.IpAddressMsg.ipv6", 1, 1, BYTES_IPV6},
      {"talvor.ozn.IpSubnetAddressMsg.ipv4", UINT32_IPV4, 1, 1},
      {"talvor.ozn.IpSubnetAddressMsg.ipv6", 1, 1, BYTES_IPV6},
      {"talvor.ozn.VipSubnetAddressMsg.active_ipv4", UINT32_IPV4, 1, 1},
      {"talvor.ozn.VipSubnetAddressMsg.active_ipv6", 1, 1, BYTES_IPV6},
      {"talvor.ozn.IpPrefixMsg.ipv4", UINT32_IPV4, 1, 1},
      {"talvor.ozn.IpPrefixMsg.ipv6", 1, 1, BYTES_IPV6},
      {"talvor.ozn.IpAddressWithPrefixMsg.ipv4", UINT32_IPV4, 1, 1},
      {"talvor.ozn.IpAddressWithPrefixMsg.ipv6", 1, 1, BYTES_IPV6},
      {"talvor.ozn.MacAddressMsg.mac", 1, UINT64_MAC_ADDRESS, 1},
  };
  // Gathers the fields that carry any option, whichever it is, so options beyond the three in the
  // table show up as well.
  std::vector<std::string> with_options;
  // A std::function and not `auto`, because the lambda calls itself through this variable to reach
  // nested types. It captures by reference, so it must not outlive the locals of this test.
  std::function<void(const google::protobuf::Descriptor*)> visit =
      [&](const google::protobuf::Descriptor* type) {
        for (int i = 0; i < type->field_count(); ++i) {
          const auto* field = type->field(i);
          const auto& options = field->options();
          // The size is above zero as soon as one option is present, even one set to its default
          // value.
          if (options.ByteSizeLong() > 0) with_options.push_back(field->full_name());
          // A field without a row must read 1 for each display option. ManagedResourceMsg.revision
          // goes this way too, as its option is of another kind.
          Marked expected{field->full_name(), 1, 1, 1};
          for (const Marked& m : table) {
            if (m.field == field->full_name()) expected = m;
          }
          SCOPED_TRACE(field->full_name());
          EXPECT_EQ(expected.uint32_as, options.GetExtension(talvor::ozn::uint32_as));
          EXPECT_EQ(expected.uint64_as, options.GetExtension(talvor::ozn::uint64_as));
          EXPECT_EQ(expected.bytes_as, options.GetExtension(talvor::ozn::bytes_as));
          // No field in these schemas asks for redaction, so the option reads its default
          // throughout.
          EXPECT_EQ(talvor::ozn::REDACT_NONE, options.GetExtension(talvor::ozn::redact));
          // Without explicit defaults, an unset field reads the type's own default: zero, false,
          // an empty value or the first enumeration value.
          EXPECT_FALSE(field->has_default_value());
          // A required field would make messages without it fail to parse and would also break the
          // check that empty default instances are initialized.
          EXPECT_NE(google::protobuf::FieldDescriptor::LABEL_REQUIRED, field->label());
          if (field->is_repeated() && field->is_packable()) {
            // Proto2 writes repeated numbers one by one unless the schema asks for packing.
            // Turning it on would change the encoded bytes of such a field.
            EXPECT_FALSE(field->is_packed());
          }
        }
        for (int i = 0; i < type->nested_type_count(); ++i) visit(type->nested_type(i));
      };
  for (const char* name : ozn::schema_test::kSchemaFiles) {
    const FileDescriptor* file = File(name);
    for (int i = 0; i < file->message_type_count(); ++i) visit(file->message_type(i));
  }
  std::vector<std::string> expected;
  for (const Marked& m : table) expected.push_back(m.field);
  // Revision carries the database's column option and no display option, so it has no table row
  // and is added by name.
  expected.push_back("talvor.ozn.ManagedResourceMsg.revision");
  // The walk follows file order and the table its own, so both lists are sorted before comparing.
  // They stay vectors, so a field listed twice would still show as a difference.
  std::sort(with_options.begin(), with_options.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, with_options);

  // The replicated database's option on revision: a message whose field 2 is 1.
  const auto& revision = talvor::ozn::ManagedResourceMsg::descriptor()->FindFieldByName("revision")->options();
  EXPECT_EQ(std::string("\xe2\x40\x02\x10\x01", 5), revision.SerializeAsString());
  // Reads the same option through its generated accessor, which shows that the typed extension is
  // linked in and understands those bytes.
  EXPECT_TRUE(revision.GetExtension(tesseldb::runtime::column).revision());
}

// Checks the definitions of the display options themselves, where the test before looks at their
// use on fields, and then the bounds of the generated enumerations.
TEST(SchemaRegistration, DisplayOptionsAndTheirDefaults) {
  const auto* uint32_as = DescriptorPool::generated_pool()->FindExtensionByName("talvor.ozn.uint32_as");
  ASSERT_NE(nullptr, uint32_as);
  // The extended type decides where an option may be written: these may stand on fields, not on
  // messages or files.
  EXPECT_EQ("google.protobuf.FieldOptions", uint32_as->containing_type()->full_name());
  struct Option {
    std::string name;
    int number;
    std::string default_value;
  };
  // The number identifies an option in encoded descriptors, so changing it would leave options
  // stored under the old number unrecognized.
  for (const Option& o : std::vector<Option>{{"talvor.ozn.uint32_as", 10001, "UINT32_DEFAULT"},
                                            {"talvor.ozn.uint64_as", 10002, "UINT64_DEFAULT"},
                                            {"talvor.ozn.bytes_as", 10003, "BYTES_DEFAULT"},
                                            {"talvor.ozn.redact", 10004, "REDACT_NONE"}}) {
    const auto* ext = DescriptorPool::generated_pool()->FindExtensionByName(o.name);
    ASSERT_NE(nullptr, ext) << o.name;
    EXPECT_EQ(o.number, ext->number());
    EXPECT_TRUE(ext->is_optional());
    EXPECT_EQ(google::protobuf::FieldDescriptor::TYPE_ENUM, ext->type());
    // Compares the name, not the number, so a failure shows directly which value became the
    // default.
    EXPECT_EQ(o.default_value, ext->default_value_enum()->name());
  }
  // The lowest and highest declared numbers of an enumeration, with the generated function that
  // tells whether a number is declared.
  struct Range {
    bool (*valid)(int);
    int low;
    int high;
  };
  for (const Range& r : std::vector<Range>{
           {talvor::ozn::UINT32_AS_IsValid, 0, 2},
           {talvor::ozn::UINT64_AS_IsValid, 0, 2},
           {talvor::ozn::BYTES_AS_IsValid, 0, 2},
           {talvor::ozn::REDACT_IsValid, 0, 3},
           {talvor::ozn::AddressBindingType_IsValid, 0, 8},
           {talvor::ozn::TransportBindingType_IsValid, 1, 5},
           {talvor::ozn::RpcStatusMsg_ErrorCode_IsValid, 0, 3},
           {talvor::ozn::monitoring::AlarmSourceType_IsValid, 0, 3},
           {talvor::ozn::monitoring::AlarmConfigMsg_AlarmStatus_IsValid, 0, 4},
           {talvor::ozn::rpc::RpcStatusMsg_StatusCode_IsValid, 0, 15},
       }) {
    // Probes both ends from inside and outside: for TransportBindingType, 0 and 6 must be rejected
    // while 1 and 5 are accepted. A value appended to an enumeration therefore fails the last
    // check until `high` is raised.
    EXPECT_FALSE(r.valid(r.low - 1));
    EXPECT_TRUE(r.valid(r.low));
    EXPECT_TRUE(r.valid(r.high));
    EXPECT_FALSE(r.valid(r.high + 1));
  }
}

}  // namespace
