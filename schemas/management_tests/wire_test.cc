// Wire forms of the inventory-discovery, system-health, platform-management
// and service-fabric messages: field-number order, kept unknown values,
// what absent fields read, and the one required field.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "common/testing/hex.h"
#include "schemas/testing/schema_checks.h"
#include "talvor/ozn/ida/inventory_discovery_message.pb.h"
#include "talvor/ozn/platform_management/platform_client_services.pb.h"
#include "talvor/ozn/sfhc/service_fabric_message.pb.h"
#include "talvor/ozn/sha/sha.pb.h"

namespace {

namespace ida = talvor::ozn::ida;
namespace sha = talvor::ozn::sha;
namespace pm = talvor::ozn::platform_management;
namespace sfhc = talvor::ozn::sfhc;
namespace pb = google::protobuf;

using ozn::schema_testing::Encode;

TEST(ManagementSchemaWire, EncodesInFieldNumberOrder) {
  ozn::schema_testing::ExpectGoldens({
      {"empty virtual machine", [] { return Encode<ida::VirtualMachine>([](auto&) {}); }, ""},
      {"virtual machine with empty guest info",
       [] { return Encode<ida::VirtualMachine>([](auto& m) { m.mutable_guest_info(); }); }, "2a 00"},
      {"vni entry with an empty value",
       [] {
         return Encode<ida::VniEntry>([](auto& m) {
           m.set_key(ida::MAC_ADDRESS);
           m.set_value("");
         });
       },
       "08 00 12 00"},
      {"vni entry without value", [] { return Encode<ida::VniEntry>([](auto& m) { m.set_key(ida::MAC_ADDRESS); }); },
       "08 00"},
      {"sync request writes its zero command",
       [] {
         return Encode<ida::IdaMessage>([](auto& m) {
           m.set_ida_command(ida::SYNC_INIT_REQ);
           m.set_message_type(ida::MT_COMMAND);
         });
       },
       "08 02 18 00"},
      {"interface mtu keeps all 64 bits",
       [] {
         return Encode<ida::Interface>([](auto& m) {
           m.set_mtu(~uint64_t{0});
           m.set_id("e");
         });
       },
       "0a 01 65 20 ff ff ff ff ff ff ff ff ff 01"},
      {"threat state normal", [] { return Encode<sha::TnThreatStateMsg>([](auto& m) {
                                 m.set_state(sha::TnThreatStateMsg::TN_STATE_NORMAL);
                               }); },
       "08 02"},
      {"threat state with one threat",
       [] {
         return Encode<sha::TnThreatStateMsg>([](auto& m) {
           auto* t = m.add_threat();
           t->set_threat_type(sha::TnThreatMsg::THREAT_NO_VIF_ATTACHMENT);
           t->set_entity_type(sha::TnThreatMsg::THREAT_ENTITY_VM);
           m.set_state(sha::TnThreatStateMsg::TN_STATE_NORMAL);
         });
       },
       "08 02 12 04 08 02 10 02"},
      {"agent state in number order, negative count as ten bytes",
       [] {
         return Encode<sha::TnAgentStateMsg>([](auto& m) {
           m.add_agent_status()->set_status(sha::UP);
           m.set_down_count(3);
           m.set_up_count(-1);
           m.set_total_status(sha::DOWN);
         });
       },
       "08 02 10 ff ff ff ff ff ff ff ff ff 01 18 03 22 02 10 01"},
      {"agent status with empty threat state",
       [] { return Encode<sha::TnAgentStatus>([](auto& m) { m.mutable_threat_state(); }); }, "0a 00"},
      {"empty threat state request", [] { return Encode<sha::TnThreatStateRequestMsg>([](auto&) {}); }, ""},
      {"kelsa entry degraded",
       [] {
         return Encode<sha::ShaStatusMsg>([](auto& m) {
           m.mutable_kelsa_status()->set_status(sha::DEGRADE);
           m.set_type(sha::ShaStatusMsg::KELSA);
         });
       },
       "08 08 4a 02 08 02"},
      {"report with one empty entry", [] { return Encode<sha::ShaReportMsg>([](auto& m) { m.add_status(); }); },
       "12 00"},
      {"cli status with an all-ones return code",
       [] {
         return Encode<pm::CentralCliStatusResponseMsg>([](auto& m) {
           m.set_return_code(~uint64_t{0});
           m.set_status(pm::STATUS_NOT_FOUND);
         });
       },
       "10 0a 20 ff ff ff ff ff ff ff ff ff 01"},
      {"api request keeps header order and duplicates, any body bytes",
       [] {
         return Encode<pm::CentralApiRequestMsg>([](auto& m) {
           m.set_body(std::string("\0\1", 2));
           m.add_header("A: 1");
           m.add_header("A: 1");
         });
       },
       "0a 04 41 3a 20 31 0a 04 41 3a 20 31 22 02 00 01"},
      {"host union: objectType 9, ctrlHeaders 10",
       [] {
         return Encode<pm::PlatformMgmtHostUnifiedMsg>([](auto& m) {
           m.mutable_ctrlheaders();
           m.set_objecttype("t");
           m.mutable_msg6();
         });
       },
       "32 00 4a 01 74 52 00"},
      {"mp union: objectType 6, ctrlHeaders 7",
       [] {
         return Encode<pm::PlatformMgmtMpUnifiedMsg>([](auto& m) {
           m.mutable_ctrlheaders();
           m.set_objecttype("t");
         });
       },
       "32 01 74 3a 00"},
      {"service-fabric run-command request",
       [] {
         return Encode<sfhc::SfhcMessage>([](auto& m) {
           m.set_return_same_correlationid(true);
           auto* o = m.add_service_fabric_object();
           o->mutable_runcommand()->set_command("ls");
           o->set_fabric_object_identifier("c1");
           m.set_operation_id("op1");
           m.set_message_type(sfhc::MT_RUN_COMMAND);
         });
       },
       "08 03 12 03 6f 70 31 1a 0a 0a 02 63 31 22 04 0a 02 6c 73 28 01"},
      {"service-fabric status answer",
       [] {
         return Encode<sfhc::SfhcMessage>([](auto& m) {
           m.set_return_same_correlationid(true);
           auto* s = m.add_operation_status();
           s->set_message("ok");
           s->set_fabric_object_identifier("c1");
           s->set_status(sfhc::COMMAND_SUCCESS);
           m.set_operation_id("op1");
           m.set_message_type(sfhc::MT_OPERATION_STATUS);
         });
       },
       "08 04 12 03 6f 70 31 22 0a 08 03 12 02 63 31 1a 02 6f 6b 28 01"},
      {"object with an empty reboot member",
       [] { return Encode<sfhc::ServiceFabricObject>([](auto& m) { m.mutable_reboothost(); }); }, "32 00"},
      {"correlation flag set false is written",
       [] { return Encode<sfhc::SfhcMessage>([](auto& m) { m.set_return_same_correlationid(false); }); }, "28 00"},
      {"empty service-fabric message", [] { return Encode<sfhc::SfhcMessage>([](auto&) {}); }, ""},
  });
}

TEST(ManagementSchemaWire, KeepsUnknownValuesAndFields) {
  ozn::schema_testing::ExpectReparsed({
      {"talvor.ozn.ida.VmEntry", "08 09 12 01 61", "12 01 61 08 09", "key"},
      {"talvor.ozn.ida.QevIdentifierEntry", "08 06", "08 06", "key"},
      {"talvor.ozn.ida.KvmIdentifierEntry", "08 01", "08 01", "key"},
      {"talvor.ozn.ida.HostEntry", "08 0a 12 00", "12 00 08 0a", "key"},
      // Not an enumeration field: any number is kept in the field.
      {"talvor.ozn.ida.Interface", "0a 00 40 ff 01", "0a 00 40 ff 01", nullptr},
      {"talvor.ozn.ida.IdaMessage", "08 03 18 04", "08 03 18 04", "message_type"},
      {"talvor.ozn.sha.TnThreatStateMsg", "08 05", "08 05", "state"},
      {"talvor.ozn.sha.ShaStatusMsg", "08 0c 52 00", "52 00 08 0c", "type"},
      {"talvor.ozn.sha.BrevikStatus", "08 07", "08 07", "status"},
      {"talvor.ozn.sha.PluginStatusMsg", "18 04", "18 04", "status"},
      {"talvor.ozn.sha.ShaStatusMsg", "08 05 4a 00", "08 05 4a 00", nullptr},
      {"talvor.ozn.platform_management.CentralCliStatusResponseMsg", "10 07 0a 00", "0a 00 10 07", "status"},
      {"talvor.ozn.platform_management.AuditLogStatusResponseMsg", "10 0b", "10 0b", "status"},
      // The other direction's objectType (6) read as the host union is msg6.
      {"talvor.ozn.platform_management.PlatformMgmtHostUnifiedMsg", "32 00", "32 00", "objectType"},
      {"talvor.ozn.sfhc.SfhcMessage", "08 0c 12 01 78", "12 01 78 08 0c", "message_type"},
      {"talvor.ozn.sfhc.OperationStatus", "08 09", "08 09", "status"},
      {"talvor.ozn.sfhc.Software", "18 03", "18 03", "state"},
      {"talvor.ozn.sfhc.SfhcHostUnifiedMsg", "30 01 1a 00", "1a 00 30 01", nullptr},
  });
}

TEST(ManagementSchemaWire, KnownNumbersStillParse) {
  sha::BrevikStatus brevik;
  ASSERT_TRUE(brevik.ParseFromString(ozn::testing::FromHex("08 03")));
  EXPECT_EQ(sha::UNHEALTHY, brevik.status());
  pm::CentralCliStatusResponseMsg cli;
  ASSERT_TRUE(cli.ParseFromString(ozn::testing::FromHex("10 0a")));
  EXPECT_EQ(pm::STATUS_NOT_FOUND, cli.status());
  ASSERT_TRUE(cli.ParseFromString(ozn::testing::FromHex("10 0b")));
  EXPECT_EQ(pm::STATUS_CONFLICT, cli.status());
  pm::AuditLogStatusResponseMsg audit;
  ASSERT_TRUE(audit.ParseFromString(ozn::testing::FromHex("10 0a")));
  EXPECT_EQ(pm::CONFLICT, audit.status());
  pm::CentralCliStatusResponseMsg code;
  code.set_return_code(~uint64_t{0});
  ASSERT_TRUE(cli.ParseFromString(code.SerializeAsString()));
  EXPECT_EQ(18446744073709551615u, cli.return_code());
}

TEST(ManagementSchemaWire, AbsentFieldsRead) {
  ozn::schema_testing::ExpectAbsentEnumReads({
      {"talvor.ozn.ida.HostEntry", "key", ida::HP_NAME},
      {"talvor.ozn.ida.InterfaceEntry", "ip_config", ida::DHCP},
      {"talvor.ozn.ida.Interface", "link_status", ida::DOWN},
      {"talvor.ozn.ida.Interface", "interface_type", ida::PHYSICAL},
      {"talvor.ozn.ida.IdaMessage", "message_type", ida::MT_INIT},
      {"talvor.ozn.ida.IdaMessage", "ida_command", ida::SYNC_INIT_REQ},
      {"talvor.ozn.ida.InventoryObject", "object_type", ida::HOST},
      {"talvor.ozn.ida.InventoryObject", "change_type", ida::CT_CREATE},
      {"talvor.ozn.ida.DcMessage", "dc_message_type", ida::DMT_INIT_START},
      {"talvor.ozn.sha.ShaStatusMsg", "type", sha::ShaStatusMsg::UNKNOWN},
      {"talvor.ozn.sha.TnThreatStateMsg", "state", sha::TnThreatStateMsg::TN_STATE_INVALID},
      {"talvor.ozn.sha.AgentStatusMsg", "status", sha::INVALID},
      {"talvor.ozn.platform_management.CentralCliStatusResponseMsg", "status", pm::STATUS_INVALID},
      {"talvor.ozn.platform_management.AuditLogStatusResponseMsg", "status", pm::INVALID_LOG_STATUS},
      {"talvor.ozn.sfhc.SfhcMessage", "message_type", sfhc::MT_INIT},
      {"talvor.ozn.sfhc.Software", "state", sfhc::INSTALLED},
      {"talvor.ozn.sfhc.OperationStatus", "status", sfhc::UNSET},
  });
  sfhc::SfhcMessage empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_return_same_correlationid());
  EXPECT_FALSE(empty.return_same_correlationid());
  EXPECT_TRUE(pb::FieldDescriptor::CPPTYPE_BOOL ==
                  sfhc::SfhcMessage::descriptor()->FindFieldByName("return_same_correlationid")->cpp_type() &&
              sfhc::SfhcMessage::descriptor()->FindFieldByName("return_same_correlationid")->has_default_value());
  sha::TnAgentStatus agent;
  EXPECT_FALSE(agent.has_threat_state());
  EXPECT_EQ(0, agent.threat_state().threat_size());
  sfhc::ServiceFabricObject object;
  EXPECT_FALSE(object.has_reboothost());
  EXPECT_EQ(0u, object.reboothost().ByteSizeLong());
}

