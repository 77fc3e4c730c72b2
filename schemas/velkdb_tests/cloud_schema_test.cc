// The public-cloud gateway store schema: file frame, object table, wire forms
// and the records it must keep.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "schemas/velkdb_tests/schema_checker.h"
#include "schemas/velkdb_tests/test_util.h"
#include "schemas/velkdb_tests/wire_cases.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_cloud.pb.h"

namespace {

namespace pb = google::protobuf;
namespace vk = talvor::ozn::velkdb;
using velkdb_test::Bytes;
using velkdb_test::kNone;
using velkdb_test::kReplicaFalse;
using velkdb_test::SchemaSet;

// The path serves as the lookup key in both SchemaSet and the generated pool, so it must be the
// full registered name.
constexpr const char* kFile = "talvor/ozn/velkdb/velkdb_schema_cloud.proto";

// Pins the shape of the file: its imports, the order of its messages and nested enums, and the
// plainness of its fields. Adding, moving or renumbering a declaration in the schema means
// changing the lists here as well.
TEST(CloudSchema, FileFrameAndDeclarationOrder) {
  const auto* file = SchemaSet::Get().File(kFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "talvor.ozn.velkdb");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2);
  // Must be an ASSERT, as the lines below index the imports by position.
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "talvor/ozn/velkdb/velkdb_common.proto");
  EXPECT_EQ(file->dependency(1)->name(), "talvor/ozn/velkdb/velkdb_schema_common.proto");
  EXPECT_EQ(file->dependency(2)->name(), "talvor/ozn/velkdb/velkdb_schema_inventory.proto");
  // CopyTo fills in options just when the file sets some. That makes has_options a test for the
  // presence of any file option, with no need to name them one by one.
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  EXPECT_FALSE(proto.has_options());
  // Counts cannot be negative, so a zero sum means that each of them is zero. Only top-level enums
  // are counted here; nested ones are collected in the loop below.
  EXPECT_EQ(file->enum_type_count() + file->service_count() + file->extension_count(), 0);

  const std::vector<std::string> messages = {
      "VmThreatMsg", "VmStateMsg", "CloudGwHaStateMsg", "VmUpgradeMsg", "VmCertMsg", "PublicToSecondaryIpMsg",
      "CloudNetworkCidrInfoMsg", "PublicCloudGatewayConfigMsg", "PublicCloudManagerSyncMsg",
      "PublicCloudManagerVpnIpPrefixMsg", "CloudGatewayIpMsg", "CloudNetworkConfigMsg",
      "CloudServiceEndpointIpConfigMsg", "VmUpgradeStateMsg", "VmDesiredVersionMsg", "CloudUpgradeConfigMsg",
      "VmLogForwardingMsg"};
  const std::vector<std::string> enums = {"VmThreatMsg.VmThreatType", "VmThreatMsg.VmThreatEntityType",
                                          "VmStateMsg.VmState", "CloudGwHaStateMsg.CloudGwHaState",
                                          "VmUpgradeStateMsg.VmUpgradeState"};
  // The loop indexes messages by m, so a difference in length has to stop the test before it reads
  // past the end of the vector.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));
  std::vector<std::string> got_enums;
  for (int m = 0; m < file->message_type_count(); ++m) {
    const pb::Descriptor* d = file->message_type(m);
    EXPECT_EQ(d->name(), messages[m]) << "message " << m;
    EXPECT_EQ(d->nested_type_count() + d->oneof_decl_count(), 0) << d->name();
    EXPECT_FALSE(d->options().HasExtension(vk::ephemeral)) << d->name();
    // Names are gathered message by message, each with its parent in front, so the final
    // comparison checks owner, name and order together.
    for (int i = 0; i < d->enum_type_count(); ++i) got_enums.push_back(d->name() + "." + d->enum_type(i)->name());
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Numbered from 1 without gaps, every field plain but the key.
      EXPECT_EQ(f->number(), i + 1) << f->full_name();
      EXPECT_FALSE(f->is_required() || f->has_default_value()) << f->full_name();
      pb::FieldDescriptorProto fp;
      f->CopyTo(&fp);
      // The two sides must agree for each field: the key has options, and the others have none. A
      // field marked deprecated but not as key gives true against false and fails, and so does one
      // that spells out key as false.
      EXPECT_EQ(fp.has_options(), f->options().GetExtension(vk::key)) << f->full_name();
    }
  }
  EXPECT_EQ(got_enums, enums);
}

