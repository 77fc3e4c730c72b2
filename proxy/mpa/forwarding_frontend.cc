#include "proxy/mpa/forwarding_frontend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "proxy/mpa/mpa_log.h"
#include "rpc/core/stub_factory.h"
#include "rpc/daemon/asio_ozn_provider.h"
#include "rpc/proxy/proxy_frontend.h"

namespace ozn::mpa {

namespace {

constexpr auto kListenerCloseWait = std::chrono::seconds(2);
constexpr auto kListenerPoll = std::chrono::milliseconds(5);

bool TcpPortBindable(const net::Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port());
  if (::inet_pton(AF_INET, std::string(endpoint.host()).c_str(), &address.sin_addr) != 1) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// A stopped frontend closes its listener on the transport's threads, after
// the stop returned: a new one on the same port waits for that, or its
// listen would fail and the node would have no frontend towards the master.
void AwaitListenerClosed(const net::Endpoint& endpoint) {
  if (endpoint.scheme() != "tcp") return;
  const auto end = std::chrono::steady_clock::now() + kListenerCloseWait;
  while (!TcpPortBindable(endpoint) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(kListenerPoll);
}

}  // namespace

ForwardingFrontendProvider::ForwardingFrontendProvider(AsioOznProvider& provider, const net::Endpoint& frontend)
    : provider_(provider), frontend_endpoint_(frontend) {
  MPA_LOG(OZN_INFO).put("Forwarding frontend provider started");
}

ForwardingFrontendProvider::~ForwardingFrontendProvider() {
  StopForwarding();
  MPA_LOG(OZN_INFO).put("Forwarding frontend provider stopped");
}

void ForwardingFrontendProvider::StartForwarding(const net::Endpoint& backend) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (backend_ && backend_->url() == backend.url()) {
    MPA_LOG(OZN_INFO).put("Forwarding frontend to backend endpoint %s has already started", backend.c_str());
    return;
  }
  MPA_LOG(OZN_INFO).put("Starting forwarding frontend to backend endpoint %s", backend.c_str());
  backend_ = backend;
  // The old frontend closes its listener before the new one takes the port.
  frontend_.reset();
  AwaitListenerClosed(frontend_endpoint_);
  auto& rpc = provider_.rpc();
  frontend_ = std::make_unique<proxy::ProxyFrontend>(rpc.net_transport(), rpc.stub_factory(), rpc.dispatcher());
  frontend_->Start(frontend_endpoint_, *backend_);
}

void ForwardingFrontendProvider::StopForwarding() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!backend_) {
    MPA_LOG(OZN_WARNING).put("Failed to stop forwarding frontend to backend endpoint - backend endpoint not set");
    return;
  }
  MPA_LOG(OZN_INFO).put("Stopping forwarding frontend to backend endpoint %s", backend_->c_str());
  backend_.reset();
  frontend_.reset();
}

std::string ForwardingFrontendProvider::backend() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return backend_ ? backend_->url() : std::string();
}

}  // namespace ozn::mpa
