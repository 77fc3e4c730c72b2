// IP discovery in its first form: the entry points the configuration app
// drives. Each VIF's discovered-binding list (VIF_STATE property
// VIF_IP_DISCOVEREDBINDING, a VifStateMsg) is rebuilt from the module's
// snooped bindings and, while the port's profile enables them, the tolma
// bindings of its last DA_VIF object. Profile changes of ports are not
// followed yet (the observer only registers), and the full-sync pass over
// stale tolma bindings comes with the rest of the application.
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
#include <string>

#include "agents/config/statecache/config_table.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

// One VIF's discovered-bindings properties from one VIF Update element,
// each a copy of the whole property element (header included) from XMalloc,
// and the element's operation byte (1 update, 2 delete, 3 full sync).
struct VifDiscBindingsRecord {
  std::string vifId;
  std::list<uint8_t*> properties;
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
  void ProcessIpDiscList(const std::list<VifDiscBindingsRecord>& records, bool isVifFullSync);
  void ProcessVifUpdate(const UpdateList& rows, bool isVifFullSync);

  void ProcessConfigDesiredStateUpdate(const UpdateList&, bool) override {}
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

  // The bindings of one discovered-bindings property element.
  static void DecodeBindings(const uint8_t* property, talvor::ozn::velkdb::VifStateMsg& out);

 private:
  bool CheckTolma(const std::string& vifId, bool v6) const;
  talvor::ozn::velkdb::VifStateMsg CurrentList(const std::string& vifId) const;
  void HandOn(UpdateList& rows, bool fullSync, bool vifConnectionUpdate);

  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  IIpDiscoveryOwner* owner_;
  std::map<std::string, talvor::ozn::velkdb::DaVifMsg> daVifs_;
};

}  // namespace CfgAgent
