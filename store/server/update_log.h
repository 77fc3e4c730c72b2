// The transaction log record of one write transaction: who wrote what and
// when, and which objects changed in which VDbs, as serialized
// TransactionLogUnitMsg units (change units first, then one unit per request
// message; the first unit carries the header, the last transaction_end).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "store/server/codec.h"
#include "store/server/object.h"

namespace ozn::velkdb {

class Schema;

struct TransactionUpdateRecord {
  enum Kind : uint32_t { UPDATED = 0, IDEMPOTENT = 1, DELETED = 2 };
  uint32_t kind = UPDATED;
  std::string type;
  std::string id;
  std::string vdb_code;
};

class VelkDbUpdateLog {
 public:
  struct Transaction {
    Transaction(const Schema& schema, std::string client_id, uint64_t transaction_id);

    const Schema* schema;
    std::string client_id;
    uint64_t transaction_id;
    std::vector<std::string> request_units;
    std::chrono::system_clock::time_point start_time;
    std::vector<TransactionUpdateRecord> update_records;
    uint32_t vdb_id = 0;
  };

  // Appends a copy of a write request (put, delete, flush, patch, copy,
  // flush by block id, modify, create or delete VDb) as one unit; any other
  // message gives an empty unit.
  static void AddRequest(Transaction& transaction, const google::protobuf::Message& request);
};

// Appends one record per change of `changes` (type and id from the new
// object, else the old one).
void AddTransactionUpdates(VelkDbUpdateLog::Transaction& transaction, uint32_t kind,
                           const ObjectChanges& changes);

// Consumes the transaction's requests and change records.
void BuildTransactionLogUnit(VelkDbUpdateLog::Transaction& transaction, std::vector<std::string>& units);

// Ids of one change unit close after the id that takes their bytes past this.
inline constexpr size_t kMaxUnitIdBytes = 1000000;

}  // namespace ozn::velkdb
