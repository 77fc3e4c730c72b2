// The switch-property converter: the configuration app hands it every
// desired-state row of logical switches, ports, transport nodes, mirror
// sessions and bridge clusters, and the port-control module's port, uplink
// and out-of-sync reports; it turns them into switch-port, hxknic and
// switch-wide (GNS) properties sent through its KCP message converter.
//
// One handler per property type (the handler table) fills a
// MarrowEntityUpdate; a handler returning true has something to send. The
// port list holds the ports connected on this host (keyed by logical port
// id); ports the module failed to configure are marked out of sync and sent
// again, whole and with the full-sync operation, by the resync timer every
// 10 s.
//
// Concurrency: all state is serialised by the agent's process-wide
// recursive mutex. The timers' callbacks, FullSyncPortList, the health and
// session entry points and the uplink and profile callbacks take it
// themselves; the other entry points run under the caller's hold of it
// (the config table's observer calls, the configuration app's link
// handlers).
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/config/health/daemon_health_listener.h"
#include "agents/config/kcp/kcp_msg_convertor.h"
#include "agents/config/netsvc/cif_config.h"
#include "agents/config/netsvc/ipfix_config_observer.h"
#include "agents/config/runtime/async_timer.h"
#include "agents/config/statecache/state_cache.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_session.pb.h"
#include "upm/upm_service.h"

namespace ozn::Corvane {
class Service;
}

namespace talvor::ozn::velkdb {
class IpDiscoveryConfigMsg;
class LatencyConfigMsg;
class LogSwitchPortConfigMsg;
class PortMirrorFilterMsg;
class PortMirrorSessionMsg;
class LogSwitchPortQosConfigMsg;
class LogSwitchPortVifAttachmentMsg;
class SwitchSecurityConfigMsg;
}  // namespace talvor::ozn::velkdb

