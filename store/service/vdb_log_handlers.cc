// VDb administration and the readers of the transaction log and the Merkle
// tree, over the store core's operations.
#include <memory>
#include <optional>

#include "rpc/binding/stream_pump.h"
#include "store/server/log.h"
#include "store/server/store_reads.h"
#include "store/service/velkdb_server.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

namespace {

// Keeps an unset name apart from one set to the empty string: only the unset field becomes
// nullopt.
std::optional<std::string> NameOf(const std::string& name, bool present) {
  return present ? std::optional<std::string>(name) : std::nullopt;
}

// The result points at the certificate map instead of copying it, so the map must outlive the
// ReadCaller and its copies. The handlers pass the server's own member.
ReadCaller CallerOf(const rpc::CallContext& context, const ClientCertificateMap& certificates) {
  return ReadCaller{context.server_context.client_id, PeerCertificateDigest(context.server_context), &certificates};
}

}  // namespace

// Answers directly from the handler, unlike DeleteVDb, which queues its answer through Finish.
// Permission is decided inside vdbs_ from the client id, after the caller's identity has been
// checked here.
void VelkDbServer::CreateVDb(rpc::CallContext* context, const msg::CreateVDbRequestMsg& request,
                             const Handle<msg::CreateVDbResponseMsg>& handle) {
  rpc::Status identity = AuthenticateCaller(context->server_context, certificates_);
  if (!identity.ok()) return handle->writer()->Error(identity);
  VDbId id = 0;
  Status status = vdbs_.CreateVDb(context->server_context.client_id,
                                  NameOf(request.vdb_name(), request.has_vdb_name()), &id);
  if (!status.ok()) return handle->writer()->Error(ToRpcStatus(status));
  msg::CreateVDbResponseMsg response;
  response.set_vdb_id(id);
  handle->writer()->Last(response);
}

void VelkDbServer::DeleteVDb(rpc::CallContext* context, const msg::DeleteVDbRequestMsg& request,
                             const Handle<msg::DeleteVDbResponseMsg>& handle) {
  rpc::Status identity = AuthenticateCaller(context->server_context, certificates_);
  if (!identity.ok()) return handle->writer()->Error(identity);
  ObjectChanges deleted;
  const auto named = NameOf(request.vdb_name(), request.has_vdb_name());
  std::vector<std::pair<std::string, VDbId>> ids;
  // Looked up before the deletion, because afterwards the name no longer leads to an id. The ids
  // are needed at the end to close the monitors of this VDb; without a name the list stays empty.
  if (named) ids = vdbs_.GetVDbIds({*named});
  Status status = vdbs_.DeleteVDb(context->server_context.client_id, named, &deleted);
  if (!status.ok()) return handle->writer()->Error(ToRpcStatus(status));
  // Must run before the Finish call below, whose capture moves the deleted objects away. The
  // transaction id is captured there too, and not read in the callback, since other transactions
  // may commit while this one waits.
  core_.UpdateStatistics({}, deleted);
  // Behind the write transactions still waiting for their sync, so that
  // monitors see transactions in commit order.
  Finish(false, [this, handle, txn_id = core_.txn_id(), deleted = std::move(deleted),
                 ids = std::move(ids)](const rpc::Status& status) mutable {
    // On failure the client gets the error, and no monitor is notified or ended. On success the
    // deletions are announced first and the VDb's monitors ended after that; the other way round,
    // those monitors would be gone before the news of their own objects.
    if (!status.ok()) return handle->writer()->Error(status);
    handle->writer()->Last(msg::DeleteVDbResponseMsg());
    NotifyMonitors(txn_id, {}, std::move(deleted));
    for (const auto& [name, id] : ids) EndMonitorsOfVDb(id);
  });
}

void VelkDbServer::GetVDbId(rpc::CallContext* context, const msg::GetVDbIdRequestMsg& request,
                            const Handle<msg::GetVDbIdResponseMsg>& handle) {
  rpc::Status identity = AuthenticateCaller(context->server_context, certificates_);
  if (!identity.ok()) return handle->writer()->Error(identity);
  std::vector<std::string> names(request.vdb_name().begin(), request.vdb_name().end());
  msg::GetVDbIdResponseMsg response;
  // All matches go into a single response, so a lookup that finds nothing still answers with one
  // empty message.
  for (const auto& [name, id] : vdbs_.GetVDbIds(names)) {
    msg::VDbMsg* vdb = response.add_vdb();
    vdb->set_vdb_name(name);
    vdb->set_vdb_id(id);
  }
  handle->writer()->Last(response);
}

void VelkDbServer::GetTransactionLogs(rpc::CallContext* context, const msg::GetTransactionLogsRequestMsg& request,
                                      const Handle<msg::GetTransactionLogsResponseMsg>& handle) {
  rpc::Status identity = AuthenticateCaller(context->server_context, certificates_);
  if (!identity.ok()) return handle->writer()->Error(identity);
  std::unique_ptr<TransactionLogCursor> cursor;
  // Opened before the stream starts, so a failure here reaches the client as a plain error with no
  // log units ahead of it.
  Status status = TransactionLogCursor::Open(schema_, db_, CallerOf(*context, certificates_), cursor);
  if (!status.ok()) return handle->writer()->Error(ToRpcStatus(status));
  // The log is read as the stream takes it: a peer that does not read makes
  // the store hold a response or two of it.
  std::shared_ptr<TransactionLogCursor> units(std::move(cursor));
  // The pump outlives this handler's stack frame. The reading lambda holds its own reference to
  // the cursor, which keeps it alive until the pump lets go of the lambda.
  rpc::StreamPump<msg::GetTransactionLogsResponseMsg>::Start(
      handle, [units](msg::GetTransactionLogsResponseMsg& response) { return units->Next(response); },
      [handle](bool all_written) {
        // The stream is ended with success only when everything was written; otherwise nothing
        // more is sent from here.
        if (all_written) handle->writer()->Done();
      });
}

void VelkDbServer::GetMerkleTree(rpc::CallContext* context, const msg::GetMerkleTreeRequestMsg& request,
                                 const Handle<msg::GetMerkleTreeResponseMsg>& handle) {
  rpc::Status identity = AuthenticateCaller(context->server_context, certificates_);
  if (!identity.ok()) {
    // This call reports a caller without identity as INVALID_ARGUMENT with a fixed text, where the
    // other handlers here pass UNAUTHENTICATED on. Other identity errors, such as a permission
    // failure, keep their code and message.
    if (identity.code == rpc::Status::UNAUTHENTICATED) identity = rpc::Status(rpc::Status::INVALID_ARGUMENT, "Missing client id.");
    return handle->writer()->Error(identity);
  }
  msg::GetMerkleTreeResponseMsg response;
  // The namespace qualifier is needed: inside this method the plain name finds the member
  // function, which hides the free function that does the reading.
  Status status =
      velkdb::GetMerkleTree(schema_, db_, vdbs_, CallerOf(*context, certificates_), request, &response);
  if (!status.ok()) return handle->writer()->Error(ToRpcStatus(status));
  handle->writer()->Last(response);
}

}  // namespace ozn::velkdb
