/*
 * Streams the objects that a set of monitor clauses selects, as a series of batches under one
 * transaction id. Open orders the types by dependency and opens a cursor per where clause,
 * NextObject walks those cursors one after another and drops repeats, and Next packs the results
 * into responses. The position lives in the object, so the caller repeats Next until it returns
 * false.
 */
#include "store/service/initial_sync.h"

#include <functional>

#include "store/server/object.h"
#include "store/server/schema.h"
#include "store/server/type_order.h"
#include "store/service/read_service.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

// The caller's pointer is set only when every cursor has opened; on an error it is left as it was.
Status InitialSync::Open(const Schema& schema, const ObjectSelector& selector, DbAccess& db, uint64_t txn_id,
                         VDbId vdb, std::vector<TypeClauses> clauses, std::unique_ptr<InitialSync>& sync) {
  // One stand-in change per type puts the types in dependency order.
  ObjectChanges order;
  std::set<std::string> names;
  for (const TypeClauses& type : clauses) {
    if (names.insert(type.type).second) order.push_back({VelkDbObject(type.type, "", ""), {}, {}});
  }
  SortUpdatesByDependencies(schema, false, order);
  std::unique_ptr<InitialSync> opened(new InitialSync(schema, txn_id));
  // All cursors share this snapshot, so writes made while batches are going out cannot make them
  // disagree.
  const DbAccess::DbSnapshotPtr snapshot = db.GetSnapshot();
  for (const ObjectChange& change : order) {
    const std::string& name = *change.new_object.type();
    const size_t index = opened->types_.size();
    opened->types_.push_back(name);
    // Entries of one type may be scattered in the input. This pass puts their clauses next to each
    // other, which NextObject relies on to tell where a type ends.
    for (TypeClauses& type : clauses) {
      if (type.type != name) continue;
      std::unique_ptr<google::protobuf::Message> select;
      if (!type.select.empty()) select = schema.ParseMessage(Schema::GetOpMsgTypeName(type.type), type.select);
      for (const WhereClause& where : type.wheres) {
        Clause clause{index, nullptr};
        Status status = selector.Open(select.get(), *where.first->GetMessage(schema), *where.second->GetMessage(schema),
                                      nullptr, vdb, snapshot, clause.cursor);
        if (!status.ok()) return status;
        opened->clauses_.push_back(std::move(clause));
      }
    }
  }
  sync = std::move(opened);
  return {};
}

bool InitialSync::NextObject(SelectedObject& object) {
  std::string id;
  while (next_ < clauses_.size()) {
    Clause& clause = clauses_[next_];
    if (clause.cursor->Next(object, &id)) {
      clause_selected_ = true;
      // Equal projections of one object are sent once.
      const size_t digest = std::hash<std::string>()(object.object_body) ^ (std::hash<std::string>()(object.op_msg) * 31);
      // The key pairs the id with the digest, so an object selected by two clauses with different
      // projections is sent twice, and with equal ones once.
      if (sent_.emplace(std::move(id), digest).second) return true;
      continue;
    }
    // A clause that selected nothing yields an entry with just the type, at most once per type:
    // two empty clauses give one. Repeats count as selected, since the flag is set before they are
    // dropped.
    const bool alone = !clause_selected_ && !type_alone_sent_;
    const size_t type = clause.type;
    clause.cursor.reset();
    clause_selected_ = false;
    ++next_;
    if (alone) type_alone_sent_ = true;
    if (next_ == clauses_.size() || clauses_[next_].type != type) {
      sent_.clear();
      type_alone_sent_ = false;
    }
    if (alone) {
      object = SelectedObject{types_[type], {}, {}};
      return true;
    }
  }
  return false;
}

bool InitialSync::Next(msg::MonitorResponseMsg& batch) {
  if (!has_ahead_) has_ahead_ = NextObject(ahead_);
  if (!has_ahead_) return false;
  batch.mutable_transaction()->set_transaction_id(txn_id_);
  batch.mutable_transaction()->set_transaction_end(false);
  uint64_t count = 0;
  // The size is tested before adding, so a batch can pass the limit by its last object, and one
  // larger than the limit still goes out. If the limit were 100, bodies of 60, 60 and 60 would go
  // as two and one.
  while (has_ahead_ && count <= kBatchBytes) {
    msg::MonitorUpdateMsg* update = batch.add_object();
    schema_.SetObjectType(ahead_.object_type, update);
    count += ahead_.object_body.size();
    if (!ahead_.object_body.empty()) {
      update->set_op_msg(std::move(ahead_.op_msg));
      update->set_value(std::move(ahead_.object_body));
    }
    // Reading one object ahead is what lets the last batch carry the end mark, instead of an empty
    // batch following it.
    has_ahead_ = NextObject(ahead_);
  }
  if (!has_ahead_) batch.mutable_transaction()->set_transaction_end(true);
  return true;
}

}  // namespace ozn::velkdb
