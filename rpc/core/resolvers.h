// The transport's two name resolvers: service names and endpoint ids, each
// mapped to the endpoint of a connection whose peer announced them (or to a
// gateway connection's endpoint as the default). Completions are posted on
// the resolver's dispatcher, never run inside the caller or the lock.
#pragma once

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "common/core/dispatcher.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/resolver.h"

namespace ozn {

template <>
struct ResolverTraits<std::string, net::Endpoint> {
  static int32_t level();
  static const char* component();
  static std::string key_to_string(const std::string& key) { return key; }
  static std::string value_to_string(const net::Endpoint& value) { return value.to_string(); }
};

}  // namespace ozn

namespace ozn::rpc {

// What the transport needs of a resolver of names to endpoints.
class NameResolver {
 public:
  typedef boost::function<void(const std::string& name, const boost::optional<net::Endpoint>& endpoint,
                               const boost::system::error_code& error)>
      callback;

  virtual ~NameResolver() = default;
  virtual void SetDefault(const boost::optional<net::Endpoint>& endpoint) = 0;
  virtual boost::optional<net::Endpoint> TryGet(const std::string& name) = 0;
  virtual void Resolve(const std::string& name, const callback& cb) = 0;
  virtual void Add(const std::string& name, const net::Endpoint& endpoint) = 0;
  virtual void Remove(const std::string& name, const net::Endpoint& endpoint) = 0;
  virtual void Shutdown() = 0;
};

class ServiceResolver : public NameResolver {};
class EndpointResolver : public NameResolver {};

namespace detail {

typedef ozn::Resolver<std::string, net::Endpoint, std::equal_to<std::string>,
                      ozn::ResolverPolicy<ozn::policy::threading::Locked, ozn::policy::caching::STORE_ALL>>
    EndpointTable;

// The common body of both resolvers over the keyed resolver.
template <typename Interface>
class RpcNameResolver : public Interface, protected EndpointTable {
 public:
  RpcNameResolver(const std::string& name, Dispatcher& dispatcher) : EndpointTable(name), dispatcher_(dispatcher) {}

  void SetDefault(const boost::optional<net::Endpoint>& endpoint) override {
    if (endpoint) {
      AddDefault(*endpoint);
    } else {
      RemoveDefault();
    }
  }
  boost::optional<net::Endpoint> TryGet(const std::string& name) override { return EndpointTable::TryGet(name); }
  void Resolve(const std::string& name, const NameResolver::callback& cb) override {
    EndpointTable::Resolve(name, cb);
  }
  void Add(const std::string& name, const net::Endpoint& endpoint) override { EndpointTable::Add(name, endpoint); }
  void Remove(const std::string& name, const net::Endpoint& endpoint) override { RemoveMapping(name, endpoint); }
  const std::string& name() const { return Name(); }

 protected:
  void NotifyImpl(const EndpointTable::callback& cb, const std::string& key, const boost::optional<net::Endpoint>& value,
                  const boost::system::error_code& error) override {
    if (!cb) return;
    dispatcher_.Post([cb, key, value, error] { cb(key, value, error); });
  }

 private:
  Dispatcher& dispatcher_;
};

}  // namespace detail

// Service names to endpoints. Shutdown cancels what waits (error 125) and
// leaves the resolver usable.
class RpcServiceResolver : public detail::RpcNameResolver<ServiceResolver> {
 public:
  RpcServiceResolver(unsigned int id, Dispatcher& dispatcher);
  void Shutdown() override { RemoveAll(); }
};

// Endpoint ids to endpoints. Shutdown makes it inactive; what waits ends
// with the RPC error "Shut down". An id nobody adds is waited for without a
// time limit, so the number of requests waiting at once is capped: past it
// a request is failed at once with ENOBUFS.
class RpcEndpointResolver : public detail::RpcNameResolver<EndpointResolver> {
 public:
  static constexpr size_t kMaxWaitingRequests = 4096;

  RpcEndpointResolver(unsigned int id, Dispatcher& dispatcher, size_t max_waiting = kMaxWaitingRequests);
  void Shutdown() override { detail::EndpointTable::Shutdown(); }
  // Fails the requests waiting for an id; a resolved id stays resolved.
  using detail::EndpointTable::Failed;
};

}  // namespace ozn::rpc
