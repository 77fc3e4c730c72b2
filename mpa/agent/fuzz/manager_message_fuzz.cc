// Bodies the managers send, read by the agent's handlers as it runs them:
// an input is a run of messages, each one selector byte, a little-endian
// 16-bit length and the body. Every input starts from an agent that went
// through discovery into RDY with one application connected; nothing leaves
// the process: the publisher writes into a recording connection and the
// application is a socket pair drained after every message.
//
// Selector: bits 0-2 pick the receiver, bits 3-4 the message type where
// the receiver looks at it, bit 5 makes the host a transport node (the
// hand-over writes files), bit 6 names another application.
//
// Besides staying inside its memory, the agent must keep the routes it
// registered for itself whatever an application's registration
// configuration names: the fuzzer aborts when one is gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "common/testing/temp_dir.h"
#include "mpa/agent/app_dispatcher.h"
#include "mpa/agent/app_endpoint.h"
#include "mpa/agent/broker_endpoint.h"
#include "mpa/agent/broker_listener.h"
#include "mpa/agent/broker_publisher.h"
#include "mpa/agent/discovery_handler.h"
#include "mpa/agent/engine.h"
#include "mpa/agent/manager_config_update.h"
#include "mpa/agent/manager_message_handler.h"
#include "mpa/agent/rmq_info.h"
#include "mpa/agent/rmq_message.h"
#include "mpa/agent/routing_registry.h"
#include "mpa/agent/endpoint_wiring.h"
#include "mpa/agent/state_actions.h"
#include "mpa/agent/startup.h"
#include "mpa/agent/tests/agent_config.h"
#include "mpa/agent/tests/recording_connection.h"

// A broker name in a fuzzed message must never reach a resolver: here a
// name resolves only when it is a dotted IPv4 address already. These take
// the C library's place for the whole program.
extern "C" int getaddrinfo(const char* node, const char*, const addrinfo* hints, addrinfo** result) {
  in_addr address{};
  if (node == nullptr || ::inet_pton(AF_INET, node, &address) != 1) return EAI_NONAME;
  struct Answer {
    addrinfo info;
    sockaddr_in ipv4;
  };
  auto* answer = static_cast<Answer*>(std::calloc(1, sizeof(Answer)));
  if (answer == nullptr) return EAI_MEMORY;
  answer->ipv4.sin_family = AF_INET;
  answer->ipv4.sin_addr = address;
  answer->info.ai_family = AF_INET;
  answer->info.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
  answer->info.ai_addrlen = sizeof answer->ipv4;
  answer->info.ai_addr = reinterpret_cast<sockaddr*>(&answer->ipv4);
  *result = &answer->info;
  return 0;
}

extern "C" void freeaddrinfo(addrinfo* result) { std::free(result); }