// The size is pinned to one number, so a schema edit that changes it must update 3580 here. An
// edit that leaves the size unchanged passes this check.
TEST(CloudSchema, EncodedDescriptorHasItsLength) {
  const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(kFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(velkdb_test::EncodedDescriptorSize(file), 3580u);
  // A pool holds one descriptor per file, so comparing pointers is enough to show that the
  // generated class and the lookup by name lead to the same file.
  EXPECT_EQ(file, vk::VmStateMsg::descriptor()->file());
}

// One row for each message that is stored as an object. The rows are checked in two directions:
// each listed message must pass CheckObject and have its key as field 1, and afterwards the whole
// file is searched for messages that carry an object type but have no row.
TEST(CloudSchema, ObjectTable) {
  const velkdb_test::ObjectRow rows[] = {
      {"VmStateMsg", 45, "local/public_cloud/gw", "vm_id", {}, kNone},
      {"CloudGwHaStateMsg", 46, "local/edge_services", "key_string", {}, kReplicaFalse},
      {"VmUpgradeMsg", 47, "local/public_cloud/gw", "vm_id", {}, kNone},
      {"VmCertMsg", 78, "local/public_cloud/gw", "vm_id", {}, kNone},
      {"PublicToSecondaryIpMsg", 85, "local/public_cloud/pcm", "public_ip", {}, kNone},
      {"CloudNetworkCidrInfoMsg", 98, "local/public_cloud/gw", "cloud_network_id", {}, kNone},
      {"PublicCloudGatewayConfigMsg", 99, "local/public_cloud/gw", "pcg_id", {}, kNone},
      {"PublicCloudManagerSyncMsg", 107, "local/public_cloud/pcm", "app_name", {}, kNone},
      {"PublicCloudManagerVpnIpPrefixMsg", 122, "local/public_cloud/pcm", "ip", {}, kReplicaFalse},
      {"CloudNetworkConfigMsg", 124, "local/public_cloud/gw", "cloud_network_id", {}, kNone},
      {"CloudServiceEndpointIpConfigMsg", 157, "local/public_cloud/gw", "cloud_network_service_id", {}, kNone},
      {"VmUpgradeStateMsg", 159, "local/public_cloud/gw", "vm_id", {}, kNone},
      {"CloudUpgradeConfigMsg", 160, "local/public_cloud/gw", "cloud_network_id", {}, kNone},
      {"VmLogForwardingMsg", 178, "local/public_cloud/gw", "vm_id", {}, kNone},
  };
  const auto& schema = SchemaSet::Get();
  std::set<std::string> listed;
  for (const auto& row : rows) {
    listed.insert(row.message);
    // Problems are added as non-fatal failures, so one run reports them for all rows instead of
    // stopping at the first.
    for (const auto& problem : velkdb_test::CheckObject(schema, row)) ADD_FAILURE() << problem;
    const auto* key = velkdb_test::KeyField(schema.Message(row.message));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->number(), 1);
    // Keyed by text, but for the VPN prefix, whose key is an IpPrefixMsg.
    const std::string type = key->type() == pb::FieldDescriptor::TYPE_MESSAGE ? key->message_type()->name()
                                                                               : key->type_name();
    EXPECT_EQ(type, row.message == "PublicCloudManagerVpnIpPrefixMsg" ? "IpPrefixMsg" : "string") << row.message;
  }
  const auto* file = schema.File(kFile);
  for (int m = 0; m < file->message_type_count(); ++m) {
    const auto* d = file->message_type(m);
    // Works both ways. The file has 17 messages and the table 14 rows, so VmThreatMsg,
    // CloudGatewayIpMsg and VmDesiredVersionMsg must have no object type. A new stored message
    // without a row fails here.
    EXPECT_EQ(d->options().HasExtension(vk::object_type_id), listed.count(d->name()) == 1) << d->name();
  }
}

