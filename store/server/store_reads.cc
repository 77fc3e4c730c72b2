/*
 * Answers two kinds of read from the database: the raw units of the transaction log, sent in
 * bounded responses, and a Merkle tree over the objects of one VDb. Both refuse a caller without a
 * client id and check its certificate before they touch the data. The log is read through a cursor
 * that keeps one iterator open between responses, while the tree is computed afresh for each
 * request from digests gathered per block.
 */
#include "store/server/store_reads.h"

#include <vector>

#include "store/server/log.h"
#include "store/server/schema.h"
#include "store/server/vdb_registry.h"
#include "store/server/write_requests.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

namespace {

Status CheckCertificate(const ReadCaller& caller) {
  // Without a digest there is nothing to compare and the check passes. With one, a missing
  // certificate table is treated as an empty table, so CheckClientCertificate still decides.
  if (!caller.certificate_digest) return {};
  static const std::unordered_map<std::string, std::string> none;
  return CheckClientCertificate(caller.certificates != nullptr ? *caller.certificates : none, caller.client_id,
                                *caller.certificate_digest);
}

void ToNodeMsg(const MerkleTreeNode& node, msg::MerkleTreeNodeMsg* out) {
  // The mutable_ calls create the field they return, so each child is tested first; an absent hash
  // or child stays unset in the message.
  if (node.hash && !node.hash->empty()) out->set_hash(node.hash->data(), node.hash->size());
  if (node.left) ToNodeMsg(*node.left, out->mutable_left());
  if (node.right) ToNodeMsg(*node.right, out->mutable_right());
}

}  // namespace

// `cursor` is set only on success, after identity, certificate and permission have been checked in
// this order.
Status TransactionLogCursor::Open(const Schema& schema, DbAccess& db, const ReadCaller& caller,
                                  std::unique_ptr<TransactionLogCursor>& cursor) {
  if (caller.client_id.empty()) {
    return {Status::UNAUTHENTICATED, "Unable to authenticate client. Missing client id."};
  }
  if (Status status = CheckCertificate(caller); !status.ok()) return status;
  // The units carry whole request bodies (client certificates among them).
  if (!schema.HasReadPermission(caller.client_id, "all")) {
    std::string text = "Client " + caller.client_id + " may not read the transaction log";
    OZN_LOG(OZN_INFO).put("%s: it lacks read permission for all types", text.c_str());
    return {Status::PERMISSION_DENIED, text};
  }
  DbAccess::IteratorPtr units = db.NewIterator(nullptr);
  if (!units) {
    OZN_LOG(OZN_INFO).put("DbAccess error in GetTransactionLogs(): %s. ", "database not open");
    return LevelDbStatusText(DbStatus{DbStatus::NOT_OPEN, "database not open"});
  }
  // The only seek: the cursor keeps the iterator, and each Next goes on from where the last one
  // stopped.
  units->Seek(std::string_view(&kTxnLogPrefix, 1));
  cursor.reset(new TransactionLogCursor(std::move(units)));
  return {};
}

// Appends to `response` and does not clear it, so the caller must pass an empty one each time.
// True means that there are units to send; false means that the log is exhausted.
bool TransactionLogCursor::Next(msg::GetTransactionLogsResponseMsg& response) {
  uint64_t bytes = 0;
  for (; units_ && units_->Valid() && units_->key_view().substr(0, 1) == std::string_view(&kTxnLogPrefix, 1); units_->Next()) {
    // Tested before a unit is added, so a response may pass the limit by its last unit, and a unit
    // larger than the limit still gets through. Returning here skips the loop's step, so the unit
    // not yet added opens the next response.
    if (bytes > kTxnLogResponseBytes) return true;
    const std::string_view unit = units_->value_view();
    response.add_txn_log_unit(unit.data(), unit.size());
    bytes += unit.size();
  }
  // The snapshot goes with the last response.
  units_.reset();
  return response.txn_log_unit_size() > 0;
}

Status GetTransactionLogs(const Schema& schema, DbAccess& db, const ReadCaller& caller,
                          const msg::GetTransactionLogsRequestMsg& /*request*/,
                          const std::function<void(const msg::GetTransactionLogsResponseMsg&)>& next) {
  std::unique_ptr<TransactionLogCursor> cursor;
  if (Status status = TransactionLogCursor::Open(schema, db, caller, cursor); !status.ok()) return status;
  // One message is reused and cleared after each call of `next`, so the callback must copy what it
  // wants to keep. With an empty log it is not called at all.
  for (msg::GetTransactionLogsResponseMsg response; cursor->Next(response); response.Clear()) next(response);
  return {};
}

