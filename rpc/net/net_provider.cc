/*
 * Builds the network layer's parts in dependency order and shuts them down together. Each provider
 * takes its own number from a process-wide counter and passes it to resolver, security manager and
 * transport.
 */
#include "rpc/net/net_provider.h"

#include <boost/make_shared.hpp>

namespace ozn::net {

std::atomic<uint32_t> AsioOznNetProvider::ID{0};

AsioOznNetProvider::AsioOznNetProvider(ozn::Dispatcher& dispatcher,
                                       ozn::AsioDispatcher& asio_dispatcher,
                                       ozn::TimerFactory& timers,
                                       ozn::metrics::MetricRegistry& registry)
    : dispatcher_(dispatcher),
      asio_dispatcher_(asio_dispatcher),
      timers_(timers),
      registry_(registry),
      id_(ID.fetch_add(1)),
      metrics_(boost::make_shared<NetMetrics>(registry_)),
      resolver_(id_, asio_dispatcher_, asio_dispatcher_.service()),
      security_(id_),
      transport_(id_, asio_dispatcher_.service(), asio_dispatcher_, timers_, metrics_, resolver_,
                 security_) {}

AsioOznNetProvider::~AsioOznNetProvider() = default;

void AsioOznNetProvider::Shutdown() {
  shut_down_.store(true);
  // Pending lookups are aborted first, then the transport closes its acceptors and connections.
  resolver_.Shutdown();
  transport_.Shutdown();
}

}  // namespace ozn::net
