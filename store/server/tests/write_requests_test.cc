/*
 * Checks how client requests are validated and turned into queued updates, then committed. Run
 * takes a single request through the path a transaction follows: a transaction id,
 * PreprocessWrites filling the log transaction and the builder, then CommitTransaction, which is
 * skipped when preprocessing refuses. The tests cover which VDbs an item applies to, the error
 * given for each kind of bad item, patches, decoders kept between transactions and requests handed
 * over to be moved from. Records are read back from the database to show what a commit wrote or
 * that a refusal wrote nothing.
 */
#include "store/server/write_requests.h"

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "common/testing/log_capture.h"
#include "common/testing/temp_dir.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "store/server/tests/fixture.h"
#include "store/server/vdb_registry.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {
namespace {

namespace msg = talvor::ozn::velkdb;
using test::kSwitch;

class WriteRequestsTest : public ::testing::Test {
 protected:
  // The database is opened and the core recovered before the registry uses them. The two VDbs
  // created get ids 2 and 3 after the main one, 1; the tests rely on these and use 9 as an id that
  // does not exist.
  void SetUp() override {
    ASSERT_TRUE(db_.Open((dir_.path() / "db").string()).ok());
    ASSERT_TRUE(core_.Recover().ok());
    ASSERT_TRUE(vdbs_.Init().ok());
    VDbId id = 0;
    ASSERT_TRUE(vdbs_.CreateVDb("controller", std::string("two"), &id).ok());
    ASSERT_TRUE(vdbs_.CreateVDb("controller", std::string("three"), &id).ok());
  }

  // Runs one request as one transaction; the VDbs of every stored switch,
  // by name, when it succeeds.
  // `decoders`: kept across transactions, as the server keeps them.
  Status Run(const google::protobuf::Message& request, const std::string& client = "controller",
             std::map<std::string, VDbSet>* stored = nullptr, BodyDecoders* decoders = nullptr) {
    uint64_t id = 0;
    EXPECT_TRUE(core_.GetNextTxnId(&id));
    VelkDbUpdateLog::Transaction txn(schema_, client, id);
    UpdatesBuilder builder(schema_, db_);
    // `decoders` may be null, as it is for most callers here; the tests that pass one check what
    // is carried from one transaction to the next.
    WriteContext context{schema_, vdbs_, client, txn, builder, false, decoders};
    bool sync = false;
    ozn::testing::LogCapture quiet;
    Status status = PreprocessWrites(context, {&request}, sync);
    quiet.Stop();
    // A refused request leaves here before the commit, so the builder is dropped with what was
    // queued and `stored` stays as it was.
    if (!status.ok()) return status;
    ObjectChanges updated, deleted;
    status = core_.CommitTransaction(sync, builder, txn, nullptr, updated, deleted);
    // Names are merged into the map, not set afresh: one object can have several records, and
    // their VDb sets are joined. A caller that reuses the map has to clear it first.
    if (stored != nullptr) {
      std::vector<KeyValue> records;
      EXPECT_TRUE(db_.PrefixFilter(nullptr, EncodeTypePrefix(schema_, kSwitch), records).ok());
      for (const auto& [key, value] : records) {
        std::string type, name, code;
        DecodeObjectKey(schema_, key, &type, &name, &code);
        VDbSet ids = RecordVDbs(code);
        (*stored)[name].insert(ids.begin(), ids.end());
      }
    }
    return status;
  }

  // Without `vdbs` the message names no VDb at all, which is not the same as naming VDb 1: the
  // item then follows the one before it.
  static msg::PutMsg PutOf(const std::string& name, std::vector<uint32_t> vdbs = {}) {
    msg::PutMsg put;
    put.mutable_object()->set_object_body(test::SwitchBody(name, "v"));
    test::FixtureSchema().SetObjectType(kSwitch, put.mutable_object());
    for (uint32_t v : vdbs) put.add_vdb_id(v);
    return put;
  }

  // The id travels as a serialized switch with its name filled in and an empty value, not as plain
  // text.
  msg::ObjectRequestMsg ObjectOf(const std::string& name) {
    msg::ObjectRequestMsg object;
    schema_.SetObjectType(kSwitch, &object);
    object.set_embedded_id(test::SwitchBody(name, ""));
    return object;
  }

