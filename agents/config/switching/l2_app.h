// The L2 app: owns the overlay channel ("hxklink.path" of the "vxlan"
// subtree, a kernel socket link), keeps the L2 mapping session with the
// overlay module and turns what the module reports into runtime rows of the
// L2 cache.
//
// Session: 0 closed, 1 open sent, 2 open acknowledged, 3 synchronised. At
// every link-up and every out-of-sync report (asked every 60 s) the app
// sends Session Open with the next id, the initial configuration and, once
// the store's first full sync has arrived, the routing-domain lists. The
// state becomes 1 before the Open is queued, so an acknowledgement read
// back at once is never overwritten. Between the Open ACK and Full Sync End
// of the current id the module's replay is held back in queues; at Full Sync
// End it is written to the L2 cache in one full-sync write. Session controls
// of another id are dropped (LCP00408).
//
// Receive: every module message is checked whole first (elements inside the
// message, lengths of at least 4, removal counts inside their items, fixed
// bodies); a message that fails is dropped with LCP00407 and nothing of it is
// applied. VNI changes, instance changes and updates are applied only from
// state 2 on.
//
// Concurrency: the link's receive loop calls DataplanePktHandler, its monitor
// OnLinkStatusChange (with the link's lock held; the app then takes the
// process-wide mutex), the io service the 60 s state query. The app's tables
// are under the process-wide recursive mutex; the session state is atomic,
// read by the receive loop without the mutex.
#pragma once

#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/runtime/async_timer.h"
#include "agents/config/runtime/dataplane_link.h"
#include "agents/config/statecache/component.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/switching/vxlan_msg.h"
#include "common/core/ref_counted.h"

namespace CfgAgent {

class L2App : public ozn::RefCounted<L2App, Component>, public SCConfigTableObserver, public SCL2TableObserver {
 public:
  static constexpr uint64_t STATE_CHECK_INTERVAL_US = 60000000;
  static constexpr unsigned int LINK_BUFFER_SIZE = 4096;
  static constexpr uint32_t INVALID_SWITCH_ID = 0xffffffffu;
  static const char* const GLOBAL_REPLICATION_RD_ID;

  // The subtree, when it has children, must hold "hxklink.path" (the
  // property tree's error otherwise); Start opens the link to it.
  L2App(const boost::property_tree::ptree& config, StateCache* stateCache, MsgDispatcher* dispatcher);
  ~L2App() override;

  void Start();
  void Stop();

  // The controller session and the global configuration.
  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override;
  // Logical-switch configuration rows of the config table.
  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}
  // VNI join, link change and controller IP of a joined switch.
  void AnnounceLogicalSwitch(uint32_t vni, uint32_t switchId);
  // The controllers' remote L2 rows: update items for the joined VNIs.
  void ProcessL2DesiredStateUpdate(const UpdateList& changes, bool fullSync) override;
  void ProcessL2RuntimeStateUpdate(const UpdateList&, bool) override {}
  void UpdateL2DesiredState(const UpdateList& changes);
  // The whole remote state of a switch whose VNI the module joined.
  void SyncLogicalSwitchFib(uint32_t vni, uint32_t switchId, const std::string& lsKey);
  // Each item in its own Update message; the list is emptied.
  void SendUpdates(std::list<uint8_t*>& items);
  // Group key -> {references sent, switch id of the first}.
  const std::map<std::string, std::pair<uint32_t, uint32_t>>& VtepGroups() const { return _vtepGroups; }

  void DataplanePktHandler(const unsigned char* msg, int len);
  void OnLinkStatusChange(DataplaneLink* link, DataplaneLink::LinkStatus status);
  void DataplaneStateCheckTimerCB();

  // Sending: the link owns each message from then on.
  void SendMessage(uint8_t* msg);
  void SendStateQuery();
  void OpenMappingSession();
  void SendRoutingDomainLists();
  void SetFullSyncCallback(std::function<void()> callback);
  // The VM IP update item (24 bytes, XMalloc) of one desired IP entry.
  static void IpEntryToUpdateRecord(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                                    std::list<uint8_t*>& items);

  // Rewrites a desired batch so that a VTEP deleted and added back reaches
  // the module as one add.
  void CancelVtepUpdatePairs(UpdateList& rows) const;

