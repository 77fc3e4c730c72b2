// The host configuration app: owns the port-control channel ("hxklink.path"
// of its configuration, a kernel socket link), runs the session with the
// port-control module and routes desired state to the switch-property
// converter.
//
// Session: on link up (and when the module reports itself out of sync) the
// app sends Session Open with the next session id (the counter starts from
// a clock seed); the module answers Open ACK with the same id, reports its
// VIFs and uplinks, and ends with Full Sync End. Session-control messages
// with another id are dropped (LCP00504). During the module's full sync the
// VIF rows, binding lists, connections and uplinks are collected; at its end
// they go on together, the VIF rows as one full sync of the config table's
// runtime state. Afterwards every report is a delta.
//
// Fragments: an Update with the more flag is kept; the next one without it
// closes the run, and the VIF record of the run's first fragment is joined
// with the first property's data of every fragment (a run whose joined
// element would pass 65530 bytes is dropped). A new session drops a run
// left open by the previous one.
//
// Concurrency: the link's receive loop calls DataplanePktHandler, its
// monitor and close paths LinkStatusChangeCB (with the link's lock held;
// the app then takes the process-wide mutex), the io service the 60 s
// status query, the dispatcher thread Update and the config table
// ProcessConfigDesiredStateUpdate (with the mutex held). Application state
// is under the process-wide recursive mutex; the fragment list is the
// receive loop's alone.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "agents/config/dispatch/msg_dispatcher.h"
#include "agents/config/health/daemon_health_monitor.h"
#include "agents/config/kcp/kcp_msg_convertor.h"
#include "agents/config/netsvc/ip_discovery.h"
#include "agents/config/runtime/async_timer.h"
#include "agents/config/runtime/dataplane_link.h"
#include "agents/config/statecache/component.h"
#include "agents/config/statecache/state_cache.h"
#include "agents/config/switching/marrow_prop_convertor.h"
#include "common/core/ref_counted.h"
#include "upm/upm_service.h"

namespace ozn {
class AsioOznProvider;
namespace Corvane {
class Service;
}
}  // namespace ozn

namespace CfgAgent {

class VelkdbClient;

// The app's kernel link: a kernel socket link to the channel `path`
// (config_app_link.cc; programs that have no kernel link give their own).
DataplaneLinkPtr CreateKernelLink(const std::string& path, const DataplaneLink::PacketHandler& packets,
                                  const DataplaneLink::LinkStatusHandler& status, unsigned int bufferSize);

class ConfigApp : public SCConfigTableObserver,
                  public ozn::RefCounted<ConfigApp, Component>,
                  public IConfigApp,
                  public IIpDiscoveryOwner {
 public:
  static constexpr uint64_t STATE_CHECK_INTERVAL_US = 60000000;
  static constexpr unsigned int LINK_BUFFER_SIZE = 10240;
  // The longest joined VIF element (its u16 length must stay below 65531).
  static constexpr size_t MAX_JOINED_ELEMENT = 65530;

  ConfigApp(StateCache* stateCache, MsgDispatcher* dispatcher, VelkdbClient* storeClient,
            ozn::Corvane::Service* corvaneService, std::shared_ptr<ozn::upm::IUPMService> profileService,
            ozn::AsioOznProvider* provider);
  ~ConfigApp() override;

  // Throws the property tree's error when "hxklink.path" is missing.
  void Start(const boost::property_tree::ptree& config);
  void Stop();

  // One whole port-control message; the buffer is from XMalloc and the
  // link's from now on.
  void SendToDataplane(uint8_t* msg) override;
  void DataplanePktHandler(const unsigned char* msg, int len);
  void LinkStatusChangeCB(DataplaneLink* link, DataplaneLink::LinkStatus status);
  void DataplaneStateCheckTimerCB();

  void ProcessConfigDesiredStateUpdate(const UpdateList& rows, bool fullSync) override;
  void ProcessConfigRuntimeStateUpdate(const UpdateList&, bool) override {}
  void UpdateDesiredState(const UpdateList& rows, bool fullSync) override;
  void OnIpDiscoveryUpdate(const UpdateList& rows, bool vifConnectionUpdate) override;

  bool IsDpLinkUp() const { return _dpLinkUp; }
  uint32_t SessionState() const { return _dpSessionState; }
  static uint32_t SessionId() { return _dpSessionID; }
  IpfixApp* GetIpfixApp() const;
  CIFConfig* GetCIFConfig() const;
  void GetLocalLogicalPortSet(MarrowPropConvertor::PortList& out) const;
  void DumpUplinkCache(std::list<MarrowPropConvertor::UplinkEntry>& out) const;
  MarrowPropConvertor* converter() const { return _converter.get(); }
  DaemonHealthMonitor* healthMonitor() const { return _healthMonitor.get(); }

  // Joins a run of fragments (each a whole Update message); null when the
  // run holds no VIF record to join or the joined element would pass
  // MAX_JOINED_ELEMENT. The result is from XMalloc.
  static uint8_t* JoinFragments(const std::list<uint8_t*>& fragments);

 private:
  using Timer = AsyncTimer<ConfigApp>;

  void StartFullSyncWithDp();
  void OnSessionControl(const uint8_t* msg, size_t len);
  void OnUpdate(const uint8_t* msg, size_t len);
  void ProcessUpdate(const uint8_t* msg, size_t len);
  void OnNotification(const uint8_t* msg, size_t len);
  void ForwardVifPortRecords(const uint8_t* elem);
  void OnVifUpdate(const uint8_t* elem);
  void OnUplinkUpdate(const uint8_t* elem);
  void ClearFragments();

  boost::intrusive_ptr<MarrowPropConvertor> _converter;
  boost::intrusive_ptr<DaemonHealthMonitor> _healthMonitor;
  DataplaneLinkPtr _dpLink;
  bool _dpFullSyncDone = false;
  bool _dpResyncRequested = false;
  bool _dpLinkUp = false;
  bool _ipDisFullSyncDone = false;
  UpdateList _fullSyncUpdateList;
  UpdateList _pendingDeltaList;
  std::map<std::string, VelkDBUpdateMsg> _ipDiscoveryRows;
  std::list<VifDiscBindingsRecord> _pendingIpDiscLists;
  UpdateList _pendingVifConnections;
  boost::intrusive_ptr<StateCacheConfigTable> _configTable;
  boost::intrusive_ptr<MsgDispatcher> _dispatcher;
  boost::intrusive_ptr<IpDiscovery> _ipDiscovery;
  boost::shared_ptr<Timer> _stateCheckTimer;
  uint32_t _dpSessionState = 0;
  std::list<uint8_t*> _fragmentList;
  bool _droppingFragments = false;
  std::list<MarrowPropConvertor::UplinkEntry> _pendingUplinks;
  static uint32_t _dpSessionID;
};

}  // namespace CfgAgent
