// The store's read rpcs Get and Query: who may call, which VDb, one snapshot
// per Get, the statement around the object selection, and the cutting of the
// answer into messages of about a megabyte. Also the batching of a monitor's
// initial objects, which the monitors share.
#pragma once

#include <cstdint>
#include <string>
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

// `objects` grouped by type, sent parents first; each message carries the
// transaction id, the last one transaction_end. Nothing for no object.
void BuildInitialMonitorResponses(const Schema& schema, uint64_t txn_id, std::vector<SelectedObject> objects,
                                  std::vector<talvor::ozn::velkdb::MonitorResponseMsg>& responses);

class ReadService {
 public:
  struct KeyRequest {
    std::string type;
    std::string id;
    std::string key;
    std::string value;  // stored value of the visible record, or empty
  };
  struct TypeRequest {
    std::string type;
    std::string prefix;
    std::vector<KeyValue> records;  // visible ones, in key order
  };
  struct ReadLists {
    std::vector<KeyRequest> keys;
    std::vector<TypeRequest> types;
  };

  ReadService(const Schema& schema, DbAccess& db, const VDbRegistry& vdbs, const ClientCertificateMap& certificates);

  void Get(rpc::CallContext* context, const talvor::ozn::velkdb::GetRequestMsg& request,
           const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::velkdb::GetResponseMsg>>& handle);
  void Query(rpc::CallContext* context, const talvor::ozn::velkdb::QueryRequestMsg& request,
             const boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::velkdb::QueryResponseMsg>>& handle);

  Status ClassifyGetRequests(const std::string& client_id,
                             const google::protobuf::RepeatedPtrField<talvor::ozn::velkdb::ObjectRequestMsg>& requests,
                             ReadLists& lists) const;
  Status ReadObjects(const std::string& client_id,
                     const google::protobuf::RepeatedPtrField<talvor::ozn::velkdb::ObjectRequestMsg>& requests,
                     VDbId vdb, ReadLists& lists) const;
  // Each object once, key requests first.
  void BuildGetResponses(const ReadLists& lists, std::vector<talvor::ozn::velkdb::GetResponseMsg>& responses) const;
  Status RunQuery(const std::string& client_id, const talvor::ozn::velkdb::QueryRequestMsg& request, VDbId vdb,
                  std::vector<talvor::ozn::velkdb::QueryResponseMsg>& responses) const;

  const ObjectSelector& selector() const { return selector_; }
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