  // Routing domain known to the app (its switch id INVALID_SWITCH_ID while
  // unknown); keyed by the serialized UuidMsg.
  struct RoutingDomainInfo {
    UuidMsg id;
    std::list<std::string> switches;
    uint32_t switchId = INVALID_SWITCH_ID;
  };
  void SetRoutingDomain(const std::string& key, const RoutingDomainInfo& info);
  const std::map<std::string, RoutingDomainInfo>& RoutingDomains() const { return _rdMap; }
  // Logical-switch key -> the key of its routing domain.
  const std::map<std::string, std::string>& LsRoutingDomains() const { return _lsRoutingDomain; }
  static bool IsGlobalRoutingDomain(const std::string& key);
  // For other components: the switch id of a routing domain, false while
  // the domain is unknown or its switch id is; and every domain's switches.
  bool LookupUuidNumber(const UuidMsg& rd, uint32_t& switchId) const;
  void GetRoutingDomains(std::map<std::string, std::list<std::string>>& out) const;

  // An LS_ROUTING_DOMAIN_ID row: detach from the old domain, attach to the
  // new; the host's VTEP rows of a domain that learns its switch id go to
  // `out` (or to the replay's queue).
  void UpdateLsRoutingDomain(const VelkDBUpdateMsg& row, UpdateList& out);
  void ConfigureRoutingDomainId(uint32_t vni);
  void ClearRoutingDomainId(uint32_t vni);
  void UpdateRDVtepToL2Cache(uint32_t vni);
  void SyncRoutingDomain(const std::string& rdKey);
  void SyncRemoteRoutingState();
  void SyncGlobalRoutingDomain();
  // One 46-byte routing-domain VTEP item; false (nothing appended) when the
  // VTEP's binding has no encapsulation.
  static bool BuildRdVtepItem(const std::string& value, const std::string& rdKey, uint32_t switchId, bool global,
                              uint32_t operation, std::list<uint8_t*>& items);
  // The removed and added VTEPs of a checked routing-domain VTEP item.
  static void ParseRdVtepItem(const uint8_t* item, std::list<talvor::ozn::velkdb::LogSwitchVtepEntryMsg>& removed,
                              std::list<talvor::ozn::velkdb::LogSwitchVtepEntryMsg>& added);

  int32_t SessionState() const { return _dpState.load(); }
  static uint32_t SessionId() { return _dpSessionID; }
  const std::set<uint32_t>& Instances() const { return _instances; }
  // VNI -> {switch id, logical switch id}.
  const std::map<uint32_t, std::pair<uint32_t, std::string>>& JoinedVnis() const { return _joinedVnis; }
  const std::map<uint32_t, UpdateList>& QueuedVniMsgs() const { return _queuedVniMsgs; }
  bool GlobalRDSyncPending() const { return _globalRDSyncPending; }
  void SetGlobalReplicationMode(uint32_t mode) { _globalReplicationMode = mode; }

 private:
  using Timer = AsyncTimer<L2App>;

  void DispatchInternalMessage(const uint8_t* msg, size_t len);
  void OnDataplaneUpdate(const uint8_t* msg, size_t len);
  bool Ready() const { return _dpState.load() >= 2; }

  void OnVniMembershipChange(const uint8_t* msg, size_t len);
  void ProcessDataplaneUpdate(const uint8_t* msg, size_t len);
  void ProcessRdVtepItem(const uint8_t* item, UpdateList& batch);
  void OnSessionControl(const uint8_t* msg, size_t len);
  void OnInstanceChange(const uint8_t* msg, size_t len);
  void OnDataplaneStateReport(const uint8_t* msg, size_t len);
  void OnOutOfSyncReport(bool outOfSync);
  void OnDataplaneQuery(const uint8_t* msg, size_t len);
  void AnswerIpQuery(const uint8_t* item, bool v6);
  void AnswerMacQuery(const uint8_t* item);
  // Answers past one message's 16-bit length go in several, `perMessage`
  // entries each; the module takes every Update on its own.
  void SendAnswer(uint16_t itemType, uint32_t switchId, uint32_t vni, bool counted, const uint8_t* entries,
                  size_t count, size_t entryLen, size_t perMessage);

