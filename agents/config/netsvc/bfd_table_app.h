// The BFD table application: one BFD session per pair of a local and a
// remote VTEP that meet in a logical switch or a routing domain, counted by
// the reasons it exists, sent to the overlay module as additions and removals
// on the L2 app's channel; the transport node's BFD monitoring settings go
// the same way. Nothing is read back and nothing retried: only the overlay
// module's full synchronisation makes the table send every session again.
//
// Everything runs under the process-wide mutex: the state-cache tables call
// the observers with it held, the L2 app its full-sync callback, the command
// socket takes it around GetBFDTable.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "agents/config/netsvc/netsvc_types.h"
#include "agents/config/statecache/state_cache.h"
#include "common/core/ref_counted.h"

namespace talvor::ozn::velkdb {
class BfdMonitoringConfigMsg;
class LogSwitchConfigMsg;
class LogSwitchVtepEntryMsg;
}  // namespace talvor::ozn::velkdb

namespace CfgAgent {

// What the BFD table needs of the L2 app and its overlay channel.
class IL2App {
 public:
  // Each record in an update message of its own; the list is emptied and
  // the buffers belong to the channel.
  virtual void SendUpdatesToDataplane(std::list<uint8_t*>& records) = 0;
  // Each message as it is; the list is emptied.
  virtual void SendMessagesToDataplane(std::list<uint8_t*>& msgs) = 0;
  // The overlay instance of the switch's VNI.
  virtual bool GetLogicalSwitchVniAndSwitchId(const UuidMsg& ls, uint32_t& vni, uint32_t& switchId) = 0;
  // The overlay instance of a routing domain.
  virtual bool LookupUuidNumber(const UuidMsg& id, uint32_t& number) = 0;
  virtual void SetFullSyncDoneCallback(std::function<void()> callback) = 0;
  virtual ~IL2App() = default;
};

class BFDTableApp : public ozn::RefCounted<BFDTableApp, ozn::IRefCountable>,
                    public SCConfigTableObserver,
                    public SCL2TableObserver {
 public:
  using Records = std::list<uint8_t*>;
  // (local, remote) pairs.
  using Addresses = std::pair<uint32_t, uint32_t>;
  using Labels = std::pair<uint32_t, uint32_t>;

  BFDTableApp(StateCache* stateCache, std::shared_ptr<IL2App> l2App);
  ~BFDTableApp() override;

  void Start();
  void Stop();

  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}
  void ProcessL2DesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessL2RuntimeStateUpdate(const UpdateList& rows, bool fullSync) override;

  // Session table.
  bool AddBFDSession(Addresses addresses, Labels labels, const std::string& localId, const std::string& remoteId);
  bool DeleteBFDSession(Addresses addresses, Labels labels, const std::string& localId, const std::string& remoteId);
  bool IsRemoteIdInUse(uint32_t localIp, uint32_t remoteIp, const std::string& remoteId) const;
  void UpdateBFDSession(Addresses addresses, Labels labels, const std::string& localId, const std::string& remoteId,
                        bool remove, Records& records);
  void SyncBFDSessions();
  void GetBFDTable(std::list<BfdSessionRecord>& out) const;

  // Kernel messages.
  void BuildBFDSessionRecord(uint32_t localIp, uint32_t remoteIp, const std::string& remoteId, bool remove,
                             Records& records);
  // Null when the entry names no zone, no transport switch of this node
  // carries it, or the switch's name does not fit its 48 bytes.
  uint8_t* BFDPB2TLV(const talvor::ozn::velkdb::BfdMonitoringConfigMsg& entry);

  const std::map<std::string, std::list<std::string>>& RoutingDomainMap() const { return routingDomainMap_; }
  const std::map<std::string, uint32_t>& LogicalSwitchVniMap() const { return logicalSwitchVniMap_; }

 private:
  // One tunnel: the remote ids it is held for, each with its local ids.
  using SessionKey = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;  // local, remote IP; labels
  using SessionIds = std::map<std::string, std::list<std::string>>;

  struct Vtep {
    uint32_t ip = 0;
    uint32_t label = 0;
  };
  static Vtep ParseVtep(const std::string& value);
  std::list<Vtep> LocalVteps(const std::string& id) const;
  std::list<Vtep> RemoteVteps(const std::string& id) const;
  uint32_t VniOf(const std::string& lsKey) const;

  void UpdateLogicalSwitchVniMap(const std::string& ls, const talvor::ozn::velkdb::LogSwitchConfigMsg& msg,
                                 uint32_t operation);
  void UpdateRoutingDomainMap(const std::string& ls, const talvor::ozn::velkdb::LogSwitchConfigMsg& msg,
                              uint32_t operation);
  void LeaveRoutingDomain(const std::string& ls, const std::string& rd);
  void JoinRoutingDomain(const std::string& ls, const std::string& rd);
  void SendBfdConfig(const std::string& value);

  // Pairs every local VTEP of `localId` (or the one given) with every remote
  // VTEP of `remoteId` (or the one given).
  void PairVteps(const std::list<Vtep>& locals, const std::list<Vtep>& remotes, const std::string& localId,
                 const std::string& remoteId, bool remove, Records& records, const char* line, bool toRd);
  void VNIBasedBFDRemoteL2CacheUpdate(const Vtep& e, const std::string& ls, bool remove, Records& records);
  void RoutingDomainBasedBFDRemoteL2CacheUpdate(const Vtep& e, const std::string& rd, bool remove, Records& records);
  void VNIBasedBFDLocalL2CacheUpdate(const Vtep& e, const std::string& ls, bool remove, Records& records);
  void RoutingDomainBasedBFDLocalL2CacheUpdate(const Vtep& e, const std::string& rd, bool remove, Records& records);
  void RoutingDomainOfLogicalSwitchUpdate(const std::string& ls, const std::string& rd, bool remove);
  void HandleStateCacheVNIUpdate(const std::string& ls, Records& records);

  std::map<SessionKey, SessionIds> sessions_;
  boost::intrusive_ptr<StateCacheL2Table> l2Table_;
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  std::shared_ptr<IL2App> l2App_;
  std::map<std::string, std::list<std::string>> routingDomainMap_;
  std::map<std::string, std::string> logicalSwitchRoutingDomainMap_;
  std::map<std::string, uint32_t> logicalSwitchVniMap_;
  const std::string name_ = "BFD";
};

}  // namespace CfgAgent