TEST(CloudSchema, GoldenEncodings) {
  // Each case pairs a message in text format with its bytes. The text may name fields in any
  // order, as in CloudNetworkConfigMsg: ip_range stands between two pcg_ip entries but is written
  // first as field 2, and the two entries follow in their own order. The boot time 1099511627776
  // is 2^40, which takes five 80 bytes and 20.
  const velkdb_test::WireCase cases[] = {
      // Zero values that are set are present and written.
      {"CloudGwHaStateMsg", "split_brain_heal_count: 0", Bytes({0x20, 0x00})},
      {"PublicCloudManagerSyncMsg", "is_ready: false", Bytes({0x10, 0x00})},
      {"VmLogForwardingMsg", "enable: \"\"", Bytes({0x12, 0x00})},
      {"VmStateMsg", "", ""},
      {"CloudGwHaStateMsg", "key_string: \"k\" state: ACTIVE_STANDALONE previous_state: DOWN",
       Bytes({0x0a, 0x01, 0x6b, 0x10, 0x05, 0x18, 0x01})},
      {"VmStateMsg", "vm_id: \"v\" threat { entity_type: THREAT_ENTITY_MODULE threat_type: THREAT_UNKNOWN } "
       "boot_time: 1099511627776 vdb_id: 1",
       Bytes({0x0a, 0x01, 0x76, 0x22, 0x04, 0x08, 0x03, 0x18, 0x01, 0x50, 0x01, 0x58, 0x80, 0x80, 0x80, 0x80, 0x80,
              0x20})},
      {"PublicCloudManagerVpnIpPrefixMsg", "ip { ipv4: 167772160 prefix_length: 8 }",
       Bytes({0x0a, 0x07, 0x08, 0x80, 0x80, 0x80, 0x50, 0x18, 0x08})},
      {"CloudNetworkConfigMsg", "pcg_ip { is_peer: true } ip_range { prefix_length: 16 } pcg_ip { vtep_label: 2 }",
       Bytes({0x12, 0x02, 0x18, 0x10, 0x1a, 0x02, 0x20, 0x01, 0x1a, 0x02, 0x18, 0x02})},
      {"PublicCloudGatewayConfigMsg", "pcg_id: \"g\" interface { device_index: 1 }",
       Bytes({0x0a, 0x01, 0x67, 0x12, 0x02, 0x20, 0x01})},
      {"VmUpgradeStateMsg", "upgrade_state: VM_UPGRADE_ERR upgrade_error: \"\\377\"",
       Bytes({0x10, 0x03, 0x1a, 0x01, 0xff})},
  };
  for (const auto& c : cases) velkdb_test::ExpectWire(c);
}

TEST(CloudSchema, RecordsThatAreNotItsOwnAreKeptAndWrittenBack) {
  // Two kinds of mismatch occur. A number outside the enum, such as state 5, is one; vm_id sent as
  // a varint although it is text is the other. In the CloudGwHaStateMsg case the bad
  // previous_state arrives first but is written last, because known fields go out before unknown
  // ones. The ten-byte value for upgrade_state is -1.
  const velkdb_test::UnknownCase cases[] = {
      {"VmStateMsg", "state", Bytes({0x10, 0x05}), ""},
      {"VmStateMsg", "vm_id", Bytes({0x08, 0x01}), ""},
      {"VmThreatMsg", "entity_type", Bytes({0x08, 0x04}), ""},
      {"VmThreatMsg", "threat_type", Bytes({0x18, 0x02}), ""},
      {"CloudGwHaStateMsg", "previous_state", Bytes({0x18, 0x06, 0x20, 0x01}), Bytes({0x20, 0x01, 0x18, 0x06})},
      {"VmUpgradeStateMsg", "upgrade_state",
       Bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), ""},
      {"CloudServiceEndpointIpConfigMsg", "container_id", Bytes({0x10, 0x07}), ""},
  };
  for (const auto& c : cases) velkdb_test::ExpectUnknownKept(c);
}

}  // namespace
