// The bridge application: bridge endpoints (logical switch ports attached
// to a VLAN), the replication mode of their switches, bridge clusters with
// their HA settings and this node's own transport switch, turned into
// libgnrb bridge commands. The commands go through libgnrb's sender, which
// queues them on the application's link to the router device; only the
// baseline status is read on the device directly.
//
// The router app creates it, starts it last in its own start and stops it
// last in its own stop. One instance per process. It has no thread: it runs
// on the config table's notifying thread, the timer thread (the baseline
// check) and work-group items (the management address lookup), always
// under the agent's global lock when it touches its state.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "agents/config/runtime/async_timer.h"
#include "agents/config/runtime/dataplane_link.h"
#include "agents/config/statecache/state_cache.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_l2.pb.h"

namespace CfgAgent {

class BridgeApp : public ozn::RefCounted<BridgeApp, ozn::IRefCountable>, public SCConfigTableObserver {
 public:
  // Object types it observes in the config table, in registration order.
  static constexpr uint32_t OBSERVED_TYPES[] = {1, 2, 5, 6, 108};
  static constexpr const char* GNR_BRIDGE_BFD_PORT_ID = "bfdPort";
  // Between two reads of the module's baseline status.
  static constexpr uint64_t CFG_CHECK_INTERVAL_US = 200000;

  struct BridgeEndpointRecord {
    std::string lspId, lsId;  // serialized UuidMsgs
    uint32_t vni = 0;
    std::string endpointId;
    uint32_t vlan = 0;
    bool guestVlanTag = false;
    std::string clusterId;
    bool haEnable = false;
    bool addRequested = false;  // an add was asked for; the baseline check sends it again
  };
  struct BridgeLsRecord {
    std::string lsId;
    uint32_t refCount = 0;  // endpoint records naming the switch
    bool modeSent = false;
    uint32_t replicationMode = 0;  // the store's value last sent
  };
  struct BridgeNodeRecord {
    std::string tnId;
    uint8_t haMac[6] = {};
  };
  struct BridgeClusterRecord {
    std::string clusterId;
    std::list<BridgeNodeRecord> nodes;
  };
  struct TnUpdate {
    UuidMsg id;
    talvor::ozn::velkdb::TransportNodeConfigMsg node;
    uint32_t operation = 0;
  };

  // Makes a new instance the process-wide one, releasing the one before and
  // its link.
  static void CreateInstance(StateCache* stateCache);
  // The process-wide instance (the caller takes its own reference).
  static BridgeApp* GetInstance();
  // Releases the instance and closes its link: commands sent afterwards fail.
  static void DestroyInstance();
  // The link the sender queues on; empty without an instance.
  static boost::intrusive_ptr<DataplaneLink> GetLink();

  ~BridgeApp() override;

  void Start();
  void Stop();

  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

  // The link's handlers: the module sends nothing, and its link state
  // changes nothing here.
  void DataplanePktHandler(const unsigned char*, int) {}
  void OnLinkStatusChange(DataplaneLink*, DataplaneLink::LinkStatus) {}

  // Callback of the baseline check's timer.
  void CfgStatusChkTimeout();
  // Work item: takes the oldest queued transport-node update.
  void GetMgmtHxkIP();
  // Runs the update with this host's management address; under the lock.
  void ProcessLocalTransportNode(const TnUpdate& update, const std::string& address);

  // State, for the command socket and tests; under the global lock.
  const std::map<std::string, BridgeEndpointRecord>& endpoints() const { return endpointMap; }
  const std::map<std::string, BridgeLsRecord>& switches() const { return lsMap; }
  const std::list<BridgeClusterRecord>& clusters() const { return clusterList; }
  const std::string& transportSwitch() const { return transportSwitchName; }
  size_t queuedTnUpdates() const { return tnUpdateList.size(); }
  bool baselineDone() const { return baselineCfgDone; }
  bool checkPending() const { return cfgCheckTimerOn; }

 private:
  using Timer = AsyncTimer<BridgeApp>;

  explicit BridgeApp(StateCache* stateCache);

  void DispatchRow(const VelkDBUpdateMsg& row);
  void SendFullSyncStart();
  void SendFullSyncEnd();

  // Endpoints and their switches.
  void ProcessLspAttachment(const std::string& portId, const talvor::ozn::velkdb::LogSwitchPortConfigMsg& port,
                            uint32_t operation);
  void AddEndpoint(const std::string& portId, const talvor::ozn::velkdb::LogSwitchPortBridgeEndpointAttachmentMsg& a);
  void CountSwitch(const std::string& lsId, const std::string& portText);
  void ProcessReplicationModeUpdate(const std::string& switchId, const talvor::ozn::velkdb::LogSwitchConfigMsg& ls);
  void SendLspToDp(BridgeEndpointRecord& record, bool add);
  void SendLsToDp(BridgeLsRecord& record, uint32_t mode);
  // False when the command must wait for the baseline (or the status read
  // failed); then a check may have been started.
  bool PassBaselineGate();
  void StartCfgCheck();

  // Clusters, the transport node and the BFD port.
  void ProcessBridgeCluster(const std::string& clusterId, const talvor::ozn::velkdb::BridgeClusterConfigMsg& m,
                            uint32_t operation);
  void ProcessBfdHaProfile(const std::string& clusterId, const talvor::ozn::velkdb::BridgeClusterConfigMsg& m);
  void ProcessTnSwitch(const UuidMsg& id, const talvor::ozn::velkdb::TransportNodeConfigMsg& node, uint32_t operation);
  void ProcessVurSession(const std::string& value);
  bool UpdateBfdPortConnection(int reason, uint32_t action);

  std::map<std::string, BridgeEndpointRecord> endpointMap;
  std::map<std::string, BridgeLsRecord> lsMap;
  std::list<BridgeClusterRecord> clusterList;
  std::string transportSwitchName;
  std::string localTnId;
  bool baselineCfgDone = false;
  bool cfgCheckTimerOn = false;
  bool fullSyncDone = false;
  boost::shared_ptr<Timer> cfgCheckTimer;
  boost::intrusive_ptr<StateCacheConfigTable> configTable;
  const std::string name = "kvm-bridge";
  std::list<TnUpdate> tnUpdateList;

  static boost::intrusive_ptr<BridgeApp> _bridgeInstance;
  static boost::intrusive_ptr<DataplaneLink> _dpStub;
};

}  // namespace CfgAgent
