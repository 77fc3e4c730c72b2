// The system-health client that an outside health agent drives through
// three C functions: create (runs the library's provider on the calling
// thread until destroy), send one report, destroy. One client per process;
// the host process's signals are left alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mpa/channel/mpa_client.h"

extern "C" {
void createOZNShaClient();
void sendOZNShaMessage(const char* payload, int size, const char* typeId, const char* unused);
void destroyOZNShaClient();
extern int32_t gLogLevel;
}

namespace ozn::sha {

struct Settings {
  std::string configFile = "/etc/talvor/ozn/kelnop.xml";
  std::string infoEndpoint = "tcp://127.0.0.1:9004";
  std::string forwardingEndpoint = TnProxyClientCommon::kForwardingEndpoint;
};

class CommunicationHandler {
 public:
  static constexpr const char* kRoutingKey = "com.talvor.ozn.sha.report";

  explicit CommunicationHandler(AsioOznProvider& provider) : provider_(provider) {}
  static std::shared_ptr<CommunicationHandler> Init(AsioOznProvider& provider);
  static std::shared_ptr<CommunicationHandler> GetInstance();

  // Registers, opens, starts the node proxy client, then runs the provider
  // until it stops.
  void Start();
  void Stop();
  int32_t SendMsg(const char* unused, const char* typeId, const uint8_t* payload, int size);
  void HandlePacketOutMsg(rmqClientMessage* message);
  std::shared_ptr<MpaClient> client();

 private:
  static std::shared_ptr<CommunicationHandler> s_inst;
  static std::mutex s_instLock;
  std::mutex lock_;
  std::shared_ptr<MpaClient> client_;
  AsioOznProvider& provider_;
};

// False when the configuration could not be read (nothing started).
bool startClient(const Settings& settings = Settings());
void stopClient();
// Ends startClient's run of the provider (stopClient does it last).
void stopProvider();
// The log level the configuration sets: "log.level" below "config", 4 when
// absent; none when the file cannot be read or has no "config".
std::optional<int32_t> ReadConfig(const std::string& path);

}  // namespace ozn::sha