// Interface.id is the one required field: every message that holds an
// interface without it is incomplete, and checked parses refuse it.
TEST(ManagementSchemaWire, InterfaceWithoutIdIsIncompleteUpToTheUnion) {
  pb::LogSilencer quiet;  // the refused parses log what they miss
  ida::IdaMpUnifiedMsg unified;
  ida::InventoryObject* object = unified.mutable_msg1()->add_inventory_object();
  object->mutable_host()->add_interface()->set_mtu(1500);
  ida::DcMessage dc;
  *dc.mutable_inventory_object() = *object;

  struct Case {
    const char* what;
    const pb::Message& message;
  };
  for (const Case& c : std::vector<Case>{{"host", object->host()},
                                         {"inventory object", *object},
                                         {"ida message", unified.msg1()},
                                         {"mp union", unified},
                                         {"collector record", dc}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.message.IsInitialized());
    std::unique_ptr<pb::Message> parsed(c.message.New());
    EXPECT_FALSE(parsed->ParseFromString(c.message.SerializePartialAsString()));
    EXPECT_TRUE(parsed->ParsePartialFromString(c.message.SerializePartialAsString()));
  }
  object->mutable_host()->mutable_interface(0)->set_id("vmk0");
  EXPECT_TRUE(unified.IsInitialized());
  EXPECT_TRUE(ida::Host().IsInitialized());
}