  const Schema& schema_ = test::FixtureSchema();
  ozn::testing::TempDir dir_{"write_requests"};
  DbAccess db_{nullptr};
  StoreCore core_{schema_, db_, kDefaultTxnLogSize, nullptr};
  // Members are built in the order declared, so the database exists before the core that refers to
  // it and the core before the registry; destruction runs the other way.
  VDbRegistry vdbs_{schema_, db_, core_};
};

TEST_F(WriteRequestsTest, ItemsWithoutVDbsFollowThePreviousItem) {
  msg::PutRequestMsg puts;
  *puts.add_put() = PutOf("a", {3});
  *puts.add_put() = PutOf("b");
  std::map<std::string, VDbSet> stored;
  ASSERT_TRUE(Run(puts, "controller", &stored).ok());
  // "b" names no VDb and takes {3} from "a" before it.
  EXPECT_EQ(stored, (std::map<std::string, VDbSet>{{"a", {3}}, {"b", {3}}}));

  msg::PutRequestMsg single;
  *single.add_put() = PutOf("c");
  stored.clear();
  ASSERT_TRUE(Run(single, "controller", &stored).ok());
  // With no earlier item to follow, a put goes to VDb 1. The VDb of the previous request, 3, is
  // not carried over.
  EXPECT_EQ(stored["c"], VDbSet{1});

  // Copy from 2 to [2, 3] copies to 3 only; to [2] it does nothing.
  msg::ModifyRequestMsg modify;
  *modify.add_modify()->mutable_put() = PutOf("d", {2});
  auto* copy = modify.add_modify()->mutable_copy();
  *copy->mutable_object() = ObjectOf("d");
  // The put above queues "d" in VDb 2 within the same transaction, and the copy has to find it
  // there although it is not stored yet. The source is dropped from the destinations, leaving 3 to
  // add.
  copy->set_src_vdb_id(2);
  copy->add_dst_vdb_id(2);
  copy->add_dst_vdb_id(3);
  stored.clear();
  ASSERT_TRUE(Run(modify, "controller", &stored).ok());
  EXPECT_EQ(stored["d"], (VDbSet{2, 3}));
}

// Handed-over requests: the puts' bodies move into the builder, while the
// log keeps the requests as they came. The puts of one request name their
// types by compiled id or as unknown varints, in any mix, and each is
// checked for its own type.
TEST_F(WriteRequestsTest, HandedOverPutsKeepTheirTypesAndTheLogKeepsTheRequests) {
  // Gives a put its type as the compiled enum field when asked. The id is worked out first,
  // because it is read from the unknown field that is cleared next.
  auto typed = [&](msg::PutMsg put, bool compiled) {
    if (compiled) {
      const auto id = static_cast<msg::ObjectType>(schema_.TypeId(schema_.GetObjectType(put.object())));
      put.mutable_object()->mutable_unknown_fields()->Clear();
      put.mutable_object()->set_object_type(id);
    }
    return put;
  };
  msg::PutMsg port;
  {
    auto body = schema_.NewMessage(test::kPort);
    body->GetReflection()->SetUInt32(body.get(), body->GetDescriptor()->FindFieldByName("id"), 7);
    port.mutable_object()->set_object_body(body->SerializeAsString());
    schema_.SetObjectType(test::kPort, port.mutable_object());
  }
  // Switches and a port alternate, and the third put carries its type in the other form, so a type
  // remembered from the previous item would give a wrong body check or permission.
  msg::PutRequestMsg request;
  *request.add_put() = typed(PutOf("a"), true);
  *request.add_put() = typed(port, true);
  *request.add_put() = typed(PutOf("b"), false);
  *request.add_put() = typed(PutOf("c"), true);
  msg::ModifyRequestMsg modify;
  *modify.add_modify()->mutable_put() = typed(PutOf("d"), true);
  const std::string request_bytes = request.SerializeAsString();

  struct Case {
    std::string client;
    int32_t code;
  };
  // The agent may write switches, not ports.
  for (const Case& c : {Case{"controller", Status::SUCCESS}, Case{"agent", Status::PERMISSION_DENIED}}) {
    SCOPED_TRACE(c.client);
    // The call may move bodies out of the messages it is given, so every client gets its own
    // copies and the originals stay usable for comparing.
    msg::PutRequestMsg owned_request = request;
    msg::ModifyRequestMsg owned_modify = modify;
    uint64_t id = 0;
    ASSERT_TRUE(core_.GetNextTxnId(&id));
    VelkDbUpdateLog::Transaction txn(schema_, c.client, id);
    UpdatesBuilder builder(schema_, db_);
    WriteContext context{schema_, vdbs_, c.client, txn, builder};
    bool sync = false;
    ozn::testing::LogCapture quiet;
    Status status = PreprocessOwnedWrites(context, {&owned_request, &owned_modify}, sync);
    quiet.Stop();
    // For the agent the refusal comes from the port in second place, although the switch before it
    // was allowed: one forbidden item fails the whole call.
    ASSERT_EQ(status.code, c.code) << status.message;
    if (!status.ok()) continue;
    // One log unit for each request handed over, not for each item.
    ASSERT_EQ(txn.request_units.size(), 2u);
    msg::TransactionLogUnitMsg unit;
    ASSERT_TRUE(unit.ParseFromString(txn.request_units[0]));
    msg::PutRequestMsg logged;
    // The expected request is parsed from its bytes, as the logged one was, so that fields which
    // parsing keeps apart, such as unknown ones, are serialized in the same order on both sides.
    ASSERT_TRUE(logged.ParseFromString(request_bytes));
    EXPECT_EQ(unit.put_request().SerializeAsString(), logged.SerializeAsString());
    auto switches = builder.QueuedOf(test::kSwitch);
    // Three switches come from the put request and "d" from the modify request.
    ASSERT_EQ(switches.size(), 4u);
    for (size_t i = 0; i < switches.size(); ++i) {
      // The queue is in name order, so index 0 must hold the body of "a" and index 3 that of "d".
      // A full body here also shows that moving it did not lose or mix up content.
      EXPECT_EQ(switches[i].second.at(0)->body, test::SwitchBody(std::string(1, static_cast<char>('a' + i)), "v"));
    }
    auto ports = builder.QueuedOf(test::kPort);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].second.at(0)->body, port.object().object_body());
  }
}

