// Reads over the whole store that clients use to check their own copy: the
// transaction log as stored, and a hash tree of block digests over the
// objects a client may write in one VDb (blocks numbered as the
// flush-by-block-id write numbers them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/core/merkle_tree.h"
#include "store/server/codec.h"
#include "store/server/db_access.h"
#include "store/server/object.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

class Schema;
class VDbRegistry;

inline constexpr uint32_t kMerkleLeafBlocks = 1024;
inline constexpr uint8_t kMerkleHashLength = 16;
// A log response is sent once it holds more than this many unit bytes.
inline constexpr uint64_t kTxnLogResponseBytes = 999999;

// Who is asking, as the RPC layer saw it.
struct ReadCaller {
  std::string client_id;
  // Digest of the peer's certificate; none when the peer presented none.
  std::optional<std::string> certificate_digest;
  // Registered certificate digests by client id; null counts as none.
  const std::unordered_map<std::string, std::string>* certificates = nullptr;
};

// Every stored log unit, oldest first, read from one snapshot as it is
// taken, in responses of about a megabyte; none for an empty log. The log
// holds every request body ever written, so only a client that may read
// every type gets it.
class TransactionLogCursor {
 public:
  // The caller's checks, then the snapshot.
  static Status Open(const Schema& schema, DbAccess& db, const ReadCaller& caller,
                     std::unique_ptr<TransactionLogCursor>& cursor);
  // The next response; false once nothing is left.
  bool Next(talvor::ozn::velkdb::GetTransactionLogsResponseMsg& response);

 private:
  explicit TransactionLogCursor(DbAccess::IteratorPtr units) : units_(std::move(units)) {}
  DbAccess::IteratorPtr units_;
};

// The whole log at once, response by response.
Status GetTransactionLogs(const Schema& schema, DbAccess& db, const ReadCaller& caller,
                          const talvor::ozn::velkdb::GetTransactionLogsRequestMsg& request,
                          const std::function<void(const talvor::ozn::velkdb::GetTransactionLogsResponseMsg&)>& next);

// One BLAKE2b state (16-byte digest) per non-empty block, fed with the bodies
// of the client's writable objects in `vdb`: type by type in ascending type-id
// order, key order within a type. An "all" entry covers every type, so a type
// also named on its own is fed twice.
Status ComputeBlockDigests(const Schema& schema, DbAccess& db, const std::string& client_id, VDbId vdb,
                           MerkleTree::BlockStates& blocks);

// The tree over those blocks; no root when the client has no object there.
Status GetMerkleTree(const Schema& schema, DbAccess& db, const VDbRegistry& vdbs, const ReadCaller& caller,
                     const talvor::ozn::velkdb::GetMerkleTreeRequestMsg& request,
                     talvor::ozn::velkdb::GetMerkleTreeResponseMsg* response);

}  // namespace ozn::velkdb