namespace {

namespace messaging = talvor::ozn::messaging;
using namespace OznMpa;

constexpr const char* kApp = "stats";
constexpr const char* kOtherApp = "flows";
constexpr const char* kDiscoveryQueue = "amq.gen-discovery";
constexpr size_t kMostMessages = 8;

enum Receiver : uint8_t {
  kDiscovery = 0,
  kHeartbeat = 1,
  kUpdate = 2,
  kClientQueue0 = 3,
  kClientQueue1 = 4,
  kDelivery = 5,
};
constexpr uint8_t kReceivers = 6;
constexpr uint8_t kTransportBit = 0x20;
constexpr uint8_t kOtherAppBit = 0x40;

const char* const kClientTypes[] = {kAppInitConfigType, kPingRequestType, kReassignHintType,
                                    "com.talvor.ozn.Note"};

// The hosts' own files, one root a node kind.
struct Roots {
  Roots() {
    transport.Write("etc/ozn_issue", "version: 3.0.0.0.0.1\nnode-type: ozn-qev\n");
    for (const ozn::testing::TempDir* root : {&plain, &transport}) {
      std::filesystem::create_directories(*root / "etc/talvor/ozn");
      std::filesystem::create_directories(*root / "etc/talvor/ozn-mpa");
    }
  }
  ozn::testing::TempDir plain{"ozn-mgr-fuzz"};
  ozn::testing::TempDir transport{"ozn-mgr-fuzz-tn"};
};

Roots& TheRoots() {
  // Every input rewrites the configuration and syncs it: on memory that
  // costs nothing.
  static Roots roots = [] {
    if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    return Roots();
  }();
  return roots;
}

messaging::DiscoveryResponseMsg LabAnswer() {
  messaging::DiscoveryResponseMsg answer = testing::DiscoveryAnswer(0x7F000001, 5671, std::string(64, 'A'));
  messaging::ConfigurationMsg* configuration = answer.mutable_configuration();
  configuration->set_configuration_hash("hash-1");
  configuration->mutable_product_version()->set_major(3);
  configuration->add_manager_accounts("agent");
  messaging::ManagementVerticalQueueMapMsg* vertical = answer.add_management_vertical_queue_map();
  vertical->set_vertical(kApp);
  vertical->add_queues("mgr.stats");
  return answer;
}

std::shared_ptr<RmqMessage> Message(const std::string& appId, const std::string& type, const std::string& exchange,
                                    const std::string& key, const uint8_t* data, size_t size) {
  auto body = std::make_shared<RmqBody>(size);
  if (size > 0) std::memcpy(body->GetData(), data, size);
  auto header = std::make_shared<RmqHeader>(appId, type, "mgr.reply", "c-1", "agent", "", "", "", "", "", nullptr,
                                            "", 1, 0, 0, 0);
  return std::make_shared<RmqMessage>(exchange, 1, key, header, body);
}

// One agent in RDY with one application connected. Threads cost more than
// a whole input, so it is built once; every input starts from the same
// state again (Reset).
class Agent {
 public:
  explicit Agent(const ozn::testing::TempDir& root) : root_(root) {
    config_ = testing::LoadAgentConfig(root);
    engine_ = std::make_shared<FE>(config_, FE::kQueueCapacity, false, std::chrono::milliseconds(1));
    endpoint_ = std::make_shared<RmqEndpoint>(config_, engine_);
    localEndpoint_ = std::make_shared<AppEndpoint>(config_, engine_, endpoint_, "0");
    controller_ = std::make_shared<EndpointController>(engine_, endpoint_, LocalSide(localEndpoint_));
    engine_->SetController(controller_);
    endpoint_->GetClient()->Start(connection_, engine_);
    Discover();
    DiscoveryOKAction(controller_, config_).RegisterHandlers();
    const std::shared_ptr<RmqInfo> info = endpoint_->GetRmqInfo();
    for (const std::string& key :
         {info->clientQueue0, info->clientQueue1, std::string(kHeartbeatTopic), std::string(kConfigurationUpdateTopic)}) {
      own_.emplace_back(key, endpoint_->GetRoutingRegistry()->Find(key));
    }
    ConnectApp();
  }
  ~Agent() {
    dispatcher_->GetAppRegistry()->Clear();
    ::close(appPeer_);
  }

  // The configuration file, the managers' answer, the routes and the
  // application's route list as they were after discovery.
  void Reset() {
    testing::WriteAgentConfig(root_, testing::AgentConfig{});
    config_->ReloadConfig();
    Discover();
    const std::shared_ptr<RoutingRegistry> routes = endpoint_->GetRoutingRegistry();
    routes->Clear();
    for (const auto& [key, entry] : own_) routes->Add(key, entry);
    AppRegistry::AsApp(dispatcher_->GetAppRegistry()->FindByName(kApp))->ClearValues();
    Drain();
  }

  void Receive(uint8_t selector, const uint8_t* data, size_t size) {
    const uint8_t receiver = static_cast<uint8_t>(selector & 7) % kReceivers;
    const char* type = kClientTypes[(selector >> 3) & 3];
    const std::string app = (selector & kOtherAppBit) != 0 ? kOtherApp : kApp;
    const std::shared_ptr<RmqInfo> info = endpoint_->GetRmqInfo();
    try {
      switch (receiver) {
        case kDiscovery: {
          // A late or repeated answer, as the engine in P_DISC would see it.
          DiscoveryMsgHandler discovery(kDiscoveryQueue, endpoint_->GetClient().get(),
                                        std::make_shared<RmqInfo>(info->accountName), config_, engine_.get());
          discovery.HandleMessage(Message("mgr", "", kDiscoveryResponseExchange, kDiscoveryQueue, data, size));
          break;
        }
        case kHeartbeat:
          Route(kHeartbeatTopic, Message("mgr", "", info->mpExchange, kHeartbeatTopic, data, size));
          break;
        case kUpdate:
          Route(kConfigurationUpdateTopic,
                Message("mgr", kConfigurationUpdateType, info->mpExchange, kConfigurationUpdateTopic, data, size));
          break;
        case kClientQueue0:
        case kClientQueue1: {
          const std::string& queue = receiver == kClientQueue0 ? info->clientQueue0 : info->clientQueue1;
          Route(queue, Message(app, type, "", queue, data, size));
          break;
        }
        case kDelivery:
          // Straight to the application, as a route an application bound
          // delivers it.
          dispatcher_->Dispatch(Message(app, (selector & 8) != 0 ? kAppInitConfigType : "com.talvor.ozn.Note",
                                        "", "topic.stats", data, size));
          break;
      }
    } catch (const std::exception&) {
      // The broker listener drops the message and goes on.
    }
    Deliver();
    Drain();
    CheckOwnRoutes();
  }

