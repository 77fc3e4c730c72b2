// The node proxy's MPA part, the appliance-proxy half of the daemon: a
// thread of its own learns the node's uuid and the hubs, then runs the
// forwarding engine until it is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "proxy/mpa/forwarding_engine.h"
#include "proxy/mpa/forwarding_frontend.h"

namespace ozn::mpa {

class UAconnection;
class VozConfigManager;

class MPA {
 public:
  // Where the server reads the node's build and uuid; tests point elsewhere.
  struct Files {
    std::string issue = "/etc/ozn_issue";
    std::string host_config = "/etc/talvor/ozn/host-cfg.xml";
  };

  // Without `connection` (a node that reaches no hub) the engine is never built.
  MPA(AsioOznProvider& provider, std::shared_ptr<UAconnection> connection, std::string node_uuid,
      std::unique_ptr<ForwardingFrontendProvider>* frontend, std::shared_ptr<VozConfigManager> config, int no_exit,
      std::string messaging_endpoint);
  ~MPA();
  MPA(const MPA&) = delete;
  MPA& operator=(const MPA&) = delete;

  // With `print_build` prints "MPA build: 1" on stdout and reads nothing.
  bool Init(const std::string& endpoint, bool print_build);
  void Start();
  // Interrupts the server thread, joins it and drops the engine.
  void Stop();

  void set_files(Files files) { files_ = std::move(files); }
  void set_timing(ForwardingEngine::Timing timing) { timing_ = timing; }
  std::shared_ptr<ForwardingEngine> engine();

  // The build number of the issue file's first line: 0 when it has none,
  // -1 when it names another version.
  static int32_t ReadBuildNumber(const std::string& path);

 private:
  void Server();
  void ServerBody();
  void ReadNodeUuid();
  // Sleeps one retry period; an interruption point.
  static void Pause();

  AsioOznProvider& provider_;
  const std::shared_ptr<UAconnection> connection_;
  std::string node_uuid_;
  std::unique_ptr<ForwardingFrontendProvider>* const frontend_provider_;
  int32_t build_number_ = 0;
  std::string appl_proxy_info_endpoint_;
  const std::string messaging_endpoint_;
  const std::shared_ptr<VozConfigManager> voz_config_;
  std::unique_ptr<boost::thread> thread_;
  std::mutex engine_mutex_;
  std::shared_ptr<ForwardingEngine> engine_;
  const int no_exit_;
  Files files_;
  ForwardingEngine::Timing timing_;
};

}  // namespace ozn::mpa
