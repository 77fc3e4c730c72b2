// The holder through which the forwarding engine points the node's
// tcpForwarding endpoint at the master hub: at most one stream-forwarding
// frontend listening there, tunnelling every accepted connection to one
// backend. Start and stop come from the engine's thread, destruction from
// the start function's; one lock serialises them.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rpc/net/endpoint.h"

namespace ozn {
class AsioOznProvider;
}

namespace ozn::proxy {
class ProxyFrontend;
}

namespace ozn::mpa {

class ForwardingFrontendProvider {
 public:
  ForwardingFrontendProvider(AsioOznProvider& provider, const net::Endpoint& frontend);
  ~ForwardingFrontendProvider();
  ForwardingFrontendProvider(const ForwardingFrontendProvider&) = delete;
  ForwardingFrontendProvider& operator=(const ForwardingFrontendProvider&) = delete;

  // The same backend again leaves the running frontend alone.
  void StartForwarding(const net::Endpoint& backend);
  void StopForwarding();

  const net::Endpoint& frontend_endpoint() const { return frontend_endpoint_; }
  // The backend of the running frontend; empty text when none runs.
  std::string backend() const;

 private:
  mutable std::mutex mutex_;
  AsioOznProvider& provider_;
  const net::Endpoint frontend_endpoint_;
  std::optional<net::Endpoint> backend_;
  std::unique_ptr<proxy::ProxyFrontend> frontend_;
};

}  // namespace ozn::mpa
