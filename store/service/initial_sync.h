// A monitor's initial objects, read as its stream takes them: what the
// statements' where clauses select now, from one snapshot taken when the
// request arrived, each object once, the types in dependency order (parents
// first), cut into MonitorResponseMsg batches of about a megabyte that carry
// the request's transaction id, the last one marked as its end. A clause
// that selects nothing gives one update that names its type alone.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/server/db_access.h"
#include "store/server/selection.h"
#include "store/server/statements.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

class Schema;

class InitialSync {
 public:
  // The where clauses of one type under the select (wrapper bytes) of the
  // monitor's statement for it.
  struct TypeClauses {
    std::string type;
    std::string select;
    std::vector<WhereClause> wheres;
  };

  // Fails, with the selection's status, when a clause cannot be answered.
  static Status Open(const Schema& schema, const ObjectSelector& selector, DbAccess& db, uint64_t txn_id, VDbId vdb,
                     std::vector<TypeClauses> clauses, std::unique_ptr<InitialSync>& sync);

  // False once nothing is left; no batch at all without a clause.
  bool Next(talvor::ozn::velkdb::MonitorResponseMsg& batch);

 private:
  struct Clause {
    size_t type;  // in types_
    std::unique_ptr<ObjectSelector::Cursor> cursor;
  };

  InitialSync(const Schema& schema, uint64_t txn_id) : schema_(schema), txn_id_(txn_id) {}
  // The next object of the sync; false once none is left.
  bool NextObject(SelectedObject& object);

  const Schema& schema_;
  const uint64_t txn_id_;
  std::vector<std::string> types_;
  std::vector<Clause> clauses_;  // by type, in dependency order
  size_t next_ = 0;
  bool clause_selected_ = false;
  // What was sent of the type being read: object ids with a digest of what
  // was sent of them, and whether the type alone was.
  std::set<std::pair<std::string, size_t>> sent_;
  bool type_alone_sent_ = false;
  // Read ahead: the batch before it is the last when there is none.
  bool has_ahead_ = false;
  SelectedObject ahead_;
};

}  // namespace ozn::velkdb