TEST(ManagementSchemaEnums, ValidNumbers) {
  struct Case {
    const char* what;
    bool (*valid)(int);
    int number;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"StatusValue 5", pm::StatusValue_IsValid, 5, true},
      {"StatusValue gap 6", pm::StatusValue_IsValid, 6, false},
      {"StatusValue gap 9", pm::StatusValue_IsValid, 9, false},
      {"StatusValue 11", pm::StatusValue_IsValid, 11, true},
      {"StatusValue 12", pm::StatusValue_IsValid, 12, false},
      {"AuditLogStatus 10", pm::AuditLogStatus_IsValid, 10, true},
      {"AuditLogStatus 11", pm::AuditLogStatus_IsValid, 11, false},
      {"sfhc MessageType 11", sfhc::MessageType_IsValid, 11, true},
      {"sfhc MessageType 12", sfhc::MessageType_IsValid, 12, false},
      {"sfhc Status 8", sfhc::Status_IsValid, 8, true},
      {"sfhc Status 9", sfhc::Status_IsValid, 9, false},
      {"sfhc SoftwareState 3", sfhc::SoftwareState_IsValid, 3, false},
      {"sha ShaStatusType 9", sha::ShaStatusMsg_ShaStatusType_IsValid, 9, true},
      {"sha ShaStatusType 10", sha::ShaStatusMsg_ShaStatusType_IsValid, 10, false},
      {"sha Status 4", sha::Status_IsValid, 4, false},
      {"ida InterfaceProperty 0", ida::InterfaceProperty_IsValid, 0, false},
      {"ida InterfaceProperty 16", ida::InterfaceProperty_IsValid, 16, true},
      {"ida HostPropertyKey 10", ida::HostPropertyKey_IsValid, 10, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, c.valid(c.number)) << c.what;
  }
  EXPECT_EQ("THREAT_OVSDB_DISCONNETED", sha::TnThreatMsg::TnThreatType_Name(sha::TnThreatMsg::THREAT_OVSDB_DISCONNETED));
  EXPECT_EQ("DEGRADE", sha::Status_Name(sha::DEGRADE));
  EXPECT_EQ("VM_RUNNING", ida::VmPowerState_Name(ida::VM_RUNNING));
}