TEST_F(WriteRequestsTest, RefusedItems) {
  auto put = [](const msg::PutMsg& item) {
    msg::PutRequestMsg r;
    *r.add_put() = item;
    return r;
  };
  // The type can sit in the known field or among the unknown ones, so both are cleared to leave
  // the put with no type.
  msg::PutMsg untyped = PutOf("a");
  untyped.mutable_object()->clear_object_type();
  untyped.mutable_object()->mutable_unknown_fields()->Clear();
  msg::PutMsg keyless = PutOf("");
  // A one-letter name takes three bytes on the wire: tag, length and the letter. Cutting three
  // bytes leaves a well-formed body with just the value.
  keyless.mutable_object()->set_object_body(test::SwitchBody("x", "v").substr(3));  // name cut away
  // A port whose nested record lacks its required field.
  msg::PutMsg unchecked;
  {
    // Touching the nested message makes it present while its required field stays unset. The
    // partial form of serializing is needed because the plain one demands that required fields are
    // set.
    auto port = schema_.NewMessage(test::kPort);
    const auto* d = port->GetDescriptor();
    port->GetReflection()->SetUInt32(port.get(), d->FindFieldByName("id"), 7);
    port->GetReflection()->MutableMessage(port.get(), d->FindFieldByName("checked"));
    unchecked.mutable_object()->set_object_body(port->SerializePartialAsString());
    schema_.SetObjectType(test::kPort, unchecked.mutable_object());
  }
  msg::DeleteRequestMsg no_id;
  *no_id.add_delete_()->mutable_object() = ObjectOf("a");
  no_id.mutable_delete_(0)->mutable_object()->clear_embedded_id();
  // Two different refusals: 70000 is above 65535 and so cannot be a VDb id, while 9 is a possible
  // id that no VDb has.
  msg::CopyRequestMsg far_source, unknown_source;
  *far_source.add_copy()->mutable_object() = ObjectOf("a");
  far_source.mutable_copy(0)->set_src_vdb_id(70000);
  *unknown_source.add_copy()->mutable_object() = ObjectOf("a");
  unknown_source.mutable_copy(0)->set_src_vdb_id(9);
  // The same copy inside a modify request is reported as "vdb_id=9", without the "src_" of a plain
  // copy request. `two` fills both put and delete in one item, and `none` has an item with nothing
  // in it.
  msg::ModifyRequestMsg modify_unknown_source, two, none;
  *modify_unknown_source.add_modify()->mutable_copy() = unknown_source.copy(0);
  *two.add_modify()->mutable_put() = PutOf("a");
  *two.mutable_modify(0)->mutable_delete_()->mutable_object() = ObjectOf("a");
  none.add_modify();
  msg::FlushByBlockIdRequestMsg no_block;
  no_block.add_flush();
  // A type the controller may not write. The same request is used again at the end, where the
  // server itself sends it.
  msg::FlushRequestMsg flush_status;
  schema_.SetObjectType(test::kStatus, flush_status.add_flush());

  // The cases point into this array, so it has to outlive them; put(unchecked) is last, at index
  // 5.
  const msg::PutRequestMsg puts[] = {put(untyped), put(keyless), put(PutOf("a", {70000})), put(PutOf("a", {9})),
                                     put(PutOf("a")), put(unchecked)};
  const struct {
    const google::protobuf::Message* request;
    const char* client;
    Status::Code code;
    std::string text;
  } cases[] = {
      {&puts[0], "controller", Status::INVALID_ARGUMENT, "Unrecognized object type "},
      {&puts[1], "controller", Status::INVALID_ARGUMENT, "id is missing from object being put"},
      {&puts[5], "controller", Status::INVALID_ARGUMENT, "id is missing from object being put"},
      {&puts[2], "controller", Status::INVALID_ARGUMENT, "invalid vdb id"},
      {&puts[3], "controller", Status::INVALID_ARGUMENT, "vdb_id=9 not found"},
      {&puts[4], "agent", Status::PERMISSION_DENIED,
       "agent does not have write permission for talvor.ozn.storetest.SwitchMsg"},
      {&no_id, "controller", Status::INVALID_ARGUMENT, "Missing object id for DEL message"},
      {&far_source, "controller", Status::INVALID_ARGUMENT, "invalid src vdb id"},
      {&unknown_source, "controller", Status::INVALID_ARGUMENT, "src_vdb_id=9 not found"},
      {&modify_unknown_source, "controller", Status::INVALID_ARGUMENT, "vdb_id=9 not found"},
      {&two, "controller", Status::INVALID_ARGUMENT,
       "Modify request should only include one of pub/delete/flush/patch/copy messages"},
      {&none, "controller", Status::INVALID_ARGUMENT,
       "Modify request doesn't include any of pub/delete/flush/patch/copy/flush_by_block_id messages"},
      {&no_block, "controller", Status::INVALID_ARGUMENT, "Missing block id for FLUSH by Block Id message"},
      {&flush_status, "controller", Status::PERMISSION_DENIED,
       "controller does not have write permission for talvor.ozn.storetest.StatusMsg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Status status = Run(*c.request, c.client);
    EXPECT_EQ(status.code, c.code) << status.message;
    // Compares as many characters as the expected text has, so a case can leave out the end of a
    // message, as "Unrecognized object type " does.
    EXPECT_EQ(status.message.substr(0, c.text.size()), c.text);
  }
  // One look after the loop covers every case: nothing is stored beforehand, so an object of
  // whatever type found here would come from a refused request.
  std::vector<KeyValue> objects;
  ASSERT_TRUE(db_.PrefixFilter(nullptr, std::string(1, kObjectPrefix), objects).ok());
  EXPECT_TRUE(objects.empty()) << "a refused request writes nothing";

  // The server's own flush needs no right.
  uint64_t id = 0;
  ASSERT_TRUE(core_.GetNextTxnId(&id));
  VelkDbUpdateLog::Transaction txn(schema_, "store-server", id);
  UpdatesBuilder builder(schema_, db_);
  WriteContext context{schema_, vdbs_, "store-server", txn, builder, true};
  // Starts as true so that the check below proves the call sets it, and does not merely leave it
  // alone.
  bool sync = true;
  EXPECT_TRUE(PreprocessWrites(context, {&flush_status}, sync).ok());
  EXPECT_FALSE(sync);
  // An empty list of requests is an error even for the server's own client.
  EXPECT_EQ(PreprocessWrites(context, {}, sync).message, "Received empty request from store-server");
}

// "name:value{vdbs}" of every stored switch record.
std::vector<std::string> SwitchRecords(DbAccess& db, const Schema& schema) {
  // Unlike Run's map, this keeps records apart, so two bodies of one switch show as "a:v{1}" and
  // "a:w{2}" and a merged record as "a:z{1,2}". Records stay in key order, unsorted.
  std::vector<KeyValue> records;
  EXPECT_TRUE(db.PrefixFilter(nullptr, EncodeTypePrefix(schema, kSwitch), records).ok());
  std::vector<std::string> out;
  for (const auto& [key, value] : records) {
    std::string type, name, code;
    DecodeObjectKey(schema, key, &type, &name, &code);
    // The first byte of a stored value is not part of the body and has to be skipped before
    // parsing.
    auto body = schema.ParseMessage(kSwitch, value.substr(1));
    std::string text = name + ":" + body->GetReflection()->GetString(*body, body->GetDescriptor()->FindFieldByName("value"));
    std::string ids;
    for (VDbId v : RecordVDbs(code)) ids += (ids.empty() ? "" : ",") + std::to_string(v);
    out.push_back(text + "{" + ids + "}");
  }
  return out;
}

msg::PatchMsg PatchOf(const std::string& name, const std::string& value, const std::string& op_text,
                      std::vector<uint32_t> vdbs = {}) {
  // A patch has two halves: a switch body that names the object and carries the new values, and an
  // op message saying what to do with each field. The op message is written as text, such as
  // "value { op: SET }", and parsed into the op type that goes with switches.
  const Schema& schema = test::FixtureSchema();
  msg::PatchMsg patch;
  schema.SetObjectType(kSwitch, &patch);
  patch.set_value(test::SwitchBody(name, value));
  auto op = schema.NewMessage(Schema::GetOpMsgTypeName(kSwitch));
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(op_text, op.get()));
  patch.set_op_msg(op->SerializeAsString());
  for (uint32_t v : vdbs) patch.add_vdb_id(v);
  return patch;
}

