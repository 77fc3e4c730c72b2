// The router app ("gnrb" in the agent's application list): realizes the
// store's logical routers in the router module over the module's channel
// ("hxklink.path"), one kernel socket link. It observes the L3 table and
// the switch, switch-port and transport-node types of the config table,
// packs the records of one notification into UPDATE messages of at most
// 4095 bytes, and acknowledges the store's barriers.
//
// Concurrency: the members have no lock of their own; the process-wide
// mutex serializes their users. The tables hold it while they notify; the
// link-status handler takes it (after the link's lock, the link's order).
// SendToDataplane only queues on the link, whose loop writes.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "agents/config/router/bridge_app.h"
#include "agents/config/router/gnr_msg.h"
#include "agents/config/runtime/dataplane_link.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/store/velkdb_client.h"
#include "common/core/ref_counted.h"
#include "talvor/ozn/velkdb/velkdb_schema_l3.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_realization.pb.h"

namespace CfgAgent {

// What the bridge application sends through the router app.
class IL3App {
 public:
  // Takes the complete message; the link owns it from then on.
  virtual void SendToDataplane(uint8_t* message) = 0;
  virtual void SendBarrier(uint64_t version) = 0;
  virtual ~IL3App() = default;
};

// The last state sent for a router port.
struct RouterPortState {
  uint32_t adminUp = 0;
  int32_t linkType = 0;
  std::set<std::pair<uint32_t, uint32_t>> ipv4Subnets;          // (prefix length, address)
  std::set<std::pair<uint32_t, std::string>> ipv6Subnets;       // (prefix length, address bytes)
};

class L3App : public ozn::RefCounted<L3App, ozn::IRefCountable>,
              public SCConfigTableObserver,
              public SCL3TableObserver,
              public IL3App {
 public:
  static constexpr unsigned int LINK_BUFFER_SIZE = 4096;
  // Config-table types observed: switches, switch ports, transport nodes.
  static constexpr uint32_t OBSERVED_CONFIG_TYPES[] = {1, 2, 5};

  // `appConfig`: the entry's "config" subtree; when it has any child it
  // must hold "hxklink.path" (the property tree's error otherwise).
  L3App(const boost::property_tree::ptree& appConfig, StateCache* stateCache, VelkdbClient* velkdbClient);
  ~L3App() override;

  void Start();
  void Stop();

  // L3 table notification.
  void OnDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  // Config table notifications.
  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}

  void SendToDataplane(uint8_t* message) override;
  void SendBarrier(uint64_t version) override;
  // Acknowledges the last barrier of one store batch, when it has a version.
  void ProcessBarriers(const std::list<talvor::ozn::velkdb::BarrierMsg>& barriers);

  // Sends what the batch holds once the next record would take the UPDATE
  // past 4095 bytes, then takes the record.
  void AppendRecord(RecordBatch& batch, uint8_t* record);
  // One UPDATE of the batch's records; the batch is left empty.
  void FlushRecords(RecordBatch& batch);
  // Flushes a batch that holds records.
  void FinishRecords(RecordBatch& batch);
  void SendFullSyncEnd();

  void OnLinkStatusChange(DataplaneLink* link, DataplaneLink::LinkStatus status);
  // Messages from the module.
  void DataplanePktHandler(const unsigned char* message, int length);

  const std::string& name() const { return appName; }
  DataplaneLink* GetLink() const { return link.get(); }
  bool KernelSynced() const { return kernelSynced; }

 protected:
  // Every serialized id is the protobuf serialization of a UuidMsg.
  std::string appName;
  std::map<std::string, RouterPortState> lrpStateMap;
  std::map<std::string, std::string> lspRouterPortMap;
  std::set<std::string> pendingRouterPorts;
  DataplaneLinkPtr link;
  boost::intrusive_ptr<StateCacheConfigTable> configTable;
  boost::intrusive_ptr<StateCacheL3Table> l3Table;
  boost::intrusive_ptr<BridgeApp> bridgeApp;
  boost::intrusive_ptr<VelkdbClient> velkdbClient;
  std::map<std::string, std::map<std::string, std::string>> ndraProfileMembers;
  std::map<std::string, std::string> lrpNdraProfileMap;
  std::map<std::string, std::list<std::string>> dadProfileMembers;
  std::map<std::string, std::string> lrDadProfileMap;
  std::map<std::string, std::map<std::string, talvor::ozn::velkdb::DadStateMsg>> dadStateCache;
  std::map<uint32_t, std::pair<talvor::ozn::velkdb::MulticastConfigMsg, bool>> multicastConfigCache;
  std::map<std::string, uint32_t> prefixListRefMap;
  std::map<std::string, std::list<std::string>> lrpPrefixListMap;
  bool kernelSynced = false;
};

// The router app's link to its channel (its own file, so that a program
// without a kernel can bring its own).
DataplaneLinkPtr CreateL3KernelLink(const std::string& path, const DataplaneLink::PacketHandler& packets,
                                    const DataplaneLink::LinkStatusHandler& status, unsigned int bufferSize);

}  // namespace CfgAgent