namespace CfgAgent {

class CIFConfig;
class MirrorTable;
class IpfixApp;

// A port the module reports connected or gone (from a VIF record).
struct VifPortRecord {
  std::string vifId;
  std::string portId;
  std::string switchId;
  std::string parentVifId;
  uint8_t vifType = 0;
};

class IMarrowPropConvertor {
 public:
  virtual void SendDataplaneMsg(uint8_t* msg) = 0;
  virtual void SendUplinkMirrorSessions(const std::string& hostSwitchId, uint8_t operation) = 0;
  virtual ~IMarrowPropConvertor() = default;
};

class MarrowPropConvertor : public ozn::RefCounted<MarrowPropConvertor, IDaemonHealthListener>,
                            public IMarrowPropConvertor,
                            public IpfixPortSource,
                            public CifPortHost {
 public:
  static constexpr uint64_t RESYNC_INTERVAL_US = 10000000;
  static constexpr uint64_t VALTRY_INTERVAL_US = 10000000;

  struct PortListEntry {
    std::string logicalSwitchId;
    std::string hostSwitchId;
    std::string vifId;
    bool outOfSync = false;
    uint8_t vifType = 0;
    bool operator==(const PortListEntry&) const = default;
  };
  struct UplinkEntry {
    std::string uplinkPortId;
    std::string switchId;
    std::string clientName;
    std::string alias;
    bool operator==(const UplinkEntry&) const = default;
  };
  struct HxknicEntry {
    std::string transportNodeId;
    bool resync = false;
  };
  using Uuid = UUIDType<UuidMsg>;
  using Handler =
      std::function<bool(const Uuid&, const Operation&, const PropertyType&, const std::string&, MarrowEntityUpdate&)>;
  using PortList = std::map<std::string, PortListEntry>;

  MarrowPropConvertor(StateCache* stateCache, IConfigApp* configApp, ozn::Corvane::Service* containerChannel,
                      std::shared_ptr<ozn::upm::IUPMService> upmService);
  ~MarrowPropConvertor() override;

  void Start(const boost::property_tree::ptree& config);
  void Stop();

  // Desired-state rows (the caller holds the process-wide mutex).
  void HandlePropertyUpdate(uint32_t objectType, const std::string& serializedId, uint32_t operation,
                            uint32_t propertyType, const std::string& value);
  void HandleEntityUpdate(uint32_t objectType, const std::string& serializedId, uint32_t operation);
  void HandleVurSessionUpdate(const UpdateList& rows, bool fullSync);
  void UpdateCifConfig(const UpdateList& rows, bool fullSync);
  void HandleGlobalConfigRows(const UpdateList& rows, bool fullSync);
  // After a batch that changed admin states or segment ids.
  void SendUnblockUpdates(const std::list<std::string>& ports, const std::list<std::string>& switches);

  // The module's reports (the caller holds the process-wide mutex).
  void HandlePortConnection(const VifPortRecord& record, uint32_t operation, bool dataplaneSynced);
  void ClearReportedPorts();
  void RemoveUnreportedPorts();
  void SetPortOutOfSync(const std::string& portId);
  void SetHxknicResync(const std::string& hxknicName);
  void AddPortToValtrySyncQueue(const std::string& portId, uint16_t flags);
  void DeletePortFromValtrySyncQueue(const std::string& portId);
  void HandleDataplaneFullSync(bool start);
  void HandleUplinkUpdate(const UplinkEntry& entry, uint32_t operation);
  void SyncUplinks(const std::list<UplinkEntry>& uplinks);

  // Health of the store (kind 1) and node-proxy (kind 2) connections.
  void SetDaemonHealthState(uint32_t connected, uint32_t kind) override;
  void OnDaemonHealthStateUpdate(uint32_t value, uint32_t kind);
  // 83 bytes for "up", 85 for "down"; from XMalloc.
  static uint8_t* BuildVurSessionStateMsg(bool up);
  void AddVurSessionStateProperty(std::list<GnsPropertyItem>& items);

  // Timers.
  void OnResyncProperty();
  void HandlePortContainerFullSyncRequest();
  bool FullSyncPortList();
  void ResyncProperties(bool full);

  void SendDataplaneMsg(uint8_t* msg) override;
  void SendUplinkMirrorSessions(const std::string& hostSwitchId, uint8_t operation) override;

  // Queries.
  IpfixApp* GetIpfixApp() const { return ipfixApp_.get(); }
  CIFConfig* GetCIFConfig() const { return cifConfig_.get(); }
  void GetUplinkCache(std::list<UplinkEntry>& out) const;
  PortList GetPortList() const { return portList_; }
  void GetNonCorvanePorts(PortList& out) const;
  void GetIpfixPorts(std::set<std::string>& portIds) const override;
  bool GetHostSwitchOfVif(const std::string& vifId, std::string& hostSwitchId) const;
  bool GetPortHostSwitch(const std::string& portId, std::string& hostSwitchId) const override;
  bool GetVifHostSwitch(const std::string& vifId, std::string& hostSwitchId) const override {
    return GetHostSwitchOfVif(vifId, hostSwitchId);
  }
  bool ResyncPortProperty(const std::string& portId, uint8_t vifType, uint32_t operation,
                          MarrowEntityUpdate& update) override;
  const std::map<std::string, HxknicEntry>& GetHxknicTable() const { return hxknicTable_; }
  const std::map<std::string, uint16_t>& GetValtrySyncQueue() const { return valtrySyncQueue_; }
  bool HasHandler(uint32_t propertyType) const { return handlers_.count(propertyType) != 0; }

  // Helpers of the handlers.
  static uint32_t GetKcpOperation(uint32_t operation) { return operation == OPERATION_DELETE ? 2u : 1u; }
  static void AddPortProperties(const std::string& portId, const std::list<PortPropertyValue>& properties,
                                MarrowEntityUpdate& update);
  // The same with a list the caller gives up: its records move, none is copied.
  static void AddPortProperties(const std::string& portId, std::list<PortPropertyValue>&& properties,
                                MarrowEntityUpdate& update);
  static bool IsSpfPort(const std::string& portId) { return portId.compare(0, 7, "spfPort") == 0; }
  static bool IsCorvanePort(const std::string& portId, const std::string& vifId);
  bool GetHostSwitchOfLogicalSwitch(const Uuid& logicalSwitchId, std::string& hostSwitchName) const;

  // Handlers (the handler table's).
  bool HandleLSPropertyUpdate(const Uuid& id, const Operation& op, const PropertyType& type, const std::string& value,
                              MarrowEntityUpdate& update);
  bool HandleLSPSwitchIDUpdate(const Uuid& id, const Operation& op, const PropertyType& type, const std::string& value,
                               MarrowEntityUpdate& update);
  bool HandleLSPAttachmentUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                 const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPAdminStateUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                 const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPAddrBindingsUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                   const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPExtraConfigUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                  const std::string& value, MarrowEntityUpdate& update);
  bool HandleTransportSwitchUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                   const std::string& value, MarrowEntityUpdate& update);
  bool HandleBridgeNodesUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                               const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPSwitchSecurityUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                     const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPQoSUpdate(const Uuid& id, const Operation& op, const PropertyType& type, const std::string& value,
                          MarrowEntityUpdate& update);
  bool HandleLSPMacMgmtUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                              const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPIpDiscoveryUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                  const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPIgnoreBindingsUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                     const std::string& value, MarrowEntityUpdate& update);

  // Switch security value (key 41): a 32-byte header, the switch and port
  // whitelists of 32-byte entries, then 6-byte BPDU exception MACs.
  struct SecurityValue {
    static constexpr size_t HEADER_SIZE = 32;
    static constexpr size_t ENTRY_SIZE = 32;
    static constexpr uint32_t ENTRY_IPV4 = 0x1, ENTRY_IPV6 = 0x2, ENTRY_VLAN = 0x4, ENTRY_MAC = 0x8;
  };
  static std::string BuildSwitchSecurityValue(const talvor::ozn::velkdb::SwitchSecurityConfigMsg& security);
  // False (the entry left out) for an IPv6 address that is not 16 bytes.
  template <class WhiteList>
  static bool FillWhiteListEntry(uint8_t* entry, const WhiteList& whiteList);
  static void LogSwitchSecurityValue(const uint8_t* value, size_t length);
  static void AddSwitchSecurityEnabled(std::list<PortPropertyValue>& properties);
  static void AddSwitchSecurityProperty(std::list<PortPropertyValue>& properties, const std::string& value);
  // marking: trusted, DSCP, COS, 0; shapers: average, peak, burst of the
  // ingress, egress and ingress-broadcast shapers.
  static bool ParseQosConfig(const talvor::ozn::velkdb::LogSwitchPortQosConfigMsg& qos, uint8_t marking[4],
                             uint32_t shapers[9]);
  static bool AddShaperProperties(std::list<PortPropertyValue>& properties, const uint32_t shapers[9]);
  static bool AddBroadcastShaperAndMarking(std::list<PortPropertyValue>& properties, const uint8_t marking[4],
                                           const uint32_t shapers[9]);
  bool BuildSpfPortMacMgmtUpdate(const std::string& portId, uint32_t operation, MarrowEntityUpdate& update);
  static bool AddMacLearnStaticRecord(const std::string& hostSwitchId, uint32_t operation,
                                      std::list<GnsPropertyItem>& records);
  void AddSpfMacLearnStaticRecord(std::list<GnsPropertyItem>& records);

  // IP discovery: source 0 none, 1 the port's own configuration, 2 the
  // effective profile.
  static std::string IpDiscoverySourceName(uint32_t source);
  static bool SelectIpDiscoveryConfig(bool hasOwn, const talvor::ozn::velkdb::IpDiscoveryConfigMsg& own,
                                      bool hasProfile, const talvor::ozn::velkdb::IpDiscoveryConfigMsg& profile,
                                      talvor::ozn::velkdb::IpDiscoveryConfigMsg& effective, uint32_t& source);
  bool GetEffectiveIpDiscoveryConfig(const std::string& serializedPortId, uint32_t kind,
                                     const talvor::ozn::velkdb::IpDiscoveryConfigMsg& given,
                                     talvor::ozn::velkdb::IpDiscoveryConfigMsg& effective, uint32_t& source);
  static void AddIpDiscoveryProperties(const std::string& portId,
                                       const talvor::ozn::velkdb::IpDiscoveryConfigMsg& config,
                                       MarrowEntityUpdate& update);
  void SendIpDiscoveryUpdate(const std::string& portId, const talvor::ozn::velkdb::IpDiscoveryConfigMsg& config);
  void UPMLogicalSwitchPortCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool isFullSync);

  // Mirroring. Session and port ids are texts (their order is the UUIDs').
  struct UplinkMirrorSession {
    std::set<std::string> sourceNics, destinationPorts;
    uint32_t direction = 0, snapLen = 0;
    bool encapsulated = false;
    std::vector<talvor::ozn::velkdb::PortMirrorFilterMsg> filters;
  };
  bool HandleLSPMirrorTargetUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                   const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPMirrorSessionUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                    const std::string& value, MarrowEntityUpdate& update);
  bool HandleUplinkMirrorSessionUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                       const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPRSPANSrcMirrorSessionUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                            const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPRSPANDstMirrorSessionUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                            const std::string& value, MarrowEntityUpdate& update);
  bool HandleLSPL3SPANMirrorSessionUpdate(const Uuid& id, const Operation& op, const PropertyType& type,
                                          const std::string& value, MarrowEntityUpdate& update);
  // The port's whole table as property 81; with nothing to mirror an empty
  // value when `force`, else false.
  bool BuildPortMirrorSessionsUpdate(const std::string& portId, MarrowEntityUpdate& update, bool force);
  // While one lives, the mirror table of a port that rows change is built
  // and sent once, as the outermost ends, however many rows touch the port.
  class MirrorBatch {
   public:
    explicit MirrorBatch(MarrowPropConvertor& converter) : converter_(converter) { ++converter_.mirrorBatchDepth_; }
    ~MirrorBatch() { converter_.EndMirrorBatch(); }
    MirrorBatch(const MirrorBatch&) = delete;
    MirrorBatch& operator=(const MirrorBatch&) = delete;

   private:
    MarrowPropConvertor& converter_;
  };
  void UpdateMirrorSessionPorts(const std::set<std::string>& ports, const std::string& sessionId, uint32_t operation,
                                MarrowEntityUpdate& update, bool asDestination);
  void UpdateMirrorSessionSwitches(const std::set<std::string>& switches, const std::string& sessionId,
                                   uint32_t operation, MarrowEntityUpdate& update);
  void UpdateMirrorDestinationPort(const std::string& portId, const std::string& sessionId, bool add);
  void ReapplyPortMirrorSessions(const std::string& portId);
  bool IsKnownLogicalPort(const UuidMsg& portId) const;
  void AddUplinkMirrorSessionRecord(const std::string& hostSwitchId, std::list<GnsPropertyItem>& records);
  void AddAllUplinkMirrorSessionRecords(std::list<GnsPropertyItem>& records);
  void UpdateLlspanDispatcher(const std::string& sessionId, uint32_t operation,
                              const talvor::ozn::velkdb::PortMirrorSessionMsg& message);
  void UpdateLlspanSession(const std::string& hostSwitchId, const std::string& sessionId, uint32_t operation,
                           bool enable);
  void SendLlspanDispatcher(const std::string& hostSwitchId, bool enable);
  static void AddLlspanDispatcherRecord(const std::string& hostSwitchId, bool enable,
                                        std::list<GnsPropertyItem>& records);
  void AddAllLlspanDispatcherRecords(std::list<GnsPropertyItem>& records);
  const std::map<std::string, std::list<std::string>>& GetMirrorSourcePorts() const { return mirrorSourcePorts_; }
  const std::map<std::string, std::list<std::string>>& GetLlspanSessions() const { return llspanSessions_; }

  // Logical-switch, SPF-port, transport-node and global helpers.
  bool BuildLogicalSwitchProperty(const std::string& portId, const Uuid& switchId, uint32_t operation,
                                  uint32_t propertyType, const std::string& value,
                                  std::list<PortPropertyValue>& properties);
  bool BuildLogicalSwitchProperties(const std::string& portId, const Uuid& switchId, uint32_t operation,
                                    MarrowEntityUpdate& update);
  bool BuildUnblockProperty(const std::string& portId, const std::string& logicalSwitchId, MarrowEntityUpdate& update);
  bool BuildConfigMsgForSPFPort(uint32_t operation, const std::string& hostSwitchId, const std::string& portId,
                                MarrowEntityUpdate& update);
  void AttachSpfPort(const std::string& portId, const std::string& hostSwitchId, const std::string& vifId,
                     uint8_t vifType);
  bool ResyncVtepLabels(const std::string& transportNodeId, uint32_t operation, MarrowEntityUpdate& update);
  void AddPvlanMapProperty(std::list<GnsPropertyItem>& items, std::string& hostSwitchId);
  void AddFlowCacheIfNoBridgeNodes(std::list<GnsPropertyItem>& items);
  void ResyncGlobalOpaqueConfig(std::list<GnsPropertyItem>& items);
  bool IsServiceInsertionPort(const std::string& portId) const;
  bool AddLatencyProperty(const std::string& portId, const talvor::ozn::velkdb::LatencyConfigMsg& latency,
                          uint32_t operation, MarrowEntityUpdate& update);
  bool BuildPortLatencyUpdate(const std::string& portId, uint32_t operation, MarrowEntityUpdate& update);
  void UPMMonitorCallback(const std::vector<ozn::upm::ProfileUpdate>& updates, bool fullSync);

  bool flowCacheEnabled() const { return flowCacheEnabled_; }
  bool flowCacheMcastEnabled() const { return flowCacheMcastEnabled_; }

 private:
  using Timer = AsyncTimer<MarrowPropConvertor>;

  bool ValidPortId(const std::string& portId) const;
  void ConnectPort(const VifPortRecord& record);
  void DisconnectPort(const VifPortRecord& record);
  void AddPortToList(const std::string& portId, const std::string& hostSwitchId, const std::string& vifId,
                     uint8_t vifType);
  void CleanupDisconnectedPort(const std::string& portId, const std::string& hostSwitchId, const std::string& vifId);
  void HandleEntityDelete(uint32_t objectType, const Uuid& id);
  void SendMarrowListFullSync(const std::list<GnsPropertyItem>& items);
  void ApplyCifAddressBinding(const Uuid& id, const talvor::ozn::velkdb::LogSwitchPortVifAttachmentMsg& attachment);
  void AddContainerFeatureProperty(const std::string& portId, MarrowEntityUpdate& update);
  void BuildPktfilPropUpdate(const std::string& portId, MarrowEntityUpdate& update);
  bool BlockOnSegmentRemoval(const Uuid& switchId, uint32_t operation, uint32_t propertyType,
                             std::list<PortPropertyValue>& properties);
  bool BuildLogicalSwitchAdminState(const std::string& portId, const std::string& value,
                                    std::list<PortPropertyValue>& properties);
  bool FindServicePlaneSwitch(const std::string& hostSwitchId, UuidMsg& switchId) const;
  bool BuildVtepLabelProperties(const Uuid& id, uint32_t operation, const std::string& value,
                                MarrowEntityUpdate& update);
  void SendPvlanMapProperty(uint32_t operation);
  bool FindPvlanHostSwitch(std::string& hostSwitchId) const;
  void SendFlowCacheSwitchProperties(uint32_t operation, const std::string& value);
  void ResetHostSwitchProperties(const std::string& value);
  bool GetHostSwitchNames(std::list<std::string>& names) const;
  void AddFlowCacheForHostSwitches(std::list<GnsPropertyItem>& items, int mode);
  void AddFlowCacheSwitchProperties(std::list<GnsPropertyItem>& items, const std::string& switchId, bool on);
  void AddGlobalOpaqueConfigProperty(std::list<GnsPropertyItem>& items, uint32_t operation,
                                     const talvor::ozn::velkdb::KeyValuePairMsg& pair);
  bool HasDesired(const Uuid& id, uint32_t propertyType) const;
  bool SendGns(uint8_t operation, std::list<GnsPropertyItem>& items);
  void FillHandlers();
  // What the tables that one change rebuilds share (marrow_mirror.cc).
  struct MirrorRebuild;
  // The port's table now into `update`, or once the open batch ends.
  bool RebuildMirrorTable(const std::string& portId, MarrowEntityUpdate& update);
  void EndMirrorBatch();
  const talvor::ozn::velkdb::PortMirrorSessionMsg* QueryMirrorSession(
      const std::string& sessionId, uint32_t type, talvor::ozn::velkdb::PortMirrorSessionMsg& scratch) const;
  void BuildLocalPortSpanSessions(const std::string& portId, const std::string& sessionId,
                                  const talvor::ozn::velkdb::PortMirrorSessionMsg& m, MirrorTable& table) const;
  static void BuildRspanSrcSession(const std::string& portId, const talvor::ozn::velkdb::PortMirrorSessionMsg& m,
                                   MirrorTable& table);
  static void BuildRspanDstSession(const std::string& sessionId, const talvor::ozn::velkdb::PortMirrorSessionMsg& m,
                                   MirrorTable& table);
  static void BuildL3SpanSession(const std::string& portId, const talvor::ozn::velkdb::PortMirrorSessionMsg& m,
                                 MirrorTable& table);
  static void BuildMirrorTargetSessions(const std::string& portId,
                                        const talvor::ozn::velkdb::LogSwitchPortConfigMsg& port, MirrorTable& table);
  bool QueryIpDiscoveryProfile(const std::string& serializedPortId,
                               talvor::ozn::velkdb::IpDiscoveryConfigMsg& profile) const;
  bool QueryOwnIpDiscovery(const std::string& serializedPortId, talvor::ozn::velkdb::IpDiscoveryConfigMsg& own) const;
  static bool IsVurStateUp(const talvor::ozn::velkdb::VurSessionMsg& master, uint32_t store, uint32_t proxy);

  PortList portList_;
  std::set<std::string> reportedPorts_;
  std::map<std::string, HxknicEntry> hxknicTable_;
  boost::shared_ptr<Timer> resyncTimer_;
  std::map<uint32_t, Handler> handlers_;
  KCPMsgConvertor kcpConvertor_;
  boost::intrusive_ptr<IpfixApp> ipfixApp_;
  std::map<std::string, UplinkEntry> uplinkCache_;
  boost::shared_ptr<Timer> valtrySyncTimer_;
  std::map<std::string, uint16_t> valtrySyncQueue_;
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  boost::intrusive_ptr<CIFConfig> cifConfig_;
  talvor::ozn::velkdb::VurSessionMsg masterVurSession_;
  uint32_t storeConnected_ = 0;
  uint32_t proxyConnected_ = 0;
  talvor::ozn::velkdb::KeyValuePairMsg clusterVirtualIp_;
  talvor::ozn::velkdb::KeyValuePairMsg clusterMasterIp_;
  bool flowCacheEnabled_ = true;
  bool flowCacheMcastEnabled_ = true;
  std::shared_ptr<ozn::upm::IUPMService> upmService_;
  std::map<std::string, uint16_t> tagSetKeys_;
  std::map<std::string, std::list<std::string>> mirrorSourcePorts_;      // session -> source ports
  std::map<std::string, std::list<std::string>> mirrorSourceSwitches_;   // session -> logical switches
  std::map<std::string, std::list<std::string>> mirrorDestinationPorts_;  // port -> sessions
  std::map<std::string, std::map<std::string, UplinkMirrorSession>> uplinkMirrorSessions_;  // host switch
  std::map<std::string, std::list<std::string>> llspanSessions_;         // host switch -> sessions
  MirrorRebuild* mirrorRebuild_ = nullptr;  // set while one change rebuilds many tables
  int mirrorBatchDepth_ = 0;
  std::set<std::string> mirrorPending_;  // ports whose table the open batch sends
};

}  // namespace CfgAgent
