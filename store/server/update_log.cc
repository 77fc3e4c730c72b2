#include "store/server/update_log.h"

#include <map>

#include "store/server/log.h"
#include "store/server/schema.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace msg = talvor::ozn::velkdb;

VelkDbUpdateLog::Transaction::Transaction(const Schema& schema_in, std::string client,
                                          uint64_t id)
    : schema(&schema_in),
      client_id(std::move(client)),
      transaction_id(id),
      start_time(std::chrono::system_clock::now()) {}

void VelkDbUpdateLog::AddRequest(Transaction& transaction, const pb::Message& request) {
  msg::TransactionLogUnitMsg unit;
  const std::string& name = request.GetDescriptor()->full_name();
  const std::string bytes = request.SerializeAsString();
  const std::string prefix = "talvor.ozn.velkdb.";
  const std::string type = name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : "";
  bool known = true;
  if (type == "PutRequestMsg") {
    known = unit.mutable_put_request()->ParseFromString(bytes);
  } else if (type == "DeleteRequestMsg") {
    known = unit.mutable_delete_request()->ParseFromString(bytes);
  } else if (type == "PatchRequestMsg") {
    known = unit.mutable_patch_request()->ParseFromString(bytes);
  } else if (type == "FlushRequestMsg") {
    known = unit.mutable_flush_request()->ParseFromString(bytes);
  } else if (type == "ModifyRequestMsg") {
    known = unit.mutable_modify_request()->ParseFromString(bytes);
  } else if (type == "CopyRequestMsg") {
    known = unit.mutable_copy_request()->ParseFromString(bytes);
  } else if (type == "FlushByBlockIdRequestMsg") {
    known = unit.mutable_flush_by_block_id_request()->ParseFromString(bytes);
  } else if (type == "DeleteVDbRequestMsg") {
    known = unit.mutable_delete_vdb_request()->ParseFromString(bytes);
    unit.add_vdb_id(transaction.vdb_id);
  } else if (type == "CreateVDbRequestMsg") {
    known = unit.mutable_create_vdb_request()->ParseFromString(bytes);
    unit.add_vdb_id(transaction.vdb_id);
  } else {
    known = false;
  }
  if (!known) {
    VKD_LOG(OZN_ERROR, "VKD0204").put("Request of type %s cannot be logged", name.c_str());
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
    transaction.update_records.push_back(
        {kind, *object->type(), object->id().value_or(std::string()), EncodeVDbSet(change.vdb_ids)});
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
  u.set_unix_time(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(t.start_time.time_since_epoch()).count()));
  u.set_client_id(t.client_id);
  u.set_transaction_id(t.transaction_id);
}

}  // namespace

void BuildTransactionLogUnit(VelkDbUpdateLog::Transaction& t, std::vector<std::string>& out) {
  msg::TransactionLogUnitMsg u;
  SetHeader(t, u);
  std::map<std::string, std::map<uint32_t, std::map<std::string, std::vector<std::string>>>> groups;
  for (TransactionUpdateRecord& r : t.update_records) {
    groups[r.vdb_code][r.kind][r.type].push_back(std::move(r.id));
  }
  t.update_records.clear();
  for (auto& [code, kinds] : groups) {
    std::vector<VDbId> ids;
    DecodeVDbSet(code, ids);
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
          count += id.size();
          entry->add_object_id(std::move(id));
          if (count > kMaxUnitIdBytes) {
            out.push_back(u.SerializeAsString());
            u.Clear();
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
    if (i + 1 < m && !out.empty()) {
      out.push_back(std::move(t.request_units[i]));
      continue;
    }
    msg::TransactionLogUnitMsg q;
    q.ParseFromString(t.request_units[i]);
    if (out.empty()) SetHeader(t, q);
    if (i + 1 == m) q.set_transaction_end(true);
    out.push_back(q.SerializeAsString());
  }
  t.request_units.clear();
}

}  // namespace ozn::velkdb