TEST_F(WriteRequestsTest, KeptDecodersKeepNothingOfEarlierBodiesAndFollowANewSchema) {
  BodyDecoders decoders;
  auto put = [](const msg::PutMsg& item) {
    msg::PutRequestMsg r;
    *r.add_put() = item;
    return r;
  };
  msg::PutMsg keyless = PutOf("");
  keyless.mutable_object()->set_object_body(test::SwitchBody("x", "v").substr(3));  // name cut away
  std::map<std::string, VDbSet> stored;
  // Leaves "a" in the decoder's message, which is the stale state the next put must not see.
  ASSERT_TRUE(Run(put(PutOf("a")), "controller", nullptr, &decoders).ok());
  // The name the last body decoded does not stand in for a missing one.
  Status status = Run(put(keyless), "controller", nullptr, &decoders);
  EXPECT_EQ(status.code, Status::INVALID_ARGUMENT);
  EXPECT_EQ(status.message, "id is missing from object being put");
  // The same decoders go on working after a refusal, and the two names found show that the put
  // without a name stored nothing under either.
  ASSERT_TRUE(Run(put(PutOf("b")), "controller", &stored, &decoders).ok());
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored.count("a") && stored.count("b"));

  // A schema loaded anew: decoders of its types, not of the one before.
  Schema schema(OZN_STORE_FIXTURE_SET, test::kPackage);
  BodyDecoders kept;  // made after the schema whose messages it holds
  // Descriptors are compared by address, which tells the types of one load from those of another
  // even if they have the same name and fields.
  const google::protobuf::Descriptor* before = kept.For(schema, kSwitch).message->GetDescriptor();
  // Asking again without a reload gives the same type, so a change further down comes from the
  // reload.
  EXPECT_EQ(kept.For(schema, kSwitch).message->GetDescriptor(), before);
  // Loads the same file into the same schema object. The contents do not differ, so decoders that
  // compared names or fields, or the schema's address, would wrongly be kept.
  ASSERT_TRUE(schema.LoadSchema(OZN_STORE_FIXTURE_SET));
  const google::protobuf::Descriptor* after = kept.For(schema, kSwitch).message->GetDescriptor();
  EXPECT_NE(after, before);
  // Not just different from the old type but the one the schema now knows.
  EXPECT_EQ(after, schema.FindMessageTypeByName(kSwitch));
}

