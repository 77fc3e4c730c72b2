/*
 * Gathers what a write transaction did and turns it into serialized log units. While the
 * transaction runs, AddRequest stores each request as a finished unit and AddTransactionUpdates
 * files the changed ids by VDb set, kind and type. BuildTransactionLogUnit then empties both
 * stores into the output, splitting long id lists and adding the header and end mark. The last_ids
 * shortcut points into the updates map, so whatever empties that map must reset it too.
 */
#include "store/server/update_log.h"

#include <map>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "store/server/log.h"
#include "store/server/schema.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace msg = talvor::ozn::velkdb;

// The schema is kept by address and used again when the units are built, so it must outlive the
// transaction. The start time taken here is the one the header reports.
VelkDbUpdateLog::Transaction::Transaction(const Schema& schema_in, std::string client,
                                          uint64_t id)
    : schema(&schema_in),
      client_id(std::move(client)),
      transaction_id(id),
      start_time(std::chrono::system_clock::now()) {}

namespace {

// The unit that holds `bytes` as its one length-delimited field `field`: the
// bytes a unit with that field set serializes to, without parsing the
// request again.
std::string UnitOfField(int field, const std::string& bytes) {
  std::string out;
  pb::io::StringOutputStream stream(&out);
  pb::io::CodedOutputStream coded(&stream);
  pb::internal::WireFormatLite::WriteBytes(field, bytes, &coded);
  // Gives back the unused part of the stream's buffer, so that the string ends at the last byte
  // written before it is returned.
  coded.Trim();
  return out;
}

// The unit field of a request of one of our compiled request types (0 for
// any other), by its descriptor: a write stream holds thousands of requests
// of one type, and finding the type by name for each costs more than its
// encoding.
int CompiledRequestField(const pb::Descriptor* type) {
  static const std::pair<const pb::Descriptor*, int> kTypes[] = {
      {msg::ModifyRequestMsg::descriptor(), msg::TransactionLogUnitMsg::kModifyRequestFieldNumber},
      {msg::PutRequestMsg::descriptor(), msg::TransactionLogUnitMsg::kPutRequestFieldNumber},
      {msg::PatchRequestMsg::descriptor(), msg::TransactionLogUnitMsg::kPatchRequestFieldNumber},
      {msg::DeleteRequestMsg::descriptor(), msg::TransactionLogUnitMsg::kDeleteRequestFieldNumber},
      {msg::FlushRequestMsg::descriptor(), msg::TransactionLogUnitMsg::kFlushRequestFieldNumber},
      {msg::CopyRequestMsg::descriptor(), msg::TransactionLogUnitMsg::kCopyRequestFieldNumber},
      {msg::FlushByBlockIdRequestMsg::descriptor(), msg::TransactionLogUnitMsg::kFlushByBlockIdRequestFieldNumber},
  };
  // Compares descriptor addresses, so a message of the same name from another pool does not match
  // and returns 0.
  for (const auto& [descriptor, field] : kTypes) {
    if (descriptor == type) return field;
  }
  return 0;
}

}  // namespace

void VelkDbUpdateLog::AddRequest(Transaction& transaction, const pb::Message& request) {
  if (const int field = CompiledRequestField(request.GetDescriptor()); field != 0) {
    transaction.request_units.push_back(UnitOfField(field, request.SerializeAsString()));
    return;
  }
  // Reached by create and delete VDb requests, by same-named messages of another pool and by types
  // the log does not know.
  const std::string& name = request.GetDescriptor()->full_name();
  const std::string prefix = "talvor.ozn.velkdb.";
  // A name outside the package becomes an empty string, which matches no branch below and ends as
  // an unknown request.
  const std::string type = name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : "";
  // Request messages of another pool under these names must parse as ours.
  static const std::map<std::string, int> kFields = {
      {"PutRequestMsg", msg::TransactionLogUnitMsg::kPutRequestFieldNumber},
      {"DeleteRequestMsg", msg::TransactionLogUnitMsg::kDeleteRequestFieldNumber},
      {"PatchRequestMsg", msg::TransactionLogUnitMsg::kPatchRequestFieldNumber},
      {"FlushRequestMsg", msg::TransactionLogUnitMsg::kFlushRequestFieldNumber},
      {"ModifyRequestMsg", msg::TransactionLogUnitMsg::kModifyRequestFieldNumber},
      {"CopyRequestMsg", msg::TransactionLogUnitMsg::kCopyRequestFieldNumber},
      {"FlushByBlockIdRequestMsg", msg::TransactionLogUnitMsg::kFlushByBlockIdRequestFieldNumber},
  };
  auto field = kFields.find(type);
  msg::TransactionLogUnitMsg unit;
  const std::string bytes = request.SerializeAsString();
  bool known = true;
  if (field != kFields.end()) {
    // A message of another pool with the same name: it must parse as ours.
    known = unit.GetReflection()
                ->MutableMessage(&unit, unit.GetDescriptor()->FindFieldByNumber(field->second))
                ->ParseFromString(bytes);
  } else if (type == "DeleteVDbRequestMsg") {
    known = unit.mutable_delete_vdb_request()->ParseFromString(bytes);
    // The VDb id comes from the transaction, not from the request, so it has to be set before this
    // call.
    unit.add_vdb_id(transaction.vdb_id);
  } else if (type == "CreateVDbRequestMsg") {
    known = unit.mutable_create_vdb_request()->ParseFromString(bytes);
    unit.add_vdb_id(transaction.vdb_id);
  } else {
    known = false;
  }
  if (!known) {
    VKD_LOG(OZN_ERROR, "VKD0204").put("Request of type %s cannot be logged", name.c_str());
    // Drops whatever a failed parse left behind; the empty unit is still appended, so each request
    // keeps its place in the list.
    unit.Clear();
  }
  transaction.request_units.push_back(unit.SerializeAsString());
}

