// The store's protocol files: the option vocabulary, the object-type
// enumeration and the protocol messages and services.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "schemas/velkdb_tests/test_util.h"
#include "talvor/ozn/rpc/service_options.pb.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_types.pb.h"

namespace {

namespace pb = google::protobuf;
namespace vk = talvor::ozn::velkdb;
using velkdb_test::Bytes;
using velkdb_test::Hex;

// The pool of descriptors compiled into this test binary, not the private pool that SchemaSet
// builds from a file. It lives as long as the process, so the pointers taken from it need no
// owner.
const pb::DescriptorPool& Generated() { return *pb::DescriptorPool::generated_pool(); }

// Compares by position, so the rows must stay in the declaration order of the extensions: swapping
// two declarations fails even when their numbers are kept.
TEST(StoreOptions, SixteenOptionsWithTheirNumbersTypesAndDefaults) {
  struct Row {
    const char* name;
    const char* extends;
    int number;
    pb::FieldDescriptor::Type type;
    const char* default_text;  // enum default by name, or "" for none
  };
  const Row rows[] = {
      {"key", "FieldOptions", 50000, pb::FieldDescriptor::TYPE_BOOL, ""},
      {"parent_key", "FieldOptions", 50001, pb::FieldDescriptor::TYPE_STRING, ""},
      {"autonomous_edge", "FieldOptions", 50002, pb::FieldDescriptor::TYPE_BOOL, ""},
      {"uint32_as", "FieldOptions", 50003, pb::FieldDescriptor::TYPE_ENUM, "UINT32_DEFAULT"},
      {"uint64_as", "FieldOptions", 50004, pb::FieldDescriptor::TYPE_ENUM, "UINT64_DEFAULT"},
      {"bytes_as", "FieldOptions", 50005, pb::FieldDescriptor::TYPE_ENUM, "BYTES_DEFAULT"},
      {"redact", "FieldOptions", 50006, pb::FieldDescriptor::TYPE_ENUM, "REDACT_NONE"},
      {"full_qualified_name", "EnumValueOptions", 60000, pb::FieldDescriptor::TYPE_STRING, ""},
      {"client_id", "EnumValueOptions", 60001, pb::FieldDescriptor::TYPE_STRING, ""},
      {"permission", "EnumValueOptions", 60002, pb::FieldDescriptor::TYPE_MESSAGE, ""},
      {"object_type_id", "MessageOptions", 70000, pb::FieldDescriptor::TYPE_UINT32, ""},
      {"domain", "MessageOptions", 70001, pb::FieldDescriptor::TYPE_STRING, ""},
      {"ephemeral", "MessageOptions", 70002, pb::FieldDescriptor::TYPE_BOOL, ""},
      {"replica", "MessageOptions", 70003, pb::FieldDescriptor::TYPE_BOOL, ""},
      {"version", "FileOptions", 80000, pb::FieldDescriptor::TYPE_STRING, ""},
      {"deprecated_object_type_id", "FileOptions", 80001, pb::FieldDescriptor::TYPE_MESSAGE, ""},
  };
  const auto* file = Generated().FindFileByName("talvor/ozn/velkdb/velkdb_common.proto");
  ASSERT_NE(file, nullptr);
  // Must hold before the loop, which indexes both the rows and the extensions up to 15.
  ASSERT_EQ(file->extension_count(), 16);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/descriptor.proto");
  for (int i = 0; i < 16; ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    const auto* ext = file->extension(i);
    EXPECT_EQ(ext->name(), r.name);
    EXPECT_EQ(ext->containing_type()->full_name(), std::string("google.protobuf.") + r.extends);
    EXPECT_EQ(ext->number(), r.number);
    EXPECT_EQ(ext->type(), r.type);
    EXPECT_EQ(ext->label(), pb::FieldDescriptor::LABEL_OPTIONAL);
    // Tests the first character, so an empty text means no declared default. An enumeration field
    // without one still reads as its first value, which is why the declaration is tested and not
    // just the value read.
    if (*r.default_text) {
      ASSERT_TRUE(ext->has_default_value());
      EXPECT_EQ(ext->default_value_enum()->name(), r.default_text);
    } else {
      EXPECT_FALSE(ext->has_default_value());
    }
  }
  // Absent options read as the table's defaults through the generated identifiers.
  pb::FieldOptions none;
  EXPECT_EQ(none.GetExtension(vk::uint32_as), vk::UINT32_DEFAULT);
  EXPECT_EQ(none.GetExtension(vk::uint64_as), vk::UINT64_DEFAULT);
  EXPECT_EQ(none.GetExtension(vk::bytes_as), vk::BYTES_DEFAULT);
  EXPECT_EQ(none.GetExtension(vk::redact), vk::REDACT_NONE);
  EXPECT_FALSE(none.GetExtension(vk::key));
  // The temporary lives until the end of the full expression, so the string reference stays valid
  // for the comparison.
  EXPECT_EQ(pb::FileOptions().GetExtension(vk::version), "");
}

TEST(StoreOptions, EnumerationsAcceptExactlyTheirRows) {
  // Runs one step past each end: -1 and 17 must be refused and 0 to 16 accepted, which also proves
  // there is no gap between them.
  for (int op = -1; op <= 17; ++op) EXPECT_EQ(vk::OpMsg_Operation_IsValid(op), op >= 0 && op <= 16) << op;
  // Each pair below probes the highest accepted number and the one after it, so adding a value to
  // an enumeration fails here until the test is updated.
  EXPECT_TRUE(vk::UINT32_AS_IsValid(2));
  EXPECT_FALSE(vk::UINT32_AS_IsValid(3));
  EXPECT_TRUE(vk::UINT64_AS_IsValid(2));
  EXPECT_FALSE(vk::UINT64_AS_IsValid(3));
  EXPECT_TRUE(vk::BYTES_AS_IsValid(2));
  EXPECT_FALSE(vk::BYTES_AS_IsValid(3));
  EXPECT_TRUE(vk::REDACT_IsValid(3));
  EXPECT_FALSE(vk::REDACT_IsValid(4));
  EXPECT_EQ(vk::OpMsg::SECONDARY_DESCENDING, 16);
  EXPECT_EQ(vk::OpMsg_Operation_descriptor()->FindValueByNumber(12)->name(), "UPDATE");
}

// proto2 enumerations are closed: a number the reader does not know goes to the unknown fields.
// The field then counts as absent and the getter returns the default, yet serializing writes the
// original bytes back.
TEST(StoreOptions, OpMsgKeepsAnUnknownOperationAndReadsInvalid) {
  // 0x08 is the key of field 1 as a varint (1 << 3 | 0), and 0x11 is 17, one above the highest
  // valid operation.
  const std::string wire = Bytes({0x08, 0x11});  // op = 17
  vk::OpMsg op;
  ASSERT_TRUE(op.ParseFromString(wire));
  EXPECT_FALSE(op.has_op());
  EXPECT_EQ(op.op(), vk::OpMsg::INVALID);
  EXPECT_FALSE(op.has_index());
  EXPECT_EQ(op.SerializeAsString(), wire);
}

// Field 5001 with a length has the key 5001 << 3 | 2 = 40010, which as a varint is ca b8 02. Then
// come the length 02 and the nested message 08 07, that is field 1 with the value 7.
TEST(StoreOptions, SelfOpMsgIsTheSixBytesEveryWrapperSelfWrites) {
  vk::SelfOpMsg self;
  self.mutable_self()->set_op(vk::OpMsg::SET);
  EXPECT_EQ(Hex(self.SerializeAsString()), "ca b8 02 02 08 07");
}

// Rebuilds a message name from an enumeration constant: each underscore is dropped and raises the
// next character, all others are lowered, and "Msg" is added. CONTAINER becomes ContainerMsg.
std::string MessageNameOf(const std::string& constant) {
  std::string out;
  bool upper = true;
  for (char c : constant) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because toupper and tolower are undefined for negative
    // values other than EOF. Digits pass through unchanged but still use up the raised position,
    // so a letter straight after a digit is lowered.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = false;
  }
  return out + "Msg";
}

