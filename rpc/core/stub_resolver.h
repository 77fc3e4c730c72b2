// A stub cache: one stub per endpoint, created once through the stub factory
// and kept while its stream is up. Requests that come while a stub is being
// created wait for it; a failed creation fails them all and forgets the
// endpoint, so the next request tries again.
#pragma once

#include <functional>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/dispatcher.h"
#include "rpc/core/proxy_log_level.h"
#include "rpc/core/stub_factory.h"
#include "rpc/net/endpoint.h"
#include "rpc/net/resolver.h"

namespace ozn {

template <class Stub>
struct ResolverTraits<net::Endpoint, Stub> {
  static int32_t level() { return ::ozn::proxy::library_log_level; }
  static const char* component() { return ::ozn::proxy::kLogComponent; }
  static std::string key_to_string(const net::Endpoint& endpoint) { return endpoint.url(); }
  static std::string value_to_string(const Stub& stub) { return stub.endpoint(); }
};

}  // namespace ozn

namespace ozn::rpc {

template <class Stub>
class StubResolver {
 public:
  typedef boost::function<void(const net::Endpoint&, const boost::optional<Stub>&, const boost::system::error_code&)>
      handler;

  virtual void Resolve(const net::Endpoint& endpoint, const handler& h) = 0;
  virtual void Add(const net::Endpoint& endpoint, const Stub& stub) = 0;
  virtual void Remove(const net::Endpoint& endpoint) = 0;
  virtual void Shutdown() = 0;
  virtual ~StubResolver() = default;
};

template <class Stub>
using StubResolverBase =
    ::ozn::Resolver<net::Endpoint, Stub, std::equal_to<net::Endpoint>,
                    ::ozn::ResolverPolicy<::ozn::policy::threading::Locked, ::ozn::policy::caching::STORE_ALL>>;

template <class Stub>
class RpcStubResolver : public StubResolver<Stub>,
                        public StubResolverBase<Stub>,
                        public boost::enable_shared_from_this<RpcStubResolver<Stub>> {
  using Base = StubResolverBase<Stub>;
  using typename StubResolver<Stub>::handler;

 public:
  RpcStubResolver(unsigned id, StubFactory& factory, Dispatcher& dispatcher)
      : Base("RpcStubResolver[" + std::to_string(id) + "]"), factory_(factory), dispatcher_(dispatcher) {
    this->inactive_error = make_error_code(error::shut_down);
  }

  void Resolve(const net::Endpoint& endpoint, const handler& h) override { Base::Resolve(endpoint, h); }
  void Add(const net::Endpoint& endpoint, const Stub& stub) override { Base::Add(endpoint, stub); }
  void Remove(const net::Endpoint& endpoint) override { Base::Remove(endpoint); }
  void Shutdown() override { Base::Shutdown(); }

 protected:
  void QueryImpl(const net::Endpoint& endpoint) override {
    OZN_PRX_LOG(OZN_DEBUG).put("%s Querying '%s'", this->Name().c_str(), endpoint.c_str());
    boost::weak_ptr<RpcStubResolver> self = this->shared_from_this();
    std::string name = this->Name();
    factory_.create<Stub>(this->Name(), endpoint.url(),
                          [self, name, endpoint](const boost::optional<Stub>& stub, StubCreationStatus status) {
                            if (auto resolver = self.lock()) {
                              resolver->ResolveHandler(endpoint, stub, status);
                            } else {
                              OZN_PRX_LOG(OZN_DEBUG).put("%s Ignoring resolve handler for '%s' - already destroyed",
                                                         name.c_str(), endpoint.c_str());
                            }
                          });
  }

  void NotifyImpl(const typename Base::callback& cb, const net::Endpoint& endpoint,
                  const boost::optional<Stub>& stub, const boost::system::error_code& error) override {
    if (!cb) return;
    dispatcher_.Post([cb, endpoint, stub, error] { cb(endpoint, stub, error); });
  }

 private:
  void ResolveHandler(const net::Endpoint& endpoint, const boost::optional<Stub>& stub, StubCreationStatus status) {
    if (status == StubCreationStatus::CREATED && stub) {
      Stub kept = *stub;
      boost::weak_ptr<RpcStubResolver> self = this->shared_from_this();
      std::string name = this->Name();
      kept.SetOnStreamDown([self, name, endpoint](CloseReason reason) {
        if (auto resolver = self.lock()) {
          resolver->StubFailureHandler_(endpoint, reason);
        } else {
          OZN_PRX_LOG(OZN_DEBUG).put("%s Ignoring stub failure handler for '%s' - already destroyed",
                                     name.c_str(), endpoint.c_str());
        }
      });
      Base::Add(endpoint, kept);
      return;
    }
    Base::Failed(endpoint, make_error_code(error::unknown));
    Base::Remove(endpoint);
  }

  void StubFailureHandler_(const net::Endpoint& endpoint, CloseReason) {
    Base::Failed(endpoint, make_error_code(error::unknown));
    Base::Remove(endpoint);
  }

  StubFactory& factory_;
  Dispatcher& dispatcher_;
};

}  // namespace ozn::rpc
