/*
 * Answers Get and Query by checking the caller, the VDb and the request first, and only then
 * starting a stream that pulls its answer batch by batch. A refusal found in those checks goes out
 * as an error before the stream starts. For Get, the requests are sorted into exact keys and whole
 * types, and a GetAnswer walks both over one snapshot, remembering between calls where it stopped.
 * For Query, the statement is decoded into a selection cursor that the stream drains. The stream's
 * callbacks run on after the rpc method returns, so they share ownership of the answer's state.
 */
#include "store/service/read_service.h"

#include <memory>
#include <set>
#include <utility>

#include "common/logging/logger.h"
#include "rpc/binding/stream_pump.h"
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

// Logs one text under the error code and returns another to the caller, always as
// INVALID_ARGUMENT.
Status Missing(const char* code, const char* logged, const char* returned) {
  OZN_LOG(::ozn::OZN_ERROR).tag((std::string("errorCode:") + code).c_str()).put("%s", logged);
  return Invalid(returned);
}

}  // namespace

// An absent id selects kMainVDb, which must itself be in use. The range test comes before the
// cast, so 65536 is refused before any narrowing could turn it into another id. On failure vdb is
// left as it was.
Status RequestVDb(const VDbRegistry& vdbs, bool has_vdb, uint32_t requested, VDbId& vdb) {
  const uint32_t id = has_vdb ? requested : kMainVDb;
  if (id > 65535 || !vdbs.InUse(static_cast<VDbId>(id))) {
    VKD_LOG(OZN_ERROR, "VKD0606").put("Error: Specified vdb_id = %u is not yet in use.", id);
    return {Status::FAILED_PRECONDITION, "no mapping for vdb_id found"};
  }
  vdb = static_cast<VDbId>(id);
  return {};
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
    // Only UNAUTHENTICATED is logged as an error here; other refusals go back to the caller
    // without this log line. Either way the VDb is not looked at, so such a caller does not learn
    // whether it is in use.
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
  std::unique_ptr<GetAnswer> answer;
  Status status = ReadObjects(client_id, request.object(), vdb, answer);
  if (!status.ok()) {
    rpc::Status failed = ToRpcStatus(status);
    OZN_LOG(::ozn::OZN_INFO).put("Get operation failed with %s", failed.ToString().c_str());
    handle->writer()->Error(failed);
    return;
  }
  // The pump's callback needs the answer for as long as the stream runs, which can be longer than
  // this call, so ownership becomes shared and is captured by value.
  std::shared_ptr<GetAnswer> shared(std::move(answer));
  rpc::StreamPump<msg::GetResponseMsg>::Start(
      handle, [shared](msg::GetResponseMsg& batch) { return shared->Next(batch); },
      [handle](bool all_written) {
        // Done closes a stream whose batches were all written; after a failed write nothing more
        // is sent. No empty-answer case is needed as in Query, since a key or type without a
        // visible record still yields an entry.
        if (all_written) handle->writer()->Done();
      });
}

// Sorts each request by whether it carries an id: with one it becomes an exact key, without one a
// prefix covering the whole type. The first bad request ends the work and fails the entire Get,
// but lists keeps what was accepted before it.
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
      // The key must be encoded before the next line moves id away.
      std::string key = EncodeObjectKey(schema_, type, id);
      lists.keys.push_back({type, std::move(id), std::move(key)});
    } else {
      lists.types.push_back({type, EncodeTypePrefix(schema_, type)});
    }
  }
  return {};
}

Status ReadService::ReadObjects(const std::string& client_id,
                                const pb::RepeatedPtrField<msg::ObjectRequestMsg>& requests, VDbId vdb,
                                std::unique_ptr<GetAnswer>& answer) const {
  ReadLists lists;
  Status status = ClassifyGetRequests(client_id, requests, lists);
  // Logged before the status is tested, so that the requests accepted ahead of a refused one still
  // show in the debug log.
  for (const TypeRequest& t : lists.types) VKD_DEBUG().put("object_type='%s'", t.type.c_str());
  for (const KeyRequest& k : lists.keys) {
    VKD_DEBUG().put("object_type='%s' object_id='%s'", k.type.c_str(), k.id.c_str());
  }
  if (!status.ok()) return status;
  if (lists.keys.empty() && lists.types.empty()) return Invalid("Missing object request for GET request");
  answer = std::make_unique<GetAnswer>(schema_, db_, std::move(lists), vdb);
  return {};
}