  void RecordVniJoin(uint32_t vni, uint32_t switchId);
  void RecordVniLeave(uint32_t vni);
  void DropQueuedVniMsgs(uint32_t vni);
  void QueueVniMsgs(uint32_t vni, UpdateList& rows);
  void TakeReadyQueuedVniMsgs(UpdateList& out);
  void MergeQueuedInstances();
  void SendSingly(uint8_t* msg);
  void AnnounceVurSession();
  // Sends the MAC-limit configuration; false (logged) outside 2048..8192.
  bool BuildMacLimitMsg(const std::string& value, uint32_t vni, uint32_t switchId);
  void ConfigureMacLimit(uint32_t vni, uint32_t switchId, const UuidMsg& ls);
  void BuildVmMacItem(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                      std::list<uint8_t*>& items);
  void BuildVtepItem(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                     std::list<uint8_t*>& items);
  void BuildVtepGroupItem(const std::string& value, uint32_t switchId, uint32_t operation, std::list<uint8_t*>& items);
  void BuildVtepGroupRefItem(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                             std::list<uint8_t*>& items);
  void SendVtepGroup(const std::string& labelValue, uint32_t switchId, uint32_t operation, std::list<uint8_t*>& items);
  void ReferenceVtepGroup(const std::string& value, uint32_t vni, uint32_t switchId, uint32_t operation,
                          std::list<uint8_t*>& items);
  void ConfigureVtepGroup(const VelkDBUpdateMsg& row, std::list<uint8_t*>& items);
  void SendGlobalReplicationMode();
  void SendMessageList(std::list<uint8_t*>& msgs);
  bool GetGlobalOverlaySwitchId(uint32_t& switchId) const;
  bool GetLogicalSwitchVniAndSwitchId(const std::string& lsKey, uint32_t& vni, uint32_t& switchId) const;
  void ConfigureLogicalSwitchRoutingDomain(const UuidMsg& rd, const std::string& lsKey);
  void RemoveRoutingDomainState(const UuidMsg& rd, uint32_t switchId, bool global);
  bool VniRoutingDomain(uint32_t vni, UuidMsg& rd) const;
  static UpdateList RdVtepRows(const std::string& rdKey, const std::string& localVtep);
  void DetachRoutingDomain(const std::string& lsKey, const std::string& rdKey);
  void AttachRoutingDomain(const std::string& lsKey, const UuidMsg& id, UpdateList& out);
  void RoutingDomainFibRow(const VelkDBUpdateMsg& row, std::list<uint8_t*>& joins, std::list<uint8_t*>& items,
                           std::list<uint8_t*>& leaves);
  void WriteRuntime(const UpdateList& rows, bool fullSync);

  const std::string _name = "l2";
  std::string _linkPath;
  DataplaneLinkPtr _link;
  boost::shared_ptr<Timer> _stateCheckTimer;
  boost::intrusive_ptr<StateCacheConfigTable> _configTable;
  boost::intrusive_ptr<StateCacheL2Table> _l2Table;
  boost::intrusive_ptr<MsgDispatcher> _dispatcher;
  VxlanInitConfig _initCfg;

  std::atomic<int32_t> _dpState{0};
  bool _queueDpUpdates = false;
  bool _globalRDSyncPending = false;
  std::set<uint32_t> _instances, _queuedInstances;
  std::map<uint32_t, std::pair<uint32_t, std::string>> _joinedVnis;
  std::map<uint32_t, UpdateList> _queuedVniMsgs;
  UpdateList _queuedRDVtepMsgs, _queuedGlobalRDMsgs;
  std::map<uint32_t, std::string> _localRDVTEP;
  std::map<std::string, RoutingDomainInfo> _rdMap;
  std::map<std::string, std::string> _lsRoutingDomain;
  std::list<uint32_t> _switchIds;
  std::map<std::string, std::pair<uint32_t, uint32_t>> _vtepGroups;
  uint32_t _globalReplicationMode = 0;
  // The master controller session: its key, state (0 invalid, 1 connected,
  // 2 disconnected) and IPv4 address.
  std::string _vurId = UuidMsg().SerializeAsString();
  int _vurState = 0;
  uint32_t _vurIpv4 = 0;
  std::function<void()> _fullSyncCallback;
  static uint32_t _dpSessionID;
};

// The app's link: a kernel socket link to the channel `path` (l2_app_link.cc;
// programs without a kernel link give their own).
DataplaneLinkPtr CreateL2KernelLink(const std::string& path, const DataplaneLink::PacketHandler& packets,
                                    const DataplaneLink::LinkStatusHandler& status, unsigned int bufferSize);

}  // namespace CfgAgent
