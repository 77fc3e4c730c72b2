// The BFD session table: per tunnel (local and remote address and label),
// the remote ids it is held for and under each the local ids. An addition
// goes out when a remote id is first entered on a tunnel entry, a removal
// when the last reference to it leaves every entry between the same two
// addresses.
#include "agents/config/netsvc/bfd_table_app.h"
#include "agents/config/runtime/logger.h"

#include <algorithm>

namespace CfgAgent {

// Returns whether the caller must send an addition. With local ids A, then B, added under remote
// id R on one tunnel, A returns true and B false; adding A again logs an error and changes
// nothing, so a local id counts once.
bool BFDTableApp::AddBFDSession(Addresses addresses, Labels labels, const std::string& localId,
                                const std::string& remoteId) {
  const SessionKey key{addresses.first, addresses.second, labels.first, labels.second};
  auto entry = sessions_.find(key);
  if (entry == sessions_.end()) {
    sessions_[key][remoteId].push_back(localId);
    return true;
  }
  auto remote = entry->second.find(remoteId);
  if (remote == entry->second.end()) {
    entry->second[remoteId].push_back(localId);
    return true;
  }
  std::list<std::string>& locals = remote->second;
  if (std::find(locals.begin(), locals.end(), localId) == locals.end()) {
    locals.push_back(localId);
    return false;
  }
  CFGAGENT_LOG(LEVEL_ERROR,
               "BFDTable has contained valid bfd session (%1 --> %2)for localID %3 --> remote ID %4 to be added",
               addresses.first, addresses.second, SerializedUuidToString(localId), SerializedUuidToString(remoteId))
      .tag("errorCode:LCP00007");
  return false;
}

// Returns whether the caller must send a removal; an unknown reference is logged and changes
// nothing. With R held by A and B on labels (1, 1) and by A on (1, 2), removing both from the
// first entry returns false twice, and removing A from the second returns true.
bool BFDTableApp::DeleteBFDSession(Addresses addresses, Labels labels, const std::string& localId,
                                   const std::string& remoteId) {
  const SessionKey key{addresses.first, addresses.second, labels.first, labels.second};
  auto entry = sessions_.find(key);
  std::list<std::string>* locals = nullptr;
  SessionIds::iterator remote;
  if (entry != sessions_.end() && (remote = entry->second.find(remoteId)) != entry->second.end()) {
    locals = &remote->second;
  }
  // The default-made iterator is a placeholder: the null test below comes first, so it is never
  // compared.
  auto local = locals ? std::find(locals->begin(), locals->end(), localId) : std::list<std::string>::iterator();
  if (locals == nullptr || local == locals->end()) {
    CFGAGENT_LOG(LEVEL_ERROR,
                 "BFDTable does not contain valid bfd session (%1 --> %2)for localID %3 --> remote ID %4 to be deleted",
                 addresses.first, addresses.second, SerializedUuidToString(localId), SerializedUuidToString(remoteId))
        .tag("errorCode:LCP00007");
    return false;
  }
  locals->erase(local);
  if (!locals->empty()) return false;
  entry->second.erase(remote);
  // Asked after the remote id has left this entry, or the scan would find it here and no removal
  // would go out. The entry itself is erased once empty, so the map keeps no tunnel without ids.
  const bool last = !IsRemoteIdInUse(addresses.first, addresses.second, remoteId);
  if (entry->second.empty()) sessions_.erase(entry);
  return last;
}

bool BFDTableApp::IsRemoteIdInUse(uint32_t localIp, uint32_t remoteIp, const std::string& remoteId) const {
  // Keys sort by local address, remote address, then labels, so labels 0, 0 give the lowest
  // possible key of the address pair and the scan ends at the next pair.
  for (auto it = sessions_.lower_bound(SessionKey{localIp, remoteIp, 0, 0});
       it != sessions_.end() && std::get<0>(it->first) == localIp && std::get<1>(it->first) == remoteIp; ++it) {
    if (it->second.count(remoteId) != 0) return true;
  }
  return false;
}

void BFDTableApp::UpdateBFDSession(Addresses addresses, Labels labels, const std::string& localId,
                                   const std::string& remoteId, bool remove, Records& records) {
  const bool send = remove ? DeleteBFDSession(addresses, labels, localId, remoteId)
                           : AddBFDSession(addresses, labels, localId, remoteId);
  if (send) BuildBFDSessionRecord(addresses.first, addresses.second, remoteId, remove, records);
}

void BFDTableApp::SyncBFDSessions() {
  Records records;
  // One addition per tunnel entry and remote id, however many local ids hold it; the table itself
  // is not changed.
  for (const auto& [key, ids] : sessions_) {
    for (const auto& [remoteId, locals] : ids) {
      BuildBFDSessionRecord(std::get<0>(key), std::get<1>(key), remoteId, false, records);
    }
  }
  if (records.empty()) return;
  CFGAGENT_LOG(LEVEL_INFO, "Sync BFD sessions to dataplane");
  l2App_->SendUpdatesToDataplane(records);
}

// Appends to `out` without clearing it. Labels are left out, so two entries between the same
// addresses give two records with equal addresses.
void BFDTableApp::GetBFDTable(std::list<BfdSessionRecord>& out) const {
  for (const auto& [key, ids] : sessions_) {
    BfdSessionRecord record;
    record.localIp = std::get<0>(key);
    record.remoteIp = std::get<1>(key);
    for (const auto& [remoteId, locals] : ids) {
      for (const std::string& local : locals) record.pairs.emplace_back(local, remoteId);
    }
    out.push_back(std::move(record));
  }
}

}  // namespace CfgAgent
