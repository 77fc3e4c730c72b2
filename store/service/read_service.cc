#include "store/service/read_service.h"

#include <memory>
#include <set>
#include <utility>

#include "common/logging/logger.h"
#include "store/server/log.h"
#include "store/service/identity.h"
#include "store/server/schema.h"
#include "store/server/type_order.h"
#include "store/server/vdb_registry.h"
#include "store/server/write_requests.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace msg = talvor::ozn::velkdb;

namespace {

Status Invalid(std::string text) { return {Status::INVALID_ARGUMENT, std::move(text)}; }

Status Missing(const char* code, const char* logged, const char* returned) {
  OZN_LOG(::ozn::OZN_ERROR).tag((std::string("errorCode:") + code).c_str()).put("%s", logged);
  return Invalid(returned);
}

// Appends entries to the last of `batches` and closes it once its counted
// bytes pass the bound.
template <typename Response>
class Batcher {
 public:
  explicit Batcher(std::vector<Response>& batches) : batches_(batches) {}
  msg::TypedObjectMsg* Add() { return current_.add_object(); }
  void Count(uint64_t bytes) {
    count_ += bytes;
    if (count_ > kBatchBytes) Close();
  }
  void CloseIfOver() {
    if (current_.ByteSizeLong() > kBatchBytes) Close();
  }
  void Close() {
    if (current_.object_size() > 0) batches_.push_back(std::move(current_));
    current_.Clear();
    count_ = 0;
  }

 private:
  std::vector<Response>& batches_;
  Response current_;
  uint64_t count_ = 0;
};

}  // namespace

Status RequestVDb(const VDbRegistry& vdbs, bool has_vdb, uint32_t requested, VDbId& vdb) {
  const uint32_t id = has_vdb ? requested : kMainVDb;
  if (id > 65535 || !vdbs.InUse(static_cast<VDbId>(id))) {
    VKD_LOG(OZN_ERROR, "VKD0606").put("Error: Specified vdb_id = %u is not yet in use.", id);
    return {Status::FAILED_PRECONDITION, "no mapping for vdb_id found"};
  }
  vdb = static_cast<VDbId>(id);
  return {};
}

void BuildInitialMonitorResponses(const Schema& schema, uint64_t txn_id, std::vector<SelectedObject> objects,
                                  std::vector<msg::MonitorResponseMsg>& responses) {
  // One stand-in change per type puts the types in dependency order.
  std::unordered_map<std::string, std::vector<SelectedObject*>> by_type;
  ObjectChanges order;
  for (SelectedObject& object : objects) {
    auto& group = by_type[object.object_type];
    if (group.empty()) order.push_back({VelkDbObject(object.object_type, "", ""), {}, {}});
    group.push_back(&object);
  }
  SortUpdatesByDependencies(schema, false, order);

  msg::MonitorResponseMsg current;
  auto start = [&] {
    current.Clear();
    current.mutable_transaction()->set_transaction_id(txn_id);
    current.mutable_transaction()->set_transaction_end(false);
  };
  start();
  uint64_t count = 0;
  for (const ObjectChange& change : order) {
    for (SelectedObject* object : by_type[*change.new_object.type()]) {
      msg::MonitorUpdateMsg* update = current.add_object();
      schema.SetObjectType(object->object_type, update);
      count += object->object_body.size();
      if (!object->object_body.empty()) {
        update->set_op_msg(std::move(object->op_msg));
        update->set_value(std::move(object->object_body));
      }
      if (count > kBatchBytes) {
        responses.push_back(std::move(current));
        start();
        count = 0;
      }
    }
  }
  if (current.object_size() > 0) {
    current.mutable_transaction()->set_transaction_end(true);
    responses.push_back(std::move(current));
  } else if (!responses.empty()) {
    responses.back().mutable_transaction()->set_transaction_end(true);
  }
}

ReadService::ReadService(const Schema& schema, DbAccess& db, const VDbRegistry& vdbs,
                         const ClientCertificateMap& certificates)
    : schema_(schema), db_(db), vdbs_(vdbs), certificates_(certificates), selector_(schema, db),
      statements_(schema) {}

// What Get and Query check first: the caller's identity, then the VDb asked for.
rpc::Status ReadService::Admit(const char* operation, const rpc::CallContext& context, bool has_vdb,
                               uint32_t requested, VDbId& vdb) const {
  const std::string& client_id = context.server_context.client_id;
  OZN_LOG(::ozn::OZN_INFO).put("%s: Client ID=%s", operation, client_id.c_str());
  rpc::Status identity = AuthenticateCaller(context.server_context, certificates_);
  if (!identity.ok()) {
    if (identity.code == rpc::Status::UNAUTHENTICATED) {
      VKD_LOG(OZN_ERROR, "VKD0007").put("%s operation failed: %s", operation, identity.message.c_str());
    }
    return identity;
  }
  return ToRpcStatus(RequestVDb(vdbs_, has_vdb, requested, vdb));
}