// One snapshot: the answer shows one state of the store, however long its
// peer takes to read it.
ReadService::GetAnswer::GetAnswer(const Schema& schema, DbAccess& db, ReadLists lists, VDbId vdb)
    : schema_(schema), db_(db), lists_(std::move(lists)), vdb_(vdb), snapshot_(db.GetSnapshot()) {}

// The first byte of a stored value is not part of the body and is cut off. An empty value gives an
// entry with a type and no body. The limit is tested after adding: values of 600000 and 399999
// bytes total 999999 and leave the batch open, and one more byte closes it. A batch can thus
// exceed the limit by its last object, and a large object is never split.
bool ReadService::GetAnswer::Add(msg::GetResponseMsg& batch, const std::string& type, std::string_view value) {
  msg::TypedObjectMsg* object = batch.add_object();
  schema_.SetObjectType(type, object);
  if (!value.empty()) object->set_object_body(value.data() + 1, value.size() - 1);
  count_ += value.size();
  return count_ > kBatchBytes;
}

// The key requests' values, each the first record of its key visible in
// the VDb; true when the batch is closed.
bool ReadService::GetAnswer::FillKeys(msg::GetResponseMsg& batch) {
  while (next_key_ < lists_.keys.size()) {
    // The index advances before the work, so a return from inside the loop resumes at the
    // following key. A repeated type and id is dropped by seen_.
    const KeyRequest& request = lists_.keys[next_key_++];
    if (!seen_.emplace(request.type, request.id).second) continue;
    std::string value;
    if (DbAccess::IteratorPtr it = db_.NewIterator(snapshot_)) {
      // Seek lands on the first record at or after the key. Several records may start with it, so
      // those not visible in this VDb are passed over until one is or the prefix ends.
      for (it->Seek(request.key); it->Valid() && it->key_view().substr(0, request.key.size()) == request.key;
           it->Next()) {
        if (!RecordVisibleIn(schema_, it->key_view(), vdb_)) continue;
        // Copied out, because the iterator is gone by the time Add reads the value.
        value = it->value();
        break;
      }
    }
    // When no visible record was found, value is empty and the entry carries only the type, so the
    // caller still gets one entry for this key.
    if (Add(batch, request.type, value)) return true;
  }
  // A partly filled batch is closed here, which keeps key results and type results in separate
  // messages. False means the batch is still empty and the types may use it.
  return batch.object_size() > 0;
}

// The visible records of each type request in key order; true when the
// batch is closed.
bool ReadService::GetAnswer::FillTypes(msg::GetResponseMsg& batch) {
  std::string type, id;
  while (next_type_ < lists_.types.size()) {
    const TypeRequest& request = lists_.types[next_type_];
    // An open records_ means an earlier batch filled up in the middle of this type; the scan then
    // goes on from where it stood instead of seeking again.
    if (!records_) {
      records_ = db_.NewIterator(snapshot_);
      if (!records_) return false;
      records_->Seek(request.prefix);
      type_visible_ = false;
    }
    for (; records_->Valid() && records_->key_view().substr(0, request.prefix.size()) == request.prefix;) {
      const std::string_view key = records_->key_view();
      if (!DecodeObjectKey(schema_, key, &type, &id, nullptr) || !RecordVisibleIn(schema_, key, vdb_)) {
        records_->Next();
        continue;
      }
      // Set before the duplicate test: a type whose objects were all sent already, by key or by an
      // earlier request, still counts as having records and gets no bare entry below.
      type_visible_ = true;
      const bool added = seen_.emplace(type, id).second;
      const bool full = added && Add(batch, type, records_->value_view());
      // Advance only after Add has read the value view, which belongs to the current record, and
      // before returning on a full batch, or the next call would start on the same record.
      records_->Next();
      if (full) return true;
    }
    records_.reset();
    ++next_type_;
    // A type with no visible record is answered by one entry without a body. The empty id in seen_
    // keeps a repeated request for that type from adding a second one.
    if (!type_visible_ && seen_.emplace(request.type, std::string()).second) {
      schema_.SetObjectType(request.type, batch.add_object());
      // Bare entries add nothing to count_, so the size of the message itself is measured here.
      if (batch.ByteSizeLong() > kBatchBytes) return true;
    }
  }
  return batch.object_size() > 0;
}