TEST_F(WriteRequestsTest, PatchesApplyToWhatEachVDbSees) {
  msg::ModifyRequestMsg setup;
  *setup.add_modify()->mutable_put() = PutOf("a", {1});
  // Puts another body for the same switch into VDb 2, so the patch starts from two records, "v"
  // and "w".
  msg::PutMsg other = PutOf("a", {2});
  other.mutable_object()->set_object_body(test::SwitchBody("a", "w"));
  *setup.add_modify()->mutable_put() = other;
  ASSERT_TRUE(Run(setup).ok());
  ASSERT_EQ(SwitchRecords(db_, schema_), (std::vector<std::string>{"a:v{1}", "a:w{2}"}));

  // Both bodies patch to the same one: a single record for both VDbs.
  msg::PatchRequestMsg patch;
  *patch.add_patch() = PatchOf("a", "z", "value { op: SET }", {1, 2});
  // The patch is worked out for each VDb from the body it sees. Both end as "z", and equal bodies
  // share a record, so {1} and {2} become {1,2}.
  ASSERT_TRUE(Run(patch).ok());
  EXPECT_EQ(SwitchRecords(db_, schema_), (std::vector<std::string>{"a:z{1,2}"}));

  // A patch after a put in the same transaction patches the put body.
  msg::ModifyRequestMsg put_then_patch;
  *put_then_patch.add_modify()->mutable_put() = PutOf("b", {3});
  *put_then_patch.add_modify()->mutable_patch() = PatchOf("b", "q", "value { op: SET }", {3});
  // "b" is not stored when the patch is read; it finds "v" from the put queued before it, and "q"
  // is all that gets stored.
  ASSERT_TRUE(Run(put_then_patch).ok());
  EXPECT_EQ(SwitchRecords(db_, schema_), (std::vector<std::string>{"a:z{1,2}", "b:q{3}"}));
}

