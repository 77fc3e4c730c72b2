// The store's read rpcs Get and Query: who may call, which VDb, one snapshot
// per Get, the statement around the object selection, and the cutting of the
// answer into messages of about a megabyte.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "rpc/binding/call_context.h"
#include "rpc/binding/call_handle.h"
#include "store/server/codec.h"
#include "store/server/db_access.h"
#include "store/server/object.h"
#include "store/server/selection.h"
#include "store/server/statements.h"
#include "store/service/identity.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

class Schema;
class VDbRegistry;

// A batch is closed once its counted bytes exceed this.
inline constexpr uint64_t kBatchBytes = 999999;

// The request's VDb (1 when absent) when it is in use; ids above 65535 name
// none.
Status RequestVDb(const VDbRegistry& vdbs, bool has_vdb, uint32_t requested, VDbId& vdb);

// Answers are read from their snapshot as their stream takes them, one batch
// at a time (rpc::StreamPump): a peer that reads slowly, or not at all, makes
// the store hold a batch or two of its answer, never the whole of it.
class ReadService {
 public:
  struct KeyRequest {
    std::string type;
    std::string id;
    std::string key;
  };
  struct TypeRequest {
    std::string type;
    std::string prefix;
  };
  struct ReadLists {
    std::vector<KeyRequest> keys;
    std::vector<TypeRequest> types;
  };

  // One Get's answer over one snapshot, batch by batch: each object once,
  // key requests first, a batch never holding results of both.
  class GetAnswer {
   public:
    GetAnswer(const Schema& schema, DbAccess& db, ReadLists lists, VDbId vdb);
    // False once nothing is left.
    bool Next(talvor::ozn::velkdb::GetResponseMsg& batch);

   private:
    // Adds one entry; true when the batch is full now.
    bool Add(talvor::ozn::velkdb::GetResponseMsg& batch, const std::string& type, std::string_view value);
    bool FillKeys(talvor::ozn::velkdb::GetResponseMsg& batch);
    bool FillTypes(talvor::ozn::velkdb::GetResponseMsg& batch);

    const Schema& schema_;
    DbAccess& db_;
    const ReadLists lists_;
    const VDbId vdb_;
    DbAccess::DbSnapshotPtr snapshot_;
    std::set<std::pair<std::string, std::string>> seen_;
    uint64_t count_ = 0;
    size_t next_key_ = 0;
    size_t next_type_ = 0;
    DbAccess::IteratorPtr records_;  // of the type request being read
    bool type_visible_ = false;
  };

  ReadService(const Schema& schema, DbAccess& db, const VDbRegistry& vdbs, const ClientCertificateMap& certificates);

  void Get(rpc::CallContext* context, const talvor::ozn::velkdb::GetRequestMsg& request,
           const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::velkdb::GetResponseMsg>>& handle);
  void Query(rpc::CallContext* context, const talvor::ozn::velkdb::QueryRequestMsg& request,
             const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::velkdb::QueryResponseMsg>>& handle);

  Status ClassifyGetRequests(const std::string& client_id,
                             const google::protobuf::RepeatedPtrField<talvor::ozn::velkdb::ObjectRequestMsg>& requests,
                             ReadLists& lists) const;
  // The checks of a Get, then its answer.
  Status ReadObjects(const std::string& client_id,
                     const google::protobuf::RepeatedPtrField<talvor::ozn::velkdb::ObjectRequestMsg>& requests,
                     VDbId vdb, std::unique_ptr<GetAnswer>& answer) const;
  // The checks of a Query, then its selection.
  Status PrepareQuery(const std::string& client_id, const talvor::ozn::velkdb::QueryRequestMsg& request, VDbId vdb,
                      std::unique_ptr<ObjectSelector::Cursor>& selection) const;
  // One batch of a query's selection; false once nothing is left.
  bool NextQueryBatch(ObjectSelector::Cursor& selection, talvor::ozn::velkdb::QueryResponseMsg& batch) const;
  // The whole answer at once.
  Status RunQuery(const std::string& client_id, const talvor::ozn::velkdb::QueryRequestMsg& request, VDbId vdb,
                  std::vector<talvor::ozn::velkdb::QueryResponseMsg>& responses) const;

  const ObjectSelector& selector() const { return selector_; }
  DbAccess& db() const { return db_; }
  const Statements& statements() const { return statements_; }

 private:
  rpc::Status Admit(const char* operation, const rpc::CallContext& context, bool has_vdb, uint32_t requested,
                    VDbId& vdb) const;
  const Schema& schema_;
  DbAccess& db_;
  const VDbRegistry& vdbs_;
  const ClientCertificateMap& certificates_;
  ObjectSelector selector_;
  Statements statements_;
};

}  // namespace ozn::velkdb