// The range 0 to 178 holds 179 numbers; without 17, 18, 19, 58, 94 and 126 that leaves 173.
TEST(ObjectTypes, ValidityHasExactlyTheSixRetiredGaps) {
  for (int n : {17, 18, 19, 58, 94, 126, -1, 179}) EXPECT_FALSE(vk::ObjectType_IsValid(n)) << n;
  // These are the two ends of the range and the neighbours of each gap, so a gap that grows or
  // moves is noticed.
  for (int n : {0, 16, 20, 57, 59, 93, 95, 125, 127, 178}) EXPECT_TRUE(vk::ObjectType_IsValid(n)) << n;
  const auto* e = vk::ObjectType_descriptor();
  EXPECT_EQ(e->value_count(), 173);
  int valid = 0;
  for (int n = 0; n <= 178; ++n) valid += vk::ObjectType_IsValid(n);
  // Equal to value_count above, so no value lies outside 0 to 178 and no two values share a
  // number.
  EXPECT_EQ(valid, 173);
}

// A new value must carry full_qualified_name in the exact form its constant implies; a missing
// option reads as an empty string and fails the comparison.
TEST(ObjectTypes, EveryValueButTheFirstNamesItsMessageByTheNameRule) {
  const auto* e = vk::ObjectType_descriptor();
  const auto* invalid = e->FindValueByNumber(0);
  ASSERT_NE(invalid, nullptr);
  EXPECT_EQ(invalid->name(), "INVALID_OBJECT_TYPE");
  // Zero stands for no type, so it must name no message, and the loop below skips it.
  EXPECT_FALSE(invalid->options().HasExtension(vk::full_qualified_name));
  for (int i = 0; i < e->value_count(); ++i) {
    const auto* v = e->value(i);
    if (v->number() == 0) continue;
    EXPECT_EQ(v->options().GetExtension(vk::full_qualified_name),
              "talvor.ozn.velkdb." + MessageNameOf(v->name()))
        << v->name();
  }
  // Pins the helper itself on names with digits, where the rule is easiest to get wrong: the V in
  // DHCPV6 is lowered, while the V after L2_ is raised.
  EXPECT_EQ(MessageNameOf("DHCPV6_IP_POOL"), "Dhcpv6IpPoolMsg");
  EXPECT_EQ(MessageNameOf("L2_VPN_SERVICE"), "L2VpnServiceMsg");
}