 private:
  void Discover() {
    const std::string answer = LabAnswer().SerializeAsString();
    DiscoveryMsgHandler discovery(kDiscoveryQueue, endpoint_->GetClient().get(), endpoint_->GetRmqInfo(), config_,
                                  engine_.get());
    if (!discovery.ProcessDiscoveryResponse(
            Message("mgr", "", kDiscoveryResponseExchange, kDiscoveryQueue,
                    reinterpret_cast<const uint8_t*>(answer.data()), answer.size()))) {
      std::fprintf(stderr, "the lab's discovery answer was refused\n");
      std::abort();
    }
  }

  void Route(const std::string& key, std::shared_ptr<RmqMessage> message) {
    endpoint_->GetDispatcher()->Dispatch(key, message);
  }

  void ConnectApp() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    appPeer_ = pair[1];
    dispatcher_ = localEndpoint_->GetDispatcher();
    dispatcher_->GetAppRegistry()->Add(
        std::make_shared<AppRegistryEntry>(kApp, std::make_shared<Socket>(pair[0]), std::weak_ptr<AsyncAppMsgForwarder>()));
  }

  // Whatever the client queues handed to the dispatcher, written to the
  // application now; the worker thread is not running.
  void Deliver() {
    std::stop_source stop;
    stop.request_stop();
    dispatcher_->DispatchAndSend(stop.get_token());
  }

  void Drain() {
    char buffer[4096];
    while (::read(appPeer_, buffer, sizeof buffer) > 0) {
    }
    while (engine_->QueuedEvents() > 0) engine_->NextEvent(0);
    connection_->sent.clear();
    connection_->queueOperations.clear();
  }

  void CheckOwnRoutes() {
    for (const auto& [key, entry] : own_) {
      if (endpoint_->GetRoutingRegistry()->Find(key) != entry) {
        std::fprintf(stderr, "the agent's own route %s is gone\n", key.c_str());
        std::abort();
      }
    }
  }

  std::shared_ptr<MpaConfig> config_;
  std::shared_ptr<FE> engine_;
  std::shared_ptr<EndpointController> controller_;
  std::shared_ptr<RmqEndpoint> endpoint_;
  std::shared_ptr<AppEndpoint> localEndpoint_;
  std::shared_ptr<AppDispatcher> dispatcher_;
  std::shared_ptr<testing::RecordingConnection> connection_ = std::make_shared<testing::RecordingConnection>();
  std::vector<std::pair<std::string, std::shared_ptr<RoutingRegistryEntry>>> own_;
  const ozn::testing::TempDir& root_;
  int appPeer_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Roots& roots = TheRoots();
  // The node's kind and the hand-over's files come from this root; the
  // configuration file stays in the plain one.
  ::setenv("OZN_MPA_ROOT", roots.plain.path().c_str(), 1);
  static Agent agent(roots.plain);
  agent.Reset();
  const ozn::testing::TempDir& root = (data[0] & kTransportBit) != 0 ? roots.transport : roots.plain;
  ::setenv("OZN_MPA_ROOT", root.path().c_str(), 1);
  size_t at = 0;
  for (size_t n = 0; n < kMostMessages && size - at >= 3; ++n) {
    const uint8_t selector = data[at];
    size_t length = data[at + 1] | (size_t{data[at + 2]} << 8);
    at += 3;
    if (length > size - at) length = size - at;
    agent.Receive(selector, data + at, length);
    at += length;
  }
  return 0;
}
