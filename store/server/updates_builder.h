// One write transaction's requests, object by object, turned into database
// writes over the VDbs and into the lists of what changed.
//
// An object has one record per distinct body; the record key's VDb-set code
// names the VDbs that see that body (a key without code: VDb 1 alone). Every
// read of one builder goes through one snapshot, taken at the first read.
// Nothing is written here: the caller commits the writes with the
// transaction's log units in one batch.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric_value.h"
#include "store/server/codec.h"
#include "store/server/db_access.h"
#include "store/server/object.h"

namespace ozn::velkdb {

class Schema;

// A put's body is kept once, in its RequestEntry.
struct UpdateRequest {
  enum Type { NONE = 0, PUT = 1, DELETE = 2, PATCH = 3, COPY = 4 };
  // A PATCH's one (value, operation message) pair.
  std::vector<std::pair<std::string, std::string>> patches;
  uint32_t src_vdb_id = 0;
  Type type = NONE;
};

struct RequestEntry {
  std::string body;
  // The VDbs the request still applies to; later requests of the same
  // object take theirs away.
  VDbSet vdb_ids;
  UpdateRequest request;
};

class UpdatesBuilder {
 public:
  UpdatesBuilder(const Schema& schema, DbAccess& db);

  void BuildPut(const std::string& type, const std::string& id, std::string body, const VDbSet& vdbs);
  void BuildDelete(const std::string& type, const std::string& id, const VDbSet& vdbs);
  void BuildCopy(const std::string& type, const std::string& id, VDbId source, const VDbSet& destinations);
  // NOT_FOUND when a queued delete removed the object from one of the VDbs;
  // VDbs without queued requests are checked against the database in Build.
  Status BuildPatch(const std::string& type, const std::string& id, const std::string& value,
                    const std::string& op_msg, const VDbSet& vdbs);
  void BuildFlush(const std::string& type, const VDbSet& vdbs);
  void BuildFlushByBlockId(uint32_t block, const std::vector<std::string>& type_ids, const VDbSet& vdbs);

  // Consumes the queued requests. On failure the output writes are left
  // untouched and the change lists are to be discarded.
  Status Build(std::vector<KeyValue>& puts, std::vector<std::string>& deletes, ObjectChanges& updated,
               ObjectChanges& idempotent, ObjectChanges& deleted, metrics::LatencyCounter* latency);

  size_t pending_objects() const { return reqs_.size(); }
  // The queued requests of each object of `type`, in queue order; each
  // entry's VDbs are those it still applies to.
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<RequestEntry>>>> QueuedOf(
      const std::string& type) const;
  DbAccess& db() const { return db_; }

 private:
  using Entries = std::vector<std::shared_ptr<RequestEntry>>;
  struct Pending {
    std::string type;
    std::string id;
    Entries entries;
  };

  Pending& PendingOf(const std::string& type, const std::string& id);
  void Queue(const std::string& type, const std::string& id, std::shared_ptr<RequestEntry> entry);
  static void Cancel(Entries& entries, const VDbSet& vdbs);
  void AddDelete(const std::string& type, const std::string& id, const VDbSet& vdbs);
  const DbAccess::DbSnapshotPtr& snapshot();

  const Schema& schema_;
  DbAccess& db_;
  DbAccess::DbSnapshotPtr snapshot_;
  // By object key (without VDb-set code), so that Build reads the database
  // in key order.
  std::map<std::string, Pending> reqs_;
};

}  // namespace ozn::velkdb