TEST(StoreMessages, UnknownObjectTypeIsKeptAndWrittenBack) {
  // A body, then object_type 179: an older reader sees no type. Unknown
  // fields are written after the known ones, so this order round-trips.
  const std::string wire = Bytes({0x12, 0x01, 0x41, 0x08, 0xb3, 0x01});
  // In the bytes above, 12 01 41 is field 2 with the one-byte body "A". 08 b3 01 is field 1 with
  // 0x33 + (1 << 7) = 179, one past the last valid type.
  vk::TypedObjectMsg typed;
  ASSERT_TRUE(typed.ParseFromString(wire));
  EXPECT_FALSE(typed.has_object_type());
  EXPECT_EQ(typed.object_type(), vk::INVALID_OBJECT_TYPE);
  EXPECT_EQ(typed.object_body(), "A");
  EXPECT_EQ(typed.SerializeAsString(), wire);
}

// proto2 writes repeated numbers unpacked unless told otherwise, while parsers accept both forms.
// Declaring these lists packed would change the bytes written and fail here.
TEST(StoreMessages, VdbListsAreWrittenUnpackedAndReadPacked) {
  vk::PutMsg packed;
  // 0x12 is field 2 with a length, holding 3 and 7 in two bytes. On writing, each element gets its
  // own key 0x10, field 2 as a varint.
  ASSERT_TRUE(packed.ParseFromString(Bytes({0x12, 0x02, 0x03, 0x07})));
  ASSERT_EQ(packed.vdb_id_size(), 2);
  EXPECT_EQ(packed.vdb_id(0), 3u);
  EXPECT_EQ(packed.vdb_id(1), 7u);
  EXPECT_EQ(Hex(packed.SerializeAsString()), "10 03 10 07");

  vk::CopyMsg copy;
  // The same for field 3: the key 0x1a with a length comes in, and the key 0x18 with a plain
  // varint goes out.
  ASSERT_TRUE(copy.ParseFromString(Bytes({0x1a, 0x01, 0x02})));
  ASSERT_EQ(copy.dst_vdb_id_size(), 1);
  EXPECT_EQ(Hex(copy.SerializeAsString()), "18 02");
}