// Leaves one running hash per block, begun and fed but not finished. The result depends on the
// feeding order: type ids as the schema lists them, then objects in key order. Blocks without
// objects get no entry.
Status ComputeBlockDigests(const Schema& schema, DbAccess& db, const std::string& client_id, VDbId vdb,
                           MerkleTree::BlockStates& blocks) {
  DbAccess::IteratorPtr it = db.NewIterator();
  if (!it) return LevelDbStatusText(DbStatus{DbStatus::NOT_OPEN, "database not open"});
  for (const std::string& type_id : schema.GetWritableTypeIds(client_id)) {
    const std::string prefix = std::string(1, kObjectPrefix) + type_id;
    for (it->Seek(prefix); it->Valid() && it->key_view().substr(0, prefix.size()) == prefix; it->Next()) {
      std::string type, object_id, code;
      if (!DecodeObjectKey(schema, it->key_view(), &type, &object_id, &code)) {
        VKD_DEBUG().put("Skipping malformed object key of %zu bytes", it->key_view().size());
        continue;
      }
      // An object whose key has no code belongs to the main VDb only; otherwise the code is the
      // set that has to contain `vdb`.
      if (code.empty() ? vdb != kMainVDb : !VDbSetContains(code, vdb)) continue;
      uint32_t block = schema.ComputeBlockId(type, object_id, kMerkleLeafBlocks);
      // Block 0 stands for no block, and such objects are left out of the tree.
      if (block == 0) continue;
      std::shared_ptr<blake2b_state>& state = blocks[block];
      if (!state) {
        state = std::make_shared<blake2b_state>();
        blake2b_init(state.get(), kMerkleHashLength);
      }
      std::string_view value = it->value_view();
      // The hash takes the value without its first byte, and the test keeps size() - 1 from
      // wrapping on an empty value.
      if (!value.empty()) blake2b_update(state.get(), reinterpret_cast<const uint8_t*>(value.data()) + 1, value.size() - 1);
    }
  }
  return {};
}

Status GetMerkleTree(const Schema& schema, DbAccess& db, const VDbRegistry& vdbs, const ReadCaller& caller,
                     const msg::GetMerkleTreeRequestMsg& request, msg::GetMerkleTreeResponseMsg* response) {
  if (caller.client_id.empty()) {
    VKD_LOG(OZN_ERROR, "VKD0007").put("GetMerkleTree operation failed: %s", "Missing client id.");
    return {Status::INVALID_ARGUMENT, "Missing client id."};
  }
  if (Status status = CheckCertificate(caller); !status.ok()) return status;
  // An id past 16 bits is refused rather than cut down to another VDb's.
  const uint32_t asked = request.has_vdb_id() ? request.vdb_id() : kMainVDb;
  const VDbId vdb = static_cast<VDbId>(asked);
  // The range test looks at `asked`, not at the narrowed id: 65537 would become 1 and might pass
  // as a VDb in use.
  if (asked > 0xffff || !vdbs.InUse(vdb)) {
    VKD_LOG(OZN_ERROR, "VKD0606").put("Error: Specified vdb_id = %u is not yet in use.", unsigned(asked));
    return {Status::FAILED_PRECONDITION, "no mapping for vdb_id found"};
  }
  MerkleTree::BlockStates blocks;
  // Only types the client may write are included, so two clients can get different trees for the
  // same VDb.
  if (Status status = ComputeBlockDigests(schema, db, caller.client_id, vdb, blocks); !status.ok()) return status;
  MerkleTreeConfig config(kMerkleLeafBlocks, kMerkleHashLength);
  MerkleTree tree(config);
  std::shared_ptr<MerkleTreeNode> root = tree.GenerateTreeFromSparseSequence(blocks);
  response->Clear();
  // If no root was generated, the cleared response goes out without one and the status is still
  // OK.
  if (root) ToNodeMsg(*root, response->mutable_root());
  return {};
}

}  // namespace ozn::velkdb
