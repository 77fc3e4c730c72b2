// The forwarding engine keeps a gateway node attached to the managers
// through their hubs: it hands the hubs to the upstream connection, asks a
// connected hub for the managers' messaging configuration, waits for the
// master hub, starts the heartbeat watch and points the forwarding frontend
// at the master; a lost master, a reassign hint or a heartbeat problem
// starts it over. Any thread queues events; one dispatch thread (the MPA
// server's) handles them against the state.
//   forwarding_engine.cc          queue, state, dispatch loop, termination
//   forwarding_engine_table.cc    the transition table, start and connected
//                                 actions, connection callbacks
//   forwarding_engine_config.cc   configuration processing, discovery and
//                                 the engine's services
//
// Lock order: config_mutex_, then the cluster's; queue_lock_ and
// state_lock_ are never held together; master_lock_ is taken alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "proxy/mpa/discovery_manager.h"
#include "proxy/mpa/forwarding_frontend.h"
#include "proxy/mpa/messaging_client_service.h"
#include "proxy/mpa/mpa_defs.h"
#include "proxy/mpa/ua_connection.h"
#include "proxy/mpa/voz_config_manager.h"
#include "rpc/core/server.h"
#include "rpc/daemon/asio_ozn_provider.h"

namespace ozn::mpa {

class ApplProxyInfoService;

class ForwardingEngine : public MessagingEngine, public std::enable_shared_from_this<ForwardingEngine> {
 public:
  using State = EngineState;
  using Event = EngineEvent;

  // The waits of the engine; tests shorten them.
  struct Timing {
    std::chrono::milliseconds signal_timeout{std::chrono::seconds(180)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(180)};
    std::chrono::milliseconds state_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds master_wait{std::chrono::seconds(30)};
    DiscoveryManager::Timing discovery;
  };

  struct Settings {
    std::string node_uuid;
    std::shared_ptr<VozConfigManager> config;
    std::shared_ptr<UAconnection> connection;
    // The start function's holder; may hold nothing.
    std::unique_ptr<ForwardingFrontendProvider>* frontend = nullptr;
    std::string services_endpoint;
    // May be empty: no listening endpoint of its own for the managers' calls.
    std::string messaging_endpoint;
    uint32_t build_number = 0;
    uint64_t queue_capacity = 255;
    Timing timing;
  };

  // Registers the connection callbacks, which hold the engine weakly.
  static std::shared_ptr<ForwardingEngine> Create(AsioOznProvider& provider, Settings settings);
  ~ForwardingEngine() override;
  ForwardingEngine(const ForwardingEngine&) = delete;
  ForwardingEngine& operator=(const ForwardingEngine&) = delete;

  // Starts the services, queues START and runs the dispatch loop until FIN
  // or a standard exception; a thread interruption leaves it.
  void Run();

  bool SignalEvent(Event event);
  bool SignalEvent(Event event, std::chrono::milliseconds timeout);
  State GetState();
  State SetState(State state, State* old = nullptr);
  Event WaitForEvent(std::chrono::milliseconds quiet);
  State HandleEvent(Event event);
  bool Terminate();

  bool ActionStart();
  bool ActionConnected();
  bool ActionDiscovery();
  // Serialised: the dispatch thread and the RPC threads may both enter.
  bool ProcessConfig(const talvor::ozn::messaging::ConfigurationMsg& config) override;
  void SendResetSignal() override;
  void ReconcileConnections(const std::vector<VozInfo>& previous, const std::shared_ptr<VozAddressCluster>& cluster);
  bool CheckProductVersion(const talvor::ozn::ProductVersionMsg& managers, talvor::ozn::ProductVersionMsg& effective);
  void InitializeServices();

  void ConnectionUp(const std::string& uuid, const net::Endpoint& endpoint);
  void ConnectionDown(const std::string& uuid, const net::Endpoint& endpoint);
  void ConnectionFailed(const std::string& uuid, const net::Endpoint& endpoint);

  uint32_t heartbeat_interval_ms();
  std::string config_hash() const { return config_hash_.Get(); }
  MessagingClientService* messaging_service() { return messaging_service_.get(); }
  size_t queued_events();

 private:
  ForwardingEngine(AsioOznProvider& provider, Settings settings);

  void RegisterCallbacks();
  void Dispatch();
  void Finish();
  void UnexpectedEvent(Event event, State state);
  // The rows of the transition table, one per state.
  State OnInit(Event event);
  State OnPending(Event event);
  State OnWait(Event event);
  State OnReady(Event event);
  State OnRecovery(Event event);
  // To RCVY with CLEANUP queued.
  State Recover();
  // The master is gone (down in RDY, failed in WAIT or RDY).
  void LostHub(VozMembership membership);

  // The phases of ProcessConfig and ActionDiscovery.
  std::shared_ptr<VozAddressCluster> BuildCluster(const talvor::ozn::messaging::ConfigurationMsg& config);
  void StoreInterval(const talvor::ozn::messaging::ConfigurationMsg& config);
  bool TryDiscovery(const VozInfo& voz, std::vector<VozInfo>& excluded, std::vector<std::string>& excluded_uuids,
                    bool& refused);
  bool AwaitMaster();

  const std::string node_uuid_;
  State state_ = State::INIT;
  boost::recursive_timed_mutex state_lock_;
  const std::shared_ptr<VozConfigManager> voz_config_;
  const uint64_t queue_capacity_;
  std::deque<Event> event_queue_;
  boost::recursive_timed_mutex queue_lock_;
  boost::condition_variable_any not_full_;
  boost::condition_variable_any not_empty_;
  AsioOznProvider& provider_;
  const std::shared_ptr<UAconnection> connection_;
  std::unique_ptr<ForwardingFrontendProvider>* const frontend_provider_;
  const std::string appl_proxy_info_endpoint_;
  const std::string messaging_endpoint_;
  AsioOznProvider own_provider_;
  std::shared_ptr<ApplProxyInfoService> appl_proxy_info_service_;
  std::unique_ptr<rpc::Server> appl_proxy_info_server_;
  std::shared_ptr<MessagingClientService> messaging_service_;
  std::unique_ptr<rpc::Server> messaging_server_;
  ConfigHash config_hash_;
  std::mutex config_mutex_;
  uint32_t heartbeat_interval_ms_ = 30000;
  std::mutex master_lock_;
  std::condition_variable master_cv_;
  bool master_connected_ = false;
  bool discovery_exhausted_ = false;
  const uint32_t build_number_;
  const Timing timing_;
};

}  // namespace ozn::mpa