// Holds the file to a shape in which any field may be missing: nothing is required, so a reader
// has to test presence instead of relying on a declared default.
TEST(StoreMessages, FileHoldsSixtyEightMessagesWithoutRequiredFieldsOrDefaults) {
  const auto* file = vk::TypedObjectMsg::descriptor()->file();
  EXPECT_EQ(file->name(), "talvor/ozn/velkdb/velkdb.proto");
  EXPECT_EQ(file->message_type_count(), 68);
  // An assertion that ends the test, because the two lines after it index the imports.
  ASSERT_EQ(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(0)->name(), "talvor/ozn/velkdb/velkdb_types.proto");
  EXPECT_EQ(file->dependency(1)->name(), "talvor/ozn/rpc/service_options.proto");
  EXPECT_TRUE(file->options().py_generic_services());
  for (int m = 0; m < file->message_type_count(); ++m) {
    const auto* d = file->message_type(m);
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_FALSE(d->field(i)->is_required()) << d->full_name() << "." << d->field(i)->name();
      EXPECT_FALSE(d->field(i)->has_default_value()) << d->full_name() << "." << d->field(i)->name();
      EXPECT_FALSE(d->field(i)->is_packed()) << d->full_name() << "." << d->field(i)->name();
    }
  }
  // Every message decodes from an empty payload.
  for (int m = 0; m < file->message_type_count(); ++m) {
    // The factory owns the prototype, but New() hands its result to the caller, hence the
    // unique_ptr.
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(file->message_type(m));
    std::unique_ptr<pb::Message> msg(proto->New());
    // Parsing fails when a required field is unset, so this confirms the descriptor check above on
    // the generated classes.
    EXPECT_TRUE(msg->ParseFromString("")) << file->message_type(m)->name();
  }
}

// Fills both request kinds in one unit and reads them back, then looks at the raw bytes where the
// field keys grow to two bytes.
TEST(StoreMessages, TransactionLogUnitCarriesEveryRequestKind) {
  vk::TransactionLogUnitMsg unit;
  unit.set_transaction_id(7);
  // Each mutable call creates its level and marks it present, so the chain needs no separate
  // setup.
  unit.mutable_modify_request()->add_modify()->mutable_flush()->set_object_type(vk::CONTAINER);
  unit.mutable_flush_by_block_id_request()->add_flush()->set_block_id(1024);
  unit.add_vdb_id(1);
  vk::TransactionLogUnitMsg back;
  ASSERT_TRUE(back.ParseFromString(unit.SerializeAsString()));
  EXPECT_EQ(back.modify_request().modify(0).flush().object_type(), vk::CONTAINER);
  EXPECT_EQ(back.flush_by_block_id_request().flush(0).block_id(), 1024u);
  // Field 17 takes a two-byte key after field 16.
  EXPECT_NE(Hex(unit.SerializeAsString()).find("80 01 01 8a 01"), std::string::npos)
      << Hex(unit.SerializeAsString());
}

// One expected method. Besides -1, the streaming columns take 0 for an option explicitly set to
// false and 1 for true, so absent and false stay distinct.
struct Rpc {
  const char* name;
  const char* request;
  const char* response;
  int client_streaming;  // -1: option absent
  int server_streaming;
};

// Takes the rows in declaration order and accepts a null service, which it reports as a failure.
// The ASSERT macros need a void function and leave only this helper, not the calling test.
void ExpectService(const pb::ServiceDescriptor* s, const std::vector<Rpc>& rpcs) {
  ASSERT_NE(s, nullptr);
  // Must come before the loop, since rpcs is indexed by the method number.
  ASSERT_EQ(s->method_count(), static_cast<int>(rpcs.size()));
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    const Rpc& r = rpcs[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m->name(), r.name);
    EXPECT_EQ(m->input_type()->name(), r.request);
    EXPECT_EQ(m->output_type()->name(), r.response);
    // Streaming comes only from the options, never from the language's markers.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
    const auto& o = m->options();
    // Presence is compared first because an absent option reads as false, just like one set to
    // false; the value is then checked only where the row expects the option.
    EXPECT_EQ(o.HasExtension(talvor::ozn::rpc::client_streaming), r.client_streaming >= 0);
    EXPECT_EQ(o.HasExtension(talvor::ozn::rpc::server_streaming), r.server_streaming >= 0);
    if (r.client_streaming >= 0) {
      EXPECT_EQ(o.GetExtension(talvor::ozn::rpc::client_streaming), r.client_streaming == 1);
    }
    if (r.server_streaming >= 0) {
      EXPECT_EQ(o.GetExtension(talvor::ozn::rpc::server_streaming), r.server_streaming == 1);
    }
    EXPECT_FALSE(o.HasExtension(talvor::ozn::rpc::requires_local_context));
  }
}

