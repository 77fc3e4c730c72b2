#include "store/server/vdb_registry.h"

#include "store/server/log.h"
#include "store/server/schema.h"
#include "store/server/store_core.h"
#include "store/server/updates_builder.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

std::string VDbKey(VDbId id) { return std::string(1, kVDbNamePrefix) + OrderedIntBytes(2, id); }

VDbRegistry::VDbRegistry(const Schema& schema, DbAccess& db, StoreCore& core, VDbId highest_id)
    : schema_(schema), db_(db), core_(core), highest_id_(highest_id) {}

Status VDbRegistry::Init() {
  OZN_LOG(OZN_INFO).put("VelkDbServer::InitVDbInfo(): Fetching vdb info from db_access_");
  ids_.clear();
  names_.clear();
  std::vector<KeyValue> records;
  DbStatus read = db_.PrefixFilter(db_.GetSnapshot(), std::string(1, kVDbNamePrefix), records);
  if (!read.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0603")
        .put("DbAccess error in VelkDbServer::InitVDbInfo(): %s. VDb id to VDb name map is left uninitialized.",
             read.message.c_str());
    return LevelDbStatusText(read);
  }
  for (const auto& [key, name] : records) {
    uint32_t n = 0;
    uint64_t id = DecodeOrderedInt(2, std::string_view(key).substr(1), n);
    if (n == 0 || id == 0 || id > 65535) {
      VKD_LOG(OZN_ERROR, "VKD0603").put("Ignoring a VDb record whose key cannot be read");
      continue;
    }
    ids_[static_cast<VDbId>(id)] = name;
    names_[name] = static_cast<VDbId>(id);
    OZN_LOG(OZN_INFO).put("vdb name to id mapping: '%s' -> %u", name.c_str(), static_cast<unsigned>(id));
  }
  if (records.empty()) {
    OZN_LOG(OZN_INFO).put("VelkDbServer::InitVDbInfo(): No vdb info records found in db_access_.");
    return Add(kMainVDb, kMainVDbName, nullptr);
  }
  return {};
}

Status VDbRegistry::Add(VDbId id, const std::string& name, VelkDbUpdateLog::Transaction* txn) {
  std::vector<KeyValue> puts{{VDbKey(id), name}};
  std::vector<std::string> deletes;
  Status status;
  if (txn != nullptr) {
    status = core_.CommitRecords(*txn, puts, deletes, false);
  } else {
    status = LevelDbStatusText(db_.WriteTxn(puts, deletes, false));
  }
  if (!status.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0604")
        .put("DbAccess error in VelkDbServer::AddVDbInfo(): %s. Unable to persist vdb_id to disk.",
             status.message.c_str());
    return {Status::INTERNAL, "DbAccess write failure"};
  }
  ids_[id] = name;
  names_[name] = id;
  OZN_LOG(OZN_INFO).put("Created new vdb: vdb_name = '%s', vdb_id = %u", name.c_str(), id);
  return {};
}

namespace {

Status CheckAdmin(const Schema& schema, const std::string& client_id, const char* operation,
                  const std::optional<std::string>& name) {
  if (client_id.empty()) {
    VKD_LOG(OZN_ERROR, "VKD0007").put("%s failed: %s", operation, "Missing client id.");
    return {Status::UNAUTHENTICATED, "Unable to authenticate client. Missing client id."};
  }
  if (!schema.HasVDbAdminPermission(client_id)) {
    return {Status::PERMISSION_DENIED,
            client_id + (std::string(operation) == "CreateVDb" ? " does not have permission to create VDb"
                                                                : " does not have permission to delete VDb")};
  }
  if (!name) {
    VKD_LOG(OZN_ERROR, "VKD0601").put("%s failed: %s", operation, "Missing vdb_name.");
    return {Status::INVALID_ARGUMENT, "Missing vdb_name."};
  }
  if (*name == kMainVDbName) {
    std::string text = std::string(operation) == "CreateVDb" ? "Attempt to create main VDb" : "Attempt to delete main VDb";
    VKD_LOG(OZN_ERROR, "VKD0601").put("%s failed: %s", operation, text.c_str());
    return {Status::INVALID_ARGUMENT, text};
  }
  return {};
}

}  // namespace