void ReadService::Get(rpc::CallContext* context, const msg::GetRequestMsg& request,
                      const boost::intrusive_ptr<rpc::CallHandle<msg::GetResponseMsg>>& handle) {
  const std::string& client_id = context->server_context.client_id;
  VDbId vdb = kMainVDb;
  if (rpc::Status refused = Admit("Get", *context, request.has_vdb_id(), request.vdb_id(), vdb); !refused.ok()) {
    handle->writer()->Error(refused);
    return;
  }
  ReadLists lists;
  Status status = ReadObjects(client_id, request.object(), vdb, lists);
  for (const TypeRequest& t : lists.types) VKD_DEBUG().put("object_type='%s'", t.type.c_str());
  for (const KeyRequest& k : lists.keys) {
    VKD_DEBUG().put("object_type='%s' object_id='%s'", k.type.c_str(), k.id.c_str());
  }
  if (!status.ok()) {
    rpc::Status failed = ToRpcStatus(status);
    OZN_LOG(::ozn::OZN_INFO).put("Get operation failed with %s", failed.ToString().c_str());
    handle->writer()->Error(failed);
    return;
  }
  std::vector<msg::GetResponseMsg> responses;
  BuildGetResponses(lists, responses);
  for (const auto& response : responses) handle->writer()->Next(response);
  handle->writer()->Done();
}

Status ReadService::ClassifyGetRequests(const std::string& client_id,
                                        const pb::RepeatedPtrField<msg::ObjectRequestMsg>& requests,
                                        ReadLists& lists) const {
  for (const msg::ObjectRequestMsg& request : requests) {
    const std::string type = schema_.GetObjectType(request);
    if (type.empty()) return Invalid("Unrecognized object type " + request.DebugString());
    if (!schema_.HasReadPermission(client_id, type)) {
      return {Status::PERMISSION_DENIED, client_id + " does not have read permission for " + type};
    }
    if (request.has_embedded_id()) {
      std::string id = schema_.GetObjectIdFromBody(type, request.embedded_id());
      if (id.empty()) return Invalid("Unable to extract id for object type " + request.DebugString());
      std::string key = EncodeObjectKey(schema_, type, id);
      lists.keys.push_back({type, std::move(id), std::move(key), {}});
    } else {
      lists.types.push_back({type, EncodeTypePrefix(schema_, type), {}});
    }
  }
  return {};
}

Status ReadService::ReadObjects(const std::string& client_id,
                                const pb::RepeatedPtrField<msg::ObjectRequestMsg>& requests, VDbId vdb,
                                ReadLists& lists) const {
  Status status = ClassifyGetRequests(client_id, requests, lists);
  if (!status.ok()) return status;
  if (lists.keys.empty() && lists.types.empty()) return Invalid("Missing object request for GET request");
  // One snapshot: the answer shows one state of the store.
  DbAccess::DbSnapshotPtr snapshot = db_.GetSnapshot();
  std::vector<KeyValue> records;
  for (KeyRequest& request : lists.keys) {
    records.clear();
    DbStatus read = db_.PrefixFilter(snapshot, request.key, records);
    if (!read.ok()) return LevelDbStatusText(read);
    for (auto& [key, value] : records) {
      if (RecordVisibleIn(schema_, key, vdb)) {
        request.value = std::move(value);
        break;
      }
    }
  }
  for (TypeRequest& request : lists.types) {
    records.clear();
    DbStatus read = db_.PrefixFilter(snapshot, request.prefix, records);
    if (!read.ok()) return LevelDbStatusText(read);
    for (auto& record : records) {
      if (RecordVisibleIn(schema_, record.first, vdb)) request.records.push_back(std::move(record));
    }
  }
  return {};
}

