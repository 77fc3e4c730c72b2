// IP discovery: keeps, for every VIF of the host, the discovered-binding
// list of its runtime state (VIF_STATE property VIF_IP_DISCOVEREDBINDING, a
// VifStateMsg), made of the port-control module's snooped bindings and,
// while the port's profile enables them, the tolma bindings of the VIF's
// last DA_VIF object (vif_binding.h). Driven by the configuration app; it
// also follows the ports' IP discovery profiles in the config table.
//
// Finished rows go to the config table's runtime state as a delta, or,
// during the module's full synchronisation, back to the owner, which merges
// them into its full sync (always called, also with an empty list).
// All of it runs under the agent's process-wide mutex.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "agents/config/statecache/config_table.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

// One VIF's discovered-bindings properties from one VIF Update element,
// each a copy of the whole property element (header included) of exactly
// its length, and the element's operation byte (1 update, 2 delete, 3 full
// sync).
struct VifDiscBindingsRecord {
  std::string vifId;
  std::list<std::string> properties;
  uint32_t operation = 0;
};
void FreeVifDiscBindingsRecords(std::list<VifDiscBindingsRecord>& records);

class IIpDiscoveryOwner {
 public:
  virtual void OnIpDiscoveryUpdate(const UpdateList& rows, bool vifConnectionUpdate) = 0;
  virtual ~IIpDiscoveryOwner() = default;
};

class IpDiscovery : public ozn::RefCounted<IpDiscovery, ozn::IRefCountable>, public SCConfigTableObserver {
 public:
  IpDiscovery(StateCacheConfigTable* configTable, IIpDiscoveryOwner* owner);
  ~IpDiscovery() override;

  void Start();
  void Stop();
  // DA_VIF rows of one store batch.
  void UpdateDesiredState(const UpdateList& rows, bool isFullSync);
  // The caller holds the process-wide mutex.
  void ProcessIpDiscList(const std::list<VifDiscBindingsRecord>& records, bool isVifFullSync);
  void ProcessVifUpdate(const UpdateList& rows, bool isVifFullSync);

  // Logical switch port rows: a profile change adds or drops the attached
  // VIF's tolma bindings.
  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool isFullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

 private:
  bool VifExistsInRuntimeCache(const std::string& vifId) const;
  bool CheckTolmaProfile(const std::string& vifId) const;
  bool CheckTolmaV6Profile(const std::string& vifId) const;
  bool CheckTolma(const std::string& vifId, bool v6) const;
  talvor::ozn::velkdb::VifStateMsg CurrentList(const std::string& vifId) const;
  void GenerateVifBindingUpdate(const talvor::ozn::velkdb::DaVifMsg& daVif, UpdateList& rows,
                                std::set<std::string>* updated, uint32_t operation, bool v4, bool v6) const;
  // The VIF's list with the tolma bindings its profile now asks for; false
  // when the list is current or there is no DA_VIF object to take them from.
  bool TolmaRefresh(const std::string& vifId, bool v4, bool v6, const talvor::ozn::velkdb::VifStateMsg& current,
                    UpdateList& rows) const;
  void GetStaleTolmaVifs(const std::set<std::string>& updated, std::list<std::string>& out) const;
  void DumpLocalDaVifCache() const;
  void HandOn(UpdateList& rows, bool fullSync, bool vifConnectionUpdate);

  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  IIpDiscoveryOwner* owner_;
  std::map<std::string, talvor::ozn::velkdb::DaVifMsg> _localVelkdbUpdatesOznDa;
};

}  // namespace CfgAgent