// The columns after the response name are client and server streaming. Rows with 1, 0 stream
// requests, rows with 0, 1 stream responses, and 0, 0 marks a unary call that states both options.
// The three VDb calls with -1, -1 must leave both unset, so adding an explicit false there fails.
TEST(StoreServices, VelkDbRpcsInOrderWithTheirCallKinds) {
  ExpectService(Generated().FindServiceByName("talvor.ozn.velkdb.VelkDb"),
                {
                    {"Put", "PutRequestMsg", "PutResponseMsg", 1, 0},
                    {"Delete", "DeleteRequestMsg", "DeleteResponseMsg", 1, 0},
                    {"Flush", "FlushRequestMsg", "FlushResponseMsg", 1, 0},
                    {"Patch", "PatchRequestMsg", "PatchResponseMsg", 1, 0},
                    {"Copy", "CopyRequestMsg", "CopyResponseMsg", 1, 0},
                    {"FlushByBlockId", "FlushByBlockIdRequestMsg", "FlushByBlockIdResponseMsg", 1, 0},
                    {"Modify", "ModifyRequestMsg", "ModifyResponseMsg", 1, 0},
                    {"Get", "GetRequestMsg", "GetResponseMsg", 0, 1},
                    {"Query", "QueryRequestMsg", "QueryResponseMsg", 0, 1},
                    {"CreateVDb", "CreateVDbRequestMsg", "CreateVDbResponseMsg", -1, -1},
                    {"DeleteVDb", "DeleteVDbRequestMsg", "DeleteVDbResponseMsg", -1, -1},
                    {"GetVDbId", "GetVDbIdRequestMsg", "GetVDbIdResponseMsg", -1, -1},
                    {"Monitor", "MonitorRequestMsg", "MonitorResponseMsg", 0, 1},
                    {"ConfigureMonitor", "ConfigureMonitorRequestMsg", "ConfigureMonitorResponseMsg", 0, 0},
                    {"GetTransactionLogs", "GetTransactionLogsRequestMsg", "GetTransactionLogsResponseMsg", 0, 1},
                    {"GetMerkleTree", "GetMerkleTreeRequestMsg", "GetMerkleTreeResponseMsg", 0, 0},
                });
}

// Each row expects both options to be absent, not merely false. A method added to the service
// changes the count and fails until it gets a row at its position.
TEST(StoreServices, VelkDbOpsRpcsAreUnaryWithoutOptions) {
  ExpectService(Generated().FindServiceByName("talvor.ozn.velkdb.VelkDbOps"),
                {
                    {"LoadSchema", "LoadSchemaRequestMsg", "LoadSchemaResponseMsg", -1, -1},
                    {"GetSchema", "GetSchemaRequestMsg", "GetSchemaResponseMsg", -1, -1},
                    {"GetSchemaVersion", "GetSchemaVersionRequestMsg", "GetSchemaVersionResponseMsg", -1, -1},
                    {"GetMetrics", "GetMetricsRequestMsg", "GetMetricsResponseMsg", -1, -1},
                    {"AddClientCertificate", "AddClientCertificateRequestMsg", "AddClientCertificateResponseMsg", -1, -1},
                    {"DeleteClientCertificate", "DeleteClientCertificateRequestMsg",
                     "DeleteClientCertificateResponseMsg", -1, -1},
                    {"GetClientCertificate", "GetClientCertificateRequestMsg", "GetClientCertificateResponseMsg", -1, -1},
                });
}

}  // namespace