void ReadService::BuildGetResponses(const ReadLists& lists, std::vector<msg::GetResponseMsg>& responses) const {
  std::set<std::pair<std::string, std::string>> seen;
  Batcher<msg::GetResponseMsg> batch(responses);
  auto add = [&](const std::string& type, const std::string& value) {
    msg::TypedObjectMsg* object = batch.Add();
    schema_.SetObjectType(type, object);
    if (!value.empty()) object->set_object_body(value.substr(1));
    batch.Count(value.size());
  };
  for (const KeyRequest& request : lists.keys) {
    if (!seen.emplace(request.type, request.id).second) continue;
    add(request.type, request.value);
  }
  batch.Close();
  std::string type, id;
  for (const TypeRequest& request : lists.types) {
    for (const auto& [key, value] : request.records) {
      if (!DecodeObjectKey(schema_, key, &type, &id, nullptr)) continue;
      if (!seen.emplace(type, id).second) continue;
      add(type, value);
    }
    if (request.records.empty() && seen.emplace(request.type, std::string()).second) {
      schema_.SetObjectType(request.type, batch.Add());
      batch.CloseIfOver();
    }
  }
  batch.Close();
}

void ReadService::Query(rpc::CallContext* context, const msg::QueryRequestMsg& request,
                        const boost::intrusive_ptr<rpc::CallHandle<msg::QueryResponseMsg>>& handle) {
  const std::string& client_id = context->server_context.client_id;
  VDbId vdb = kMainVDb;
  if (rpc::Status refused = Admit("Query", *context, request.has_vdb_id(), request.vdb_id(), vdb); !refused.ok()) {
    handle->writer()->Error(refused);
    return;
  }
  std::vector<msg::QueryResponseMsg> responses;
  Status status = RunQuery(client_id, request, vdb, responses);
  if (!status.ok()) {
    rpc::Status failed = ToRpcStatus(status);
    OZN_LOG(::ozn::OZN_INFO).put("Query operation failed: %s", failed.ToString().c_str());
    handle->writer()->Error(failed);
    return;
  }
  if (responses.empty()) {
    handle->writer()->Last(msg::QueryResponseMsg());
    return;
  }
  for (const auto& response : responses) handle->writer()->Next(response);
  handle->writer()->Done();
}

Status ReadService::RunQuery(const std::string& client_id, const msg::QueryRequestMsg& request, VDbId vdb,
                             std::vector<msg::QueryResponseMsg>& responses) const {
  if (!request.has_object()) {
    return Missing("VKD0204", "Query request: object selection not provided", "ObjectSelectionMsg not provided");
  }
  const msg::StatementMsg& statement = request.object();
  const std::string type = schema_.GetObjectType(statement);
  if (type.empty()) return Invalid("Unrecognized object type " + statement.DebugString());
  if (!schema_.HasReadPermission(client_id, type)) {
    return {Status::PERMISSION_DENIED, client_id + " does not have read permission for " + type};
  }
  const std::string wrapper = Schema::GetOpMsgTypeName(type);
  // A select without bytes, or one that does not parse, returns whole objects.
  std::unique_ptr<pb::Message> select;
  if (statement.has_select() && !statement.select().op_msg().empty()) {
    select = schema_.ParseMessage(wrapper, statement.select().op_msg());
  }
  std::unique_ptr<pb::Message> sort_by;
  if (statement.has_sort_by()) {
    sort_by = schema_.ParseMessage(wrapper, statement.sort_by().op_msg());
    if (!sort_by) return Invalid("Unable to parse SortByMsg for object type " + type);
    Status status = statements_.ValidateSortBy(*sort_by);
    if (!status.ok()) return status;
  }
  if (statement.where_size() == 0) {
    return Missing("VKD0208", "Query request: where clause not provided", "where clause not provided");
  }
  const msg::WhereMsg& where = statement.where(0);
  if (!where.has_op_msg()) return Missing("VKD0208", "Query request: op_msg not provided", "op_msg not provided");
  if (!where.has_value()) return Missing("VKD0208", "Query request: value not provided", "value not provided");
  OZN_LOG(::ozn::OZN_INFO).put("query object_type='%s'", type.c_str());
  WhereClause clause;
  Status status = statements_.DecodeWhereMsg(type, where, clause);
  if (!status.ok()) return status;
  std::vector<SelectedObject> selected;
  status = selector_.SelectObjects(select.get(), *clause.first->GetMessage(schema_),
                                   *clause.second->GetMessage(schema_), sort_by.get(), vdb, selected);
  if (!status.ok()) return status;
  Batcher<msg::QueryResponseMsg> batch(responses);
  for (const SelectedObject& object : selected) {
    msg::TypedObjectMsg* entry = batch.Add();
    schema_.SetObjectType(type, entry);
    if (!object.object_body.empty()) entry->set_object_body(object.object_body);
    batch.Count(object.object_body.size());
  }
  batch.Close();
  return {};
}

}  // namespace ozn::velkdb