// Types are reached only when no key is left. The snapshot is released as soon as the last type
// has been read, even if this batch has yet to be written; by then FillTypes has already dropped
// its iterator. With key requests alone, that happens on the call that finds nothing left.
bool ReadService::GetAnswer::Next(msg::GetResponseMsg& batch) {
  count_ = 0;
  if (next_key_ < lists_.keys.size() && FillKeys(batch)) return true;
  const bool filled = FillTypes(batch);
  if (next_type_ == lists_.types.size()) snapshot_.reset();
  return filled;
}

void ReadService::Query(rpc::CallContext* context, const msg::QueryRequestMsg& request,
                        const boost::intrusive_ptr<rpc::CallHandle<msg::QueryResponseMsg>>& handle) {
  const std::string& client_id = context->server_context.client_id;
  VDbId vdb = kMainVDb;
  if (rpc::Status refused = Admit("Query", *context, request.has_vdb_id(), request.vdb_id(), vdb); !refused.ok()) {
    handle->writer()->Error(refused);
    return;
  }
  std::unique_ptr<ObjectSelector::Cursor> selection;
  Status status = PrepareQuery(client_id, request, vdb, selection);
  if (!status.ok()) {
    rpc::Status failed = ToRpcStatus(status);
    OZN_LOG(::ozn::OZN_INFO).put("Query operation failed: %s", failed.ToString().c_str());
    handle->writer()->Error(failed);
    return;
  }
  struct Answer {
    std::unique_ptr<ObjectSelector::Cursor> selection;
    bool any = false;
  };
  auto answer = std::make_shared<Answer>(Answer{std::move(selection)});
  rpc::StreamPump<msg::QueryResponseMsg>::Start(
      handle,
      [this, answer](msg::QueryResponseMsg& batch) {
        if (!answer->selection || !NextQueryBatch(*answer->selection, batch)) return false;
        answer->any = true;
        return true;
      },
      [handle, answer](bool all_written) {
        // Frees the cursor when the stream ends, whether or not it succeeded, rather than when the
        // last callback holding the answer goes away.
        answer->selection.reset();
        if (!all_written) return;
        if (answer->any) {
          handle->writer()->Done();
        } else {
          // A query that matched nothing sent no batch, so one empty message is sent as the last;
          // the caller still receives a response.
          handle->writer()->Last(msg::QueryResponseMsg());
        }
      });
}

// Nothing is selected until every part of the statement has passed. The read permission is checked
// as soon as the type is known, before the other parts are parsed.
Status ReadService::PrepareQuery(const std::string& client_id, const msg::QueryRequestMsg& request, VDbId vdb,
                                 std::unique_ptr<ObjectSelector::Cursor>& selection) const {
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
    // Unlike a select, a sort that does not parse is refused instead of being ignored.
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
  return selector_.Open(select.get(), *clause.first->GetMessage(schema_), *clause.second->GetMessage(schema_),
                        sort_by.get(), vdb, nullptr, selection);
}

bool ReadService::NextQueryBatch(ObjectSelector::Cursor& selection, msg::QueryResponseMsg& batch) const {
  uint64_t count = 0;
  // The count is tested before Next is called, because an object taken from the cursor cannot be
  // put back and would be lost. At 999999 counted bytes another object is still fetched; at
  // 1000000 the batch ends.
  for (SelectedObject object; count <= kBatchBytes && selection.Next(object);) {
    msg::TypedObjectMsg* entry = batch.add_object();
    schema_.SetObjectType(object.object_type, entry);
    if (!object.object_body.empty()) entry->set_object_body(std::move(object.object_body));
    // Measured on the entry, since the object's own body has been moved away.
    count += entry->object_body().size();
  }
  return batch.object_size() > 0;
}

// Collects every batch in memory. A query without matches leaves responses as it was, where Query
// would send one empty message.
Status ReadService::RunQuery(const std::string& client_id, const msg::QueryRequestMsg& request, VDbId vdb,
                             std::vector<msg::QueryResponseMsg>& responses) const {
  std::unique_ptr<ObjectSelector::Cursor> selection;
  Status status = PrepareQuery(client_id, request, vdb, selection);
  if (!status.ok()) return status;
  // The batch is copied into the list and then cleared. NextQueryBatch appends and reports whether
  // the batch holds anything, so without Clear the loop would not end.
  for (msg::QueryResponseMsg batch; NextQueryBatch(*selection, batch); batch.Clear()) responses.push_back(batch);
  return {};
}

}  // namespace ozn::velkdb