Status VDbRegistry::CreateVDb(const std::string& client_id, const std::optional<std::string>& name, VDbId* id) {
  OZN_LOG(OZN_INFO).put("CreateVDb: Client ID=%s %s", client_id.c_str(), name.value_or("").c_str());
  Status status = CheckAdmin(schema_, client_id, "CreateVDb", name);
  if (!status.ok()) return status;
  if (names_.count(*name)) {
    VKD_LOG(OZN_ERROR, "VKD0602")
        .put("CreateVDb failed: vdb_name = '%s' has a vdb_id already allocated.", name->c_str());
    return {Status::ALREADY_EXISTS, "supplied vdb_name is already in use"};
  }
  uint64_t txn_id = 0;
  if (!core_.GetNextTxnId(&txn_id)) return {Status::INTERNAL, "Unable to generate transaction id"};
  uint32_t candidate = 2;
  while (ids_.count(static_cast<VDbId>(candidate))) {
    if (candidate >= highest_id_) {
      OZN_LOG(OZN_INFO).put("VelkDbServer::CreateVDb(): Resource exhausted");
      return {Status::RESOURCE_EXHAUSTED, "No more vdb ids available"};
    }
    ++candidate;
  }
  VelkDbUpdateLog::Transaction txn(schema_, client_id, txn_id);
  txn.vdb_id = candidate;
  msg::CreateVDbRequestMsg request;
  request.set_vdb_name(*name);
  VelkDbUpdateLog::AddRequest(txn, request);
  status = Add(static_cast<VDbId>(candidate), *name, &txn);
  if (!status.ok()) return status;
  if (id != nullptr) *id = static_cast<VDbId>(candidate);
  return {};
}

Status VDbRegistry::DeleteVDb(const std::string& client_id, const std::optional<std::string>& name,
                              ObjectChanges* deleted_out) {
  OZN_LOG(OZN_INFO).put("DeleteVDb: Client ID=%s %s", client_id.c_str(), name.value_or("").c_str());
  Status status = CheckAdmin(schema_, client_id, "DeleteVDb", name);
  if (!status.ok()) return status;
  auto found = names_.find(*name);
  if (found == names_.end()) {
    VKD_LOG(OZN_ERROR, "VKD0605").put("DeleteVDb failed: vdb_name = '%s' has no vdb_id allocated.", name->c_str());
    return {Status::FAILED_PRECONDITION, "supplied vdb_name is not yet in use"};
  }
  const VDbId id = found->second;
  if (!ids_.count(id)) {
    VKD_LOG(OZN_ERROR, "VKD0606")
        .put("Error: DeleteVDb failed: vdb_id = %u is not yet in use. But vdb_name = %s has been mapped to it.", id,
             name->c_str());
    return {Status::FAILED_PRECONDITION, "no mapping for vdb_id found"};
  }
  uint64_t txn_id = 0;
  if (!core_.GetNextTxnId(&txn_id)) return {Status::INTERNAL, "Unable to generate transaction id"};
  VelkDbUpdateLog::Transaction txn(schema_, client_id, txn_id);
  txn.vdb_id = id;
  msg::DeleteVDbRequestMsg request;
  request.set_vdb_name(*name);
  VelkDbUpdateLog::AddRequest(txn, request);
  UpdatesBuilder builder(schema_, db_);
  for (const auto& [type_id, type] : schema_.GetObjectTypeNames()) builder.BuildFlush(type, {id});
  ObjectChanges updated, deleted;
  status = core_.CommitTransaction(true, builder, txn, nullptr, updated, deleted);
  if (!status.ok()) {
    OZN_LOG(OZN_INFO).put("Delete VDb: flush processing failed with %s", status.message.c_str());
    return status;
  }
  core_.UpdateStatistics(updated, deleted);
  if (deleted_out != nullptr) *deleted_out = std::move(deleted);
  std::vector<int> results;
  DbStatus removed = db_.Delete({{VDbKey(id), *name}}, true, results);
  if (!removed.ok()) {
    OZN_LOG(OZN_INFO).put("DbAccess error in VelkDbServer::DeleteVDb(): %s. Unable to remove vdb_id from disk.",
                          removed.message.c_str());
    return {Status::INTERNAL, "DbAccess Delete() failure"};
  }
  OZN_LOG(OZN_INFO).put("Deleting VDb: vdb_name = '%s', vdb_id = %u", name->c_str(), id);
  ids_.erase(id);
  names_.erase(*name);
  return {};
}

std::vector<std::pair<std::string, VDbId>> VDbRegistry::GetVDbIds(const std::vector<std::string>& names) const {
  std::vector<std::pair<std::string, VDbId>> out;
  if (names.empty()) {
    for (const auto& [id, name] : ids_) out.emplace_back(name, id);
    return out;
  }
  for (const std::string& name : names) {
    auto it = names_.find(name);
    if (it != names_.end()) out.emplace_back(name, it->second);
  }
  return out;
}

}  // namespace ozn::velkdb
