// The transaction log record of one write transaction: who wrote what and
// when, and which objects changed in which VDbs, as serialized
// TransactionLogUnitMsg units (change units first, then one unit per request
// message; the first unit carries the header, the last transaction_end).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "store/server/codec.h"
#include "store/server/object.h"

namespace ozn::velkdb {

class Schema;

struct TransactionUpdateRecord {
  enum Kind : uint32_t { UPDATED = 0, IDEMPOTENT = 1, DELETED = 2 };
};

class VelkDbUpdateLog {
 public:
  struct Transaction {
    Transaction(const Schema& schema, std::string client_id, uint64_t transaction_id);
    // last_ids points into updates.
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    const Schema* schema;
    std::string client_id;
    uint64_t transaction_id;
    std::vector<std::string> request_units;
    std::chrono::system_clock::time_point start_time;
    // The ids that changed, in change order, by VDb-set code, kind and type.
    using Ids = std::vector<std::string>;
    std::map<std::string, std::map<uint32_t, std::map<std::string, Ids>>> updates;
    uint32_t vdb_id = 0;

    // The list last added to: the changes of a transaction mostly come in
    // runs of one type, VDb set and kind, which then skip the lookups.
    struct LastIds {
      Ids* ids = nullptr;
      const std::string* type = nullptr;
      VDbSet vdbs;
      uint32_t kind = 0;
    } last_ids;
  };

  // Appends a copy of a write request (put, delete, flush, patch, copy,
  // flush by block id, modify, create or delete VDb) as one unit; any other
  // message gives an empty unit.
  static void AddRequest(Transaction& transaction, const google::protobuf::Message& request);
};

// Adds the id of each change of `changes` to the transaction's updates
// (type and id from the new object, else the old one).
void AddTransactionUpdates(VelkDbUpdateLog::Transaction& transaction, uint32_t kind,
                           const ObjectChanges& changes);

// Consumes the transaction's requests and change records.
void BuildTransactionLogUnit(VelkDbUpdateLog::Transaction& transaction, std::vector<std::string>& units);

// Ids of one change unit close after the id that takes their bytes past this.
inline constexpr size_t kMaxUnitIdBytes = 1000000;

}  // namespace ozn::velkdb
