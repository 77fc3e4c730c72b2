// The node proxy's MPA part, the appliance-proxy half of the daemon. Until
// its forwarding engine lands it is an empty slot: it registers nothing on
// its upstream connection and its initialisation succeeds, so that the
// daemon's start runs as it will with it.
#pragma once

#include <memory>
#include <string>

namespace ozn {
class AsioOznProvider;
}

namespace ozn::mpa {

class UAconnection;
class VozConfigManager;

// Owns the TCP forwarding frontend of listener mode once the MPA part
// makes one.
class ForwardingFrontendProvider {
 public:
  ForwardingFrontendProvider(AsioOznProvider& provider, std::string endpoint);
  ~ForwardingFrontendProvider();
  ForwardingFrontendProvider(const ForwardingFrontendProvider&) = delete;
  ForwardingFrontendProvider& operator=(const ForwardingFrontendProvider&) = delete;

  const std::string& endpoint() const { return endpoint_; }

 private:
  const std::string endpoint_;
};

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
