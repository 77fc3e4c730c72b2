// The node proxy's MPA part, the appliance-proxy half of the daemon. Until
// its forwarding engine lands it is an empty slot: it registers nothing on
// its upstream connection and its initialisation succeeds, so that the
// daemon's start runs as it will with it.
#pragma once

#include <memory>
#include <string>

#include "proxy/mpa/forwarding_frontend.h"

namespace ozn::mpa {

class UAconnection;
class VozConfigManager;

class MPA {
 public:
  MPA(AsioOznProvider& provider, std::shared_ptr<UAconnection> connection, std::string name,
      std::unique_ptr<ForwardingFrontendProvider>* frontend, std::shared_ptr<VozConfigManager> config, int no_exit,
      std::string forwarding_endpoint);
  MPA(const MPA&) = delete;
  MPA& operator=(const MPA&) = delete;

  // With `print_build` prints "MPA build: 1" on stdout.
  bool Init(const std::string& endpoint, bool print_build);
  void Start();
  void Stop();

 private:
  std::string endpoint_;
};

}  // namespace ozn::mpa
