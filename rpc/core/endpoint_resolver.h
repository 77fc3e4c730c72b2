// Endpoint ids to endpoints. The transport names peers by the ids they
// announce; this resolver knows only what is added to it (and a default, the
// gateway's endpoint while a gateway connection is up), so a request for an
// unknown id waits until the id is added, a default is set or the resolver
// shuts down. How many requests may wait at once is capped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "common/core/dispatcher.h"
#include "rpc/core/library_log_level.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/resolver.h"

namespace ozn {

template <>
struct ResolverTraits<std::string, net::Endpoint> {
  static int32_t level() { return ::ozn::rpc::library_log_level; }
  static const char* component() { return ::ozn::rpc::kLogComponent; }
  static std::string key_to_string(const std::string& id) { return id; }
  static std::string value_to_string(const net::Endpoint& endpoint) { return endpoint.to_string(); }
};

}  // namespace ozn

namespace ozn::rpc {

class EndpointResolver {
 public:
  typedef boost::function<void(const std::string& id, const boost::optional<net::Endpoint>& endpoint,
                               const boost::system::error_code& error)>
      callback;

  virtual void SetDefault(const boost::optional<net::Endpoint>& endpoint) = 0;
  virtual boost::optional<net::Endpoint> TryGet(const std::string& id) = 0;
  virtual void Resolve(const std::string& id, const callback& cb) = 0;
  virtual void Add(const std::string& id, const net::Endpoint& endpoint) = 0;
  virtual void Remove(const std::string& id, const net::Endpoint& endpoint) = 0;
  virtual void Shutdown() = 0;
  virtual ~EndpointResolver() = default;
};

typedef ::ozn::Resolver<std::string, net::Endpoint, std::equal_to<std::string>,
                        ::ozn::ResolverPolicy<::ozn::policy::threading::Locked, ::ozn::policy::caching::STORE_ALL>>
    EndpointResolverBase;

class RpcEndpointResolver : public EndpointResolver, private EndpointResolverBase {
 public:
  // Requests past this many waiting at once are failed at once with ENOBUFS.
  static constexpr size_t kMaxWaitingRequests = 4096;

  // Completions are posted onto `dispatcher`, never run on the caller's stack.
  RpcEndpointResolver(unsigned id, Dispatcher& dispatcher, size_t max_waiting = kMaxWaitingRequests);
  ~RpcEndpointResolver() override;

  void SetDefault(const boost::optional<net::Endpoint>& endpoint) override;
  boost::optional<net::Endpoint> TryGet(const std::string& id) override;
  void Resolve(const std::string& id, const EndpointResolver::callback& cb) override;
  void Add(const std::string& id, const net::Endpoint& endpoint) override;
  // Withdraws this one endpoint: the id's previous one becomes current again.
  void Remove(const std::string& id, const net::Endpoint& endpoint) override;
  void Shutdown() override;
  // Fails the requests waiting for `id`; a resolved id stays resolved.
  void Failed(const std::string& id, const boost::system::error_code& error);

  using EndpointResolverBase::Name;

 protected:
  void NotifyImpl(const EndpointResolverBase::callback& cb, const std::string& id,
                  const boost::optional<net::Endpoint>& endpoint, const boost::system::error_code& error) override;

 private:
  Dispatcher& dispatcher_;
};

}  // namespace ozn::rpc