void AddTransactionUpdates(VelkDbUpdateLog::Transaction& transaction, uint32_t kind,
                           const ObjectChanges& changes) {
  for (const ObjectChange& change : changes) {
    const VelkDbObject* object = change.new_object.type()   ? &change.new_object
                                 : change.old_object.type() ? &change.old_object
                                                            : nullptr;
    if (object == nullptr) {
      VKD_LOG(OZN_ERROR, "VKD0204").put("Object in updates set is empty.. ignoring it");
      continue;
    }
    auto& last = transaction.last_ids;
    // Kind, VDb set and type must all match the previous change for its list to be reused; a null
    // list means nothing has been added yet.
    if (last.ids == nullptr || last.kind != kind || last.vdbs != change.vdb_ids || *last.type != *object->type()) {
      auto& types = transaction.updates[EncodeVDbSet(change.vdb_ids)][kind];
      auto entry = types.try_emplace(*object->type()).first;
      // Map nodes stay where they are when others are inserted, so these pointers to the list and
      // its key hold until the map is emptied.
      last.ids = &entry->second;
      last.type = &entry->first;
      last.vdbs = change.vdb_ids;
      last.kind = kind;
    }
    last.ids->push_back(object->id().value_or(std::string()));
  }
}

namespace {

pb::RepeatedPtrField<msg::ObjectTypeAndIdsMsg>* UnitFieldForKind(uint32_t kind, msg::TransactionLogUnitMsg& u) {
  switch (kind) {
    case TransactionUpdateRecord::UPDATED: return u.mutable_updated();
    case TransactionUpdateRecord::IDEMPOTENT: return u.mutable_idempotent();
    case TransactionUpdateRecord::DELETED: return u.mutable_deleted();
  }
  VKD_LOG(OZN_ERROR, "VKD0204").put("Invalid operation type in VelkDbUpdateLog");
  return nullptr;
}

void SetHeader(const VelkDbUpdateLog::Transaction& t, msg::TransactionLogUnitMsg& u) {
  // Microseconds since the system clock's epoch.
  u.set_unix_time(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.start_time.time_since_epoch()).count()));
  u.set_client_id(t.client_id);
  u.set_transaction_id(t.transaction_id);
}

}  // namespace

// The output must be empty on entry: an empty vector is taken below to mean that no unit has
// carried the header yet.
void BuildTransactionLogUnit(VelkDbUpdateLog::Transaction& t, std::vector<std::string>& out) {
  msg::TransactionLogUnitMsg u;
  SetHeader(t, u);
  auto groups = std::move(t.updates);
  t.updates.clear();
  // The lists it points to now belong to the local groups and die with them, so a later change
  // must look its list up afresh.
  t.last_ids = {};
  for (auto& [code, kinds] : groups) {
    std::vector<VDbId> ids;
    DecodeVDbSet(code, ids);
    // Counts only id bytes since the last unit closed within this group, not the serialized size
    // of the unit.
    size_t count = 0;
    auto add_vdbs = [&] {
      for (VDbId id : ids) u.add_vdb_id(id);
    };
    for (auto& [kind, types] : kinds) {
      auto* list = UnitFieldForKind(kind, u);
      if (list == nullptr) continue;
      add_vdbs();
      for (auto& [type, object_ids] : types) {
        msg::ObjectTypeAndIdsMsg* entry = list->Add();
        t.schema->SetObjectType(type, entry);
        for (std::string& id : object_ids) {
          // The size must be read before the id is moved away on the next line.
          count += id.size();
          entry->add_object_id(std::move(id));
          // Tested after the id is added, so a unit can exceed the limit by part of one id. Three
          // ids of 400000 bytes bring the count to 400000, 800000 and 1200000, and the unit closes
          // holding all three.
          if (count > kMaxUnitIdBytes) {
            out.push_back(u.SerializeAsString());
            u.Clear();
            // Clearing emptied the unit, so the list, the VDb ids and the typed entry are set up
            // again for the ids still to come. The header is not, since only the first unit has
            // it.
            list = UnitFieldForKind(kind, u);
            add_vdbs();
            entry = list->Add();
            t.schema->SetObjectType(type, entry);
            count = 0;
          }
        }
        // An entry opened for ids that never came stays out of the unit.
        if (entry->object_id_size() == 0) list->RemoveLast();
      }
    }
    // Closing the unit here keeps the next group's VDb ids apart from this one's.
    if (count != 0) {
      out.push_back(u.SerializeAsString());
      u.Clear();
    } else if (!out.empty()) {
      // The group ended right after a full unit: drop what was begun for it.
      u.Clear();
    }
  }
  const size_t m = t.request_units.size();
  for (size_t i = 0; i < m; ++i) {
    // A request unit that is neither first nor last in the output needs no extra fields and is
    // moved as it is.
    if (i + 1 < m && !out.empty()) {
      out.push_back(std::move(t.request_units[i]));
      continue;
    }
    // Request units hold only fields above the header's (1 to 4), so the
    // header's bytes in front of them are the whole unit's serialization.
    msg::TransactionLogUnitMsg q;
    // With no change units the first request carries the header. Given three requests and no
    // changes, the first gets the header, the second goes out unaltered and the third gets the end
    // mark; a lone request gets both.
    if (out.empty()) SetHeader(t, q);
    if (i + 1 == m) q.set_transaction_end(true);
    out.push_back(q.SerializeAsString() + t.request_units[i]);
  }
  t.request_units.clear();
}

}  // namespace ozn::velkdb
