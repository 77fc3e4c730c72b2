// The engine behind both front ends of the profile library: the observers
// (entity type and profile types each wants), the decoding of store monitor
// updates of seven object types into graph operations, the graph update and
// the hand-out of each observer's part of the changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "upm/upm_table.h"

namespace ozn::upm {

using MonitorUpdateMsg = talvor::ozn::velkdb::MonitorUpdateMsg;

class UPMServiceImpl {
 public:
  using Callback = std::function<void(const std::vector<ProfileUpdate>&, bool full_sync, uint32_t observer_id)>;

  explicit UPMServiceImpl(Callback callback);
  UPMServiceImpl(const UPMServiceImpl&) = delete;
  UPMServiceImpl& operator=(const UPMServiceImpl&) = delete;

  uint32_t AddProfileMonitor(EntityType entity_type, const std::vector<ProfileType>& profile_types);
  bool IsMonitored(EntityType type) const { return monitored_entities_.count(type) > 0; }
  bool IsMonitored(ProfileType type) const { return monitored_profiles_.count(type) > 0; }
  bool HasObserver(EntityType type) const { return IsMonitored(type); }
  bool HasObservers() const { return !observers_.empty(); }

  void OnVelkdbMsgUpdate(const std::vector<MonitorUpdateMsg>& updates, bool full_sync);

  bool QueryEffectiveProfile(EntityType type, const std::string& id, ProfileType profile_type, ProfileMsg* out) {
    return table_.QueryEffectiveProfile(type, id, profile_type, out);
  }
  bool QueryEffectiveProfile(EntityType type, const std::string& id, std::vector<ProfileMsg>* out) {
    return table_.QueryEffectiveProfile(type, id, out);
  }
  bool QueryEffectiveProfile(EntityType type, ProfileType profile_type, std::vector<ProfileUpdate>* out) {
    return table_.QueryEffectiveProfile(type, profile_type, out);
  }

  // Moves the IPFIX settings' own priority and applied-to up into the profile.
  static void ReformatProfileForIpfix(ProfileMsg* profile);

  UPMTable& table() { return table_; }

 private:
  void DecodeContainerMsg(const MonitorUpdateMsg& update, NodeOperation* node);
  void DecodeLogSwitchPortConfigMsg(const MonitorUpdateMsg& update, NodeOperation* node);
  void DecodeTransportNodeConfigMsg(const MonitorUpdateMsg& update, NodeOperation* node);
  void DecodeLogRouterPortConfigMsg(const MonitorUpdateMsg& update, NodeOperation* node);
  void DecodeRelationMsg(const MonitorUpdateMsg& update, NodeOperation* node, std::vector<RelationOperation>* relations);
  void DecodeProfileMsg(const MonitorUpdateMsg& update, ProfileOperation* profile,
                        std::vector<RelationOperation>* relations);
  void Dispatch(const ChangeMap& changes, bool full_sync);

  Callback callback_;
  uint32_t next_observer_id_ = 0;
  std::map<uint32_t, std::pair<EntityType, std::unordered_set<int32_t>>> observers_;
  std::unordered_set<int32_t> monitored_entities_;
  std::unordered_set<int32_t> monitored_profiles_;
  UPMTable table_;
};

}  // namespace ozn::upm
