// The store's virtual databases: names and 16-bit ids, kept under 0x03 +
// class-2 ordered id. VDb 1, "main_vdb", always exists; others are created
// by clients with the VDb-admin right, with the smallest free id, and deleted
// with every object they hold.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/server/codec.h"
#include "store/server/db_access.h"
#include "store/server/object.h"
#include "store/server/update_log.h"

namespace ozn::velkdb {

class Schema;
class StoreCore;

inline constexpr char kMainVDbName[] = "main_vdb";

class VDbRegistry {
 public:
  VDbRegistry(const Schema& schema, DbAccess& db, StoreCore& core, VDbId highest_id = 65535);

  // Loads the names; creates main_vdb on a database that has none.
  Status Init();

  Status CreateVDb(const std::string& client_id, const std::optional<std::string>& name, VDbId* id);
  // `deleted` gets the objects that left the VDb, for the monitors.
  Status DeleteVDb(const std::string& client_id, const std::optional<std::string>& name,
                   ObjectChanges* deleted = nullptr);
  // Every VDb when `names` is empty, else the named ones that exist.
  std::vector<std::pair<std::string, VDbId>> GetVDbIds(const std::vector<std::string>& names) const;
  bool InUse(VDbId id) const { return ids_.count(id) != 0; }

 private:
  Status Add(VDbId id, const std::string& name, VelkDbUpdateLog::Transaction* txn);

  const Schema& schema_;
  DbAccess& db_;
  StoreCore& core_;
  VDbId highest_id_;
  std::map<VDbId, std::string> ids_;
  std::unordered_map<std::string, VDbId> names_;
};

std::string VDbKey(VDbId id);

}  // namespace ozn::velkdb