TEST_F(WriteRequestsTest, RefusedPatchesWriteNothing) {
  msg::PutRequestMsg put;
  *put.add_put() = PutOf("a", {1, 2});
  ASSERT_TRUE(Run(put).ok());
  // Taken once and compared after all cases: "a" with "v" in VDbs 1 and 2.
  const std::vector<std::string> before = SwitchRecords(db_, schema_);

  auto single = [](const msg::PatchMsg& item) {
    msg::PatchRequestMsg r;
    *r.add_patch() = item;
    return r;
  };
  msg::PatchMsg no_value = PatchOf("a", "z", "value { op: SET }");
  no_value.clear_value();
  msg::PatchMsg no_op = PatchOf("a", "z", "value { op: SET }");
  no_op.clear_op_msg();
  msg::PatchMsg bad_op = PatchOf("a", "z", "");
  // A lone byte with its top bit set announces more bytes that never come, so it cannot be parsed
  // as a message. Here the op message is present but broken, unlike `no_op`, where it is absent.
  bad_op.set_op_msg("\xff");
  msg::PatchMsg keyless = PatchOf("a", "z", "value { op: SET }");
  // Drops the three bytes of the name, so the value no longer tells which object to patch.
  keyless.set_value(test::SwitchBody("x", "z").substr(3));
  // The delete queued before takes "a" out of VDb 2 within this transaction, so the patch finds it
  // in 1 but not in 2 and is refused as a whole. The stored record alone would have satisfied it.
  msg::ModifyRequestMsg delete_then_patch;
  auto* del = delete_then_patch.add_modify()->mutable_delete_();
  *del->mutable_object() = ObjectOf("a");
  del->add_vdb_id(2);
  *delete_then_patch.add_modify()->mutable_patch() = PatchOf("a", "z", "value { op: SET }", {1, 2});
  // The patch for {2, 3} finds "a" in 2 and not in 3: the message names just the missing VDb, and
  // 2 is not patched either. The last two are refused by field: the key field cannot be patched,
  // and INSERT does not fit `value`.
  const msg::PatchRequestMsg patches[] = {
      single(no_value), single(no_op), single(bad_op), single(keyless),
      single(PatchOf("a", "z", "value { op: SET }", {2, 3})),
      single(PatchOf("a", "a", "name { op: SET }")),
      single(PatchOf("a", "z", "value { op: INSERT }")),
  };
  const struct {
    const google::protobuf::Message* request;
    Status::Code code;
    std::string text;
  } cases[] = {
      {&patches[0], Status::INVALID_ARGUMENT, "Missing object value for PATCH message"},
      {&patches[1], Status::INVALID_ARGUMENT, "Missing patch op msg for PATCH message"},
      {&patches[2], Status::INVALID_ARGUMENT,
       "Failed to decode patch op of type talvor.ozn.storetest.SwitchOpMsg and id a"},
      {&patches[3], Status::INVALID_ARGUMENT, "Unable to extract id for object type "},
      {&patches[4], Status::NOT_FOUND,
       "Patch operation failed: object with type = talvor.ozn.storetest.SwitchMsg and id = a not found in vdbs 3"},
      {&patches[5], Status::INVALID_ARGUMENT,
       "Cannot patch key field name of type talvor.ozn.storetest.SwitchMsg"},
      {&patches[6], Status::INVALID_ARGUMENT,
       "Invalid operation 9 on field value in message talvor.ozn.storetest.SwitchMsg"},
      {&delete_then_patch, Status::NOT_FOUND,
       "Patch operation failed: object with type = talvor.ozn.storetest.SwitchMsg and id = a not found in vdbs 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Status status = Run(*c.request);
    EXPECT_EQ(status.code, c.code) << status.message;
    EXPECT_EQ(status.message.substr(0, c.text.size()), c.text);
  }
  // The commit is skipped on a refusal, so even the delete in front of the last patch must leave
  // no trace.
  EXPECT_EQ(SwitchRecords(db_, schema_), before);
}

// A patch finds its object from the key field alone; what it names and
// what it refuses are what decoding the whole value gives.
TEST_F(WriteRequestsTest, APatchNamesTheObjectItsWholeValueNames) {
  msg::PutRequestMsg put;
  *put.add_put() = PutOf("a");
  *put.add_put() = PutOf("b");
  ASSERT_TRUE(Run(put).ok());
  // The cases append bytes to this valid body, so the key "a" is always readable at its start. A
  // reader that stopped there would accept the malformed ones too.
  const std::string body = test::SwitchBody("a", "z");
  // Strings with raw bytes are given with their length, since a zero byte would otherwise end the
  // text: with the length left out, the last case would equal the plain body and pass as valid. In
  // the second case the three bytes appended are a whole name field, so the patch goes to "b" with
  // value "z" and "a" keeps "v".
  const struct {
    std::string value;
    bool ok;
    std::vector<std::string> records;
  } cases[] = {
      {body, true, {"a:z{1}", "b:v{1}"}},
      // A key given twice: the last one counts.
      {body + test::SwitchBody("b", "").substr(0, 3), true, {"a:v{1}", "b:z{1}"}},
      // An unknown field beside the key.
      {body + std::string("\x18\x07", 2), true, {"a:z{1}", "b:v{1}"}},
      // Not well formed past the key: a length beyond the end, a zero tag.
      {body + std::string("\x12\x05" "ab", 4), false, {"a:v{1}", "b:v{1}"}},
      {body + std::string("\x00", 1), false, {"a:v{1}", "b:v{1}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    msg::PatchRequestMsg patch;
    *patch.add_patch() = PatchOf("a", "z", "value { op: SET }");
    // Replaces the value PatchOf built; its type and op message are kept, so the cases differ in
    // the value alone.
    patch.mutable_patch(0)->set_value(c.value);
    const Status status = Run(patch);
    EXPECT_EQ(status.ok(), c.ok) << status.message;
    if (!c.ok) {
      // 36 is the length of the expected text, which leaves out the type name that follows.
      EXPECT_EQ(status.message.substr(0, 36), "Unable to extract id for object type");
    }
    // Checked for refused cases as well, where both switches must still have "v".
    EXPECT_EQ(SwitchRecords(db_, schema_), c.records);
    // Back to the start for the next case.
    ASSERT_TRUE(Run(put).ok());
  }
}

// The table maps a client to its 32-byte digest. A digest other than the registered one is
// refused, and so is a client with no entry, even when it shows the digest registered for another
// client.
TEST(ClientCertificateTest, DigestMustMatchTheRegisteredOne) {
  std::unordered_map<std::string, std::string> table{{"controller", std::string(32, 'a')}};
  EXPECT_TRUE(CheckClientCertificate(table, "controller", std::string(32, 'a')).ok());
  EXPECT_EQ(CheckClientCertificate(table, "controller", std::string(32, 'b')).code, Status::PERMISSION_DENIED);
  EXPECT_EQ(CheckClientCertificate(table, "agent", std::string(32, 'a')).message,
            "Invalid certificate used for client agent");
}

}  // namespace
}  // namespace ozn::velkdb