// What a peer generated from the same schema registers: declaration order
// fixes the descriptor indexes, and the service-fabric file's descriptor is
// 3072 bytes as the generator embeds it.
TEST(ManagementSchemaFiles, DeclarationOrderAndDescriptor) {
  struct Case {
    const pb::FileDescriptor* file;
    std::vector<std::string> imports;
    std::vector<std::string> messages;
    std::vector<std::string> services;
  };
  const std::vector<std::string> unified = {
      "talvor/ozn/core_types.proto", "talvor/ozn/messaging/appinit/mpa.proto",
      "talvor/ozn/messaging/generic_unified_messaging.proto",
      "talvor/ozn/messaging/control_header_unified_messaging.proto"};
  auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {sha::ShaReportMsg::descriptor()->file(),
       unified,
       {"ShaReportMsg", "ShaStatusMsg", "PluginStatusMsg", "PluginStatus", "CorvaneStatus", "BrevikStatus",
        "NodeAgentStatus", "ComputeResourceStatus", "StorageResourceStatus", "NetworkResourceStatus", "KelsaStatus",
        "TnThreatMsg", "TnThreatStateMsg", "AgentStatusMsg", "TnAgentStateMsg", "TnAgentStatus",
        "TnThreatStateRequestMsg", "ShaReportMpUnifiedMsg", "ShaReportHostUnifiedMsg"},
       {"ThreatStateService", "ShaMpService", "ShaHostService"}},
      {sfhc::SfhcMessage::descriptor()->file(),
       unified,
       {"Software", "FileCopy", "RunCommand", "CreateOrDeleteUser", "RebootHost", "GetCertificate", "StopServices",
        "RestartServices", "FindMissingPackagesFromList", "GetRsaKey", "ServiceFabricObject", "OperationStatus",
        "SfhcMessage", "SfhcMpUnifiedMsg", "SfhcHostUnifiedMsg"},
       {"SfhcMpService", "SfhcHostService"}},
      {ida::IdaMessage::descriptor()->file(),
       unified,
       {"VmIdentifierEntry", "QevIdentifierEntry", "KvmIdentifierEntry", "HypervIdentifierEntry",
        "CloudIdentifierEntry", "VmIdentifier", "HostEntry", "InterfaceEntry", "CapabilityEntry", "Interface", "Host",
        "Node", "VmEntry", "ReservedTag", "NativeResourceTag", "VniEntry", "VirtualNetworkInterface", "IpAddressInfo",
        "GuestEntry", "GuestInfo", "VirtualMachine", "CloudNativeServiceInstance", "DcMessage", "InventoryObject",
        "IdaMessage", "IdaMpUnifiedMsg", "IdaHostUnifiedMsg"},
       {"IdaMpService", "IdaHostService"}},
      {pm::PlatformMgmtMpUnifiedMsg::descriptor()->file(),
       plus(unified, {"talvor/ozn/platform_management/central_cli.proto",
                      "talvor/ozn/platform_management/central_api.proto",
                      "talvor/ozn/platform_management/audit_log.proto"}),
       {"PlatformMgmtMpUnifiedMsg", "PlatformMgmtHostUnifiedMsg"},
       {"PlatformMgmtMpService", "PlatformMgmtHostService"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file->name());
    std::vector<std::string> imports, messages, services;
    for (int i = 0; i < c.file->dependency_count(); ++i) imports.push_back(c.file->dependency(i)->name());
    for (int i = 0; i < c.file->message_type_count(); ++i) messages.push_back(c.file->message_type(i)->name());
    for (int i = 0; i < c.file->service_count(); ++i) services.push_back(c.file->service(i)->name());
    EXPECT_EQ(c.imports, imports);
    EXPECT_EQ(c.messages, messages);
    EXPECT_EQ(c.services, services);
    for (int i = 0; i < c.file->service_count(); ++i) {
      for (int m = 0; m < c.file->service(i)->method_count(); ++m) {
        const auto* method = c.file->service(i)->method(m);
        EXPECT_FALSE(method->client_streaming() || method->server_streaming()) << method->full_name();
        EXPECT_EQ(0u, method->options().ByteSizeLong()) << method->full_name();
      }
    }
  }
  pb::FileDescriptorProto sfhc_file;
  sfhc::SfhcMessage::descriptor()->file()->CopyTo(&sfhc_file);
  EXPECT_EQ(3072u, sfhc_file.ByteSizeLong());
  EXPECT_EQ(0u, sfhc_file.options().ByteSizeLong());
  const auto& sha_options = sha::ShaReportMsg::descriptor()->file()->options();
  EXPECT_TRUE(sha_options.py_generic_services());
  EXPECT_FALSE(sha_options.has_java_generic_services() || sha_options.has_cc_generic_services());
  const auto& pm_options = pm::PlatformMgmtMpUnifiedMsg::descriptor()->file()->options();
  EXPECT_TRUE(pm_options.py_generic_services() && pm_options.java_generic_services());
  EXPECT_FALSE(pm_options.has_cc_generic_services());
  EXPECT_EQ("talvor/ozn/platform_management/common.proto",
            pm::CentralCliStatusResponseMsg::descriptor()->file()->dependency(0)->name());
}

}  // namespace
