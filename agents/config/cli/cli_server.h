// The agent's command socket: a unixctl server on
// "/var/run/talvor/realizerd/cfgagent-cli", served by a thread of its own
// (run, wait, block), with the agent's command table. Requests with too few
// or too many arguments and unknown commands are answered by the unixctl
// layer itself.
//
// The folder is created 0750 and the socket made 0600: the commands change
// log levels and show the host's configuration.
//
// The unixctl command table is the process's: commands are registered once
// per process and reach the server that is running through a process-wide
// pointer.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agents/config/cli/dfw_app.h"
#include "agents/config/cli/ids_app.h"
#include "agents/config/cli/si_app.h"
#include "agents/config/netsvc/netsvc_types.h"
#include "agents/config/statecache/state_cache.h"
#include "common/core/ref_counted.h"
#include "upm/upm_table.h"

struct json;
struct unixctl_conn;
struct unixctl_server;

namespace CfgAgent {

// What the applications show through the command socket, as plain records:
// the applications sit above this library. Each source copies under the
// process-wide mutex, which the caller holds; one left unset shows nothing.
struct CliLocalPort {
  std::string logicalSwitchId;
  std::string hostSwitchId;
  bool outOfSync = false;
};
struct CliUplink {
  std::string portId;
  std::string hostSwitchId;
  std::string clientName;
  std::string alias;
};
struct CliAppSources {
  std::function<void(std::map<std::string, CliLocalPort>&)> localPorts;  // by port id
  std::function<void(std::list<CliUplink>&)> uplinks;
  // Routing-domain id to its logical switches, all serialized identifiers.
  std::function<void(std::map<std::string, std::list<std::string>>&)> routingDomains;
  std::function<void(std::list<CorvaneHxknicConfig>&)> corvaneHxknics;
  std::function<void(std::list<BfdSessionRecord>&)> bfdSessions;
  // The effective IPFIX switch profile of one entity, appended when it has
  // one; and one record per entity that has one.
  std::function<void(uint32_t entityType, const std::string& entityId, std::vector<ozn::upm::ProfileMsg>&)>
      ipfixProfileByEntity;
  std::function<void(std::vector<ozn::upm::ProfileUpdate>&)> ipfixEffectiveProfiles;
};

class CliServer : public ozn::RefCounted<CliServer, ozn::IRefCountable> {
 public:
  static constexpr const char* SOCKET_PATH = "/var/run/talvor/realizerd/cfgagent-cli";
  static std::string _cliSock;

  explicit CliServer(const boost::intrusive_ptr<StateCache>& stateCache, const std::string& socketPath = SOCKET_PATH);
  ~CliServer() override;

  // Registers the commands, creates the socket and starts the server thread.
  // A socket that cannot be created is logged; the agent runs on without it.
  void Start();
  void RunServer();
  // Tells the thread to end and wakes it; does not wait.
  void Stop();
  // Waits up to `timeout` for the thread to end; true when it did.
  bool Join(std::chrono::milliseconds timeout);
  void WakeServer();
  bool serving() const { return server_ != nullptr; }

  StateCacheConfigTable* GetConfigTable() const { return configTable_.get(); }
  StateCacheL2Table* GetL2Table() const { return l2Table_.get(); }
  StateCacheL3Table* GetL3Table() const { return l3Table_.get(); }

  static void SendReply(unixctl_conn* conn, const std::string& text);
  // The JSON library's text of `value` (compact unless `flags` say), which
  // is released.
  static std::string JsonText(json* value, int flags = 0);

  // Log-level commands (plain-text replies).
  static void SetLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void SetMetricsLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetMetricsLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void SetNetLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetNetLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void SetRpcLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRpcLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void SetVelkDbLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetVelkDbLogLevel(unixctl_conn* conn, int argc, const char* argv[], void* aux);

  // Dumps of the state cache (compact JSON; the port status as a text
  // table).
  static void GetLocalConfigCacheTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteConfigCacheTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteLogicalSwitchConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteLogicalPortConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteTransportNodeConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteBridgeClusterConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteMirrorConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteIpfixConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteProfileConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteGroupRelationConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteContainerConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLocalL2CacheTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteL2CacheTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRemoteL3CacheTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetCacheTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetCacheTableSize(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLogicalPortList(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetLocalLogicalSwitchPortList(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetUplinkCache(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetRoutingDomains(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetCorvaneHxknicConfig(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetBFDTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetIpfixProfileByLSP(unixctl_conn* conn, int argc, const char* argv[], void* aux);
  static void GetIpfixTable(unixctl_conn* conn, int argc, const char* argv[], void* aux);

  // Set before Start; the sources keep their applications alive.
  void SetAppSources(CliAppSources sources) { sources_ = std::move(sources); }
  // The intrusion-detection application; none makes its commands answer
  // "invalid input". Set before Start.
  void SetIdsApp(const boost::intrusive_ptr<IDSApp>& app) { idsApp_ = app; }
  boost::intrusive_ptr<IDSApp> GetIdsApp() const { return idsApp_; }
  void SetSiApp(const boost::intrusive_ptr<SIApp>& app) { siApp_ = app; }
  boost::intrusive_ptr<SIApp> GetSiApp() const { return siApp_; }
  // The firewall application; none makes its commands answer an error.
  void SetDfwApp(const boost::intrusive_ptr<DfwApp>& app) { dfwApp_ = app; }
  boost::intrusive_ptr<DfwApp> GetDfwApp() const { return dfwApp_; }

  // Pretty JSON of one L2 row's value, by its property type.
  static std::string L2ValueToJson(const std::string& value, uint32_t propertyType);
  // Arrays of row objects as compact JSON text.
  std::string ConfigCacheText(bool local) const;
  std::string DesiredObjectsText(uint32_t objectType) const;
  std::string L2CacheText(bool local) const;
  std::string L3CacheText() const;

  // The server that handles commands now; null while none runs.
  static CliServer* Current();

 private:
  static void RegisterCommands();
  bool PrepareDirectory();

  unixctl_server* server_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> ended_{false};
  std::unique_ptr<std::thread> thread_;
  std::string path_;
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  boost::intrusive_ptr<StateCacheL2Table> l2Table_;
  boost::intrusive_ptr<StateCacheL3Table> l3Table_;
  CliAppSources sources_;
  boost::intrusive_ptr<IDSApp> idsApp_;
  boost::intrusive_ptr<SIApp> siApp_;
  boost::intrusive_ptr<DfwApp> dfwApp_;
};

}  // namespace CfgAgent
